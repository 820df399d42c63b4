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

// 16 lines x 8 positions: out rows l get 8 consecutive floats at `j`.
template <bool stream>
[[gnu::always_inline]] inline void band_block(const float* in, const std::int64_t* offsets, std::uint64_t j,
                                              float* out, std::uint64_t out_stride) noexcept {
    for (std::uint64_t half = 0; half < 16; half += 8) {
        __m256 r[8];
        for (unsigned k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(in + offsets[j + k] + half);
        avx2::transpose8(r);
        for (unsigned k = 0; k < 8; ++k) {
            float* o = out + (half + k) * out_stride + j;
            if constexpr (stream) _mm256_stream_ps(o, r[k]); else _mm256_storeu_ps(o, r[k]);
        }
    }
}

// Planar a, b, c (8 each) into 24 interleaved floats a0 b0 c0 a1 b1 c1 ...
template <bool stream>
[[gnu::always_inline]] inline void interleave3(__m256 a, __m256 b, __m256 c, float* out) noexcept {
    const __m256i a0 = _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0), b0 = _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 2);
    const __m256i c0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
    const __m256i a1 = _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5), b1 = _mm256_setr_epi32(0, 0, 3, 0, 0, 4, 0, 0);
    const __m256i c1 = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
    const __m256i a2 = _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0), b2 = _mm256_setr_epi32(5, 0, 0, 6, 0, 0, 7, 0);
    const __m256i c2 = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
    const __m256 o0 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, a0), _mm256_permutevar8x32_ps(b, b0), 0x92),
                                      _mm256_permutevar8x32_ps(c, c0), 0x24);
    const __m256 o1 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, a1), _mm256_permutevar8x32_ps(b, b1), 0x24),
                                      _mm256_permutevar8x32_ps(c, c1), 0x49);
    const __m256 o2 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(a, a2), _mm256_permutevar8x32_ps(b, b2), 0x49),
                                      _mm256_permutevar8x32_ps(c, c2), 0x92);
    if constexpr (stream) {
        _mm256_stream_ps(out, o0);
        _mm256_stream_ps(out + 8, o1);
        _mm256_stream_ps(out + 16, o2);
    } else {
        _mm256_storeu_ps(out, o0);
        _mm256_storeu_ps(out + 8, o1);
        _mm256_storeu_ps(out + 16, o2);
    }
}

// 8 lines x 8 positions of 3-float pixels, consecutive along the lines: three
// 8 x 8 transposes give each line's channels over the 8 positions, which are
// then interleaved into the line's 24 output floats. With `stream`, 16
// positions: each line gets 48 floats, three whole cache lines when aligned.
template <bool stream>
[[gnu::always_inline]] inline void pixel_block3(const float* in, const std::int64_t* offsets, float* out,
                                                std::uint64_t out_stride) noexcept {
    constexpr unsigned halves = stream ? 2 : 1;
    __m256 t[halves][3][8];
    for (unsigned h = 0; h < halves; ++h)
        for (unsigned b = 0; b < 3; ++b) {
            for (unsigned q = 0; q < 8; ++q) t[h][b][q] = _mm256_loadu_ps(in + offsets[8 * h + q] + 8 * b);
            avx2::transpose8(t[h][b]);
        }
    // t[h][f / 8][f % 8] lane q is float f (= 3 * line + channel) of position 8h + q.
    for (unsigned r = 0; r < 8; ++r) {
        const unsigned f = 3 * r;
        for (unsigned h = 0; h < halves; ++h)
            interleave3<stream>(t[h][f / 8][f % 8], t[h][(f + 1) / 8][(f + 1) % 8], t[h][(f + 2) / 8][(f + 2) % 8],
                                out + r * out_stride + 24 * h);
    }
}

void transpose_band_avx2(const float* in, const std::int64_t* offsets, std::uint64_t n, std::int64_t in_step,
                         std::uint64_t lines, float* out, std::uint64_t out_stride, std::uint64_t packet) {
    if (packet != 1) {
        if (packet > 4 || in_step != static_cast<std::int64_t>(packet) || n == 0)
            return transpose_band_portable(in, offsets, n, in_step, lines, out, out_stride, packet);
        // Three-float pixels: blocks of 8 lines x 8 positions first.
        std::uint64_t l_done = 0, n_done = 0;
        if (packet == 3 && lines >= 8 && n >= 8) {
            l_done = lines / 8 * 8;
            n_done = n / 8 * 8;
            const bool aligned = reinterpret_cast<std::uintptr_t>(out) % 64 == 0 && out_stride % 16 == 0;
            for (std::uint64_t l0 = 0; l0 < l_done; l0 += 8) {
                const float* from = in + static_cast<std::int64_t>(l0) * 3;
                float* to = out + l0 * out_stride;
                std::uint64_t j0 = 0;
                if (aligned)
                    for (; j0 + 16 <= n_done; j0 += 16) pixel_block3<true>(from, offsets + j0, to + j0 * 3, out_stride);
                for (; j0 < n_done; j0 += 8) pixel_block3<false>(from, offsets + j0, to + j0 * 3, out_stride);
            }
            if (aligned) _mm_sfence();
        }
        // Packets of up to 4 floats, consecutive along the lines: each moves as
        // one 4-float load and store. The extra floats read belong to the same
        // position's next line, and those written are overwritten by the next
        // position, so the last line and the last position are exact.
        for (std::uint64_t l = 0; l < lines; ++l) {
            const std::uint64_t first = l < l_done ? n_done : 0;
            const float* from = in + static_cast<std::int64_t>(l) * in_step;
            float* to = out + l * out_stride;
            const std::uint64_t wide = l + 1 < lines ? n - 1 : first;
            for (std::uint64_t x = first; x < wide; ++x) _mm_storeu_ps(to + x * packet, _mm_loadu_ps(from + offsets[x]));
            for (std::uint64_t x = wide > first ? wide : first; x < n; ++x)
                std::memcpy(to + x * packet, from + offsets[x], packet * sizeof(float));
        }
        return;
    }
    std::uint64_t j = 0;
    if (in_step == 1 && n < 8) {
        // Fewer than 8 positions (the planes of channel-planar storage): the n
        // runs are transposed 8 lines at a time, and each line's n values are
        // written with one masked store.
        alignas(32) static constexpr std::int32_t ramp[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                                                _mm256_load_si256(reinterpret_cast<const __m256i*>(ramp)));
        std::uint64_t l0 = 0;
        for (; l0 + 8 <= lines; l0 += 8) {
            __m256 r[8];
            for (unsigned k = 0; k < 8; ++k) r[k] = k < n ? _mm256_loadu_ps(in + offsets[k] + l0) : _mm256_setzero_ps();
            avx2::transpose8(r);
            for (unsigned k = 0; k < 8; ++k) _mm256_maskstore_ps(out + (l0 + k) * out_stride, mask, r[k]);
        }
        for (; l0 < lines; ++l0)
            for (j = 0; j < n; ++j) out[l0 * out_stride + j] = in[offsets[j] + static_cast<std::int64_t>(l0)];
        return;
    }
    if (in_step == 1 && lines == 16) {
        // Rows that start on cache lines are written a whole line (16 floats) at
        // a time with streaming stores: no read of the destination lines.
        const bool aligned = reinterpret_cast<std::uintptr_t>(out) % 64 == 0 && out_stride % 16 == 0;
        if (aligned) {
            for (; j + 16 <= n; j += 16) {
                for (std::uint64_t half = 0; half < 16; half += 8) {
                    __m256 a[8], b[8];
                    for (unsigned k = 0; k < 8; ++k) a[k] = _mm256_loadu_ps(in + offsets[j + k] + half);
                    for (unsigned k = 0; k < 8; ++k) b[k] = _mm256_loadu_ps(in + offsets[j + 8 + k] + half);
                    avx2::transpose8(a);
                    avx2::transpose8(b);
                    for (unsigned k = 0; k < 8; ++k) {
                        float* o = out + (half + k) * out_stride + j;
                        _mm256_stream_ps(o, a[k]);
                        _mm256_stream_ps(o + 8, b[k]);
                    }
                }
            }
        }
        for (; j + 8 <= n; j += 8) band_block<false>(in, offsets, j, out, out_stride);
        if (aligned) _mm_sfence();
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
