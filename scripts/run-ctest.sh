# Sourced by scripts/test. run_ctest LABEL DIR ARGS runs one build's ctest (ARGS passed on, the
# command prefixed by the array ctest_prefix). Tests that fail are run once more on their own:
# "LABEL: NAME" of each that passes then goes to flaky_tests, of each that fails again to
# failed_tests, and LABEL, if any failed twice, to the caller's array failed. A test that needed
# the rerun is a fault to mend all the same, so it is named, not hidden.
failed_tests=()
flaky_tests=()
ctest_prefix=(env)

# The names in ctest's list of the tests that failed in its last run, one a line.
last_failed() {
  local list=$1/Testing/Temporary/LastTestsFailed.log line
  [ -f "$list" ] || return 0
  while IFS= read -r line; do echo "${line#*:}"; done <"$list"
}
run_ctest() {
  local label=$1 dir=$2 name
  shift 2
  if "${ctest_prefix[@]}" ctest --test-dir "$dir" "$@"; then return 0; fi
  local first=() again=()
  mapfile -t first < <(last_failed "$dir")
  if [ ${#first[@]} -eq 0 ]; then
    failed+=("$label")
    return 0
  fi
  echo "---- $label: running the failed tests once more"
  if ! "${ctest_prefix[@]}" ctest --test-dir "$dir" --rerun-failed "$@"; then
    failed+=("$label")
    mapfile -t again < <(last_failed "$dir")
    # Without the rerun's own list none of them is known to have passed.
    [ ${#again[@]} -gt 0 ] || again=("${first[@]}")
  fi
  # A test that passed when run again is flaky even when another failed twice.
  for name in "${first[@]}"; do
    if printf '%s\n' "${again[@]}" | grep -qxF -- "$name"; then
      failed_tests+=("$label: $name")
    else
      flaky_tests+=("$label: $name")
    fi
  done
}
