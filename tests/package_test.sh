#!/usr/bin/env bash
# Checks Tuvik as a user receives it, from a finished build tree.
#
# Default mode: install the tree into a temporary prefix, run the installed
# command once each way, then configure, build and run the consumer project
# (tests/package: C++ through the CMake package, against the shared and the
# static library), the README's library example through the CMake package
# and through pkg-config, and the C consumer (tests/package/consumer.c)
# through pkg-config against the shared and the static library. Every header
# of the source tree must be installed; the shared library must carry its
# soname and export only the public interface.
#
# --deb: build the Debian packages into --out with CPack and read back their
# control fields and file lists, then run the packaged command. Installing
# them needs root and changes the machine: ci/install_packages.sh does that.
#
# --subdirectory SOURCE: the README's library example as a project that adds
# the Tuvik sources with add_subdirectory, built with the given compiler.
#
# --lintian: run lintian --pedantic on the packages --deb left in --out; no
# error or warning may remain, nor any hardening tag but those named with
# --allow-tag. Exits 77 (skipped) when lintian is not installed.
#
# Everything is written below one mktemp directory, removed on every exit.
set -euo pipefail

mode=consumer
build= consumer= cmake=cmake compiler= c_compiler= build_type= cxx_flags= linker_flags= libdir=lib
cpack=cpack dpkg_deb=dpkg-deb version= readme= pkg_config= lintian= out= fixed_depends=
headers= soname= shared=ON library_package= allowed_tags=()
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
    --c-compiler) c_compiler=$2; shift 2 ;;
    --build-type) build_type=$2; shift 2 ;;
    --cxx-flags) cxx_flags=$2; shift 2 ;;
    --linker-flags) linker_flags=$2; shift 2 ;;
    --libdir) libdir=$2; shift 2 ;;
    --headers) headers=$2; shift 2 ;;
    --soname) soname=$2; shift 2 ;;
    --shared) shared=$2; shift 2 ;;
    --library-package) library_package=$2; shift 2 ;;
    --allow-tag) allowed_tags+=("$2"); shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "package_test.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ -n $version ]] || { echo "package_test.sh: --version is required" >&2; exit 2; }
case $shared in ON | on | YES | yes | TRUE | true | 1) shared=yes ;; *) shared=no ;; esac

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

# The C functions a binding relies on, all of which the C header declares.
c_functions=(tuvik_compress_buffer tuvik_decompress_buffer tuvik_free tuvik_error_string
             tuvik_version_number tuvik_dctx_decompress_step tuvik_cctx_compress_step
             tuvik_read_header tuvik_compress_bound)

# The headers of the source tree, as include/tuvik/<name> paths; the C
# consumer is built when the C header is among them.
source_headers() {
  local header
  [[ -n $headers && -d $headers ]] || fail "--headers names no directory"
  for header in "$headers"/*.h; do
    [[ -e $header ]] && echo "include/tuvik/${header##*/}"
  done
}
has_c_header() { [[ -e $headers/tuvik_c.h ]]; }

# The shared library $1 exports what the public headers declare and nothing
# else: the C functions tuvik_*, and the C++ functions and classes of
# namespace tuvik with their members, vtables and type information - not
# the internal namespaces (tuvik::coding, tuvik::model: lower case, unlike
# the public classes), and nothing of the standard library's that the
# compiler instantiated in our objects.
check_exports() {
  local library=$1 name
  nm -D --defined-only -C "$library" | cut -d' ' -f3- | sort -u >"$work/versioned"
  # Each symbol under a version node of the interface (cmake/tuvik.map);
  # the nodes themselves show as bare names.
  if grep -vE '@@?TUVIK_[0-9]+[.][0-9]+$' "$work/versioned" |
     grep -vxE 'TUVIK_[0-9]+[.][0-9]+' >"$work/unversioned"; then
    fail "exported without a symbol version: $(head -5 "$work/unversioned" | tr '\n' ';')"
  fi
  # The calls of 0.10 keep their node, whatever later ones add.
  for name in tuvik_compress_buffer tuvik_dctx_decompress_stream 'typeinfo for tuvik::Error'; do
    grep -qxF "$name@@TUVIK_0.10" "$work/versioned" || fail "$name is not in TUVIK_0.10"
  done
  if has_c_header; then
    grep -qxF "tuvik_dctx_decompress_step@@TUVIK_0.11" "$work/versioned" ||
      fail "tuvik_dctx_decompress_step is not in TUVIK_0.11"
  fi
  sed -E 's/@@?TUVIK_[0-9]+[.][0-9]+$//' "$work/versioned" | grep -vxE 'TUVIK_[0-9]+[.][0-9]+' |
    sort -u >"$work/exported"
  grep -qxF 'tuvik::CompressBuffer(unsigned char const*, unsigned long, int)' "$work/exported" ||
    grep -qxF 'tuvik::CompressBuffer(unsigned char const*, unsigned int, int)' "$work/exported" ||
    fail "tuvik::CompressBuffer is not exported"
  grep -qxF 'typeinfo for tuvik::Error' "$work/exported" || fail "tuvik::Error's type is not exported"
  if has_c_header; then
    for name in "${c_functions[@]}"; do
      grep -qxF "$name" "$work/exported" || fail "$name is not exported"
    done
  fi
  local c='^tuvik_[a-z0-9_]+$'
  local cxx='^((typeinfo|typeinfo name|vtable) for )?tuvik::([A-Za-z0-9]+|[A-Z][A-Za-z0-9]*::(~?[A-Za-z0-9]+|operator=))([(]|$)'
  if grep -vE "$c" "$work/exported" | grep -vE "$cxx" >"$work/beyond"; then
    fail "exported beyond the public interface: $(head -5 "$work/beyond" | tr '\n' ';')"
  fi
  echo "exports of $(basename "$library"): $(wc -l <"$work/exported") symbols, all public"
}

# The DT_NEEDED entries of an ELF file, one a line.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

if [[ $mode == consumer ]]; then
  [[ -n $build && -n $consumer && -n $compiler && -n $readme ]] ||
    fail "--build, --consumer, --compiler and --readme are required"
  prefix=$work/prefix
  quiet "$cmake" --install "$build" --prefix "$prefix"
  lib=$prefix/$libdir
  mapfile -t files < <(source_headers)
  [[ ${#files[@]} -gt 0 ]] || fail "no headers in $headers"
  files+=(bin/tuvik share/man/man1/tuvik.1 share/doc/tuvik/LICENSE "$libdir/libtuvik.a"
          "$libdir/cmake/Tuvik/tuvik-config.cmake" "$libdir/cmake/Tuvik/tuvik-config-version.cmake"
          "$libdir/cmake/Tuvik/TuvikTargets.cmake" "$libdir/pkgconfig/tuvik.pc")
  if [[ $shared == yes ]]; then
    [[ -n $soname ]] || fail "--soname is required with the shared library"
    files+=("$libdir/$soname" "$libdir/libtuvik.so")
  else
    [[ ! -e $lib/libtuvik.so ]] || fail "libtuvik.so installed although the build has no shared library"
  fi
  for file in "${files[@]}"; do
    [[ -e $prefix/$file ]] || fail "not installed: $file"
  done
  round_trip "$prefix/bin/tuvik"

  if [[ $shared == yes ]]; then
    found=$(readelf -d "$lib/libtuvik.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $found == "$soname" ]] || fail "soname '$found', expected $soname"
    check_exports "$lib/$soname"
  fi

  configure_consumer "$consumer" "$work/consumer" \
    -DTUVIK_EXPECTED_VERSION="$version" -DTUVIK_EXPECTED_PREFIX="$prefix"
  for program in "$work/consumer/consumer" "$work/consumer/consumer_static"; do
    [[ -x $program || $program == */consumer_static && $shared == no ]] || fail "$program not built"
    [[ -x $program ]] || continue
    "$program" || fail "the checks of $program"
  done
  if [[ $shared == yes ]]; then
    needed "$work/consumer/consumer" | grep -qxF "$soname" ||
      fail "Tuvik::tuvik did not link the shared library"
    ! needed "$work/consumer/consumer_static" | grep -q libtuvik ||
      fail "Tuvik::tuvik_static linked the shared library"
  fi

  readme_example "$work/example"
  configure_consumer "$work/example" "$work/example-build"
  check_example_output "$work/example-build/app"
  echo "README example through the CMake package: ok"

  # A project written for the previous minor version (before 1.0, another
  # interface) is refused this one, for the version and not for any other
  # reason.
  if [[ $version =~ ^([0-9]+)\.([0-9]+) && ${BASH_REMATCH[2]} -gt 0 ]]; then
    older=${BASH_REMATCH[1]}.$((BASH_REMATCH[2] - 1))
    mkdir -p "$work/older"
    cat >"$work/older/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(older LANGUAGES CXX)
find_package(Tuvik $older QUIET)
if(Tuvik_FOUND OR NOT "$version" IN_LIST Tuvik_CONSIDERED_VERSIONS)
  message(FATAL_ERROR "find_package(Tuvik $older): found '\${Tuvik_FOUND}', considered '\${Tuvik_CONSIDERED_VERSIONS}'")
endif()
END
    quiet "$cmake" -S "$work/older" -B "$work/older-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$compiler" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    echo "find_package(Tuvik $older) refuses $version: ok"
  fi

  if [[ -n $pkg_config ]]; then
    export PKG_CONFIG_PATH=$lib/pkgconfig
    read -r -a cflags <<<"$("$pkg_config" --cflags tuvik)" || fail "pkg-config --cflags tuvik"
    read -r -a libs <<<"$("$pkg_config" --libs tuvik)" || fail "pkg-config --libs tuvik"
    read -r -a static_libs <<<"$("$pkg_config" --static --libs tuvik)" || fail "pkg-config --static --libs tuvik"
    read -r -a flags <<<"$cxx_flags $linker_flags"
    read -r -a link_flags <<<"$linker_flags"
    quiet "$compiler" -std=c++17 -Wall -Wextra -Werror "${flags[@]}" "${cflags[@]}" \
      "$work/example/app.cpp" -o "$work/app-pc" "${libs[@]}"
    LD_LIBRARY_PATH=$lib check_example_output "$work/app-pc"
    echo "README example through pkg-config: ok"

    if has_c_header; then
      [[ -n $c_compiler ]] || fail "no C compiler for the C consumer"
      # -ltuvik finds libtuvik.so where there is one; -l:libtuvik.a, with
      # the --static flags, takes the archive.
      quiet "$c_compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "${link_flags[@]}" "${cflags[@]}" \
        "$consumer/consumer.c" -o "$work/c-consumer" "${libs[@]}"
      quiet "$c_compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "${link_flags[@]}" "${cflags[@]}" \
        "$consumer/consumer.c" -o "$work/c-consumer-static" "${static_libs[@]/#-ltuvik/-l:libtuvik.a}"
      if [[ $shared == yes ]]; then
        needed "$work/c-consumer" | grep -qxF "$soname" || fail "-ltuvik did not link $soname"
      fi
      ! needed "$work/c-consumer-static" | grep -q libtuvik || fail "-l:libtuvik.a linked the shared library"
      LD_LIBRARY_PATH=$lib "$work/c-consumer" || fail "the C consumer's checks (pkg-config --libs)"
      "$work/c-consumer-static" || fail "the C consumer's checks (pkg-config --static --libs)"
      echo "C consumer through pkg-config, shared and static: ok"
    else
      echo "no tuvik_c.h among the headers: the C consumer is not built"
    fi
  else
    echo "pkg-config not found: tuvik.pc is installed but not tried"
  fi
  echo "installed tree ($([[ $shared == yes ]] && echo shared and static || echo static) library) and consumer projects: ok"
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
    echo "lintian not installed: the Debian packages are not checked (apt-get install lintian)"
    exit 77
  fi
  shopt -s nullglob
  debs=("$out"/*.deb)
  [[ ${#debs[@]} -gt 0 ]] || fail "no .deb of the debian_package test in $out"
  # Errors and warnings fail, and so does any hardening tag (lintian files
  # the missing bindnow and fortify as mere information); the other notes
  # and pedantic remarks are shown for a person to weigh.
  status=0
  "$lintian" --no-cfg --pedantic --display-info "${debs[@]}" >"$work/lintian" 2>&1 || status=$?
  cat "$work/lintian"
  for tag in "${allowed_tags[@]}"; do
    echo "allowed for this compiler: $tag"
  done
  if grep -E '^[EW]: |: hardening-' "$work/lintian" |
     grep -vF -f <(printf ': %s\n' "${allowed_tags[@]}" "no tag is allowed") >"$work/bad"; then
    fail "lintian: $(wc -l <"$work/bad") errors, warnings or hardening tags"
  fi
  [[ $status -eq 0 || $status -eq 2 ]] || fail "lintian exited with status $status"
  echo "lintian --pedantic on ${#debs[@]} packages: no error or warning, no hardening tag not allowed"
else
  [[ -n $build && -n $out && -n $headers ]] || fail "--build, --out and --headers are required"
  rm -rf "$out"
  quiet "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out"
  shopt -s nullglob
  debs=("$out"/*.deb)
  packages=(tuvik libtuvik-dev)
  [[ -n $library_package ]] && packages+=("$library_package")
  [[ ${#debs[@]} -eq ${#packages[@]} ]] ||
    fail "expected ${#packages[@]} packages (${packages[*]}), found ${#debs[@]}"
  for package in "${packages[@]}"; do
    debs=("$out/${package}_${version}_"*.deb)
    [[ ${#debs[@]} -eq 1 ]] || fail "no $package package of version $version"
    deb=${debs[0]}
    declare "deb_${package//[^a-z0-9]/_}=$deb"
    [[ $("$dpkg_deb" -f "$deb" Package) == "$package" ]] || fail "$deb: package name"
    [[ $("$dpkg_deb" -f "$deb" Version) == "$version" ]] || fail "$deb: version"
    maintainer=$("$dpkg_deb" -f "$deb" Maintainer)
    [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "$deb: maintainer '$maintainer'"
    [[ $maintainer != *example.invalid* ]] || fail "$deb: the old placeholder maintainer"
    "$dpkg_deb" -c "$deb" | awk '{print $6}' >"$work/files-$package"
    if grep -v '^\./usr/' "$work/files-$package" | grep -qvxF './'; then
      fail "$package: files outside /usr: $(grep -v '^\./usr/' "$work/files-$package" | grep -vxF './' | head -3)"
    fi
    for file in copyright changelog.gz; do
      grep -qxF "./usr/share/doc/$package/$file" "$work/files-$package" ||
        fail "not in $package: /usr/share/doc/$package/$file"
    done
    "$dpkg_deb" -x "$deb" "$work/root"
    # No maintainer scripts: the library's loader cache is dpkg's trigger.
    "$dpkg_deb" --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' >"$work/control-$package"
    ! grep -qE '^(preinst|postinst|prerm|postrm)$' "$work/control-$package" ||
      fail "$package has maintainer scripts: $(tr '\n' ' ' <"$work/control-$package")"
  done
  # dpkg refuses to install two packages that hold the same file.
  if sort "$work"/files-* | grep -v '/$' | uniq -d | grep -q .; then
    fail "files in two packages: $(sort "$work"/files-* | grep -v '/$' | uniq -d | head -3)"
  fi

  grep -qx 'License: MIT' "$work/root/usr/share/doc/tuvik/copyright" || fail "copyright: no License: MIT"
  gzip -t "$work/root/usr/share/man/man1/tuvik.1.gz" || fail "the manual page is not gzip data"
  [[ $(readelf -S "$work/root/usr/bin/tuvik") != *.symtab* ]] || fail "the packaged command is not stripped"
  round_trip "$work/root/usr/bin/tuvik"

  # What each package holds.
  expect() {
    local package=$1 file
    shift
    for file in "$@"; do
      grep -qxF "./usr/$file" "$work/files-$package" || fail "not in $package: /usr/$file"
    done
  }
  expect tuvik bin/tuvik share/man/man1/tuvik.1.gz
  mapfile -t dev_files < <(source_headers)
  expect libtuvik-dev "${dev_files[@]}" "$libdir/libtuvik.a" "$libdir/cmake/Tuvik/tuvik-config.cmake" \
    "$libdir/cmake/Tuvik/TuvikTargets.cmake" "$libdir/pkgconfig/tuvik.pc"
  ! grep -q 'libtuvik\.so' "$work/files-tuvik" || fail "the tuvik package holds the library"

  # The command, and the shared library where there is one, depend on the
  # C and C++ run-time libraries. Without dpkg-dev the packages state a
  # fixed line; where dpkg-shlibdeps worked it out, the fixed line must ask
  # for every library it found, at that version or later (compilers differ
  # in the versions they need).
  check_depends() {
    local package=$1 depends item name version stated
    depends=$("$dpkg_deb" -f "$2" Depends)
    echo "$package: Depends: $depends"
    [[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "$package: Depends lacks libc6 or libstdc++6"
    [[ -n $fixed_depends ]] || return 0
    IFS=',' read -ra items <<<"$depends"
    for item in "${items[@]}"; do
      [[ $item =~ ^[[:space:]]*([^[:space:]]+)[[:space:]]*(\(\>=[[:space:]]*([^\)]+)\))? ]] ||
        fail "cannot read the dependency '$item'"
      name=${BASH_REMATCH[1]} version=${BASH_REMATCH[3]}
      stated=$(sed -n "s/.*\(^\|, \)$name (>= \([^)]*\)).*/\2/p" <<<"$fixed_depends")
      [[ -n $stated ]] && { [[ -z $version ]] || dpkg --compare-versions "$stated" ge "$version"; } ||
        fail "the fixed Depends line used without dpkg-dev ($fixed_depends) does not cover '$item' from dpkg-shlibdeps: update TUVIK_FIXED_DEPENDS in cmake/install.cmake"
    done
  }
  check_depends tuvik "$deb_tuvik"
  [[ $("$dpkg_deb" -f "$deb_tuvik" Multi-Arch) == foreign ]] || fail "tuvik: Multi-Arch is not foreign"
  [[ $("$dpkg_deb" -f "$deb_libtuvik_dev" Multi-Arch) == same ]] || fail "libtuvik-dev: Multi-Arch is not same"

  if [[ -n $library_package ]]; then
    [[ -n $soname ]] || fail "--soname is required with --library-package"
    lib_deb_var="deb_${library_package//[^a-z0-9]/_}"
    lib_deb=${!lib_deb_var}
    check_depends "$library_package" "$lib_deb"
    [[ $("$dpkg_deb" -f "$lib_deb" Multi-Arch) == same ]] || fail "$library_package: Multi-Arch is not same"
    [[ $("$dpkg_deb" -f "$lib_deb" Section) == libs ]] || fail "$library_package: section"
    # Debian names a library package after its soname.
    [[ $library_package == "$(sed 's/\.so\./ /; s/^\(.*\) \(.*\)$/\1\2/' <<<"$soname")" ]] ||
      fail "package $library_package does not match the soname $soname"
    expect "$library_package" "$libdir/$soname"
    ! grep -qE 'libtuvik\.so$|libtuvik\.a$' "$work/files-$library_package" ||
      fail "$library_package holds the development files"
    expect libtuvik-dev "$libdir/libtuvik.so"
    [[ $("$dpkg_deb" -f "$deb_libtuvik_dev" Depends) == *"$library_package (= $version)"* ]] ||
      fail "libtuvik-dev does not depend on $library_package (= $version)"
    found=$(readelf -d "$work/root/usr/$libdir/$soname" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $found == "$soname" ]] || fail "the packaged library's soname is '$found'"
    [[ $(readelf -S "$work/root/usr/$libdir/$soname") != *.symtab* ]] || fail "the packaged library is not stripped"
    check_exports "$work/root/usr/$libdir/$soname"
    "$dpkg_deb" -e "$lib_deb" "$work/control"
    grep -qxF 'activate-noawait ldconfig' "$work/control/triggers" || fail "$library_package: no ldconfig trigger"
    grep -qxF "${soname%.so.*} ${soname##*.so.} $library_package (>= $version)" "$work/control/shlibs" ||
      fail "$library_package: shlibs is '$(cat "$work/control/shlibs")'"
    head -1 "$work/control/symbols" | grep -qxF "$soname $library_package #MINVER#" ||
      fail "$library_package: no symbols file for $soname"
    # The symbols file lists exactly what the library exports.
    diff <(sed -n 's/^ \([^@ ]*\)@[^ ]* .*/\1/p' "$work/control/symbols" | sort) \
         <(nm -D --defined-only "$work/root/usr/$libdir/$soname" | awk '{print $3}' |
           sed 's/@.*//' | sort) >&2 ||
      fail "$library_package: the symbols file differs from the library's exports"
    # Each symbol under its version node, dated to the release that node names.
    grep -qxF ' tuvik_compress_buffer@TUVIK_0.10 0.10' "$work/control/symbols" ||
      fail "$library_package: tuvik_compress_buffer is not listed as TUVIK_0.10 of 0.10"
  fi
  echo "Debian packages (${packages[*]}): ok"
fi
