#!/usr/bin/env bash
# Runs every test suite: the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (ctest, with the fuzz corpora replayed), the core
# and command line on the portable platform file, the threaded paths under
# ThreadSanitizer, the formatting check, the Debian packages and their
# validators, the page's type check and component tests (Vitest), and the
# end-to-end tests in a real browser. Installs what is missing first. Prints
# each phase's time; the last line is "N passed, M failed" over all suites.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
results=$root/build/test-results
passed=0
failed=0

# Each phase's wall time, printed in a table before the summary line.
phase_names=()
phase_seconds=()
phase_started=$SECONDS
phase_name=""
phase() {  # ends the running phase (if any) and starts the one named $1
  if [[ -n $phase_name ]]; then
    phase_names+=("$phase_name")
    phase_seconds+=($((SECONDS - phase_started)))
  fi
  phase_name=${1-}
  phase_started=$SECONDS
}

note_failure() {  # a step that is not a test but must not go unnoticed
  echo "FAILED: $1"
  failed=$((failed + 1))
}

count_ctest() {  # adds the counts of a ctest log's summary line
  local log=$1 summary total bad
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -n $summary ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    note_failure "ctest reported no summary in $log"
  fi
}

phase "setup"
bash scripts/setup.sh || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
mkdir -p "$results"

# --- C++ (ctest) -------------------------------------------------------------
# Builds a configure preset and runs its tests, adding ctest's counts.
run_ctest() {
  local preset=$1 label=$2
  echo "== C++ build ($preset preset: $label)"
  phase "C++ build ($preset)"
  if cmake --preset "$preset" >"$results/configure-$preset.log" 2>&1 &&
     cmake --build --preset "$preset" -j "$(nproc)" >"$results/build-$preset.log" 2>&1; then
    echo "== C++ tests ($preset)"
    phase "C++ tests ($preset)"
    ctest --preset "$preset" -j "$(nproc)" --timeout 900 2>&1 | tee "$results/ctest-$preset.log" |
      grep -vE '^ +[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
    count_ctest "$results/ctest-$preset.log"
  else
    tail -n 40 "$results/configure-$preset.log" "$results/build-$preset.log"
    note_failure "C++ build ($preset)"
  fi
}

run_ctest asan "AddressSanitizer + UndefinedBehaviorSanitizer, everything"
run_ctest posix "core and command line on the portable platform file"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_ctest tsan "ThreadSanitizer: the threaded paths"

# --- C++ formatting ----------------------------------------------------------
echo "== C++ formatting"
phase "C++ formatting"
bash scripts/format.sh --check >"$results/format.log" 2>&1 ||
  { head -20 "$results/format.log"; note_failure "C++ formatting (scripts/format.sh)"; }

# --- Packages, manual page, completions, desktop files -------------------------
echo "== Debian packages and desktop files (scripts/check-desktop-files.sh)"
phase "Debian packages and desktop files"
bash scripts/check-desktop-files.sh >"$results/desktop-files.log" 2>&1
grep -vE '^(PASS |[0-9]+ passed, [0-9]+ failed)' "$results/desktop-files.log"
p=$(grep -c '^PASS ' "$results/desktop-files.log")
f=$(grep -c '^FAIL ' "$results/desktop-files.log")
passed=$((passed + p))
failed=$((failed + f))
((p + f > 0)) || note_failure "scripts/check-desktop-files.sh ran no check"

# --- The page (Vitest, end-to-end) --------------------------------------------
count_vitest() {  # adds a Vitest JSON report's counts
  local report=$1
  if [[ -f $report ]]; then
    read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests)' "$report")
    passed=$((passed + p))
    failed=$((failed + f))
  else
    note_failure "no report at $report"
  fi
}

if [[ -f ui/package.json ]]; then
  echo "== Page type check"
  phase "page type check"
  (cd ui && npm run --silent typecheck) || note_failure "page type check"
  echo "== Page component tests"
  phase "page component tests"
  rm -f "$results/vitest-unit.json" "$results/vitest-e2e.json"
  (cd ui && npm run --silent test:unit -- --reporter=default --reporter=json \
      --outputFile.json="$results/vitest-unit.json")
  count_vitest "$results/vitest-unit.json"
  echo "== Page end-to-end tests (Chromium)"
  phase "page end-to-end tests"
  (cd ui && npm run --silent test:e2e -- --reporter=default \
      --reporter=json --outputFile.json="$results/vitest-e2e.json")
  count_vitest "$results/vitest-e2e.json"
fi

phase ""
echo "== Time per phase (wall clock)"
for i in "${!phase_names[@]}"; do
  printf '%6d s  %s\n' "${phase_seconds[$i]}" "${phase_names[$i]}"
done
printf '%6d s  total\n' "$SECONDS"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
