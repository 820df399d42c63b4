// Detail-preserving image downscaling (DPID).
#pragma once

#include <cstdint>

#include "core/arrays.hpp"

namespace tresvale {

// Resizes `input` (rank 2: H x W, rank 3: H x W x C with C >= 3) to h x w
// (x 3). Takes ownership of `input`. Failures are InternalFailure.
FloatImage dpid_resize(FloatArray input, std::uint64_t h, std::uint64_t w, float l);

}  // namespace tresvale
