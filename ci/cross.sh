#!/usr/bin/env bash
# The codec on other processors, built with Debian's cross compilers:
# aarch64 (little-endian, no SSE) and s390x (big-endian) run under
# qemu-user, i686 (32-bit size_t) directly on the x86-64 kernel, through the
# cross toolchain's own loader and libraries (qemu-i386 7.2 cannot start a
# thread: it spins in the guest's first pthread_create). Each runs the
# golden fixtures and vectors, a round trip of the corpus (files up to
# TUVIK_TEST_MAX_CORPUS_BYTES), the format and model store tests, the
# encoder on two threads, and the step calls, whose stack switch is each
# processor's own code; the tests that start the tuvik command as a child
# process need the host's binaries and are left to the native runs.
#
#   ci/cross.sh                 all three
#   ci/cross.sh s390x           one of them
#
# Build directories: build-cross-<arch>. Installs the cross compilers,
# qemu-user and the GoogleTest sources from Debian's packages when missing.
# Each target's libboost_context.a (the step calls' stack switch, which the
# library takes in) comes from that architecture's Debian package, fetched
# and unpacked into the build directory rather than installed: a foreign
# architecture's -dev package pulls in its C library, whose version must
# then match the host's exactly, which a security update of one and not the
# other breaks. The Boost headers are the host's, the same on every
# processor.
# (An x86-64 kernel without 32-bit support, CONFIG_IA32_EMULATION, cannot
# run the i686 tests; they fail rather than pass unrun.)
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="$(nproc)"
# Under emulation the codec runs some ten times slower; the files up to
# this size take every path the larger ones do.
export TUVIK_TEST_MAX_CORPUS_BYTES="${TUVIK_TEST_MAX_CORPUS_BYTES:-160000}"
TESTS="golden_test;roundtrip_test;format_test;model_store_test;deferred_encoder_test;step_test"

# arch, Debian's triplet, qemu's name for the processor, or "native" for
# one the x86-64 kernel runs itself, and Debian's name for the architecture.
targets=("aarch64 aarch64-linux-gnu aarch64 arm64" "s390x s390x-linux-gnu s390x s390x"
         "i686 i686-linux-gnu native i386")
wanted=("$@")

stage() { printf '\n=== %s (%ds)\n' "$*" "$SECONDS"; }

missing=()
for t in "${targets[@]}"; do
  read -r arch triplet qemu _ <<<"$t"
  if [[ ${#wanted[@]} -gt 0 && ! " ${wanted[*]} " == *" $arch "* ]]; then continue; fi
  command -v "$triplet-g++" >/dev/null 2>&1 || missing+=("g++-$triplet")
  [[ $qemu == native ]] || command -v "qemu-$qemu" >/dev/null 2>&1 || missing+=(qemu-user)
done
[[ -f /usr/src/googletest/CMakeLists.txt ]] || missing+=(googletest)
[[ -f /usr/include/boost/context/fiber.hpp ]] || missing+=(libboost-context-dev)
if [[ ${#missing[@]} -gt 0 ]]; then
  stage "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $(printf '%s\n' "${missing[@]}" | sort -u)
fi

selected=()
for t in "${targets[@]}"; do
  read -r arch triplet qemu _ <<<"$t"
  if [[ ${#wanted[@]} -gt 0 && ! " ${wanted[*]} " == *" $arch "* ]]; then continue; fi
  selected+=("$t")
done

# The host's Boost.Context package names the versioned one (on Debian 12
# libboost-context1.74-dev), whose copy for each target is fetched.
boost_package=$(dpkg-query -W -f='${Depends}' libboost-context-dev | sed 's/[ ,(].*//')
# Each target's libboost_context.a, unpacked under build-cross-<arch>/boost
# once; the architecture is added to dpkg's list, and the package lists
# read again, only where missing.
fetch_boost() {
  local arch=$1 debarch=$2 dir="build-cross-$1/boost"
  if [[ -n $(find "$dir" -name libboost_context.a 2>/dev/null) ]]; then return; fi
  stage "$arch: fetching $boost_package:$debarch"
  if ! dpkg --print-foreign-architectures | grep -qx "$debarch"; then
    dpkg --add-architecture "$debarch"
    apt-get update -q
  fi
  rm -rf "$dir" && mkdir -p "$dir/deb"
  if ! (cd "$dir/deb" && apt-get download -q "$boost_package:$debarch"); then
    apt-get update -q
    (cd "$dir/deb" && apt-get download -q "$boost_package:$debarch")
  fi
  dpkg-deb -x "$dir"/deb/*.deb "$dir"
}
for t in "${selected[@]}"; do
  read -r arch triplet qemu debarch <<<"$t"
  fetch_boost "$arch" "$debarch"
done

# Sets emulator and where for one target.
choose_emulator() {
  local triplet=$1 qemu=$2 loader
  if [[ $qemu == native ]]; then
    # The programs' own interpreter path (/lib/ld-linux.so.2) is there only
    # with the 32-bit C library installed; the cross packages' loader with
    # their library directory needs nothing more.
    loader=$(find "/usr/$triplet/lib" -maxdepth 1 -name 'ld-linux*.so.*' | head -1)
    [[ -n $loader ]] || { echo "no loader in /usr/$triplet/lib" >&2; exit 1; }
    emulator="$loader;--library-path;/usr/$triplet/lib"
    where="natively ($loader)"
  else
    emulator="qemu-$qemu;-L;/usr/$triplet"
    where="under qemu-$qemu"
  fi
}

build_one() {
  local arch triplet qemu boost
  read -r arch triplet qemu _ <<<"${selected[$1]}"
  choose_emulator "$triplet" "$qemu"
  boost=$(find "$PWD/build-cross-$arch/boost" -name libboost_context.a | head -1)
  cmake -S . -B "build-cross-$arch" -DCMAKE_BUILD_TYPE=Release -DTUVIK_WERROR=ON \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
    -DCMAKE_CXX_COMPILER="$triplet-g++" \
    -DCMAKE_FIND_ROOT_PATH="/usr/$triplet" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
    -DTUVIK_GTEST_SOURCE_DIR=/usr/src/googletest \
    -DTUVIK_BOOST_CONTEXT_LIBRARY="$boost" -DTUVIK_BOOST_INCLUDE_DIR=/usr/include \
    -DTUVIK_TESTS="$TESTS" >/dev/null
  # The test programs (and the command, which they depend on) only: the
  # shared library and the packages are the native builds' to check.
  cmake --build "build-cross-$arch" -j"$JOBS" --target tuvik_test_programs
}

build_title() {
  local arch triplet qemu
  read -r arch triplet qemu _ <<<"${selected[$1]}"
  echo "$arch: build ($triplet-g++)"
}
test_one() {
  local arch triplet qemu
  read -r arch triplet qemu _ <<<"${selected[$1]}"
  choose_emulator "$triplet" "$qemu"
  stage "$arch: tests $where"
  ctest --test-dir "build-cross-$arch" --output-on-failure -j"$JOBS"
}

# Each target's build runs while the one before it is tested: a build
# leaves processors idle (configuring, the command's optimising link, the
# last long files), and so does the end of a test run.
# shellcheck source=ci/overlap.sh
. ci/overlap.sh
run_overlapped "${#selected[@]}" build_one test_one build_title
stage "done"
