#!/bin/bash
# Runs the README's step-by-step program (built from the README's text) on
# a stream that arrives through a pipe in pieces, with pauses between them
# so that the non-blocking reads find the pipe empty and wait: the output
# is the input, bytes after the stream are left alone, and a stream cut
# short fails as corrupt data.
#
#   readme_step_example.sh PROGRAM TUVIK INPUT
set -euo pipefail
program=$1 tuvik=$2 input=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

"$tuvik" c5 "$input" "$work/in.ziz" >/dev/null 2>&1
size=$(stat -c %s "$work/in.ziz")
half=$((size / 2))
# The program may end before the writer's last bytes (after the stream) are
# written, and the writer then dies of SIGPIPE: only the program's status
# counts.
set +o pipefail
{ head -c 1000 "$work/in.ziz"; sleep 0.2; tail -c +1001 "$work/in.ziz" | head -c $((half - 1000))
  sleep 0.2; tail -c +$((half + 1)) "$work/in.ziz"; printf 'trailer'; } 2>/dev/null |
  "$program" >"$work/out" 2>"$work/err"
status=${PIPESTATUS[1]}
set -o pipefail
[[ $status == 0 ]] || fail "exit status $status ($(cat "$work/err"))"
cmp -s "$work/out" "$input" || fail "the output differs from the input"
grep -q '^stream ended; ' "$work/err" || fail "no end reported: $(cat "$work/err")"

head -c $((size - 1)) "$work/in.ziz" | "$program" >"$work/out" 2>"$work/err" &&
  fail "a stream cut short decoded"
grep -qxF 'Corrupt data: Unexpected end of file' "$work/err" || fail "cut short: $(cat "$work/err")"
echo "README step example: ok"
