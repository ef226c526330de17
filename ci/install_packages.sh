#!/usr/bin/env bash
# Installs the Debian packages that the debian_package test left in
# BUILD/package-check with dpkg, uses them as a user would, and removes them
# again:
#
#   - dpkg -i of all of them, whose Depends the machine must satisfy;
#   - the loader finds the shared library (dpkg's ldconfig trigger ran);
#   - /usr/bin/tuvik round-trips a file;
#   - the consumer programs of tests/package build against /usr with no
#     search path given (pkg-config for C and C++, find_package for CMake)
#     and run without LD_LIBRARY_PATH;
#   - dpkg -r of all of them leaves none of their files behind.
#
#   ci/install_packages.sh [BUILD]      BUILD defaults to build
#
# Needs root, and refuses to run where any of the packages is installed
# already: that copy is someone's, not this script's to replace or remove.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [[ $(id -u) -ne 0 ]]; then
  echo "ci/install_packages.sh: needs root (dpkg -i); not run"
  exit 0
fi
shopt -s nullglob
debs=("$build"/package-check/*.deb)
[[ ${#debs[@]} -gt 0 ]] || { echo "no packages in $build/package-check: run the debian_package test first" >&2; exit 1; }
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    echo "$package is installed already: not replacing it" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tuvik-install.XXXXXX")
installed=no
cleanup() {
  if [[ $installed == yes ]]; then dpkg -r "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

echo "dpkg -i ${debs[*]}"
installed=yes
dpkg -i "${debs[@]}" || fail "dpkg -i"
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" | grep -qx 'install ok installed' || fail "$package is not installed"
  dpkg -L "$package" >>"$work/files"
done

# The whole list is read: a reader that stops at the first match would
# end ldconfig by SIGPIPE, which pipefail and set -e turn into a silent exit.
library=$(ldconfig -p | awk '/libtuvik\.so\.[0-9]/ && !found {print $1; found = 1}')
[[ -n $library ]] || fail "the loader's cache has no libtuvik.so.N"
echo "loader cache: $library"

seq 1 5000 >"$work/sample"
/usr/bin/tuvik c "$work/sample" "$work/sample.ziz" >/dev/null 2>&1 || fail "/usr/bin/tuvik c"
/usr/bin/tuvik d "$work/sample.ziz" "$work/restored" >/dev/null 2>&1 || fail "/usr/bin/tuvik d"
cmp "$work/sample" "$work/restored" || fail "/usr/bin/tuvik: restored file differs"

read -r -a flags <<<"$(pkg-config --cflags --libs tuvik)" || fail "pkg-config --cflags --libs tuvik"
echo "pkg-config --cflags --libs tuvik: ${flags[*]}"
c++ -std=c++17 -Wall -Wextra -Werror tests/package/consumer.cpp -o "$work/consumer" "${flags[@]}"
# The library the loader picks is the packaged one (/lib is /usr/lib on a
# merged-/usr system, so both sides are resolved).
loaded=$(ldd "$work/consumer" | awk -v lib="$library" '$1 == lib {print $3}')
packaged=$(grep -m1 "/$library\$" "$work/files") || fail "no $library among the packages' files"
[[ -n $loaded && $(readlink -f "$loaded") == "$(readlink -f "$packaged")" ]] ||
  fail "the C++ consumer loads '$loaded', not the packaged $packaged"
"$work/consumer" || fail "the C++ consumer's checks"
if [[ -e /usr/include/tuvik/tuvik_c.h ]]; then
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror tests/package/consumer.c -o "$work/c-consumer" "${flags[@]}"
  "$work/c-consumer" || fail "the C consumer's checks"
else
  echo "no /usr/include/tuvik/tuvik_c.h: the C consumer is not built"
fi
version=$(dpkg-deb -f "${debs[0]}" Version)
cmake -S tests/package -B "$work/cmake-consumer" -DTUVIK_EXPECTED_VERSION="$version" \
  -DTUVIK_EXPECTED_PREFIX=/usr -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer" || fail "the CMake consumer's checks"

echo "dpkg -r ${packages[*]}"
dpkg -r "${packages[@]}" || fail "dpkg -r"
installed=no
for package in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    fail "$package is still installed"
done
left=()
while read -r path; do
  [[ -f $path || -L $path ]] && left+=("$path")
done <"$work/files"
[[ ${#left[@]} -eq 0 ]] || fail "left behind: ${left[*]:0:5}"
[[ $(ldconfig -p | grep -c 'libtuvik\.so') -eq 0 ]] || fail "the loader's cache still lists libtuvik"
echo "${#packages[@]} packages installed, used and removed: ok"
