# shellcheck shell=bash
# Sourced by the CI scripts: builds and tests a list of configurations so
# that each build runs while the one before it is tested, which fills the
# processors that the end of a build and the end of a test run leave idle.
# Each build's output is shown once it has ended; a failed build ends the
# script.
#
# run_overlapped COUNT BUILD TEST TITLE: BUILD i builds configuration i,
# TEST i tests it, TITLE i prints the name of its build stage. Uses the
# caller's stage function.

overlap_pid=
overlap_logs=
trap '[[ -z $overlap_pid ]] || wait "$overlap_pid" 2>/dev/null; [[ -z $overlap_logs ]] || rm -rf "$overlap_logs"' EXIT

overlap_start() {
  "$1" "$2" >"$overlap_logs/$2" 2>&1 &
  overlap_pid=$!
}

run_overlapped() {
  local count=$1 build=$2 test=$3 title=$4 i status
  ((count > 0)) || return 0
  overlap_logs=$(mktemp -d)
  overlap_start "$build" 0
  for ((i = 0; i < count; ++i)); do
    stage "$("$title" "$i")"
    status=0
    wait "$overlap_pid" || status=$?
    overlap_pid=
    cat "$overlap_logs/$i"
    [[ $status -eq 0 ]] || { echo "$("$title" "$i"): failed (status $status)" >&2; exit 1; }
    ((i + 1 == count)) || overlap_start "$build" $((i + 1))
    "$test" "$i"
  done
}
