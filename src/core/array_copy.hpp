// Copying a strided view of float32 elements into row-major memory. No Python here.
#pragma once

#include <cstdint>

#include "core/arrays.hpp"

namespace tresvale {

// out[row-major position of i] = view element i, for every logical index i
// (last index fastest). `out` holds view.element_count() floats. Reads only the
// view's elements; writes exactly the count.
void copy_row_major(const InputView& view, float* out);

namespace copy_detail {

// Inner loops of the copy, one set per instruction set.
struct CopyKernels {
    // out[x] = in[x] for x < n (a run of consecutive elements; n may be large).
    void (*run)(const float* in, std::uint64_t n, float* out);
    // A band of `lines` (<= 16) output rows of a transposition of packets of
    // `packet` consecutive floats:
    //   out[l * out_stride + j * packet + x] = in[offsets[j] + l * in_step + x]
    // for l < lines, j < n, x < packet.
    void (*transpose_band)(const float* in, const std::int64_t* offsets, std::uint64_t n, std::int64_t in_step,
                           std::uint64_t lines, float* out, std::uint64_t out_stride, std::uint64_t packet);
};

void transpose_band_portable(const float* in, const std::int64_t* offsets, std::uint64_t n, std::int64_t in_step,
                             std::uint64_t lines, float* out, std::uint64_t out_stride, std::uint64_t packet);

const CopyKernels& portable_copy_kernels();
#if defined(__x86_64__)
const CopyKernels& avx2_copy_kernels();
#endif

}  // namespace copy_detail

}  // namespace tresvale
