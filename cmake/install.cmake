# Installation: the command, its manual page, the codec library with its
# public headers, a CMake package (find_package(Tuvik), or find_package(tuvik)
# as the pkg-config and package names are spelt, gives Tuvik::tuvik),
# a pkg-config file, and Debian packages through CPack. LIBDIR is
# lib/<multiarch triplet> on Debian (lib/x86_64-linux-gnu), lib elsewhere.
#
#   cmake --install build --prefix P   P/bin/tuvik, P/share/man/man1/tuvik.1,
#                                      P/include/tuvik/*.h,
#                                      P/LIBDIR/libtuvik.so.N (TUVIK_SHARED),
#                                      P/LIBDIR/libtuvik.a,
#                                      P/LIBDIR/cmake/Tuvik/, P/LIBDIR/pkgconfig/tuvik.pc,
#                                      P/share/doc/tuvik/LICENSE
#   cpack --config build/CPackConfig.cmake -G DEB
#       tuvik_V_ARCH.deb          the command and its manual page
#       libtuvikN_V_ARCH.deb      the shared library (TUVIK_SHARED)
#       libtuvik-dev_V_ARCH.deb   headers, static library, the libtuvik.so
#                                 link, CMake and pkg-config files
#
# The same build tree also gets CTest checks of all of this when tests are
# enabled: an install into a temporary prefix that small consumer programs
# in C and C++ are built against, the manual page, and the Debian packages'
# contents.

# Debian's multiarch directory, so that the libraries of several
# architectures can be installed side by side and pkg-config finds the
# right one in a cross build. GNUInstallDirs picks it only for the prefix
# /usr, but the packages are made from a tree configured for /usr/local.
# /usr/local/lib/<triplet> is on Debian's loader and pkg-config paths too.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR}
   AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
      CACHE PATH "Object code libraries (LIBDIR)")
endif()
# The documentation directory is named after the package, not the project.
set(CMAKE_INSTALL_DOCDIR share/doc/tuvik CACHE PATH "Documentation (LICENSE)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The soname, libtuvik.so.${TUVIK_SOVERSION}. It is raised whenever the
# library's binary interface changes incompatibly (a function or class
# removed or changed, a type's layout changed) and whenever the file format
# version changes: a program linked against one soname reads and writes the
# format of that soname. TUVIK_SOVERSION_FORMAT records the format version
# the soname was last given for; configuring fails when the header's
# version differs, until both are raised together.
set(TUVIK_SOVERSION 1)
set(TUVIK_SOVERSION_FORMAT 10)
file(STRINGS ${PROJECT_SOURCE_DIR}/include/tuvik/tuvik.h tuvik_magic REGEX "kMagic\\[4\\] *=")
if(NOT tuvik_magic MATCHES "0x5A, *0x49, *0x5A, *0x([0-9A-Fa-f][0-9A-Fa-f])")
  message(FATAL_ERROR "cmake/install.cmake: no format version found in the kMagic line of include/tuvik/tuvik.h")
endif()
math(EXPR tuvik_format "0x${CMAKE_MATCH_1}")
if(NOT tuvik_format EQUAL TUVIK_SOVERSION_FORMAT)
  message(FATAL_ERROR "The file format version is ${tuvik_format}, the soname libtuvik.so.${TUVIK_SOVERSION} "
          "was given for version ${TUVIK_SOVERSION_FORMAT}: raise TUVIK_SOVERSION and set "
          "TUVIK_SOVERSION_FORMAT in cmake/install.cmake")
endif()

# The libraries users get: the static archive itself (tuvik_codec, which the
# command and the tests link too), and with TUVIK_SHARED a shared library
# of the same objects. The shared library exports only the public headers'
# interface: the classes and functions of namespace tuvik and the C
# functions named tuvik_*. The objects' hidden visibility already keeps the
# internals out; the version script also keeps out what the standard
# library's headers declare visible and the compiler instantiates in our
# objects (exception_ptr's inline members, to_chars's tables).
set_target_properties(tuvik_codec PROPERTIES OUTPUT_NAME tuvik)
if(TUVIK_SHARED)
  # (The objects taken from Boost.Context are not compiled ones, which
  # TARGET_OBJECTS leaves out.)
  add_library(tuvik_shared SHARED $<TARGET_OBJECTS:tuvik_codec> ${TUVIK_BOOST_CONTEXT_OBJECTS})
  target_include_directories(tuvik_shared
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
  target_link_libraries(tuvik_shared PRIVATE Threads::Threads)
  set_target_properties(tuvik_shared PROPERTIES OUTPUT_NAME tuvik
    VERSION ${TUVIK_SOVERSION}.${PROJECT_VERSION} SOVERSION ${TUVIK_SOVERSION}
    INTERPROCEDURAL_OPTIMIZATION_RELEASE ${TUVIK_LTO})
  set(tuvik_exports ${CMAKE_CURRENT_LIST_DIR}/tuvik.map)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:--version-script=${tuvik_exports}" TUVIK_LINKER_VERSION_SCRIPT)
  if(TUVIK_LINKER_VERSION_SCRIPT)
    target_link_options(tuvik_shared PRIVATE "LINKER:--version-script=${tuvik_exports}")
    set_property(TARGET tuvik_shared APPEND PROPERTY LINK_DEPENDS ${tuvik_exports})
  endif()
  # The static archive stays Tuvik::tuvik_static for those who want it; the
  # shared library is the one a plain -ltuvik finds.
  set(TUVIK_PUBLIC_LIBRARY tuvik_shared)
  set(TUVIK_INSTALLED_LIBRARIES tuvik_shared tuvik_codec)
  set_target_properties(tuvik_codec PROPERTIES EXPORT_NAME tuvik_static)
  add_library(Tuvik::tuvik_static ALIAS tuvik_codec)
else()
  set(TUVIK_PUBLIC_LIBRARY tuvik_codec)
  set(TUVIK_INSTALLED_LIBRARIES tuvik_codec)
endif()

# Inside this tree and in the installed package the library has one name, so
# a project that adds Tuvik with add_subdirectory links the same target as
# one that uses find_package.
add_library(Tuvik::tuvik ALIAS ${TUVIK_PUBLIC_LIBRARY})
set_target_properties(${TUVIK_PUBLIC_LIBRARY} PROPERTIES EXPORT_NAME tuvik)
# The library is built as C++20; its header asks only for C++17 of its users.
foreach(library IN LISTS TUVIK_INSTALLED_LIBRARIES)
  target_compile_features(${library} INTERFACE cxx_std_17)
endforeach()

# With GCC's link-time optimisation the objects would hold only GCC's
# intermediate code, which a consumer can link only with the very same GCC
# release and its linker plugin. Fat objects also carry machine code, so the
# installed archive links with any compiler; the tuvik command still links
# the optimised intermediate code. (Without -flto the flag does nothing.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tuvik_codec PRIVATE -ffat-lto-objects)
endif()
# (Clang has no fat objects before Clang 18, so with Clang the codec is not
# compiled for link-time optimisation at all: see CMakeLists.txt.)

# A sanitized library needs the sanitizer runtimes wherever it is linked.
# Inside the tree every target links them already; an installed copy tells
# its consumers.
if(TUVIK_SANITIZE)
  foreach(library IN LISTS TUVIK_INSTALLED_LIBRARIES)
    target_link_options(${library} INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endforeach()
endif()

set(TUVIK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tuvik
    CACHE STRING "Where the CMake package files go, relative to the prefix")

# Three components, one Debian package each: the command (program), the
# shared library (library), and what building against the library takes
# (development). A plain `cmake --install` installs all three.
install(TARGETS tuvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/man/tuvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
install(TARGETS ${TUVIK_INSTALLED_LIBRARIES} EXPORT TuvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tuvik/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tuvik
        COMPONENT development FILES_MATCHING PATTERN "*.h")

# pkg-config: the prefix is found from where the file lies, so an install
# with --prefix or DESTDIR moved elsewhere still points at its own files.
set(TUVIK_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TUVIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH tuvik_up /prefix/${TUVIK_PKGCONFIGDIR} /prefix)
  string(REGEX REPLACE "/$" "" tuvik_up "${tuvik_up}")
  set(TUVIK_PC_PREFIX "\${pcfiledir}/${tuvik_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TUVIK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TUVIK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# A sanitized library needs the sanitizer runtimes at the user's link too.
set(TUVIK_PC_LINK_OPTIONS "")
if(TUVIK_SANITIZE)
  set(TUVIK_PC_LINK_OPTIONS " -fsanitize=address,undefined")
endif()
# Linking the static archive from C takes the threads library and the C++
# run-time library as well: the libraries the C++ compiler adds to every
# link, less those the C compiler adds too. They are private (pkg-config
# --static) where -ltuvik finds the shared library, which names them
# itself, and part of every link where the archive is all there is.
set(tuvik_runtime " -pthread")
foreach(library IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT library MATCHES "^(c|gcc|gcc_s|gcc_eh|pthread)$")
    string(APPEND tuvik_runtime " -l${library}")
  endif()
endforeach()
if(TUVIK_SHARED)
  set(TUVIK_PC_LIBS_PRIVATE "${tuvik_runtime}")
else()
  set(TUVIK_PC_LIBS_PRIVATE "")
  string(APPEND TUVIK_PC_LINK_OPTIONS "${tuvik_runtime}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tuvik.pc.in ${PROJECT_BINARY_DIR}/tuvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tuvik.pc DESTINATION ${TUVIK_PKGCONFIGDIR} COMPONENT development)

install(EXPORT TuvikTargets NAMESPACE Tuvik:: DESTINATION ${TUVIK_INSTALL_CMAKEDIR}
        COMPONENT development)
# The lower-case file names are the ones find_package accepts for every
# spelling of the name (TuvikConfig.cmake only for "Tuvik"), and it matches
# the directory lib/cmake/Tuvik whatever the case.
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TuvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tuvik-config.cmake
  INSTALL_DESTINATION ${TUVIK_INSTALL_CMAKEDIR})
# Before 1.0 a new minor version is a new interface: 0.11 accepts only
# requests for 0.11 (0.11.x), and a program that asks for 0.10 does not get
# the interface it was not written for.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tuvik-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tuvik-config.cmake ${PROJECT_BINARY_DIR}/tuvik-config-version.cmake
        DESTINATION ${TUVIK_INSTALL_CMAKEDIR} COMPONENT development)


# Debian packages: `cpack -G DEB` in the build tree, one package a
# component, named as Debian names them: the library package after the
# soname, so that two sonames can be installed side by side.
set(CPACK_PACKAGE_NAME tuvik)
set(CPACK_PACKAGE_VENDOR "Tuvik developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(TUVIK_DEB_LIBRARY_PACKAGE libtuvik${TUVIK_SOVERSION})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tuvik)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TUVIK_DEB_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtuvik-dev)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# (CPack indents the lines after the summary and turns an empty one into
# Debian's " .".)
set(tuvik_about
    "Tuvik compresses one file into one .ziz file with a PPM byte model whose\n"
    "binary decisions pass through adaptive secondary-estimation tables and a\n"
    "carry-propagating range coder.\n\n")
string(JOIN "" CPACK_DEBIAN_PROGRAM_DESCRIPTION
    "PPM file compressor with secondary estimation\n" ${tuvik_about}
    "This package holds the tuvik command and its manual page.")
string(JOIN "" CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "PPM compression library with secondary estimation\n" ${tuvik_about}
    "This package holds the shared library, with its C and C++ interfaces.")
string(JOIN "" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "PPM compression library with secondary estimation - development files\n" ${tuvik_about}
    "This package holds the C and C++ headers, the static library, and the\n"
    "CMake package (find_package(Tuvik), target Tuvik::tuvik) and pkg-config\n"
    "file (tuvik) that find them.")
if(TUVIK_SHARED)
  set(CPACK_COMPONENTS_ALL program library development)
  # libtuvik-dev: the libtuvik.so link needs the library of the same build.
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
else()
  set(CPACK_COMPONENTS_ALL program development)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian's Maintainer is whoever builds the package. Tuvik has no mail
# address of its own yet, so unless the packager names themselves (here, or
# in DEBFULLNAME and DEBEMAIL as for Debian's own tools) the packages carry
# the project's name with an address in the reserved .invalid domain, which
# no one else can own or receive mail at.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(tuvik_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(tuvik_maintainer "Tuvik developers <developers@tuvik.invalid>")
endif()
set(TUVIK_DEB_MAINTAINER "${tuvik_maintainer}" CACHE STRING
    "Maintainer of the Debian packages, as Name <address>")
set(CPACK_PACKAGE_CONTACT "${TUVIK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TUVIK_DEB_MAINTAINER}")
# The shared library's package says which version satisfies a program
# linked against it (the shlibs file): this one or any later of the same
# soname, which the soname rule keeps compatible.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The command and the library need the C and C++ run-time libraries: worked
# out from the binaries when dpkg-shlibdeps is there to do it, and otherwise
# those a Debian 12 toolchain's binaries need. The package test compares the
# two wherever dpkg-shlibdeps runs, so the fixed line cannot fall behind the
# code.
set(TUVIK_FIXED_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.3.1), libstdc++6 (>= 12)")
find_program(TUVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(TUVIK_DPKG_SHLIBDEPS)
if(TUVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${TUVIK_FIXED_DEPENDS}")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${TUVIK_FIXED_DEPENDS}")
endif()
# What Debian's policy asks of a binary package beyond the install tree:
# stripped binaries, the manual page compressed, the copyright file and
# changelog in /usr/share/doc/<package> (debian_package.cmake, before the
# packages are made), and the loader's cache refreshed through dpkg's
# ldconfig trigger (debian_package_finish.cmake, after).
set(CPACK_STRIP_FILES ON)
set(CPACK_TUVIK_STRIP ${CMAKE_STRIP})
set(CPACK_TUVIK_NM ${CMAKE_NM})
set(CPACK_TUVIK_READELF ${CMAKE_READELF})
set(CPACK_TUVIK_DEV_PACKAGE libtuvik-dev)
# The newest changelog entry and the manual page's title name the release
# being built: a version raised in CMakeLists.txt alone stops here.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog tuvik_changelog_top LIMIT_COUNT 1)
if(NOT tuvik_changelog_top MATCHES "^tuvik \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is '${tuvik_changelog_top}', "
          "not one for version ${PROJECT_VERSION}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/man/tuvik.1 tuvik_man_title REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT tuvik_man_title MATCHES "\"Tuvik ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "man/tuvik.1: '${tuvik_man_title}' does not name Tuvik ${PROJECT_VERSION}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
set(CPACK_TUVIK_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_TUVIK_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
set(CPACK_TUVIK_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TUVIK_DOCROOT ${CMAKE_INSTALL_DATAROOTDIR}/doc)
set(CPACK_TUVIK_PACKAGES
    "program=tuvik;library=${TUVIK_DEB_LIBRARY_PACKAGE};development=libtuvik-dev")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_package_finish.cmake)
include(CPack)

# These run the built command and tools of the build machine: not for a
# cross build, whose programs run only under an emulator.
#
# Each configuration of CI builds and tests the same tree, so the checks
# that a configuration does not change run in one of them only:
# TUVIK_PACKAGE_TESTS names the ones this build adds (ALL, NONE, or a list
# of package_consumer, subdirectory_consumer, debian_package and
# debian_package_lintian). ci/compilers.sh keeps in each build the ones its
# options change, such as the static-only install and packages.
set(TUVIK_PACKAGE_TESTS ALL CACHE STRING
    "The install, consumer and Debian package checks to add: ALL, NONE or a list of their names")
set(tuvik_package_test_names package_consumer subdirectory_consumer debian_package debian_package_lintian)
foreach(name ${tuvik_package_test_names})
  if(TUVIK_PACKAGE_TESTS STREQUAL "ALL" OR name IN_LIST TUVIK_PACKAGE_TESTS)
    set(tuvik_add_${name} ON)
  else()
    set(tuvik_add_${name} OFF)
  endif()
endforeach()
foreach(name ${TUVIK_PACKAGE_TESTS})
  if(NOT name MATCHES "^(ALL|NONE)$" AND NOT name IN_LIST tuvik_package_test_names)
    message(FATAL_ERROR "TUVIK_PACKAGE_TESTS: no check named ${name}")
  endif()
endforeach()
if(TUVIK_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # The installed tree as a user gets it: install into a temporary prefix,
  # build the consumer project in tests/package and the README's example
  # against it, run them.
  find_program(TUVIK_PKG_CONFIG NAMES pkg-config pkgconf)
  mark_as_advanced(TUVIK_PKG_CONFIG)
  # The C consumer is compiled with the C compiler of the C++ one's family
  # (gcc for g++, clang for clang++), or the project's own C compiler.
  if(CMAKE_C_COMPILER)
    set(tuvik_c_compiler ${CMAKE_C_COMPILER})
  else()
    get_filename_component(tuvik_cxx_name ${CMAKE_CXX_COMPILER} NAME)
    get_filename_component(tuvik_cxx_dir ${CMAKE_CXX_COMPILER} DIRECTORY)
    string(REGEX REPLACE "g\\+\\+" "gcc" tuvik_c_name "${tuvik_cxx_name}")
    string(REGEX REPLACE "\\+\\+" "" tuvik_c_name "${tuvik_c_name}")
    find_program(TUVIK_C_COMPILER NAMES ${tuvik_c_name} cc HINTS ${tuvik_cxx_dir} NO_CACHE)
    set(tuvik_c_compiler ${TUVIK_C_COMPILER})
  endif()
  if(tuvik_add_package_consumer)
    add_test(NAME package_consumer
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh
        --build ${PROJECT_BINARY_DIR}
        --consumer ${PROJECT_SOURCE_DIR}/tests/package
        --cmake ${CMAKE_COMMAND}
        --compiler ${CMAKE_CXX_COMPILER}
        --build-type "${CMAKE_BUILD_TYPE}"
        --cxx-flags "${CMAKE_CXX_FLAGS}"
        --linker-flags "${CMAKE_EXE_LINKER_FLAGS}"
        --c-compiler "${tuvik_c_compiler}"
        --libdir ${CMAKE_INSTALL_LIBDIR}
        --headers ${PROJECT_SOURCE_DIR}/include/tuvik
        --soname libtuvik.so.${TUVIK_SOVERSION}
        --shared ${TUVIK_SHARED}
        --readme ${PROJECT_SOURCE_DIR}/README.md
        --pkg-config "$<$<BOOL:${TUVIK_PKG_CONFIG}>:${TUVIK_PKG_CONFIG}>"
        --version ${PROJECT_VERSION})
    set_tests_properties(package_consumer PROPERTIES TIMEOUT 300)
  endif()

  # A project that takes this source tree in with add_subdirectory, built
  # with the same compiler (its own build of the library, tests off).
  if(tuvik_add_subdirectory_consumer)
    add_test(NAME subdirectory_consumer
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh
        --subdirectory ${PROJECT_SOURCE_DIR}
        --cmake ${CMAKE_COMMAND}
        --compiler ${CMAKE_CXX_COMPILER}
        --build-type "${CMAKE_BUILD_TYPE}"
        --cxx-flags "${CMAKE_CXX_FLAGS}"
        --linker-flags "${CMAKE_EXE_LINKER_FLAGS}"
        --readme ${PROJECT_SOURCE_DIR}/README.md
        --version ${PROJECT_VERSION})
    set_tests_properties(subdirectory_consumer PROPERTIES TIMEOUT 300)
  endif()

  # The manual page: warning-free under groff, and every message the
  # program can print is in it.
  find_program(TUVIK_GROFF groff)
  mark_as_advanced(TUVIK_GROFF)
  if(TUVIK_GROFF)
    # The messages come from the code's own lists, printed by a small program.
    add_executable(tuvik_list_messages ${PROJECT_SOURCE_DIR}/tests/list_messages.cpp)
    target_include_directories(tuvik_list_messages PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tuvik_list_messages PRIVATE tuvik_codec)
    add_test(NAME man_page
      COMMAND ${CMAKE_COMMAND} -DGROFF=${TUVIK_GROFF}
        -DPAGE=${PROJECT_SOURCE_DIR}/man/tuvik.1
        -DLIST_MESSAGES=$<TARGET_FILE:tuvik_list_messages>
        -P ${CMAKE_CURRENT_LIST_DIR}/check_man_page.cmake)
  else()
    message(STATUS "groff not found: the manual page is not checked")
  endif()

  # The Debian packages: built into the build tree and their control
  # fields and file lists read back (installing them needs root; ci/
  # install_packages.sh does that), then checked with lintian. cpack first
  # brings the build tree up to date (its preinstall step), so this test
  # runs alone rather than beside tests that run the binaries.
  find_program(TUVIK_DPKG_DEB dpkg-deb)
  find_program(TUVIK_LINTIAN lintian)
  mark_as_advanced(TUVIK_DPKG_DEB TUVIK_LINTIAN)
  if(TUVIK_DPKG_DEB AND tuvik_add_debian_package)
    set(tuvik_deb_dir ${PROJECT_BINARY_DIR}/package-check)
    # A sanitized binary needs the sanitizers' run-time libraries too, which
    # no package meant for users asks for.
    set(tuvik_fixed_depends_check "")
    if(NOT TUVIK_SANITIZE)
      set(tuvik_fixed_depends_check --fixed-depends "${TUVIK_FIXED_DEPENDS}")
    endif()
    set(tuvik_library_package "")
    if(TUVIK_SHARED)
      set(tuvik_library_package --library-package ${TUVIK_DEB_LIBRARY_PACKAGE})
    endif()
    add_test(NAME debian_package
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh --deb
        --build ${PROJECT_BINARY_DIR}
        --out ${tuvik_deb_dir}
        --cpack ${CMAKE_CPACK_COMMAND}
        --dpkg-deb ${TUVIK_DPKG_DEB}
        --libdir ${CMAKE_INSTALL_LIBDIR}
        --headers ${PROJECT_SOURCE_DIR}/include/tuvik
        --soname libtuvik.so.${TUVIK_SOVERSION}
        --version ${PROJECT_VERSION}
        ${tuvik_library_package}
        ${tuvik_fixed_depends_check})
    set_tests_properties(debian_package PROPERTIES TIMEOUT 300 RUN_SERIAL ON
      FIXTURES_SETUP tuvik_deb)
    if(tuvik_add_debian_package_lintian)
      # Clang cannot use glibc's checking wrappers of fprintf, read and
      # realpath (fprintf's needs GCC's __builtin_va_arg_pack), the only
      # calls of lintian's list the command makes, so lintian finds none of
      # them checked although memcpy's checks are there. The packages Debian
      # users get are built with GCC, which checks the fprintf and realpath
      # calls too.
      # A Debug build is not optimised, which _FORTIFY_SOURCE needs.
      set(tuvik_allowed_tags "")
      if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
        set(tuvik_allowed_tags --allow-tag hardening-no-fortify-functions)
      endif()
      # Built without the hardening flags on purpose: the tags say so.
      if(NOT TUVIK_HARDENING)
        set(tuvik_allowed_tags --allow-tag hardening-no-fortify-functions
                               --allow-tag hardening-no-bindnow --allow-tag hardening-no-relro)
      endif()
      add_test(NAME debian_package_lintian
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh
          --lintian "$<$<BOOL:${TUVIK_LINTIAN}>:${TUVIK_LINTIAN}>"
          --out ${tuvik_deb_dir}
          --version ${PROJECT_VERSION}
          ${tuvik_allowed_tags})
      set_tests_properties(debian_package_lintian PROPERTIES TIMEOUT 300
        FIXTURES_REQUIRED tuvik_deb SKIP_RETURN_CODE 77)
    endif()
  endif()
endif()
