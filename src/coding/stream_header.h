// The start of a stream, read in one place for every way in: the magic
// letters here, the fields by GetHeaderFields (coding_loops.h).
#ifndef TUVIK_CODING_STREAM_HEADER_H_
#define TUVIK_CODING_STREAM_HEADER_H_

#include "tuvik/tuvik.h"

namespace tuvik::coding {

// Reads the four magic bytes from `in`: corrupt data when it ends first,
// kNotTuvik when they are not the magic letters and version.
void ReadMagic(Source& in);

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_STREAM_HEADER_H_
