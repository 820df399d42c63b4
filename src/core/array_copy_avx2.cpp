// AVX2 inner loops of the row-major copy (array_copy.cpp).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/array_copy.hpp"
#include "core/avx2_transpose.hpp"

namespace tresvale::copy_detail {

namespace {

// Runs at least this long bypass the caches: the copy is read back much later
// (or not at all before it would have been evicted), and streaming stores skip
// reading the destination lines before writing them.
constexpr std::uint64_t stream_floats = std::uint64_t{1} << 20;  // 4 MiB

// 64 bytes from `in` to 32-byte aligned `out` with streaming stores.
[[gnu::always_inline]] inline void stream_line(const float* in, float* out) noexcept {
    const __m256 a = _mm256_loadu_ps(in), b = _mm256_loadu_ps(in + 8);
    _mm256_stream_ps(out, a);
    _mm256_stream_ps(out + 8, b);
}

void run_avx2(const float* in, std::uint64_t n, float* out) {
    if (n < stream_floats) {
        std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    // Head up to a 64-byte boundary of the output, then four streams a quarter
    // of the rest apart, one line of each per step, then the tail.
    const std::uint64_t head = ((64 - reinterpret_cast<std::uintptr_t>(out) % 64) % 64) / sizeof(float);
    std::memcpy(out, in, static_cast<std::size_t>(head) * sizeof(float));
    in += head;
    out += head;
    n -= head;
    const std::uint64_t lines = n / 16, quarter = lines / 4;
    const std::uint64_t q = quarter * 16;
    for (std::uint64_t x = 0; x < q; x += 16) {
        stream_line(in + x, out + x);
        stream_line(in + q + x, out + q + x);
        stream_line(in + 2 * q + x, out + 2 * q + x);
        stream_line(in + 3 * q + x, out + 3 * q + x);
    }
    for (std::uint64_t x = 4 * q; x + 16 <= n; x += 16) stream_line(in + x, out + x);
    _mm_sfence();
    const std::uint64_t done = n / 16 * 16;
    std::memcpy(out + done, in + done, static_cast<std::size_t>(n - done) * sizeof(float));
}

void transpose_band_avx2(const float* in, const std::int64_t* offsets, std::uint64_t n, std::int64_t in_step,
                         std::uint64_t lines, float* out, std::uint64_t out_stride) {
    std::uint64_t j = 0;
    if (in_step == 1 && lines == 16) {
        // 8 positions x 16 lines per step: two 8 x 8 transposes.
        for (; j + 8 <= n; j += 8) {
            for (std::uint64_t half = 0; half < 16; half += 8) {
                __m256 r[8];
                for (unsigned k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(in + offsets[j + k] + half);
                avx2::transpose8(r);
                for (unsigned k = 0; k < 8; ++k) _mm256_storeu_ps(out + (half + k) * out_stride + j, r[k]);
            }
        }
    }
    for (; j < n; ++j) {
        const float* p = in + offsets[j];
        for (std::uint64_t l = 0; l < lines; ++l) out[l * out_stride + j] = p[static_cast<std::int64_t>(l) * in_step];
    }
}

const CopyKernels kernels{&run_avx2, &transpose_band_avx2};

}  // namespace

const CopyKernels& avx2_copy_kernels() { return kernels; }

}  // namespace tresvale::copy_detail
