// A growing array of plain records that never copies itself to grow.
//
// Storage is one anonymous mapping enlarged with mremap, which extends it in
// place or moves its page tables, never its bytes, and never holds the old
// and the new range at once. Growth reserves about an eighth beyond what is
// used (at least 2 MiB), so the address space an array takes stays within
// 1/8 + 2 MiB of its records. Pages are committed by the kernel as they are
// first written. Where mremap is missing (or with TUVIK_PORTABLE_MEMORY),
// growth maps a larger range and copies into it: simpler, but both ranges
// are held for the moment of the copy.
//
// Records are referred to by 32-bit index; a pointer into the array is
// invalid after any Append. Every size computation is checked, so on a
// 32-bit machine an array that would pass the address space ends in
// std::bad_alloc, never in a wrapped size.
#ifndef TUVIK_MODEL_GROWING_ARRAY_H_
#define TUVIK_MODEL_GROWING_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>

namespace tuvik::model {

// The largest number of records: every index stays below 0xFFFFFFFF (NONE).
inline constexpr std::uint64_t kMaxRecords = 0xFFFFFFFFu;

// Mapped bytes kept beyond the last record, so that a scan may read whole
// vector registers past the end of the array without leaving the mapping.
inline constexpr std::size_t kReadSlack = 64;

// Thrown when growth would take a budget past its limit; the caller, not the
// system, refused the memory.
struct MemoryLimitReached : std::exception {
  explicit MemoryLimitReached(std::uint64_t neededBytes) : needed(neededBytes) {}
  const char* what() const noexcept override { return "memory limit reached"; }
  // What the budget's members would have reserved together had the growth
  // been allowed: the least limit with which it goes on.
  std::uint64_t needed;
};

class MappedStorage;

// The bytes a group of arrays may reserve together. The arrays charge their
// reservations to it; an array that must grow past the limit first makes
// every member give back what it holds beyond its records, and throws
// MemoryLimitReached only when the records themselves do not fit.
//
// A refusal handler lets the growth wait instead: it is called with what the
// members would reserve together (MemoryLimitReached::needed) and returns
// true once the limit may have been raised, and the growth checks again (and
// calls it again while the limit is still too low); false, or no handler,
// throws. The step decoder's handler suspends the decoding there, so that
// the caller can raise the limit and have it go on in place. A handler may
// also throw, which leaves the arrays as a refusal does.
class MemoryBudget {
 public:
  using RefusalHandler = bool (*)(void* context, std::uint64_t needed);

  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget();

  std::uint64_t limit() const { return limit_; }
  std::uint64_t reserved() const { return reserved_; }

  // A new limit from the next growth on. One below what the members hold
  // takes nothing back until one of them must grow.
  void SetLimit(std::uint64_t limit) { limit_ = limit; }
  // nullptr: refusals throw.
  void SetRefusalHandler(RefusalHandler handler, void* context) {
    onRefusal_ = handler;
    refusalContext_ = context;
  }

 private:
  friend class MappedStorage;
  static constexpr int kMaxMembers = 6;

  // Shrinks every member to its records (plus the read slack), page-rounded.
  void TrimAll();

  std::uint64_t limit_;
  std::uint64_t reserved_ = 0;
  RefusalHandler onRefusal_ = nullptr;
  void* refusalContext_ = nullptr;
  MappedStorage* members_[kMaxMembers] = {};
  int count_ = 0;
};

class MappedStorage {
 public:
  explicit MappedStorage(std::size_t recordSize) : recordSize_(recordSize) {}
  MappedStorage(const MappedStorage&) = delete;
  MappedStorage& operator=(const MappedStorage&) = delete;
  ~MappedStorage();

  void* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for at least `bytes`, keeping the contents (which may move).
  // Throws std::bad_alloc when the system refuses or `bytes` cannot be
  // addressed, MemoryLimitReached when the budget refuses (and its refusal
  // handler, if any, does not have it wait).
  void Reserve(std::uint64_t bytes);

  // Charges this storage to `budget` from now on (nullptr: to none),
  // trimming the members when they already hold more than it allows.
  void JoinBudget(MemoryBudget* budget);

  // Records in use; kept here so that a budget can see what its members need.
  std::uint32_t records = 0;
  // The most records the reservation holds with the read slack beyond them,
  // at most kMaxRecords: an append up to it needs no check of its own.
  // Kept by every change of the reservation, including a budget's trims.
  std::uint32_t fitRecords = 0;

 private:
  friend class MemoryBudget;

  // Gives back the reservation beyond the records and the read slack.
  void Trim();
  bool Resize(std::size_t size);  // false when the system refuses
  void LeaveBudget();

  void* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t recordSize_;
  MemoryBudget* budget_ = nullptr;
};

template <class Record>
class GrowingArray {
 public:
  GrowingArray() : storage_(sizeof(Record)) {}

  Record& operator[](std::uint32_t i) { return static_cast<Record*>(storage_.data())[i]; }
  const Record& operator[](std::uint32_t i) const {
    return static_cast<const Record*>(storage_.data())[i];
  }
  Record* data() { return static_cast<Record*>(storage_.data()); }

  std::uint32_t size() const { return storage_.records; }

  // Adds k records (left for the caller to fill) and returns the index of
  // the first. Throws std::length_error when an index would reach NONE.
  std::uint32_t Append(std::uint32_t k) {
    const std::uint32_t first = storage_.records;
    // records <= fitRecords always, so the difference cannot wrap.
    if (k > storage_.fitRecords - first) [[unlikely]] Grow(k);
    storage_.records = first + k;
    return first;
  }

  // Empties the array; its storage stays reserved for reuse.
  void Clear() { storage_.records = 0; }

  // See MappedStorage::JoinBudget.
  void JoinBudget(MemoryBudget* budget) { storage_.JoinBudget(budget); }
  std::size_t ReservedBytes() const { return storage_.capacity(); }

 private:
  // Makes room for k more records, or throws: the checks of an append that
  // does not fit the reservation.
  [[gnu::noinline]] void Grow(std::uint32_t k) {
    const std::uint32_t first = storage_.records;
    if (std::uint64_t{first} + k > kMaxRecords) throw std::length_error("array full");
    // 64-bit arithmetic: with a 32-bit size_t the product could wrap.
    const std::uint64_t bytes = (std::uint64_t{first} + k) * sizeof(Record) + kReadSlack;
    if (bytes > storage_.capacity()) storage_.Reserve(bytes);
  }

  MappedStorage storage_;
};

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_GROWING_ARRAY_H_
