// Detail-preserving image downscaling (DPID).
#pragma once

#include <cstdint>

#include "core/arrays.hpp"

namespace tresvale {

// The rank dispatch, which comes before the result is allocated: the result's
// rank (2 or 3) for an input of this rank, or the "incompatible shapes" failure.
std::size_t dpid_result_rank(std::size_t input_rank);

// Resizes `input` (rank 2: H x W, rank 3: H x W x C with C >= 3) to h x w
// (x 3), writing every element of `result` (of rank dpid_result_rank). Takes
// ownership of `input`. Failures are InternalFailure.
void dpid_resize(FloatArray input, std::uint64_t h, std::uint64_t w, float l, const ResultImage& result);

}  // namespace tresvale
