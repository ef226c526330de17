#!/usr/bin/env bash
# Checks Tuvik as a user receives it, from a finished build tree.
#
# Default mode: install the tree into a temporary prefix, run the installed
# command once each way, then configure, build and run the consumer project
# (tests/package) against that prefix with the build's compiler and flags,
# and the README's library example both through the CMake package and
# through pkg-config. A shared library must carry its soname and export
# only the public interface.
#
# --deb: build the Debian package into --out with CPack and read back its
# control fields and file list, then run the packaged command. Installing
# the package needs root and changes the machine, so that step is left to a
# person (see README).
#
# --subdirectory SOURCE: the README's library example as a project that adds
# the Tuvik sources with add_subdirectory, built with the given compiler.
#
# --lintian: run lintian on the package --deb left in --out; no lintian
# error may remain. Exits 77 (skipped) when lintian is not installed.
#
# Everything is written below one mktemp directory, removed on every exit.
set -euo pipefail

mode=consumer
build= consumer= cmake=cmake compiler= build_type= cxx_flags= linker_flags= libdir=lib
cpack=cpack dpkg_deb=dpkg-deb version= readme= pkg_config= lintian= out= fixed_depends=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --deb) mode=deb; shift ;;
    --lintian) mode=lintian; lintian=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --fixed-depends) fixed_depends=$2; shift 2 ;;
    --subdirectory) mode=subdirectory; source=$2; shift 2 ;;
    --readme) readme=$2; shift 2 ;;
    --pkg-config) pkg_config=$2; shift 2 ;;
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
[[ -n $version ]] || { echo "package_test.sh: --version is required" >&2; exit 2; }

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

# Writes the README's library example (the cmake and the cpp block of its
# "Using the library from CMake" section) as a project into directory $1.
readme_example() {
  local dir=$1
  mkdir -p "$dir"
  awk -v dir="$dir" '
    /^## / { inside = ($0 == "## Using the library from CMake") }
    inside && /^```cmake$/ { file = dir "/CMakeLists.txt"; next }
    inside && /^```cpp$/ { file = dir "/app.cpp"; next }
    /^```$/ { file = ""; next }
    file != "" { print > file }
  ' "$readme"
  [[ -s $dir/CMakeLists.txt && -s $dir/app.cpp ]] || fail "no cmake and cpp example in $readme"
}

# The example prints "<in> -> <packed> -> <restored> bytes" with in == restored.
check_example_output() {
  local output
  output=$("$@") || fail "$* exited with status $?"
  [[ $output =~ ^([0-9]+)\ -\>\ ([0-9]+)\ -\>\ ([0-9]+)\ bytes$ ]] ||
    fail "$*: unexpected output '$output'"
  [[ ${BASH_REMATCH[1]} == "${BASH_REMATCH[3]}" ]] || fail "$*: restored size differs"
}

configure_consumer() {
  local source=$1 binary=$2
  shift 2
  quiet "$cmake" -S "$source" -B "$binary" \
    -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" "$@"
  quiet "$cmake" --build "$binary"
}

if [[ $mode == consumer ]]; then
  [[ -n $build && -n $consumer && -n $compiler && -n $readme ]] ||
    fail "--build, --consumer, --compiler and --readme are required"
  prefix=$work/prefix
  quiet "$cmake" --install "$build" --prefix "$prefix"
  lib=$prefix/$libdir
  shared=no
  [[ -e $lib/libtuvik.so ]] && shared=yes
  files=(bin/tuvik share/man/man1/tuvik.1 include/tuvik/tuvik.h share/doc/tuvik/LICENSE
         "$libdir/cmake/Tuvik/TuvikConfig.cmake" "$libdir/cmake/Tuvik/TuvikConfigVersion.cmake"
         "$libdir/cmake/Tuvik/TuvikTargets.cmake" "$libdir/pkgconfig/tuvik.pc")
  if [[ $shared == yes ]]; then
    files+=("$libdir/libtuvik.so.0")
    [[ ! -e $lib/libtuvik.a ]] || fail "a shared build installs libtuvik.a too"
  else
    files+=("$libdir/libtuvik.a")
  fi
  for file in "${files[@]}"; do
    [[ -e $prefix/$file ]] || fail "not installed: $file"
  done
  round_trip "$prefix/bin/tuvik"

  if [[ $shared == yes ]]; then
    soname=$(readelf -d "$lib/libtuvik.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == libtuvik.so.0 ]] || fail "soname '$soname', expected libtuvik.so.0"
    # Exported: the public functions and the classes' vtables and type
    # information, all in namespace tuvik; nothing of the internal
    # namespaces or the helpers. The standard library declares namespace std
    # visible, so what it instantiates in our code (inline variables, and
    # in Debug its inline functions: exception_ptr's, to_chars's) stays
    # exported whatever the library's own visibility; those are not ours.
    nm -D --defined-only -C "$lib/libtuvik.so" | cut -d' ' -f3- |
      grep -vE '^([^(]* )?std::' >"$work/exported"
    grep -qxF 'tuvik::CompressBuffer(unsigned char const*, unsigned long, int)' "$work/exported" ||
      grep -qxF 'tuvik::CompressBuffer(unsigned char const*, unsigned int, int)' "$work/exported" ||
      fail "tuvik::CompressBuffer is not exported"
    grep -qxF 'typeinfo for tuvik::Error' "$work/exported" || fail "tuvik::Error's type is not exported"
    # Functions and classes of namespace tuvik, and the members of its
    # classes (capitalised, unlike the internal namespaces tuvik::coding and
    # tuvik::model).
    public='^((typeinfo|typeinfo name|vtable) for )?tuvik::([A-Za-z]+|[A-Z][A-Za-z]*::(~?[A-Za-z]+|operator=))([(]|$)'
    if grep -vE "$public" "$work/exported" | grep -q .; then
      fail "exported beyond the public interface: $(grep -vE "$public" "$work/exported" | head -5 | tr '\n' ' ')"
    fi
  fi

  configure_consumer "$consumer" "$work/consumer" \
    -DTUVIK_EXPECTED_VERSION="$version" -DTUVIK_EXPECTED_PREFIX="$prefix"
  "$work/consumer/consumer" || fail "the consumer's checks"

  readme_example "$work/example"
  configure_consumer "$work/example" "$work/example-build"
  check_example_output "$work/example-build/app"
  echo "README example through the CMake package: ok"

  if [[ -n $pkg_config ]]; then
    export PKG_CONFIG_PATH=$lib/pkgconfig
    read -r -a cflags <<<"$("$pkg_config" --cflags tuvik)" || fail "pkg-config --cflags tuvik"
    read -r -a libs <<<"$("$pkg_config" --libs tuvik)" || fail "pkg-config --libs tuvik"
    read -r -a flags <<<"$cxx_flags $linker_flags"
    quiet "$compiler" -std=c++17 -Wall -Wextra -Werror "${flags[@]}" "${cflags[@]}" \
      "$work/example/app.cpp" -o "$work/app-pc" "${libs[@]}"
    LD_LIBRARY_PATH=$lib check_example_output "$work/app-pc"
    echo "README example through pkg-config: ok"
  else
    echo "pkg-config not found: tuvik.pc is installed but not tried"
  fi
  echo "installed tree ($([[ $shared == yes ]] && echo shared || echo static) library) and consumer projects: ok"
elif [[ $mode == subdirectory ]]; then
  [[ -n $compiler && -n $readme ]] || fail "--compiler and --readme are required"
  readme_example "$work/example"
  # The README's project with the installed package's find_package swapped
  # for the source tree.
  sed -i "s|^find_package(Tuvik.*|set(TUVIK_BUILD_TESTS OFF)\nadd_subdirectory($source tuvik)|" \
    "$work/example/CMakeLists.txt"
  grep -q add_subdirectory "$work/example/CMakeLists.txt" || fail "no find_package line in the example"
  prefix=
  configure_consumer "$work/example" "$work/example-build"
  check_example_output "$work/example-build/app"
  echo "README example with add_subdirectory ($compiler): ok"
elif [[ $mode == lintian ]]; then
  if [[ -z $lintian || ! -x $lintian ]]; then
    echo "lintian not installed: the Debian package is not checked (apt-get install lintian)"
    exit 77
  fi
  shopt -s nullglob
  debs=("$out"/*.deb)
  [[ ${#debs[@]} -eq 1 ]] || fail "expected the one .deb of the debian_package test in $out"
  # Errors fail; warnings and notes are shown for a person to weigh.
  status=0
  "$lintian" --no-cfg --display-info "${debs[0]}" >"$work/lintian" 2>&1 || status=$?
  cat "$work/lintian"
  if grep -q '^E: ' "$work/lintian"; then
    fail "lintian reports errors"
  fi
  [[ $status -eq 0 || $status -eq 2 ]] || fail "lintian exited with status $status"
  echo "lintian: no errors"
else
  [[ -n $build && -n $out ]] || fail "--build and --out are required"
  rm -rf "$out"
  quiet "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out"
  shopt -s nullglob
  debs=("$out"/*.deb)
  [[ ${#debs[@]} -eq 1 ]] || fail "expected one .deb, found ${#debs[@]}"
  deb=${debs[0]}
  [[ $("$dpkg_deb" -f "$deb" Package) == tuvik ]] || fail "package name"
  [[ $("$dpkg_deb" -f "$deb" Version) == "$version" ]] || fail "package version"
  [[ -n $("$dpkg_deb" -f "$deb" Maintainer) ]] || fail "no maintainer"
  depends=$("$dpkg_deb" -f "$deb" Depends)
  echo "$(basename "$deb"): Depends: $depends"
  [[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends lacks libc6 or libstdc++6"
  # Without dpkg-dev the package states a fixed line; where dpkg-shlibdeps
  # worked it out, the fixed line must ask for every library it found, at
  # that version or later (compilers differ in the versions they need).
  if [[ -n $fixed_depends ]]; then
    IFS=',' read -ra needed <<<"$depends"
    for item in "${needed[@]}"; do
      [[ $item =~ ^[[:space:]]*([^[:space:]]+)[[:space:]]*(\(\>=[[:space:]]*([^\)]+)\))? ]] ||
        fail "cannot read the dependency '$item'"
      name=${BASH_REMATCH[1]} version=${BASH_REMATCH[3]}
      stated=$(sed -n "s/.*\(^\|, \)$name (>= \([^)]*\)).*/\2/p" <<<"$fixed_depends")
      [[ -n $stated ]] && { [[ -z $version ]] || dpkg --compare-versions "$stated" ge "$version"; } ||
        fail "the fixed Depends line used without dpkg-dev ($fixed_depends) does not cover '$item' from dpkg-shlibdeps: update TUVIK_FIXED_DEPENDS in cmake/install.cmake"
    done
  fi

  "$dpkg_deb" -c "$deb" | awk '{print $6}' >"$work/files"
  for file in ./usr/bin/tuvik ./usr/share/man/man1/tuvik.1.gz ./usr/include/tuvik/tuvik.h \
              "./usr/$libdir/libtuvik.a" "./usr/$libdir/cmake/Tuvik/TuvikConfig.cmake" \
              "./usr/$libdir/pkgconfig/tuvik.pc" ./usr/share/doc/tuvik/copyright \
              ./usr/share/doc/tuvik/changelog.gz; do
    grep -qxF "$file" "$work/files" || fail "not in the package: $file"
  done
  if grep -v '^\./usr/' "$work/files" | grep -qvxF './'; then
    fail "files outside /usr: $(grep -v '^\./usr/' "$work/files" | grep -vxF './' | head -3)"
  fi
  "$dpkg_deb" -x "$deb" "$work/root"
  grep -qx 'License: MIT' "$work/root/usr/share/doc/tuvik/copyright" || fail "copyright: no License: MIT"
  gzip -t "$work/root/usr/share/man/man1/tuvik.1.gz" || fail "the manual page is not gzip data"
  file_info=$(readelf -S "$work/root/usr/bin/tuvik")
  [[ $file_info != *.symtab* ]] || fail "the packaged command is not stripped"
  round_trip "$work/root/usr/bin/tuvik"
  echo "Debian package: ok"
fi
