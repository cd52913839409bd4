# Sourced by the check scripts: one line per check, "PASS name" or "FAIL name",
# with the details indented below, counted in $passed and $failed.
passed=0
failed=0

result() {  # name, status, details (shown when not empty)
  if [[ $2 -eq 0 ]]; then
    echo "PASS $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1"
    failed=$((failed + 1))
  fi
  [[ -z $3 ]] || sed 's/^/  /' <<<"$3"
}
check() {  # name, command...: passes when the command succeeds; its words show on failure
  local name=$1 out status
  shift
  out=$("$@" 2>&1)
  status=$?
  if [[ $status -eq 0 ]]; then result "$name" 0 ""; else result "$name" 1 "$out"; fi
}
check_silent() {  # name, command...: passes when the command succeeds and says nothing
  local name=$1 out status
  shift
  out=$("$@" 2>&1)
  status=$?
  [[ $status -eq 0 && -z $out ]]
  result "$name" $? "$out"
}
