#!/usr/bin/env bash
# The suite in the configurations the README's g++ Release build leaves out,
# all with warnings as errors:
#
#   build-clang-release   clang++ Release, portable code only (TUVIK_PORTABLE:
#                         the twins of the SSE2 and SSE4.2 paths on x86), and
#                         the static library only (TUVIK_SHARED=OFF: the
#                         install and packages without libtuvik.so)
#   build-gcc-debug       g++ Debug, whose shared library has the standard
#                         library's inline functions to keep unexported
#
# A clang++ Debug build would repeat the asserts of the g++ one at three
# minutes on two cores; clang++ is the compiler of the fuzz build as well.
#
# Each runs the whole suite, and of the install, package and add_subdirectory
# checks (all of them run in the README test command's build) those whose
# result its options change (TUVIK_PACKAGE_TESTS): the clang++ build the
# install, the packages and lintian without the shared library, the Debug
# build the install, where its shared library must still export only the
# interface. The Debug build skips the corpus files above
# TUVIK_TEST_MAX_CORPUS_BYTES: unoptimised, they cost minutes and take no
# path the smaller files miss.
#
#   ci/compilers.sh              from anywhere inside a checkout
#
# Installs clang++ from Debian's packages when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="$(nproc)"
DEBUG_MAX_CORPUS_BYTES="${TUVIK_TEST_MAX_CORPUS_BYTES:-200000}"

stage() { printf '\n=== %s (%ds)\n' "$*" "$SECONDS"; }

if ! command -v clang++ >/dev/null 2>&1; then
  stage "installing clang"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends clang
fi

# name, compiler, build type, options
builds=(
  "clang-release clang++ Release -DTUVIK_PORTABLE=ON -DTUVIK_SHARED=OFF -DTUVIK_PACKAGE_TESTS=package_consumer;debian_package;debian_package_lintian"
  "gcc-debug g++ Debug -DTUVIK_PACKAGE_TESTS=package_consumer"
)
build_one() {
  local name compiler type options
  read -r name compiler type options <<<"${builds[$1]}"
  # shellcheck disable=SC2086 # the options are words
  cmake -S . -B "build-$name" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type" \
    -DTUVIK_WERROR=ON $options >/dev/null
  cmake --build "build-$name" -j"$JOBS"
}
build_title() {
  local name compiler type options
  read -r name compiler type options <<<"${builds[$1]}"
  echo "$name: build ($compiler $type $options)"
}
test_one() {
  local name compiler type options
  read -r name compiler type options <<<"${builds[$1]}"
  stage "$name: test suite"
  if [[ $type == Debug ]]; then
    TUVIK_TEST_MAX_CORPUS_BYTES=$DEBUG_MAX_CORPUS_BYTES ctest --test-dir "build-$name" -j"$JOBS" --output-on-failure
  else
    ctest --test-dir "build-$name" -j"$JOBS" --output-on-failure
  fi
}

# shellcheck source=ci/overlap.sh
. ci/overlap.sh
run_overlapped "${#builds[@]}" build_one test_one build_title
stage "done"
