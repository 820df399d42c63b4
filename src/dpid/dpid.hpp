// Detail-preserving image downscaling (DPID).
#pragma once

#include <cstdint>

#include "core/arrays.hpp"
#include "dpid/dpid_kernels.hpp"

namespace tresvale {

// The rank dispatch, which comes before the result is allocated: the result's
// rank (2 or 3) for an input of this rank, or the "incompatible shapes" failure.
std::size_t dpid_result_rank(std::size_t input_rank);

// One resize of an H x W (x C) input to h x w (x 3) with exponent l: the
// footprint tables, built once, and the computation of any band of output
// rows from the input rows it needs. Computing the rows in bands gives the
// same bits as computing them all at once.
class DpidPlan {
public:
    // `grey`: a rank-2 input (C is then ignored). Raises the failures that come
    // before any pixel is read (a footprint past the input, C < 3 on rank 3).
    DpidPlan(std::uint64_t H, std::uint64_t W, std::uint64_t C, bool grey, std::uint64_t h, std::uint64_t w,
             float l);

    // The input rows that output rows [r0, r1) read.
    RowRange input_rows(std::uint64_t r0, std::uint64_t r1) const;

    // Output rows [r0, r1) into `out` (row-major, (r1 - r0) x w x channels),
    // reading `band`, a view whose row 0 is input row `first_row` and which
    // holds at least the rows input_rows(r0, r1).
    void run(const InputView& band, std::uint64_t first_row, std::uint64_t r0, std::uint64_t r1, float* out) const;

private:
    std::uint64_t H_, W_, C_;
    unsigned nch_;
    std::uint64_t h_, w_;
    float l_;
    bool zero_ = false;  // every footprint is empty: the result is all +0
    dpid_detail::AxisTable rows_, cols_;
};

// Resizes `input` (rank 2: H x W, rank 3: H x W x C with C >= 3) to h x w
// (x 3), writing every element of `result` (of rank dpid_result_rank). Takes
// ownership of `input`. Failures are InternalFailure.
void dpid_resize(FloatArray input, std::uint64_t h, std::uint64_t w, float l, const ResultImage& result);

}  // namespace tresvale
