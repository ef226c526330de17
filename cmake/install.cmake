# Installation: the command, its manual page, the codec library with its
# public header, a CMake package (find_package(Tuvik) gives Tuvik::tuvik),
# and a Debian package through CPack.
#
#   cmake --install build --prefix P   P/bin/tuvik, P/share/man/man1/tuvik.1,
#                                      P/include/tuvik/tuvik.h, P/lib/libtuvik.a,
#                                      P/lib/cmake/Tuvik/
#   cpack --config build/CPackConfig.cmake -G DEB
#
# The same build tree also gets CTest checks of all of this when tests are
# enabled: an install into a temporary prefix that a small consumer project
# is built against, the manual page, and the Debian package's contents.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Inside this tree and in the installed package the library has one name, so
# a project that adds Tuvik with add_subdirectory links the same target as
# one that uses find_package.
add_library(Tuvik::tuvik ALIAS tuvik_codec)
set_target_properties(tuvik_codec PROPERTIES EXPORT_NAME tuvik OUTPUT_NAME tuvik)
# The library is built as C++20; its header asks only for C++17 of its users.
target_compile_features(tuvik_codec INTERFACE cxx_std_17)

# With GCC's link-time optimisation the objects would hold only GCC's
# intermediate code, which a consumer can link only with the very same GCC
# release and its linker plugin. Fat objects also carry machine code, so the
# installed archive links with any compiler; the tuvik command still links
# the optimised intermediate code. (Without -flto the flag does nothing.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tuvik_codec PRIVATE -ffat-lto-objects)
endif()
# Clang has no fat objects (before Clang 18): its archive holds LLVM bitcode
# alone, which only a link with -flto can read, so the installed target asks
# its consumers for one. They must then link with Clang too.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_BUILD_TYPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" tuvik_config)
  get_target_property(tuvik_ipo tuvik_codec INTERPROCEDURAL_OPTIMIZATION_${tuvik_config})
  get_target_property(tuvik_ipo_all tuvik_codec INTERPROCEDURAL_OPTIMIZATION)
  if(tuvik_ipo OR tuvik_ipo_all)
    target_link_options(tuvik_codec INTERFACE
      $<INSTALL_INTERFACE:${CMAKE_CXX_COMPILE_OPTIONS_IPO}>)
  endif()
endif()

# A sanitized library needs the sanitizer runtimes wherever it is linked.
# Inside the tree every target links them already; an installed copy tells
# its consumers.
if(TUVIK_SANITIZE)
  target_link_options(tuvik_codec INTERFACE
    $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

set(TUVIK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tuvik
    CACHE STRING "Where the CMake package files go, relative to the prefix")

install(TARGETS tuvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tuvik_codec EXPORT TuvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tuvik/tuvik.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tuvik)
install(FILES ${PROJECT_SOURCE_DIR}/man/tuvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
# The library is static; the command's run-time libraries (libc, libstdc++)
# are worked out from the binary when dpkg-shlibdeps is there to do it.
find_program(TUVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(TUVIK_DPKG_SHLIBDEPS)
if(TUVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

if(TUVIK_BUILD_TESTS)
  # The installed tree as a user gets it: install into a temporary prefix,
  # build the consumer project in tests/package against it, run both.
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
      --version ${PROJECT_VERSION})
  set_tests_properties(package_consumer PROPERTIES TIMEOUT 300)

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

  # The Debian package: built into a temporary directory and its control
  # fields and file list read back (installing it needs root; see README).
  # cpack first brings the build tree up to date (its preinstall step), so
  # this test runs alone rather than beside tests that run the binaries.
  find_program(TUVIK_DPKG_DEB dpkg-deb)
  mark_as_advanced(TUVIK_DPKG_DEB)
  if(TUVIK_DPKG_DEB)
    add_test(NAME debian_package
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh --deb
        --build ${PROJECT_BINARY_DIR}
        --cpack ${CMAKE_CPACK_COMMAND}
        --dpkg-deb ${TUVIK_DPKG_DEB}
        --libdir ${CMAKE_INSTALL_LIBDIR}
        --version ${PROJECT_VERSION})
    set_tests_properties(debian_package PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
  endif()
endif()
