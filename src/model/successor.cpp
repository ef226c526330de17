// Successor creation, out of line for the callers that need it rarely; the
// walk itself is in successor_walk.h.
#include "model/successor_walk.h"

namespace tuvik::model {

template <StoreForm kChains>
std::uint32_t Model::SuccessorOf(std::uint32_t a, std::uint8_t b) {
  return SuccessorWalk<kChains>(a, b);
}

template std::uint32_t Model::SuccessorOf<kRecordStore>(std::uint32_t, std::uint8_t);
template std::uint32_t Model::SuccessorOf<kChainStore>(std::uint32_t, std::uint8_t);

#if TUVIK_POPCNT_FORM
TUVIK_TARGET_POPCNT std::uint32_t Model::SuccessorOfPopcnt(std::uint32_t a, std::uint8_t b) {
  return SuccessorWalk<kChainStorePopcnt>(a, b);
}
#endif

}  // namespace tuvik::model
