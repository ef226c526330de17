# Installation: the command, its manual page, the codec library with its
# public header, a CMake package (find_package(Tuvik) gives Tuvik::tuvik),
# and a Debian package through CPack.
#
#   cmake --install build --prefix P   P/bin/tuvik, P/share/man/man1/tuvik.1,
#                                      P/include/tuvik/tuvik.h, P/lib/libtuvik.a
#                                      (libtuvik.so.0 with -DBUILD_SHARED_LIBS=ON),
#                                      P/lib/cmake/Tuvik/, P/lib/pkgconfig/tuvik.pc,
#                                      P/share/doc/tuvik/LICENSE
#   cpack --config build/CPackConfig.cmake -G DEB
#
# The same build tree also gets CTest checks of all of this when tests are
# enabled: an install into a temporary prefix that a small consumer project
# is built against, the manual page, and the Debian package's contents.

# The documentation directory is named after the package, not the project.
set(CMAKE_INSTALL_DOCDIR share/doc/tuvik CACHE PATH "Documentation (LICENSE)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library users get: the static archive itself, or with
# -DBUILD_SHARED_LIBS=ON a shared library of the same objects (compiled as
# position-independent code with hidden symbols) exporting only the public
# header's declarations. libtuvik.so.0: 0 is the interface's number, to be
# raised with every incompatible change.
set_target_properties(tuvik_codec PROPERTIES OUTPUT_NAME tuvik)
if(BUILD_SHARED_LIBS)
  add_library(tuvik_shared SHARED $<TARGET_OBJECTS:tuvik_codec>)
  target_include_directories(tuvik_shared
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
  set_target_properties(tuvik_shared PROPERTIES OUTPUT_NAME tuvik
    VERSION ${PROJECT_VERSION} SOVERSION 0
    INTERPROCEDURAL_OPTIMIZATION_RELEASE ${TUVIK_LTO})
  set(TUVIK_PUBLIC_LIBRARY tuvik_shared)
else()
  set(TUVIK_PUBLIC_LIBRARY tuvik_codec)
endif()

# Inside this tree and in the installed package the library has one name, so
# a project that adds Tuvik with add_subdirectory links the same target as
# one that uses find_package.
add_library(Tuvik::tuvik ALIAS ${TUVIK_PUBLIC_LIBRARY})
set_target_properties(${TUVIK_PUBLIC_LIBRARY} PROPERTIES EXPORT_NAME tuvik)
# The library is built as C++20; its header asks only for C++17 of its users.
target_compile_features(${TUVIK_PUBLIC_LIBRARY} INTERFACE cxx_std_17)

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
  target_link_options(${TUVIK_PUBLIC_LIBRARY} INTERFACE
    $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

set(TUVIK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tuvik
    CACHE STRING "Where the CMake package files go, relative to the prefix")

install(TARGETS tuvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${TUVIK_PUBLIC_LIBRARY} EXPORT TuvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tuvik/tuvik.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tuvik)
install(FILES ${PROJECT_SOURCE_DIR}/man/tuvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
configure_file(${CMAKE_CURRENT_LIST_DIR}/tuvik.pc.in ${PROJECT_BINARY_DIR}/tuvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tuvik.pc DESTINATION ${TUVIK_PKGCONFIGDIR})

install(EXPORT TuvikTargets NAMESPACE Tuvik:: DESTINATION ${TUVIK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TuvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TuvikConfig.cmake
  INSTALL_DESTINATION ${TUVIK_INSTALL_CMAKEDIR})
# Before 1.0 a new minor version may change the interface: 0.10 accepts only
# requests for 0.10 (0.10.x).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TuvikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TuvikConfig.cmake ${PROJECT_BINARY_DIR}/TuvikConfigVersion.cmake
        DESTINATION ${TUVIK_INSTALL_CMAKEDIR})

# Debian package: `cpack -G DEB` in the build tree.
set(CPACK_PACKAGE_NAME tuvik)
set(CPACK_PACKAGE_VENDOR "Tuvik developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PPM file compressor with secondary estimation")
set(CPACK_PACKAGE_DESCRIPTION
    "Tuvik compresses one file into one .ziz file with a PPM byte model whose\n"
    "binary decisions pass through adaptive secondary-estimation tables and a\n"
    "carry-propagating range coder. The package holds the tuvik command, its\n"
    "manual page, and the static codec library with its header and CMake\n"
    "package (find_package(Tuvik), target Tuvik::tuvik).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "Tuvik maintainers <tuvik@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library is static; the command's run-time libraries (libc, libstdc++)
# are worked out from the binary when dpkg-shlibdeps is there to do it, and
# are otherwise those a Debian 12 toolchain's binary needs. The package test
# compares the two wherever dpkg-shlibdeps runs, so the fixed line cannot
# fall behind the code.
set(TUVIK_FIXED_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.3.1), libstdc++6 (>= 12)")
find_program(TUVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(TUVIK_DPKG_SHLIBDEPS)
if(TUVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TUVIK_FIXED_DEPENDS}")
endif()
# What Debian's policy asks of a binary package beyond the install tree:
# stripped binaries, the manual page compressed, and the copyright file and
# changelog in /usr/share/doc/tuvik (added by debian_package.cmake).
set(CPACK_STRIP_FILES ON)
set(CPACK_TUVIK_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_TUVIK_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TUVIK_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
include(CPack)

# These run the built command and tools of the build machine: not for a
# cross build, whose programs run only under an emulator.
if(TUVIK_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # The installed tree as a user gets it: install into a temporary prefix,
  # build the consumer project in tests/package and the README's example
  # against it, run them.
  find_program(TUVIK_PKG_CONFIG NAMES pkg-config pkgconf)
  mark_as_advanced(TUVIK_PKG_CONFIG)
  add_test(NAME package_consumer
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh
      --build ${PROJECT_BINARY_DIR}
      --consumer ${PROJECT_SOURCE_DIR}/tests/package
      --cmake ${CMAKE_COMMAND}
      --compiler ${CMAKE_CXX_COMPILER}
      --build-type "${CMAKE_BUILD_TYPE}"
      --cxx-flags "${CMAKE_CXX_FLAGS}"
      --linker-flags "${CMAKE_EXE_LINKER_FLAGS}"
      --libdir ${CMAKE_INSTALL_LIBDIR}
      --readme ${PROJECT_SOURCE_DIR}/README.md
      --pkg-config "$<$<BOOL:${TUVIK_PKG_CONFIG}>:${TUVIK_PKG_CONFIG}>"
      --version ${PROJECT_VERSION})
  set_tests_properties(package_consumer PROPERTIES TIMEOUT 300)

  # A project that takes this source tree in with add_subdirectory, built
  # with the same compiler (its own build of the library, tests off).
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

  # The Debian package: built into the build tree and its control fields
  # and file list read back (installing it needs root; see README), then
  # checked with lintian. cpack first brings the build tree up to date (its
  # preinstall step), so this test runs alone rather than beside tests that
  # run the binaries.
  find_program(TUVIK_DPKG_DEB dpkg-deb)
  find_program(TUVIK_LINTIAN lintian)
  mark_as_advanced(TUVIK_DPKG_DEB TUVIK_LINTIAN)
  if(TUVIK_DPKG_DEB AND NOT BUILD_SHARED_LIBS)
    set(tuvik_deb_dir ${PROJECT_BINARY_DIR}/package-check)
    # A sanitized binary needs the sanitizers' run-time libraries too, which
    # no package meant for users asks for.
    set(tuvik_fixed_depends_check "")
    if(NOT TUVIK_SANITIZE)
      set(tuvik_fixed_depends_check --fixed-depends "${TUVIK_FIXED_DEPENDS}")
    endif()
    add_test(NAME debian_package
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh --deb
        --build ${PROJECT_BINARY_DIR}
        --out ${tuvik_deb_dir}
        --cpack ${CMAKE_CPACK_COMMAND}
        --dpkg-deb ${TUVIK_DPKG_DEB}
        --libdir ${CMAKE_INSTALL_LIBDIR}
        --version ${PROJECT_VERSION}
        ${tuvik_fixed_depends_check})
    set_tests_properties(debian_package PROPERTIES TIMEOUT 300 RUN_SERIAL ON
      FIXTURES_SETUP tuvik_deb)
    add_test(NAME debian_package_lintian
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh
        --lintian "$<$<BOOL:${TUVIK_LINTIAN}>:${TUVIK_LINTIAN}>"
        --out ${tuvik_deb_dir}
        --version ${PROJECT_VERSION})
    set_tests_properties(debian_package_lintian PROPERTIES TIMEOUT 300
      FIXTURES_REQUIRED tuvik_deb SKIP_RETURN_CODE 77)
  endif()
endif()
