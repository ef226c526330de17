#!/usr/bin/env bash
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, then a
# bounded run of each libFuzzer target on its seed and regression corpora.
# Any sanitizer report, test failure or fuzzer finding fails the script.
#
#   ci/sanitize_and_fuzz.sh            from anywhere inside a checkout
#   FUZZ_SECONDS=300 ci/sanitize_and_fuzz.sh   longer fuzz runs
#
# Build directories: build-asan (g++, the tests and the corpus replays) and
# build-fuzz (clang++, the fuzzers). Installs clang++ and the libFuzzer
# runtime from Debian's packages when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
JOBS="$(nproc)"
ASAN_DIR=build-asan
FUZZ_DIR=build-fuzz

# Stop at the first report, with a stack, and make it a failure that no
# exit-status handling can mistake for success.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

# The round-trip tests skip corpus files above this size here: the files of a
# megabyte and more take no path the smaller ones miss, at ten times the cost
# under the sanitizers. The Release run still covers them.
export TUVIK_TEST_MAX_CORPUS_BYTES="${TUVIK_TEST_MAX_CORPUS_BYTES:-900000}"

stage() { printf '\n=== %s (%ds)\n' "$*" "$SECONDS"; }

# --- The test suite under the sanitizers ------------------------------------
# -O1 with line tables only: stack traces keep file and line, and the build
# takes half the time of -O2 -g for the same test run time. The test
# programs' own sources take -Og: at -O1 their instrumented assertions took
# two thirds more processor time to compile (478 s against 285 s on two
# cores, the whole build 305 s against 216 s), while the suite ran as long
# (373 s, 368 s): its time goes to the codec, which keeps -O1.
stage "sanitizer build"
cmake -S . -B "$ASAN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTUVIK_TEST_COMPILE_OPTIONS=-Og \
  -DTUVIK_SANITIZE=ON -DTUVIK_FUZZ=ON -DTUVIK_WERROR=ON -DTUVIK_PACKAGE_TESTS=NONE
cmake --build "$ASAN_DIR" -j"$JOBS"

# --- Fuzzers ------------------------------------------------------------------
# The libFuzzer runtime comes with clang's compiler-rt package; check that a
# fuzzer actually links rather than trusting that clang++ is on the path.
fuzzer_links() {
  local dir
  dir="$(mktemp -d)"
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
    >"$dir/probe.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" \
    >/dev/null 2>&1 || ok=1
  rm -rf "$dir"
  return "$ok"
}
if ! command -v clang++ >/dev/null 2>&1 || ! fuzzer_links; then
  stage "installing clang and the libFuzzer runtime"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends clang libclang-rt-dev
  fuzzer_links || { echo "clang++ -fsanitize=fuzzer still does not link" >&2; exit 1; }
fi

# The fuzzer build runs beside the sanitized suite: most of its time goes
# to one long file (the coding loops under clang's instrumentation) that
# the fuzz targets wait for, so it takes little from the suite's processors
# and is done when the suite is. Its output is shown when it has ended.
stage "fuzzer build, beside the test suite"
fuzz_build_log="$(mktemp)"
(
  cmake -S . -B "$FUZZ_DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTUVIK_SANITIZE=ON -DTUVIK_FUZZ=ON -DTUVIK_BUILD_TESTS=OFF -DTUVIK_WERROR=ON &&
    cmake --build "$FUZZ_DIR" -j"$JOBS"
) >"$fuzz_build_log" 2>&1 &
fuzz_build_pid=$!
# A failing suite ends the script; the build is let finish rather than
# left running behind it.
trap 'wait "$fuzz_build_pid" 2>/dev/null; rm -f "$fuzz_build_log"' EXIT

# The consumer and package checks (left out of this build by
# TUVIK_PACKAGE_TESTS=NONE) build and inspect trees rather than run the
# codec: the README test command's build runs them, and a sanitized package
# is nothing a user installs.
stage "test suite under ASan and UBSan"
ctest --test-dir "$ASAN_DIR" --output-on-failure -j"$JOBS"

stage "fuzzer build (started beside the test suite)"
fuzz_build_status=0
wait "$fuzz_build_pid" || fuzz_build_status=$?
cat "$fuzz_build_log"
[[ $fuzz_build_status -eq 0 ]] || { echo "fuzzer build failed (status $fuzz_build_status)" >&2; exit 1; }

# Each fuzzer starts from its seeds and the committed regressions (which it
# replays first) and writes what it learns only into the build directory.
# No input takes a second; the timeout is generous because a loaded machine
# has been seen to stall every process for half a minute.
stage "fuzzing, ${FUZZ_SECONDS}s per target"
run_dir="$FUZZ_DIR/fuzz/ci-run"
rm -rf "$run_dir"
targets=(decode roundtrip)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$run_dir/$t/corpus" "$run_dir/$t/artifacts"
  corpora=("$run_dir/$t/corpus" "$FUZZ_DIR/fuzz/seeds/$t")
  [[ -d fuzz/regressions/$t ]] && corpora+=("fuzz/regressions/$t")
  "$FUZZ_DIR/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$run_dir/$t/artifacts/" "${corpora[@]}" \
    >"$run_dir/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  echo "--- fuzz_$t: exit status $status"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|peak_rss_mb)' \
    "$run_dir/$t/log" || true
  if [[ $status -ne 0 ]]; then
    failed=$((failed + 1))
    tail -n 60 "$run_dir/$t/log"
    for artifact in "$run_dir/$t/artifacts"/*; do
      [[ -f $artifact ]] || continue
      echo "--- input $artifact ($(stat -c %s "$artifact") bytes; first 512 in hex)"
      od -A x -t x1z -N 512 -v "$artifact"
    done
  fi
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
stage "done"
[[ $failed -eq 0 ]]
