#!/usr/bin/env python3
"""Times the window's start: from the process start to the painted page.

Usage: bench_window.py PROBE RUNS TARGET -- OURS... -- YARDSTICK...
PROBE is bench/window/paint_probe (built by bench.sh); it starts a command,
waits until the pixel at 400,40 of its window shows the page's white card
(with the page's blue in the window's corner), prints the milliseconds and
ends the command. Runs alternate between ours and the yardstick (a bare
WebKitGTK window with a static page); prints min, median and max of both and
the ratio of the medians against TARGET. The probe also captures the window
every 50 ms: in every run of ours, the first capture that shows more than the
background must already show the drop zone (never an empty card or page).
Exits 0 either way: the figures are for people to read.
"""
import statistics
import subprocess
import sys

X, Y = "400", "40"  # inside the card's top padding, on both pages


def paint(probe, command):
    """(milliseconds to the painted page, background captures, first other capture)"""
    done = subprocess.run([probe, X, Y, *command], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"window bench: {' '.join(command)} did not paint:\n{done.stderr}")
    ms, background, first = done.stdout.split()
    return float(ms), int(background), first


def describe(values):
    return (f"min {min(values):8.1f} median {statistics.median(values):8.1f} "
            f"max {max(values):8.1f} ms")


def main():
    probe, runs, target = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    rest = sys.argv[5:]
    split = rest.index("--")
    ours, yardstick = rest[:split], rest[split + 1:]
    paint(probe, ours), paint(probe, yardstick)  # warm the page cache
    times = {"ours": [], "yard": []}
    firsts, backgrounds = [], []
    for _ in range(runs):
        ms, background, first = paint(probe, ours)
        times["ours"].append(ms)
        backgrounds.append(background)
        firsts.append(first)
        times["yard"].append(paint(probe, yardstick)[0])
    ratio = statistics.median(times["ours"]) / statistics.median(times["yard"])
    verdict = "meets" if ratio <= target else "MISSES"
    print(f"== Window start to painted page against a bare WebKitGTK window ({runs} runs each)")
    print(f"   ours:      {describe(times['ours'])}")
    print(f"   yardstick: {describe(times['yard'])}")
    print(f"   ratio of medians {ratio:.2f} (target <= {target}: {verdict})")
    shown = firsts.count("dropzone")
    verdict = "meets" if shown == runs else "MISSES"
    print(f"   captures every 50 ms: the first one past the background showed the drop zone in "
          f"{shown} of {runs} runs ({verdict}; others: {sorted(set(firsts) - {'dropzone'}) or 'none'}), "
          f"after {min(backgrounds)}-{max(backgrounds)} background captures")


if __name__ == "__main__":
    main()
