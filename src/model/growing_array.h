// A growing array of plain records that never copies itself to grow.
//
// Storage is an anonymous mapping enlarged with mremap, which moves page
// tables rather than bytes, so growing a gigabyte array costs no copy and
// peak memory stays at what the array holds. Pages are committed by the
// kernel as they are first written. Records are referred to by 32-bit index;
// a pointer into the array is invalid after any Append.
#ifndef TUVIK_MODEL_GROWING_ARRAY_H_
#define TUVIK_MODEL_GROWING_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace tuvik::model {

// The largest number of records: every index stays below 0xFFFFFFFF (NONE).
inline constexpr std::uint64_t kMaxRecords = 0xFFFFFFFFu;

// Mapped bytes kept beyond the last record, so that a scan may read whole
// vector registers past the end of the array without leaving the mapping.
inline constexpr std::size_t kReadSlack = 64;

class MappedStorage {
 public:
  MappedStorage() = default;
  MappedStorage(const MappedStorage&) = delete;
  MappedStorage& operator=(const MappedStorage&) = delete;
  ~MappedStorage();

  void* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for at least `bytes`; throws std::bad_alloc when the system
  // refuses. Keeps the contents, may move them.
  void Reserve(std::size_t bytes);

 private:
  void* data_ = nullptr;
  std::size_t capacity_ = 0;
};

template <class Record>
class GrowingArray {
 public:
  Record& operator[](std::uint32_t i) { return static_cast<Record*>(storage_.data())[i]; }
  const Record& operator[](std::uint32_t i) const {
    return static_cast<const Record*>(storage_.data())[i];
  }
  Record* data() { return static_cast<Record*>(storage_.data()); }

  std::uint32_t size() const { return size_; }

  // Adds k records (left for the caller to fill) and returns the index of
  // the first. Throws std::length_error when an index would reach NONE.
  std::uint32_t Append(std::uint32_t k) {
    std::uint32_t first = size_;
    if (std::uint64_t{first} + k > kMaxRecords) [[unlikely]] {
      throw std::length_error("array full");
    }
    std::size_t bytes = (std::size_t{first} + k) * sizeof(Record) + kReadSlack;
    if (bytes > storage_.capacity()) [[unlikely]] storage_.Reserve(bytes);
    size_ = first + k;
    return first;
  }

  // Empties the array; its storage stays reserved for reuse.
  void Clear() { size_ = 0; }

 private:
  MappedStorage storage_;
  std::uint32_t size_ = 0;
};

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_GROWING_ARRAY_H_
