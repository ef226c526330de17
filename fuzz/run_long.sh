#!/usr/bin/env bash
# Long local fuzz runs: each target in WORKERS processes for SECONDS, sharing
# one growing corpus per target, restarting a worker after a finding so that
# the run goes on and collects every distinct finding as an artifact.
#
#   fuzz/run_long.sh BUILD_DIR SECONDS [WORKERS]
#
# BUILD_DIR is a fuzz build (clang++, -DTUVIK_FUZZ=ON -DTUVIK_SANITIZE=ON).
# Everything goes to BUILD_DIR/fuzz/long/<target>/: corpus/ (kept between
# runs), artifacts/ (crash-*, timeout-*, oom-* inputs) and one log per
# worker run. At the end it prints executions, coverage and findings.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 BUILD_DIR SECONDS [WORKERS]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
seconds="$2"
workers="${3:-1}"
src="$(cd "$(dirname "$0")" && pwd)"
targets=(decode roundtrip)

# One worker: fuzz until the deadline, starting again after each finding.
worker() {
  local t="$1" w="$2" deadline="$3" dir="$build/fuzz/long/$1" run=0
  local corpora=("$dir/corpus" "$build/fuzz/seeds/$t")
  [[ -d $src/regressions/$t ]] && corpora+=("$src/regressions/$t")
  while (( $(date +%s) < deadline - 5 )); do
    run=$((run + 1))
    "$build/fuzz/fuzz_$t" -max_total_time=$((deadline - $(date +%s))) -timeout=25 \
      -rss_limit_mb=2048 -print_final_stats=1 -reload=30 \
      -artifact_prefix="$dir/artifacts/" "${corpora[@]}" \
      >"$dir/log.$w.$run" 2>&1 || true
  done
}

deadline=$(( $(date +%s) + seconds ))
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz/long/$t/corpus" "$build/fuzz/long/$t/artifacts"
  rm -f "$build/fuzz/long/$t"/log.*
  for w in $(seq 1 "$workers"); do
    worker "$t" "$w" "$deadline" &
    pids+=($!)
  done
done
wait "${pids[@]}"

for t in "${targets[@]}"; do
  dir="$build/fuzz/long/$t"
  execs=$(cat "$dir"/log.* | sed -n 's/^stat::number_of_executed_units: *//p' |
    awk '{s += $1} END {print s + 0}')
  runs=$(ls "$dir"/log.* | wc -l)
  last=$(grep -h -E '^#[0-9]+[[:space:]]+DONE' "$dir"/log.* | tail -n 1 || true)
  echo "fuzz_$t: $execs executions in ${seconds}s by $workers workers ($runs runs)"
  echo "  last: $last"
  echo "  corpus: $(ls "$dir/corpus" | wc -l) inputs"
  echo "  findings: $(ls "$dir/artifacts" | wc -l)"
  ls "$dir/artifacts" | sed 's/^/    /'
done
