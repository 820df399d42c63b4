// Inner loops of the separable cubic resize, one set per pass and instruction set.
//
// The resize in matlab_cubic_core.cpp plans the work (tables, stripes, the ring
// of intermediate rows, the orientation of the image) and calls these for the
// arithmetic and the shuffles. Every kernel keeps each output element's sum in
// tap order, starting at +0.0; vector lanes are always different output
// elements. Every pointer is float-aligned (the boundary gathers a view with
// misaligned elements into an aligned copy before the resize sees it), but
// nothing is assumed beyond that: loads and stores are unaligned ones.
//
//   cubic_width_pass_portable.cpp / cubic_width_pass_avx2.cpp:   WidthPassKernels
//   cubic_height_pass_portable.cpp / cubic_height_pass_avx2.cpp: HeightPassKernels
#pragma once

#include <cstddef>
#include <cstdint>

namespace tresvale::cubic {

// Width passes work on tiles of this many lines at once: after transposing a
// tile, one input position of all its lines is one contiguous vector.
inline constexpr std::size_t tile_lines = 16;

struct WidthPassKernels {
    // tile[x * pitch + l] = rows[l][step * x] for x < n and l < 16; step is +1
    // or -1 (a line stored backwards), pitch a multiple of 16 (16, or 16 * C
    // when the C channels of a line lie in separate planes and are transposed
    // one plane at a time into their interleaved places). With `reversed_rgb`,
    // the values are pixels of three channels read in reverse channel order
    // (n a multiple of 3), and each lands in its pixel's place for the right
    // channel: value x goes to tile[(x - x % 3 + 2 - x % 3) * pitch + l].
    void (*transpose_in)(const float* const* rows, std::uint64_t n, std::int64_t step, std::uint64_t pitch,
                         bool reversed_rgb, float* tile);

    // Width taps on a transposed tile, for `columns` output columns of `channels`
    // (1 or 3) interleaved channels each. Output element o = col * channels + ch:
    //   out[o * 16 + l] = sum over c < taps of
    //                     weights[col * taps + c] * tile[offsets[col * taps + c] + ch * 16 + l].
    void (*width_taps)(const float* tile, const float* weights, const std::uint32_t* offsets,
                       std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out);

    // The same for columns whose taps read consecutive input positions: the
    // caller guarantees offsets[col * taps + c] == offsets[col * taps] + c * channels * 16,
    // so only each column's first offset is read.
    void (*width_taps_dense)(const float* tile, const float* weights, const std::uint32_t* offsets,
                             std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out);

    // rows[l][x] = tile[x * 16 + l] for x < n and l < lines (lines <= 16).
    void (*transpose_out)(const float* tile, std::uint64_t n, float* const* rows, std::size_t lines);
};

struct HeightPassKernels {
    // out[x] = sum over c < taps of weights[c] * rows[c][x], for x < n.
    void (*height_taps)(const float* const* rows, const float* weights, std::uint64_t taps,
                        std::uint64_t n, float* out);

    // The same, for `out` in the result image, which is not read again here:
    // may write around the caches.
    void (*height_taps_result)(const float* const* rows, const float* weights, std::uint64_t taps,
                               std::uint64_t n, float* out);
};

const WidthPassKernels& width_pass_portable() noexcept;
const HeightPassKernels& height_pass_portable() noexcept;
#if defined(__x86_64__)
const WidthPassKernels& width_pass_avx2() noexcept;
const HeightPassKernels& height_pass_avx2() noexcept;
#endif

}  // namespace tresvale::cubic
