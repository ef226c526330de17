#include "model/growing_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#if defined(__linux__) && defined(MREMAP_MAYMOVE) && !defined(TUVIK_PORTABLE_MEMORY)
#define TUVIK_HAVE_MREMAP 1
#endif

#if !defined(MAP_ANONYMOUS) && defined(MAP_ANON)
#define MAP_ANONYMOUS MAP_ANON
#endif

namespace tuvik::model {
namespace {

// Huge-page size: mappings start on this boundary so that the kernel can
// back them with huge pages from the first byte, and reservations grow in
// whole huge pages.
constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;

// The largest reservation asked of the system: far below the top of a
// 32-bit address space's size_t, so that rounding can never wrap.
constexpr std::uint64_t kMaxBytes = (std::uint64_t{SIZE_MAX} >> 1) + 1 - 2 * kHugePage;

std::uint64_t RoundUp(std::uint64_t bytes, std::uint64_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

std::uint64_t PageSize() {
  static const std::uint64_t page = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{4096};
  }();
  return page;
}

// An address range of `size` bytes starting on a huge-page boundary, or
// nullptr. Maps a huge page more and gives the ends back, so for a moment it
// holds `size` + 2 MiB.
void* MapAligned(std::size_t size) {
  const std::size_t span = size + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // Under a tight address-space limit the extra huge page may not fit.
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const auto aligned = static_cast<std::uintptr_t>(RoundUp(start, kHugePage));
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = aligned + size;
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  return reinterpret_cast<void*>(aligned);
}

// Huge pages: the model is read at random, and TLB misses cost as much as
// cache misses once it outgrows a few megabytes.
void AdviseHugePages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t size) {
#if defined(MADV_HUGEPAGE)
  madvise(p, size, MADV_HUGEPAGE);
#endif
}

}  // namespace

MemoryBudget::~MemoryBudget() {
  for (int i = 0; i < count_; ++i) members_[i]->budget_ = nullptr;
}

void MemoryBudget::TrimAll() {
  for (int i = 0; i < count_; ++i) members_[i]->Trim();
}

MappedStorage::~MappedStorage() {
  LeaveBudget();
  if (data_ != nullptr) munmap(data_, capacity_);
}

void MappedStorage::JoinBudget(MemoryBudget* budget) {
  LeaveBudget();
  if (budget == nullptr) return;
  if (budget->count_ == MemoryBudget::kMaxMembers) throw std::logic_error("budget full");
  budget->members_[budget->count_++] = this;
  budget->reserved_ += capacity_;
  budget_ = budget;
  if (budget->reserved_ > budget->limit_) budget->TrimAll();
}

void MappedStorage::LeaveBudget() {
  if (budget_ == nullptr) return;
  MemoryBudget& b = *budget_;
  for (int i = 0; i < b.count_; ++i) {
    if (b.members_[i] == this) {
      b.members_[i] = b.members_[--b.count_];
      break;
    }
  }
  b.reserved_ -= capacity_;
  budget_ = nullptr;
}

void MappedStorage::Reserve(std::uint64_t bytes) {
  if (bytes <= capacity_) return;
  if (bytes > kMaxBytes) throw std::bad_alloc();
  const std::uint64_t page = PageSize();
  const std::uint64_t need = RoundUp(bytes, page);
  // An eighth more keeps the remaps few (about 70 from 2 MiB to 4 GiB, each
  // a page-table move) while reserving little beyond what is used.
  std::uint64_t target =
      RoundUp(std::max(need, capacity_ + std::max<std::uint64_t>(capacity_ / 8, kHugePage)),
              kHugePage);
  if (target > kMaxBytes) target = need;
  if (budget_ != nullptr) {
    if (budget_->reserved_ - capacity_ + need > budget_->limit_) {
      budget_->TrimAll();
      // The handler may wait for a higher limit; check again after it.
      for (;;) {
        const std::uint64_t together = budget_->reserved_ - capacity_ + need;
        if (together <= budget_->limit_) break;
        const MemoryBudget::RefusalHandler handler = budget_->onRefusal_;
        if (handler == nullptr || !handler(budget_->refusalContext_, together)) {
          throw MemoryLimitReached(together);
        }
      }
    }
    const std::uint64_t room = budget_->limit_ - (budget_->reserved_ - capacity_);
    if (target > room) target = std::max(need, room / page * page);
  }
  // Under an address-space limit the step may not fit where the need does:
  // halve it down to the need, so that the steps near the limit stay few
  // (with the copying growth, each step copies the whole array).
  for (std::uint64_t size = target; size > need;
       size = RoundUp(capacity_ + (size - capacity_) / 2, page)) {
    if (Resize(static_cast<std::size_t>(size))) return;
  }
  if (Resize(static_cast<std::size_t>(need))) return;
  throw std::bad_alloc();
}

void MappedStorage::Trim() {
  const std::uint64_t need =
      RoundUp(std::uint64_t{records} * recordSize_ + kReadSlack, PageSize());
  if (need < capacity_) Resize(static_cast<std::size_t>(need));
}

bool MappedStorage::Resize(std::size_t size) {
  void* p = nullptr;
  if (data_ == nullptr) {
    p = MapAligned(size);
    if (p == nullptr) return false;
  } else {
#if defined(TUVIK_HAVE_MREMAP)
    // One mapping, extended in place or moved by its page tables: the old
    // and the new range are never reserved together. A trim stays where it
    // is, as the model relies on (TrimAll trims arrays whose records the
    // caller may be using): Linux never moves a shrinking mapping, but
    // qemu-user's emulation does when allowed to.
    p = mremap(data_, capacity_, size, size < capacity_ ? 0 : MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
#else
    if (size < capacity_) {
      munmap(static_cast<char*>(data_) + size, capacity_ - size);
      p = data_;
    } else {
      p = MapAligned(size);
      if (p == nullptr) return false;
      const std::uint64_t used = std::uint64_t{records} * recordSize_ + kReadSlack;
      std::memcpy(p, data_, static_cast<std::size_t>(std::min<std::uint64_t>(used, capacity_)));
      munmap(data_, capacity_);
    }
#endif
  }
  if (size > capacity_) AdviseHugePages(p, size);
  if (budget_ != nullptr) budget_->reserved_ = budget_->reserved_ - capacity_ + size;
  data_ = p;
  capacity_ = size;
  const std::uint64_t fit = size > kReadSlack ? (size - kReadSlack) / recordSize_ : 0;
  fitRecords = static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, kMaxRecords));
  return true;
}

}  // namespace tuvik::model
