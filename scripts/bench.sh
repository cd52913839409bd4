#!/usr/bin/env bash
# Benchmarks, each figure as ours / a yardstick measured in the same run:
#   in process (Google Benchmark): key derivation against its references,
#     streaming decryption against a copy, ZIP extraction against bare inflate;
#   whole process (alternating runs, medians): start-up against `openssl
#     version`, a PBKDF2 decryption against `openssl kdf`, an Argon2id
#     decryption against the `argon2` tool, a 512 MiB streaming decryption
#     against a durable `dd` copy, the same document through a pipe against
#     `cat` and against the file, `check` against the decryption to a file,
#     `info` and `decrypt` of the document in an archive against `7zz x`,
#     and what each of these creates (strace); plus the libraries the
#     executable maps;
#   the window (release build, under a virtual X server): start to painted
#     page against a bare WebKitGTK window showing a static page, warm with
#     HOME the account's home, at the first start of a fresh account, and
#     warm with HOME another folder; from captures of the window every 50 ms,
#     that its first frame past the background already shows the drop zone;
#     and that the web engine's sandbox leaves none of its folders behind.
# Usage: scripts/bench.sh [quick]    (quick: fewer runs)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
runs=15
[[ ${1:-} == quick ]] && runs=5

log=$root/build/bench-build.log
mkdir -p build
if ! { cmake --preset bench -DVELMORAN_BUILD_GUI=OFF &&
       cmake --build --preset bench -j "$(nproc)" --target velmoran-access make_sample \
         bench_kdf bench_streaming_decrypt bench_zip_extract; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "bench: the build failed (whole log: $log)"
  exit 1
fi
# Peak memory is taken by a small C launcher, so Python's own does not count.
export PEAK_RSS=$root/build/bench/peak_rss
cc -O2 -o "$PEAK_RSS" scripts/peak_rss.c
program=$root/build/bench/src/velmoran-access
make_sample=$root/build/bench/tests/crypto/make_sample
bench_dir=$root/build/bench/bench

work=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_sample" --bench pbkdf2 "$work/pbkdf2.cry"
"$make_sample" --bench argon2id "$work/argon2id.cry"
"$make_sample" --bench streaming "$work/big.cry" 512
# The argon2 tool takes the salt as text: any 16 ASCII bytes cost the same.
argon_salt=saltsaltsaltsalt

echo "== Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== Libraries the executable maps"
if ldd "$program" | grep -iE 'gtk|webkit|glib|gobject|gio|soup|brotli'; then
  echo "   MISSES: the executable maps desktop libraries"
else
  echo "   $(ldd "$program" | wc -l) libraries, none of GTK, WebKit, GLib, libsoup or Brotli (meets)"
fi

decrypt() {  # decrypt FILE: the command line writing into $work, replacing its last output
  echo "$program decrypt -i $1 -o $work/out.bin -f -p 'bench password'"
}
python3 scripts/bench_process.py "velmoran-access --version against openssl version" 1.2 "$runs" \
  -- "$program --version" -- "openssl version"
python3 scripts/bench_process.py "decrypt (PBKDF2) against openssl kdf PBKDF2, 1,000,000 iterations" 0.45 "$runs" \
  -- "$(decrypt "$work/pbkdf2.cry")" \
  -- "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:x -kdfopt hexsalt:00112233445566778899aabbccddeeff -kdfopt iter:1000000 PBKDF2"
python3 scripts/bench_process.py "decrypt (Argon2id) against argon2 -id -t 32 -k 4096 -p 2" 0.6 "$runs" \
  -- "$(decrypt "$work/argon2id.cry")" \
  -- "stdin=bench password::argon2 $argon_salt -id -t 32 -k 4096 -p 2 -l 32 -r"
python3 scripts/bench_process.py "decrypt of a 512 MiB streaming document against dd bs=1M conv=fsync" 1.3 "$(( runs < 7 ? runs : 7 ))" \
  -- "$(decrypt "$work/big.cry")" \
  -- "dd if=$work/big.cry of=$work/copy.bin bs=1M conv=fsync status=none"
python3 scripts/bench_process.py "decrypt as a filter (cat | decrypt -i - -o - > /dev/null) against cat > /dev/null, 512 MiB streaming" 2.0 "$(( runs < 7 ? runs : 7 ))" \
  -- "cat $work/big.cry | $program decrypt -i - -o - -p 'bench password' > /dev/null" \
  -- "cat $work/big.cry > /dev/null"
python3 scripts/bench_process.py "check against decrypt to a file, 512 MiB streaming" 0.8 "$(( runs < 7 ? runs : 7 ))" \
  -- "$program check -p 'bench password' $work/big.cry" \
  -- "$(decrypt "$work/big.cry")"
python3 scripts/bench_process.py "decrypt as a filter against decrypt of the file, both to standard output, 512 MiB streaming" 1.15 "$(( runs < 7 ? runs : 7 ))" \
  -- "cat $work/big.cry | $program decrypt -i - -o - -p 'bench password' > /dev/null" \
  -- "$program decrypt -i $work/big.cry -o - -p 'bench password' > /dev/null"
echo "   (peak resident memory targets: --version <= 12 MiB, the streaming decryption <= 16 MiB,"
echo "    the filter <= 32 MiB)"

# The same document in an archive, deflated quickly; the yardstick extracts it
# (and, for a decryption, which writes durably, flushes the extracted file).
7zz a -tzip -mx=1 -bd -bso0 "$work/a.zip" "$work/big.cry"
mkdir -p "$work/x" "$work/out"
python3 scripts/bench_process.py "info of an archive (512 MiB entry) against 7zz x" 0.05 "$(( runs < 7 ? runs : 7 ))" \
  -- "$program info $work/a.zip" \
  -- "7zz x -y -bd -bso0 -o$work/x $work/a.zip"
python3 scripts/bench_process.py "decrypt of an archive (512 MiB entry) against 7zz x and sync of the file" 0.8 "$(( runs < 7 ? runs : 7 ))" \
  -- "$(decrypt "$work/a.zip")" \
  -- "7zz x -y -bd -bso0 -o$work/x $work/a.zip && sync $work/x/big.cry"

# Nothing but the output and its pending file may be created: no copy of a
# pipe or of an archive's entry anywhere.
echo "== Files and folders created (strace), other than the output and its pending file"
creates() {  # creates NAME COMMAND: what COMMAND creates outside $work/out (its shell's /dev/null aside)
  local trace=$work/trace.txt
  strace -f -y -qq -o "$trace" -e trace=openat,mkdir,mkdirat bash -c "$2" >/dev/null 2>&1 || true
  local made
  made=$(grep -E 'O_CREAT|O_TMPFILE|mkdir' "$trace" | grep -vE "$work/out|\"/dev/null\"|= -1" || true)
  if [[ -z $made ]]; then
    echo "   $1: nothing (meets)"
  else
    echo "   $1: MISSES:"
    printf '     %s\n' "$made" | head -n 5
  fi
  rm -f "$work/out/"*
}
creates "the filter" "cat $work/big.cry | $program decrypt -i - -o - -p 'bench password' > /dev/null"
creates "info a.zip" "$program info $work/a.zip"
creates "check a.zip" "$program check -p 'bench password' $work/a.zip"
creates "decrypt -i a.zip" "$program decrypt -i $work/a.zip -o $work/out/plain.bin -p 'bench password'"

echo "== In process"
"$bench_dir/bench_kdf" --benchmark_repetitions=3
"$bench_dir/bench_streaming_decrypt" --benchmark_repetitions=3
"$bench_dir/bench_zip_extract" --benchmark_repetitions=3

echo "== The window"
window_log=$root/build/bench-window-build.log
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc)" --target velmoran-access; } \
    >"$window_log" 2>&1; then
  tail -n 40 "$window_log"
  echo "bench: the window build failed (whole log: $window_log)"
  exit 1
fi
window_bench=$root/build/bench/window
mkdir -p "$window_bench"
cc -O2 -o "$window_bench/paint_probe" bench/window/paint_probe.c $(pkg-config --cflags --libs x11)
cc -O2 -o "$window_bench/bare_window" bench/window/bare_window.c \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
window() {  # window TARGET OPTIONS...: the two windows under a virtual X server
  local target=$1
  shift
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
    python3 scripts/bench_window.py "$window_bench/paint_probe" "$runs" "$target" "$@" \
      -- "$root/build/release/src/velmoran-access" -- "$window_bench/bare_window" 2>&1 |
    grep -vE '^(dbus-daemon|SpiRegistry)'
}
# Warm, as a user starts it: HOME the account's home and no XDG_* folders set
# (the program's data and caches are its own folders there).
(
  unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR
  window 1.3 --title "warm, HOME the account's home"
)
# The first start of a fresh account: every run in a new empty home.
window 1.5 --fresh-home --title "first start of a fresh account"
# HOME not the account's home (sudo keeping HOME, a scratch home in a script):
# the engine's helpers must still find their caches there.
mkdir -p "$work/home"
(
  unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR
  export HOME=$work/home
  window 1.3 --title "warm, HOME not the account's home"
)
