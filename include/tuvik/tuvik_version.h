/* The library's version, for C and C++ alike: tuvik.h and tuvik_c.h both
 * include it, so the two interfaces can never name different versions.
 * Also as a number (major * 10000 + minor * 100 + patch) and a string;
 * tuvik_version_number() and tuvik::Version() tell the version of the
 * library actually linked. The project's version in CMakeLists.txt is the
 * one that counts: configuring fails when these say another. */
#ifndef TUVIK_TUVIK_VERSION_H_
#define TUVIK_TUVIK_VERSION_H_

#define TUVIK_VERSION_MAJOR 0
#define TUVIK_VERSION_MINOR 11
#define TUVIK_VERSION_PATCH 0
#define TUVIK_VERSION_NUMBER \
  (TUVIK_VERSION_MAJOR * 10000 + TUVIK_VERSION_MINOR * 100 + TUVIK_VERSION_PATCH)
#define TUVIK_VERSION_STRING "0.11.0"

#endif /* TUVIK_TUVIK_VERSION_H_ */
