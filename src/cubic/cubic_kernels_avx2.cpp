// AVX2 inner loops of the cubic resize (built with -mavx2 -mno-fma; chosen at
// run time). Lanes are always distinct output elements; each element's sum is
// a separate chain of multiply, then add, in tap order, starting at +0.0.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "core/avx2_transpose.hpp"
#include "cubic/cubic_kernels.hpp"

namespace tresvale::cubic {

namespace {

using avx2::transpose8;

constexpr std::size_t L = tile_lines;
// Floats ahead along each tile row to prefetch: about one chunk of input.
constexpr std::uint64_t prefetch_ahead = 256;

inline float load_any(const float* p) noexcept {
    float v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(p), sizeof v);
    return v;
}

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


void transpose_in(const float* const* rows, std::uint64_t n, float* tile) {
    std::uint64_t x = 0;
    // Sixteen positions (a cache line's worth) of one half of the lines at a
    // time: lines whose starts lie a multiple of 4 KiB apart share L1 sets, so
    // each line is used up before the other half of the rows can evict it.
    for (; x + 16 <= n; x += 16) {
        // The tile's rows continue where this one stops: fetch ahead along them.
        for (std::size_t l = 0; l < L; ++l)
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(rows[l] + x) +
                                                       prefetch_ahead * sizeof(float)),
                         _MM_HINT_T0);
        for (std::size_t half = 0; half < 2; ++half) {
            for (std::uint64_t xs = x; xs < x + 16; xs += 8) {
                const float* src[8];
                for (std::size_t i = 0; i < 8; ++i) src[i] = rows[half * 8 + i] + xs;
                __m256 r[8];
                transpose8_load(src, r);
                for (std::size_t k = 0; k < 8; ++k) _mm256_storeu_ps(tile + (xs + k) * L + half * 8, r[k]);
            }
        }
    }
    for (; x + 8 <= n; x += 8) {
        for (std::size_t half = 0; half < 2; ++half) {
            const float* src[8];
            for (std::size_t i = 0; i < 8; ++i) src[i] = rows[half * 8 + i] + x;
            __m256 r[8];
            transpose8_load(src, r);
            for (std::size_t k = 0; k < 8; ++k) _mm256_storeu_ps(tile + (x + k) * L + half * 8, r[k]);
        }
    }
    for (; x < n; ++x)
        for (std::size_t l = 0; l < L; ++l) tile[x * L + l] = load_any(rows[l] + x);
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

void width_taps_grey(const float* tile, const float* weights, const std::uint32_t* offsets,
                     std::uint64_t taps, std::uint64_t columns, float* out) {
    std::uint64_t col = 0;
    // Four output columns at a time: eight independent sums in flight.
    for (; col + 4 <= columns; col += 4) {
        const float* w = weights + col * taps;
        const std::uint32_t* off = offsets + col * taps;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const __m256 w0 = _mm256_broadcast_ss(w + c);
            const __m256 w1 = _mm256_broadcast_ss(w + taps + c);
            const __m256 w2 = _mm256_broadcast_ss(w + 2 * taps + c);
            const __m256 w3 = _mm256_broadcast_ss(w + 3 * taps + c);
            const float* p0 = tile + off[c];
            const float* p1 = tile + off[taps + c];
            const float* p2 = tile + off[2 * taps + c];
            const float* p3 = tile + off[3 * taps + c];
            a0 = tap(a0, w0, p0);
            a1 = tap(a1, w0, p0 + 8);
            a2 = tap(a2, w1, p1);
            a3 = tap(a3, w1, p1 + 8);
            a4 = tap(a4, w2, p2);
            a5 = tap(a5, w2, p2 + 8);
            a6 = tap(a6, w3, p3);
            a7 = tap(a7, w3, p3 + 8);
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

void width_taps(const float* tile, const float* weights, const std::uint32_t* offsets,
                std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out) {
    if (channels == 3)
        width_taps_rgb(tile, weights, offsets, taps, columns, out);
    else
        width_taps_grey(tile, weights, offsets, taps, columns, out);
}

// Columns whose taps are consecutive positions: each tap's vectors follow the
// previous tap's, so no per-tap offset is loaded (grey tiles are otherwise
// limited by loads rather than arithmetic).
void width_taps_dense_grey(const float* tile, const float* weights, const std::uint32_t* offsets,
                           std::uint64_t taps, std::uint64_t columns, float* out) {
    std::uint64_t col = 0;
    for (; col + 4 <= columns; col += 4) {
        const float* w = weights + col * taps;
        const float* p0 = tile + offsets[col * taps];
        const float* p1 = tile + offsets[(col + 1) * taps];
        const float* p2 = tile + offsets[(col + 2) * taps];
        const float* p3 = tile + offsets[(col + 3) * taps];
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const __m256 w0 = _mm256_broadcast_ss(w + c);
            const __m256 w1 = _mm256_broadcast_ss(w + taps + c);
            const __m256 w2 = _mm256_broadcast_ss(w + 2 * taps + c);
            const __m256 w3 = _mm256_broadcast_ss(w + 3 * taps + c);
            a0 = tap(a0, w0, p0);
            a1 = tap(a1, w0, p0 + 8);
            a2 = tap(a2, w1, p1);
            a3 = tap(a3, w1, p1 + 8);
            a4 = tap(a4, w2, p2);
            a5 = tap(a5, w2, p2 + 8);
            a6 = tap(a6, w3, p3);
            a7 = tap(a7, w3, p3 + 8);
            p0 += L;
            p1 += L;
            p2 += L;
            p3 += L;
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
    if (col < columns)
        width_taps_grey(tile, weights + col * taps, offsets + col * taps, taps, columns - col, out + col * L);
}

void width_taps_dense(const float* tile, const float* weights, const std::uint32_t* offsets,
                      std::uint64_t taps, std::uint64_t columns, std::uint64_t channels, float* out) {
    if (channels == 3)
        width_taps_rgb(tile, weights, offsets, taps, columns, out);
    else
        width_taps_dense_grey(tile, weights, offsets, taps, columns, out);
}

void transpose_out(const float* tile, std::uint64_t n, float* const* rows, std::size_t lines) {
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

// out[x] = sum over taps c of weights[c] * rows[c][x], taps in order from +0.
// STREAM stores the vectors with non-temporal stores (out then 32-byte aligned).
template <bool STREAM>
inline void height_taps_from(const float* const* rows, const float* weights, std::uint64_t taps,
                             std::uint64_t x, std::uint64_t n, float* out) {
    auto store = [](float* p, __m256 v) {
        if constexpr (STREAM) {
            _mm256_stream_ps(p, v);
        } else {
            _mm256_storeu_ps(p, v);
        }
    };
    for (; x + 64 <= n; x += 64) {
        __m256 a[8];
        for (auto& v : a) v = _mm256_setzero_ps();
        for (std::uint64_t c = 0; c < taps; ++c) {
            const __m256 wc = _mm256_broadcast_ss(weights + c);
            const float* p = rows[c] + x;
            for (std::size_t k = 0; k < 8; ++k) a[k] = tap(a[k], wc, p + 8 * k);
        }
        for (std::size_t k = 0; k < 8; ++k) store(out + x + 8 * k, a[k]);
    }
    for (; x + 8 <= n; x += 8) {
        __m256 a = _mm256_setzero_ps();
        for (std::uint64_t c = 0; c < taps; ++c) a = tap(a, _mm256_broadcast_ss(weights + c), rows[c] + x);
        store(out + x, a);
    }
    for (; x < n; ++x) {
        float acc = 0.0f;
        for (std::uint64_t c = 0; c < taps; ++c) acc = acc + weights[c] * load_any(rows[c] + x);
        out[x] = acc;
    }
}

void height_taps(const float* const* rows, const float* weights, std::uint64_t taps,
                 std::uint64_t n, float* out) {
    height_taps_from<false>(rows, weights, taps, 0, n, out);
}

// Result rows are written once and never read back by the resize, so their
// stores bypass the caches: no read-for-ownership of every output line, and
// the input stream keeps the cache. Elements before the first 32-byte boundary
// take plain stores.
void height_taps_result(const float* const* rows, const float* weights, std::uint64_t taps,
                        std::uint64_t n, float* out) {
    const std::uint64_t misalign = (reinterpret_cast<std::uintptr_t>(out) / sizeof(float)) & 7;
    std::uint64_t head = misalign == 0 ? 0 : 8 - misalign;
    if ((reinterpret_cast<std::uintptr_t>(out) & (sizeof(float) - 1)) != 0 || n < head + 64) {
        height_taps(rows, weights, taps, n, out);
        return;
    }
    if (head != 0) height_taps_from<false>(rows, weights, taps, 0, head, out);
    height_taps_from<true>(rows, weights, taps, head, n, out);
    // Streaming stores are weakly ordered: make them visible before returning.
    _mm_sfence();
}

}  // namespace

const KernelSet& avx2_kernels() noexcept {
    static const KernelSet set{transpose_in, width_taps, width_taps_dense, transpose_out, height_taps,
                               height_taps_result};
    return set;
}

}  // namespace tresvale::cubic

#endif  // __x86_64__
