#!/usr/bin/env bash
# Checks Tuvik as a user receives it, from a finished build tree.
#
# Default mode: install the tree into a temporary prefix, run the installed
# command once each way, then configure, build and run the consumer project
# (tests/package) against that prefix with the build's compiler and flags.
#
# --deb: build the Debian package into a temporary directory with CPack and
# read back its control fields and file list, then run the packaged command.
# Installing the package needs root and changes the machine, so that step is
# left to a person (see README).
#
# Everything is written below one mktemp directory, removed on every exit.
set -euo pipefail

mode=consumer
build= consumer= cmake=cmake compiler= build_type= cxx_flags= linker_flags= libdir=lib
cpack=cpack dpkg_deb=dpkg-deb version=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --deb) mode=deb; shift ;;
    --build) build=$2; shift 2 ;;
    --consumer) consumer=$2; shift 2 ;;
    --cmake) cmake=$2; shift 2 ;;
    --cpack) cpack=$2; shift 2 ;;
    --dpkg-deb) dpkg_deb=$2; shift 2 ;;
    --compiler) compiler=$2; shift 2 ;;
    --build-type) build_type=$2; shift 2 ;;
    --cxx-flags) cxx_flags=$2; shift 2 ;;
    --linker-flags) linker_flags=$2; shift 2 ;;
    --libdir) libdir=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "package_test.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ -n $build && -n $version ]] || { echo "package_test.sh: --build and --version are required" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tuvik-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs a command quietly; on failure shows its output and stops.
quiet() {
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "$*"
  fi
}

# The installed or packaged command compresses and restores a small file.
round_trip() {
  local tuvik=$1
  [[ -x $tuvik ]] || fail "$tuvik is not an executable"
  seq 1 3000 >"$work/sample"
  quiet "$tuvik" c3 "$work/sample"
  quiet "$tuvik" d "$work/sample.ziz" "$work/restored"
  cmp -s "$work/sample" "$work/restored" || fail "$tuvik: restored file differs"
  [[ $(stat -c %s "$work/sample.ziz") -lt $(stat -c %s "$work/sample") ]] ||
    fail "$tuvik: the sample did not get smaller"
  rm -f "$work/sample" "$work/sample.ziz" "$work/restored"
}

if [[ $mode == consumer ]]; then
  [[ -n $consumer && -n $compiler ]] || fail "--consumer and --compiler are required"
  prefix=$work/prefix
  quiet "$cmake" --install "$build" --prefix "$prefix"
  for file in bin/tuvik share/man/man1/tuvik.1 include/tuvik/tuvik.h "$libdir/libtuvik.a" \
              "$libdir/cmake/Tuvik/TuvikConfig.cmake" "$libdir/cmake/Tuvik/TuvikConfigVersion.cmake" \
              "$libdir/cmake/Tuvik/TuvikTargets.cmake"; do
    [[ -f $prefix/$file ]] || fail "not installed: $file"
  done
  round_trip "$prefix/bin/tuvik"

  quiet "$cmake" -S "$consumer" -B "$work/consumer" \
    -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" \
    -DTUVIK_EXPECTED_VERSION="$version" \
    -DTUVIK_EXPECTED_PREFIX="$prefix"
  quiet "$cmake" --build "$work/consumer"
  "$work/consumer/consumer" || fail "the consumer's checks"
  echo "installed tree and consumer project: ok"
else
  quiet "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb"
  shopt -s nullglob
  debs=("$work"/deb/*.deb)
  [[ ${#debs[@]} -eq 1 ]] || fail "expected one .deb, found ${#debs[@]}"
  deb=${debs[0]}
  [[ $("$dpkg_deb" -f "$deb" Package) == tuvik ]] || fail "package name"
  [[ $("$dpkg_deb" -f "$deb" Version) == "$version" ]] || fail "package version"
  [[ -n $("$dpkg_deb" -f "$deb" Maintainer) ]] || fail "no maintainer"
  echo "$(basename "$deb"): Depends: $("$dpkg_deb" -f "$deb" Depends)"

  "$dpkg_deb" -c "$deb" | awk '{print $6}' >"$work/files"
  for file in ./usr/bin/tuvik ./usr/share/man/man1/tuvik.1 ./usr/include/tuvik/tuvik.h \
              "./usr/$libdir/libtuvik.a" "./usr/$libdir/cmake/Tuvik/TuvikConfig.cmake"; do
    grep -qxF "$file" "$work/files" || fail "not in the package: $file"
  done
  if grep -v '^\./usr/' "$work/files" | grep -qvxF './'; then
    fail "files outside /usr: $(grep -v '^\./usr/' "$work/files" | grep -vxF './' | head -3)"
  fi
  "$dpkg_deb" -x "$deb" "$work/root"
  round_trip "$work/root/usr/bin/tuvik"
  echo "Debian package: ok"
fi
