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

// Resizes the viewed image (rank 2 or 3 with 1 or 3 channels) to h x w (x 3),
// writing every element of `result` (of rank cubic_result_rank). Reads the
// view's memory directly. Failures are InternalFailure.
void cubic_resize(const InputView& input, std::uint64_t h, std::uint64_t w, const ResultImage& result);

}  // namespace tresvale
