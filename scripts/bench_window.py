#!/usr/bin/env python3
"""Times the window's start: from the process start to the painted page.

Usage: bench_window.py PROBE RUNS TARGET [--fresh-home] [--title TEXT] -- OURS... -- YARDSTICK...
PROBE is bench/window/paint_probe (built by bench.sh); it starts a command,
waits until the pixel at 400,40 of its window shows the page's white card
(with the page's blue in the window's corner), prints the milliseconds and
ends the command (SIGTERM, as a session's end does). Runs alternate between
ours and the yardstick (a bare WebKitGTK window with a static page); prints
min, median and max of both and the ratio of the medians against TARGET.

Without --fresh-home both run warm in the environment given (after one
warm-up run each). With --fresh-home every run of either is the first start
of a fresh account: a new empty home with its data, cache and configuration
folders there, nothing cached.

The probe also captures the window every 50 ms: in every run of ours, the
first capture that shows more than the background must already show the drop
zone (never an empty card or page). And once each of our runs has ended, the
web engine's sandbox must have left none of its folders
(.flatpak/webkit-<pid>-<n> in the runtime folder, or the cache folder
without one). Exits 0 either way: the figures are for people to read.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

X, Y = "400", "40"  # inside the card's top padding, on both pages


def fresh_home():
    home = tempfile.mkdtemp(prefix="velmoran-bench-home.")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_CONFIG_HOME=f"{home}/.config")
    return home, env


def paint(probe, command, fresh):
    """(milliseconds to the painted page, background captures, first other capture, pid, env)"""
    home, env = fresh_home() if fresh else (None, dict(os.environ))
    try:
        done = subprocess.run([probe, X, Y, *command], capture_output=True, text=True, env=env)
        if done.returncode != 0:
            sys.exit(f"window bench: {' '.join(command)} did not paint:\n{done.stderr}")
        ms, background, first, pid = done.stdout.split()
        return float(ms), int(background), first, int(pid), sandbox_root(env)
    finally:
        if home is not None:
            left = leftovers(sandbox_root(env), None)
            shutil.rmtree(home, ignore_errors=True)
            if left:
                LEFT_IN_FRESH_HOMES.extend(left)


LEFT_IN_FRESH_HOMES = []


def sandbox_root(env):
    """Where the web engine's sandbox puts its folders for this environment."""
    runtime = env.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, ".flatpak")
    cache = env.get("XDG_CACHE_HOME") or os.path.join(env.get("HOME", "/"), ".cache")
    return os.path.join(cache, ".flatpak")


def leftovers(root, pids):
    """The sandbox folders below `root` of the processes `pids` (any when None)."""
    try:
        names = os.listdir(root)
    except OSError:
        return []
    found = []
    for name in names:
        parts = name.split("-")
        if len(parts) == 3 and parts[0] == "webkit" and (pids is None or int(parts[1]) in pids):
            found.append(os.path.join(root, name))
    return found


def describe(values):
    return (f"min {min(values):8.1f} median {statistics.median(values):8.1f} "
            f"max {max(values):8.1f} ms")


def main():
    probe, runs, target = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    options = sys.argv[4:sys.argv.index("--")]
    rest = sys.argv[sys.argv.index("--") + 1:]
    fresh = "--fresh-home" in options
    title = options[options.index("--title") + 1] if "--title" in options else "warm"
    split = rest.index("--")
    ours, yardstick = rest[:split], rest[split + 1:]
    if not fresh:
        paint(probe, ours, False), paint(probe, yardstick, False)  # warm the caches
    times = {"ours": [], "yard": []}
    firsts, backgrounds, ended = [], [], []
    for _ in range(runs):
        ms, background, first, pid, root = paint(probe, ours, fresh)
        times["ours"].append(ms)
        backgrounds.append(background)
        firsts.append(first)
        ended.append((pid, root))
        times["yard"].append(paint(probe, yardstick, fresh)[0])
    ratio = statistics.median(times["ours"]) / statistics.median(times["yard"])
    verdict = "meets" if ratio <= target else "MISSES"
    print(f"== Window start to painted page against a bare WebKitGTK window, {title} ({runs} runs each)")
    print(f"   ours:      {describe(times['ours'])}")
    print(f"   yardstick: {describe(times['yard'])}")
    print(f"   ratio of medians {ratio:.2f} (target <= {target}: {verdict})")
    shown = firsts.count("dropzone")
    verdict = "meets" if shown == runs else "MISSES"
    print(f"   captures every 50 ms: the first one past the background showed the drop zone in "
          f"{shown} of {runs} runs ({verdict}; others: {sorted(set(firsts) - {'dropzone'}) or 'none'}), "
          f"after {min(backgrounds)}-{max(backgrounds)} background captures")
    left = [path for pid, root in ended for path in leftovers(root, {pid})] + LEFT_IN_FRESH_HOMES
    verdict = "meets" if not left else "MISSES"
    print(f"   the web engine's sandbox folders left once our window had closed: {len(left)} ({verdict})")


if __name__ == "__main__":
    main()
