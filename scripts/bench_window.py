#!/usr/bin/env python3
"""Times the window's start: from the process start to the painted page.

Usage: bench_window.py PROBE RUNS TARGET -- OURS... -- YARDSTICK...
PROBE is bench/window/paint_probe (built by bench.sh); it starts a command,
waits until the pixel at 400,40 of its window shows the page's white card,
prints the milliseconds and ends the command. Runs alternate between ours and
the yardstick (a bare WebKitGTK window with a static page); prints min, median
and max of both and the ratio of the medians against TARGET. Exits 0 either
way: the figures are for people to read.
"""
import statistics
import subprocess
import sys

X, Y = "400", "40"  # inside the card's top padding, on both pages


def paint_ms(probe, command):
    done = subprocess.run([probe, X, Y, *command], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"window bench: {' '.join(command)} did not paint:\n{done.stderr}")
    return float(done.stdout.strip())


def describe(values):
    return (f"min {min(values):8.1f} median {statistics.median(values):8.1f} "
            f"max {max(values):8.1f} ms")


def main():
    probe, runs, target = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    rest = sys.argv[5:]
    split = rest.index("--")
    ours, yardstick = rest[:split], rest[split + 1:]
    paint_ms(probe, ours), paint_ms(probe, yardstick)  # warm the page cache
    times = {"ours": [], "yard": []}
    for _ in range(runs):
        times["ours"].append(paint_ms(probe, ours))
        times["yard"].append(paint_ms(probe, yardstick))
    ratio = statistics.median(times["ours"]) / statistics.median(times["yard"])
    verdict = "meets" if ratio <= target else "MISSES"
    print(f"== Window start to painted page against a bare WebKitGTK window ({runs} runs each)")
    print(f"   ours:      {describe(times['ours'])}")
    print(f"   yardstick: {describe(times['yard'])}")
    print(f"   ratio of medians {ratio:.2f} (target <= {target}: {verdict})")


if __name__ == "__main__":
    main()
