// Portable inner loops of the cubic resize: plain C++ that builds anywhere.
// The lane loops are written so that a compiler may vectorise them across
// lanes (different output elements) without touching any sum's order.
#include <cstring>

#include "cubic/cubic_kernels.hpp"

namespace tresvale::cubic {

namespace {

// Resizes by weighted sums in two independent ways. For width, transpose_in turns L rows into a
// tile where the L values of one position are adjacent, width_taps sums weighted positions into a
// block of the same layout, and transpose_out writes that block back as rows. For height,
// height_taps combines whole rows directly, without a tile. Callers reach these loops through the
// table from portable_kernels.
constexpr std::size_t L = tile_lines;

// Caller memory may sit at any byte address: read it bytewise so that no
// alignment is ever assumed from the pointer type.
inline float load_any(const float* p) noexcept {
    float v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(p), sizeof v);
    return v;
}

// Reads all L row pointers, so a group with fewer real lines must still supply L readable rows.
void transpose_in(const float* const* rows, std::uint64_t n, float* tile) {
    for (std::size_t l = 0; l < L; ++l) {
        const float* src = rows[l];
        for (std::uint64_t x = 0; x < n; ++x) tile[x * L + l] = load_any(src + x);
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
            // Offsets count floats, not positions: with 16 lines and 3 channels, position 2 of the
            // tile starts at 2 * 3 * 16 = 96.
            const float* src = tile + off[c];
            // Taps stay the outer loop so that each lane adds its products in table order;
            // reordering could change the rounding.
            for (std::uint64_t ch = 0; ch < C; ++ch)
                for (std::size_t l = 0; l < L; ++l) acc[ch][l] = acc[ch][l] + wc * src[ch * L + l];
        }
        float* dst = out + col * C * L;
        for (std::uint64_t ch = 0; ch < C; ++ch)
            for (std::size_t l = 0; l < L; ++l) dst[ch * L + l] = acc[ch][l];
    }
}

void width_taps(const float* tile, const float* weights, const std::uint32_t* offsets,
                std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out) {
    // Any count other than 3 is handled as a single channel.
    if (channels == 3)
        width_taps_c<3>(tile, weights, offsets, taps, columns, out);
    else
        width_taps_c<1>(tile, weights, offsets, taps, columns, out);
}

void width_taps_dense(const float* tile, const float* weights, const std::uint32_t* offsets,
                      std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out) {
    width_taps(tile, weights, offsets, taps, columns, channels, out);
}

// Only the first `lines` lanes are written, so a short last group needs no spare output rows.
void transpose_out(const float* tile, std::uint64_t n, float* const* rows, std::size_t lines) {
    for (std::size_t l = 0; l < lines; ++l) {
        float* dst = rows[l];
        for (std::uint64_t x = 0; x < n; ++x) dst[x] = tile[x * L + l];
    }
}

void height_taps(const float* const* rows, const float* weights, std::uint64_t taps,
                 std::uint64_t n, float* out) {
    constexpr std::uint64_t block = 64;
    for (std::uint64_t x0 = 0; x0 < n; x0 += block) {
        // The last block may be short: n = 150 gives blocks of 64, 64 and 22.
        const std::uint64_t m = n - x0 < block ? n - x0 : block;
        float acc[block];
        for (std::uint64_t x = 0; x < m; ++x) acc[x] = 0.0f;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const float wc = weights[c];
            const float* src = rows[c] + x0;
            for (std::uint64_t x = 0; x < m; ++x) acc[x] = acc[x] + wc * load_any(src + x);
        }
        std::memcpy(out + x0, acc, m * sizeof(float));
    }
}

}  // namespace

const KernelSet& portable_kernels() noexcept {
    // Both height entries share one loop here.
    static const KernelSet set{transpose_in, width_taps, width_taps_dense, transpose_out, height_taps, height_taps};
    return set;
}

}  // namespace tresvale::cubic
