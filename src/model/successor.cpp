// Successor creation, out of line for the callers that need it rarely; the
// walk itself is in successor_walk.h.
#include "model/successor_walk.h"

namespace tuvik::model {

template <bool kChains>
std::uint32_t Model::SuccessorOf(std::uint32_t a, std::uint8_t b) {
  return SuccessorWalk<kChains>(a, b);
}

template std::uint32_t Model::SuccessorOf<false>(std::uint32_t, std::uint8_t);
template std::uint32_t Model::SuccessorOf<true>(std::uint32_t, std::uint8_t);

}  // namespace tuvik::model
