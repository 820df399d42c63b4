// MATLAB-compatible bicubic resampling: kernel, contribution tables and the
// separable two-pass resize.
#pragma once

#include <cstdint>

#include "core/arrays.hpp"

namespace tresvale {

struct ContributionTables {
    std::uint64_t rows = 0;     // out_len
    std::uint64_t columns = 0;  // K, taps per output sample after pruning
    Buffer<float> weights;      // rows x columns, row-major
    Buffer<std::uint64_t> indices;
};

float cubic_kernel(float x) noexcept;

ContributionTables cubic_contributions(std::uint64_t in_len, std::uint64_t out_len, float scale);

// The result's rank for an input of this rank: 3 for rank 3, 2 otherwise (the
// result comes before the rank check, which cubic_resize makes).
std::size_t cubic_result_rank(std::size_t input_rank) noexcept;

// One resize of an H x W (x C) input to h x w (x 3): both contribution tables
// and the pass order, built once, and the computation of any band of output
// rows from the input rows it needs. Computing the rows in bands gives the
// same bits as computing them all at once: each output element is the same
// sums of the same taps.
class CubicPlan {
public:
    // `rank3`: a rank-3 input of C channels (1 or 3), else rank 2. Raises the
    // failures that come before any pixel is read.
    CubicPlan(std::uint64_t H, std::uint64_t W, std::uint64_t C, bool rank3, std::uint64_t h, std::uint64_t w);

    // The input rows that output rows [r0, r1) read.
    RowRange input_rows(std::uint64_t r0, std::uint64_t r1) const;

    // Output rows [r0, r1) into `out` (row-major, (r1 - r0) x w (x 3)),
    // reading `band`, a view whose row 0 is input row `first_row` and which
    // holds at least the rows input_rows(r0, r1).
    void run(const InputView& band, std::uint64_t first_row, std::uint64_t r0, std::uint64_t r1, float* out) const;

private:
    std::uint64_t H_, W_, C_;
    bool rank3_;
    std::uint64_t h_, w_;
    bool height_first_ = false;
    ContributionTables th_, tw_;
};

// Resizes the viewed image (rank 2 or 3 with 1 or 3 channels) to h x w (x 3),
// writing every element of `result` (of rank cubic_result_rank). Reads the
// view's memory directly. Failures are InternalFailure.
void cubic_resize(const InputView& input, std::uint64_t h, std::uint64_t w, const ResultImage& result);

}  // namespace tresvale
