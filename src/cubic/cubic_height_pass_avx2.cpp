// AVX2 height-pass loops of the cubic resize (built with -mavx2 -mno-fma; chosen
// at run time). Lanes are distinct positions of a row; each element's sum is a
// separate chain of multiply, then add, in tap order, starting at +0.0.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "cubic/cubic_kernels.hpp"

namespace tresvale::cubic {

namespace {

inline __m256 tap(__m256 acc, __m256 w, const float* p) noexcept {
    return _mm256_add_ps(acc, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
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
        for (std::uint64_t c = 0; c < taps; ++c) acc = acc + weights[c] * rows[c][x];
        out[x] = acc;
    }
}

void height_taps_avx2(const float* const* rows, const float* weights, std::uint64_t taps, std::uint64_t n,
                      float* out) {
    height_taps_from<false>(rows, weights, taps, 0, n, out);
}

// Result rows are written once and never read back by the resize, so their
// stores bypass the caches: no read-for-ownership of every output line, and
// the input stream keeps the cache. Elements before the first 32-byte boundary
// take plain stores.
void height_taps_result_avx2(const float* const* rows, const float* weights, std::uint64_t taps, std::uint64_t n,
                             float* out) {
    const std::uint64_t misalign = (reinterpret_cast<std::uintptr_t>(out) / sizeof(float)) & 7;
    const std::uint64_t head = misalign == 0 ? 0 : 8 - misalign;
    if (n < head + 64) {
        height_taps_avx2(rows, weights, taps, n, out);
        return;
    }
    if (head != 0) height_taps_from<false>(rows, weights, taps, 0, head, out);
    height_taps_from<true>(rows, weights, taps, head, n, out);
    // Streaming stores are weakly ordered: make them visible before returning.
    _mm_sfence();
}

}  // namespace

const HeightPassKernels& height_pass_avx2() noexcept {
    static const HeightPassKernels set{height_taps_avx2, height_taps_result_avx2};
    return set;
}

}  // namespace tresvale::cubic

#endif  // __x86_64__
