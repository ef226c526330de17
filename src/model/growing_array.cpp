#include "model/growing_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace tuvik::model {
namespace {

// Huge-page size: mappings start on this boundary so that the kernel can
// back them with huge pages from the first byte.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// An address range of `size` bytes starting on a huge-page boundary, or
// MAP_FAILED.
void* MapAligned(std::size_t size) {
  const std::size_t span = size + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return p;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = aligned + size;
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

MappedStorage::~MappedStorage() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

void MappedStorage::Reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  // Doubling keeps the number of remaps logarithmic; the untouched half costs
  // address space only. Under a tight address-space limit fall back to the
  // exact need before giving up.
  const std::size_t wanted[2] = {RoundUp(std::max({bytes, capacity_ * 2, kHugePage}), kHugePage),
                                 RoundUp(bytes, kHugePage)};
  for (std::size_t size : wanted) {
    void* p = MapAligned(size);
    if (p == MAP_FAILED) continue;
    if (data_ != nullptr) {
      // Move the pages, not the bytes, onto the new range.
      void* moved = mremap(data_, capacity_, size, MREMAP_MAYMOVE | MREMAP_FIXED, p);
      if (moved == MAP_FAILED) {
        munmap(p, size);
        continue;
      }
    }
    // Huge pages: the model is read at random, and TLB misses cost as much
    // as cache misses once it outgrows a few megabytes.
    madvise(p, size, MADV_HUGEPAGE);
    data_ = p;
    capacity_ = size;
    return;
  }
  throw std::bad_alloc();
}

}  // namespace tuvik::model
