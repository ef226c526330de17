// A Source over a caller's buffer, for the library's own buffer functions
// and the header check.
#ifndef TUVIK_CODING_MEMORY_SOURCE_H_
#define TUVIK_CODING_MEMORY_SOURCE_H_

#include <cstddef>
#include <cstring>

#include "tuvik/tuvik.h"

namespace tuvik::coding {

class MemorySource : public Source {
 public:
  MemorySource(const unsigned char* data, std::size_t size) : data_(data), left_(size) {}
  std::size_t Read(unsigned char* buffer, std::size_t n) override {
    if (n > left_) n = left_;
    if (n != 0) std::memcpy(buffer, data_, n);
    data_ += n;
    left_ -= n;
    return n;
  }

 private:
  const unsigned char* data_;
  std::size_t left_;
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_MEMORY_SOURCE_H_
