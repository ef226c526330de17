// Successor creation, out of line for the callers that need it rarely; the
// walk itself is in successor_walk.h.
#include "model/successor_walk.h"

namespace tuvik::model {

std::uint32_t Model::SuccessorOf(std::uint32_t a, std::uint8_t b) { return SuccessorWalk(a, b); }

}  // namespace tuvik::model
