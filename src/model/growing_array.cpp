#include "model/growing_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace tuvik::model {
namespace {

constexpr std::size_t kMinMapping = std::size_t{1} << 20;

std::size_t RoundToPages(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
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
  const std::size_t wanted[2] = {RoundToPages(std::max({bytes, capacity_ * 2, kMinMapping})),
                                 RoundToPages(bytes)};
  for (std::size_t size : wanted) {
    void* p;
    if (data_ == nullptr) {
      p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
      p = mremap(data_, capacity_, size, MREMAP_MAYMOVE);
    }
    if (p != MAP_FAILED) {
      // Huge pages: the model is read at random, and TLB misses cost as
      // much as cache misses once it outgrows a few megabytes.
      madvise(p, size, MADV_HUGEPAGE);
      data_ = p;
      capacity_ = size;
      return;
    }
  }
  throw std::bad_alloc();
}

}  // namespace tuvik::model
