// AVX2 width-pass loops of the cubic resize (built with -mavx2 -mno-fma; chosen
// at run time). Lanes are always distinct output elements; each element's sum
// is a separate chain of multiply, then add, in tap order, starting at +0.0.
#if defined(__x86_64__)

#include <immintrin.h>

#include "core/avx2_transpose.hpp"
#include "cubic/cubic_kernels.hpp"

namespace tresvale::cubic {

namespace {

using avx2::transpose8;

constexpr std::size_t L = tile_lines;
// Floats ahead along each tile row to prefetch.
constexpr std::int64_t prefetch_ahead = 256;

// 8 x 8 transpose straight from memory: r[k] lane i = src[i][k]. The 128-bit
// halves are paired at load time (rows i and i + 4 share a register), so only
// in-lane shuffles remain.
inline void transpose8_load(const float* const src[8], __m256 r[8]) noexcept {
    __m256 t[8];
    for (std::size_t i = 0; i < 4; ++i) {
        t[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(src[i])), _mm_loadu_ps(src[i + 4]), 1);
        t[i + 4] =
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(src[i] + 4)), _mm_loadu_ps(src[i + 4] + 4), 1);
    }
    for (std::size_t q = 0; q < 8; q += 4) {
        const __m256 u0 = _mm256_unpacklo_ps(t[q], t[q + 1]);
        const __m256 u1 = _mm256_unpackhi_ps(t[q], t[q + 1]);
        const __m256 u2 = _mm256_unpacklo_ps(t[q + 2], t[q + 3]);
        const __m256 u3 = _mm256_unpackhi_ps(t[q + 2], t[q + 3]);
        r[q] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
        r[q + 1] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
        r[q + 2] = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
        r[q + 3] = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
    }
}

// Place of value m in the tile: itself, or with the first and third value of
// each pixel exchanged.
template <bool RGB_REVERSED>
[[gnu::always_inline]] inline std::uint64_t place(std::uint64_t m) noexcept {
    if constexpr (RGB_REVERSED) {
        return m - m % 3 + 2 - m % 3;
    } else {
        return m;
    }
}

// Eight positions of eight lines, transposed into the tile. Forward lines give
// r[k] = position x + k; backward lines are read from their lower address, so
// r[k] is position x + 7 - k.
template <bool BACKWARD, bool RGB_REVERSED>
[[gnu::always_inline]] inline void transpose8_into(const float* const* rows, std::uint64_t x, std::uint64_t pitch,
                                                   float* tile) noexcept {
    const float* src[8];
    for (std::size_t i = 0; i < 8; ++i)
        src[i] = BACKWARD ? rows[i] - static_cast<std::int64_t>(x) - 7 : rows[i] + x;
    __m256 r[8];
    transpose8_load(src, r);
    for (std::size_t k = 0; k < 8; ++k)
        _mm256_storeu_ps(tile + place<RGB_REVERSED>(x + (BACKWARD ? 7 - k : k)) * pitch, r[k]);
}

// FIXED_PITCH 16 is the tile of interleaved lines; 0 takes `pitch` as given.
template <bool BACKWARD, bool RGB_REVERSED, std::uint64_t FIXED_PITCH>
void transpose_in_lines(const float* const* rows, std::uint64_t n, std::uint64_t given_pitch, float* tile) {
    constexpr std::int64_t step = BACKWARD ? -1 : 1;
    const std::uint64_t pitch = FIXED_PITCH != 0 ? FIXED_PITCH : given_pitch;
    std::uint64_t x = 0;
    // Sixteen positions (a cache line's worth) of one half of the lines at a
    // time: lines whose starts lie a multiple of 4 KiB apart share L1 sets, so
    // each line is used up before the other half of the rows can evict it.
    for (; x + 16 <= n; x += 16) {
        // The tile's rows continue where this one stops: fetch ahead along them
        // (address arithmetic only: the place may lie past the row's end).
        const std::int64_t ahead = step * (static_cast<std::int64_t>(x) + prefetch_ahead) *
                                   static_cast<std::int64_t>(sizeof(float));
        for (std::size_t l = 0; l < L; ++l)
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(rows[l]) +
                                                       static_cast<std::uintptr_t>(ahead)),
                         _MM_HINT_T0);
        for (std::size_t half = 0; half < 2; ++half)
            for (std::uint64_t xs = x; xs < x + 16; xs += 8)
                transpose8_into<BACKWARD, RGB_REVERSED>(rows + half * 8, xs, pitch, tile + half * 8);
    }
    for (; x + 8 <= n; x += 8)
        for (std::size_t half = 0; half < 2; ++half)
            transpose8_into<BACKWARD, RGB_REVERSED>(rows + half * 8, x, pitch, tile + half * 8);
    for (; x < n; ++x)
        for (std::size_t l = 0; l < L; ++l)
            tile[place<RGB_REVERSED>(x) * pitch + l] = rows[l][step * static_cast<std::int64_t>(x)];
}

void transpose_in_avx2(const float* const* rows, std::uint64_t n, std::int64_t step, std::uint64_t pitch,
                       bool reversed_rgb, float* tile) {
    // The tile of interleaved lines has its pitch fixed at compile time; the
    // planes of planar lines (pitch 16 * C) take it at run time.
    if (reversed_rgb) {
        if (pitch != L)
            step < 0 ? transpose_in_lines<true, true, 0>(rows, n, pitch, tile)
                     : transpose_in_lines<false, true, 0>(rows, n, pitch, tile);
        else
            step < 0 ? transpose_in_lines<true, true, L>(rows, n, pitch, tile)
                     : transpose_in_lines<false, true, L>(rows, n, pitch, tile);
    } else if (pitch != L) {
        step < 0 ? transpose_in_lines<true, false, 0>(rows, n, pitch, tile)
                 : transpose_in_lines<false, false, 0>(rows, n, pitch, tile);
    } else {
        step < 0 ? transpose_in_lines<true, false, L>(rows, n, pitch, tile)
                 : transpose_in_lines<false, false, L>(rows, n, pitch, tile);
    }
}

inline __m256 tap(__m256 acc, __m256 w, const float* p) noexcept {
    return _mm256_add_ps(acc, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
}

void width_taps_rgb(const float* tile, const float* weights, const std::uint32_t* offsets,
                    std::uint64_t taps, std::uint64_t columns, float* out) {
    for (std::uint64_t col = 0; col < columns; ++col) {
        const float* w = weights + col * taps;
        const std::uint32_t* off = offsets + col * taps;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const __m256 wc = _mm256_broadcast_ss(w + c);
            const float* p = tile + off[c];
            a0 = tap(a0, wc, p);
            a1 = tap(a1, wc, p + 8);
            a2 = tap(a2, wc, p + 16);
            a3 = tap(a3, wc, p + 24);
            a4 = tap(a4, wc, p + 32);
            a5 = tap(a5, wc, p + 40);
        }
        float* dst = out + col * 3 * L;
        _mm256_storeu_ps(dst, a0);
        _mm256_storeu_ps(dst + 8, a1);
        _mm256_storeu_ps(dst + 16, a2);
        _mm256_storeu_ps(dst + 24, a3);
        _mm256_storeu_ps(dst + 32, a4);
        _mm256_storeu_ps(dst + 40, a5);
    }
}

// Grey tiles, four output columns at a time: eight independent sums in
// flight. DENSE: every column's taps read consecutive positions (the caller
// guarantees it), so each tap's vectors follow the previous tap's and no
// per-tap offset is loaded (grey tiles are otherwise limited by loads rather
// than arithmetic). Both forms add the same products in the same order.
template <bool DENSE>
void width_taps_grey(const float* tile, const float* weights, const std::uint32_t* offsets,
                     std::uint64_t taps, std::uint64_t columns, float* out) {
    std::uint64_t col = 0;
    for (; col + 4 <= columns; col += 4) {
        const float* w = weights + col * taps;
        const std::uint32_t* off = offsets + col * taps;
        const float* p0 = tile + off[0];
        const float* p1 = tile + off[taps];
        const float* p2 = tile + off[2 * taps];
        const float* p3 = tile + off[3 * taps];
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const __m256 w0 = _mm256_broadcast_ss(w + c);
            const __m256 w1 = _mm256_broadcast_ss(w + taps + c);
            const __m256 w2 = _mm256_broadcast_ss(w + 2 * taps + c);
            const __m256 w3 = _mm256_broadcast_ss(w + 3 * taps + c);
            if constexpr (!DENSE) {
                p0 = tile + off[c];
                p1 = tile + off[taps + c];
                p2 = tile + off[2 * taps + c];
                p3 = tile + off[3 * taps + c];
            }
            a0 = tap(a0, w0, p0);
            a1 = tap(a1, w0, p0 + 8);
            a2 = tap(a2, w1, p1);
            a3 = tap(a3, w1, p1 + 8);
            a4 = tap(a4, w2, p2);
            a5 = tap(a5, w2, p2 + 8);
            a6 = tap(a6, w3, p3);
            a7 = tap(a7, w3, p3 + 8);
            if constexpr (DENSE) {
                p0 += L;
                p1 += L;
                p2 += L;
                p3 += L;
            }
        }
        float* dst = out + col * L;
        _mm256_storeu_ps(dst, a0);
        _mm256_storeu_ps(dst + 8, a1);
        _mm256_storeu_ps(dst + 16, a2);
        _mm256_storeu_ps(dst + 24, a3);
        _mm256_storeu_ps(dst + 32, a4);
        _mm256_storeu_ps(dst + 40, a5);
        _mm256_storeu_ps(dst + 48, a6);
        _mm256_storeu_ps(dst + 56, a7);
    }
    for (; col < columns; ++col) {
        const float* w = weights + col * taps;
        const std::uint32_t* off = offsets + col * taps;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const __m256 wc = _mm256_broadcast_ss(w + c);
            a0 = tap(a0, wc, tile + off[c]);
            a1 = tap(a1, wc, tile + off[c] + 8);
        }
        _mm256_storeu_ps(out + col * L, a0);
        _mm256_storeu_ps(out + col * L + 8, a1);
    }
}

// Three-channel tiles have six sums per column and no dense form.
template <bool DENSE>
void width_taps_avx2(const float* tile, const float* weights, const std::uint32_t* offsets,
                     std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out) {
    if (channels == 3)
        width_taps_rgb(tile, weights, offsets, taps, columns, out);
    else
        width_taps_grey<DENSE>(tile, weights, offsets, taps, columns, out);
}

void transpose_out_avx2(const float* tile, std::uint64_t n, float* const* rows, std::size_t lines) {
    std::uint64_t x = 0;
    for (; x + 8 <= n; x += 8) {
        for (std::size_t half = 0; half < 2; ++half) {
            if (half * 8 >= lines) break;
            __m256 r[8];
            for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(tile + (x + k) * L + half * 8);
            transpose8(r);
            for (std::size_t i = 0; i < 8 && half * 8 + i < lines; ++i)
                _mm256_storeu_ps(rows[half * 8 + i] + x, r[i]);
        }
    }
    for (; x < n; ++x)
        for (std::size_t l = 0; l < lines; ++l) rows[l][x] = tile[x * L + l];
}

}  // namespace

const WidthPassKernels& width_pass_avx2() noexcept {
    static const WidthPassKernels set{transpose_in_avx2, width_taps_avx2<false>, width_taps_avx2<true>,
                                      transpose_out_avx2};
    return set;
}

}  // namespace tresvale::cubic

#endif  // __x86_64__
