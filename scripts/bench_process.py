#!/usr/bin/env python3
"""Times whole processes: ours against a yardstick, in alternating runs.

Usage: bench_process.py NAME TARGET RUNS -- OURS... -- YARDSTICK...
Each command is a shell command line. Prints min/median/max wall time and peak
resident memory of both, and the ratio of the medians against TARGET.
A command's standard input is /dev/null unless it is written as
"stdin=TEXT::COMMAND". Exits 0 either way: the figures are for people to read.
"""
import os
import statistics
import subprocess
import sys
import time


PEAK_RSS = os.environ.get("PEAK_RSS")  # scripts/peak_rss.c, built by bench.sh


def run(command):
    stdin_text = None
    if command.startswith("stdin="):
        stdin_text, command = command[len("stdin="):].split("::", 1)
    start = time.perf_counter()
    argv = [PEAK_RSS, command] if PEAK_RSS else ["/bin/sh", "-c", command]
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin_text else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if stdin_text is not None:
        proc.stdin.write(stdin_text.encode())
        proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"command failed ({proc.returncode}): {command}\n{err}")
    peak_kib = usage.ru_maxrss
    for line in err.splitlines():
        if line.startswith("peak_rss_kib "):
            peak_kib = int(line.split()[1])  # the command's own, not this script's
    return elapsed, peak_kib / 1024.0  # MiB


def describe(values, unit):
    return f"min {min(values):8.3f} median {statistics.median(values):8.3f} max {max(values):8.3f} {unit}"


def main():
    args = sys.argv[1:]
    name, target, runs = args[0], float(args[1]), int(args[2])
    rest = args[4:]
    split = rest.index("--")
    ours, yardstick = " ".join(rest[:split]), " ".join(rest[split + 1:])
    times = {"ours": [], "yard": []}
    memory = {"ours": [], "yard": []}
    run(ours), run(yardstick)  # warm the page cache
    for _ in range(runs):
        for key, command in (("ours", ours), ("yard", yardstick)):
            t, m = run(command)
            times[key].append(t * 1000)
            memory[key].append(m)
    ratio = statistics.median(times["ours"]) / statistics.median(times["yard"])
    verdict = "meets" if ratio <= target else "MISSES"
    print(f"== {name}")
    print(f"   ours      {describe(times['ours'], 'ms')}   peak RSS median {statistics.median(memory['ours']):6.1f} MiB")
    print(f"   yardstick {describe(times['yard'], 'ms')}   peak RSS median {statistics.median(memory['yard']):6.1f} MiB")
    print(f"   ratio of medians {ratio:.3f} (target <= {target}: {verdict})")


if __name__ == "__main__":
    main()
