// Portable width-pass loops of the cubic resize: plain C++ that builds anywhere.
// The lane loops are written so that a compiler may vectorise them across
// lanes (different output elements) without touching any sum's order.
#include "cubic/cubic_kernels.hpp"

namespace tresvale::cubic {

namespace {

constexpr std::size_t L = tile_lines;

void transpose_in_portable(const float* const* rows, std::uint64_t n, std::int64_t step, std::uint64_t pitch,
                           bool reversed_rgb, float* tile) {
    for (std::size_t l = 0; l < L; ++l) {
        const float* src = rows[l];
        for (std::uint64_t x = 0; x < n; ++x) {
            const std::uint64_t at = reversed_rgb ? x - x % 3 + 2 - x % 3 : x;
            tile[at * pitch + l] = src[static_cast<std::int64_t>(x) * step];
        }
    }
}

template <std::uint64_t C>
void width_taps_c(const float* tile, const float* weights, const std::uint32_t* offsets,
                  std::uint64_t taps, std::uint64_t columns, float* out) {
    for (std::uint64_t col = 0; col < columns; ++col) {
        float acc[C][L];
        for (std::uint64_t ch = 0; ch < C; ++ch)
            for (std::size_t l = 0; l < L; ++l) acc[ch][l] = 0.0f;
        const float* w = weights + col * taps;
        const std::uint32_t* off = offsets + col * taps;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const float wc = w[c];
            const float* src = tile + off[c];
            for (std::uint64_t ch = 0; ch < C; ++ch)
                for (std::size_t l = 0; l < L; ++l) acc[ch][l] = acc[ch][l] + wc * src[ch * L + l];
        }
        float* dst = out + col * C * L;
        for (std::uint64_t ch = 0; ch < C; ++ch)
            for (std::size_t l = 0; l < L; ++l) dst[ch * L + l] = acc[ch][l];
    }
}

void width_taps_portable(const float* tile, const float* weights, const std::uint32_t* offsets,
                         std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out) {
    if (channels == 3)
        width_taps_c<3>(tile, weights, offsets, taps, columns, out);
    else
        width_taps_c<1>(tile, weights, offsets, taps, columns, out);
}

void transpose_out_portable(const float* tile, std::uint64_t n, float* const* rows, std::size_t lines) {
    for (std::size_t l = 0; l < lines; ++l) {
        float* dst = rows[l];
        for (std::uint64_t x = 0; x < n; ++x) dst[x] = tile[x * L + l];
    }
}

}  // namespace

// Dense columns take the general loop: its offsets cost nothing extra here.
const WidthPassKernels& width_pass_portable() noexcept {
    static const WidthPassKernels set{transpose_in_portable, width_taps_portable, width_taps_portable,
                                      transpose_out_portable};
    return set;
}

}  // namespace tresvale::cubic
