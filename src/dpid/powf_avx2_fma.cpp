// powf for eight floats at a time with AVX2 and FMA (see powf_avx2_fma.hpp).
//
// The C library's powf, for x a positive normal float and y finite and non-zero:
//
//   log2 x:  tmp = ix - 0x3f330000, i = (tmp >> 19) % 16, top = tmp & 0xff800000,
//            z = double(asfloat(ix - top)), k = int32(top) >> 23;
//            r = fma(z, invc[i], -1)              y0 = logc[i] + k
//            u = fma(r, A0, A1)   p = fma(r, A2, A3)   r2 = r * r
//            q = fma(r, A4, y0)   r4 = r2 * r2
//            q = fma(r2, p, q)    log2x = fma(u, r4, q)
//   y log2 x: t = double(y) * log2x; when |t| >= 126 the C library takes its
//            overflow / underflow route, so such lanes are recomputed.
//   exp2 t:  kd = t + SHIFT, ki = bits(kd), kd = kd - SHIFT, r = t - kd,
//            s = asdouble(T[ki % 32] + (ki << 47));
//            z = fma(r, C0, C1)   r2 = r * r   v = fma(r, C2, 1)
//            v = fma(z, r2, v)    result = float(v * s)
//
// Nine fused multiply-adds, at the places where the compiled library has them
// (read from the disassembly of libm.so.6 of Debian's glibc 2.36-9, whose
// powf IFUNC picks this build when FMA and AVX2 are usable). The tables and
// coefficients are the bytes of that library's __powf_log2_data and
// __exp2f_data, written here as hexadecimal literals. Each group of eight
// floats is two groups of four doubles.
//
// This is the only file compiled with -mfma. Keep it free of anything another
// translation unit could share (inline functions of common headers): a copy
// compiled here could be the one the linker keeps.
#include "dpid/powf_avx2_fma.hpp"

#if defined(__x86_64__)

#include <immintrin.h>
#include <math.h>

#include <cstdint>
#include <cstring>

namespace tresvale::powf_avx2_fma {

namespace {

// log2 table: 1/c and log2(c) for 16 subintervals of [0x1.66p-1, 0x1.66p0),
// side by side so that one 16-byte load fetches both.
struct Log2Entry {
    double invc, logc;
};
alignas(16) constexpr Log2Entry log2_table[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2},
    {0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2},
    {0x1.49539f0f010b0p+0, -0x1.7418b0a1fb77bp-2},
    {0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2},
    {0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2},
    {0x1.25e227b0b8ea0p+0, -0x1.97c1d1b3b7af0p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3},
    {0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4},
    {0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5},
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4},
    {0x1.ca4b31f026aa0p-1, 0x1.476a9543891bap-3},
    {0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3},
    {0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2},
    {0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2},
    {0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2},
};
// The same entries as 32-bit halves, for lookups by permutes (two registers
// of eight entries per half).
struct Log2Halves {
    alignas(32) std::uint32_t invc_lo[16];
    alignas(32) std::uint32_t invc_hi[16];
    alignas(32) std::uint32_t logc_lo[16];
    alignas(32) std::uint32_t logc_hi[16];
    constexpr Log2Halves() : invc_lo(), invc_hi(), logc_lo(), logc_hi() {
        for (unsigned i = 0; i < 16; ++i) {
            const std::uint64_t a = __builtin_bit_cast(std::uint64_t, log2_table[i].invc);
            const std::uint64_t b = __builtin_bit_cast(std::uint64_t, log2_table[i].logc);
            invc_lo[i] = static_cast<std::uint32_t>(a);
            invc_hi[i] = static_cast<std::uint32_t>(a >> 32);
            logc_lo[i] = static_cast<std::uint32_t>(b);
            logc_hi[i] = static_cast<std::uint32_t>(b >> 32);
        }
    }
};
constexpr Log2Halves log2_halves{};

constexpr double A0 = 0x1.27616c9496e0bp-2, A1 = -0x1.71969a075c67ap-2, A2 = 0x1.ec70a6ca7baddp-2,
                 A3 = -0x1.7154748bef6c8p-1, A4 = 0x1.71547652ab82bp+0;

// exp2 table: bits of 2^(j/32) with j << 47 subtracted, so that adding ki << 47
// gives the scale for ki = 32 m + j.
alignas(32) constexpr std::uint64_t exp2_table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
// The same entries as 32-bit halves, for lookups by permutes (four registers
// of eight entries per half).
struct Exp2Halves {
    alignas(32) std::uint32_t lo[32];
    alignas(32) std::uint32_t hi[32];
    constexpr Exp2Halves() : lo(), hi() {
        for (unsigned j = 0; j < 32; ++j) {
            lo[j] = static_cast<std::uint32_t>(exp2_table[j]);
            hi[j] = static_cast<std::uint32_t>(exp2_table[j] >> 32);
        }
    }
};
constexpr Exp2Halves exp2_halves{};

constexpr double shift = 0x1.8p+47;  // 0x1.8p52 / 32
constexpr double C0 = 0x1.c6af84b912394p-5, C1 = 0x1.ebfce50fac4f3p-3, C2 = 0x1.62e42ff0c52d6p-1;

// t[j] for the 5-bit indices in the 32-bit lanes of j.
[[gnu::always_inline]] inline __m256i lookup32(const std::uint32_t* t, __m256i j) noexcept {
    const __m256i* v = reinterpret_cast<const __m256i*>(t);
    const __m256 a = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(v), j));
    const __m256 b = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(v + 1), j));
    const __m256 c = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(v + 2), j));
    const __m256 d = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(v + 3), j));
    const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(j, 28));  // index bit 3 as the sign
    const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(j, 27));  // index bit 4 as the sign
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_blendv_ps(a, b, bit3), _mm256_blendv_ps(c, d, bit3), bit4));
}

// t[i] for the 4-bit indices in the 32-bit lanes of i.
[[gnu::always_inline]] inline __m256i lookup16(const std::uint32_t* t, __m256i i) noexcept {
    const __m256i* v = reinterpret_cast<const __m256i*>(t);
    const __m256 a = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(v), i));
    const __m256 b = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(v + 1), i));
    return _mm256_castps_si256(_mm256_blendv_ps(a, b, _mm256_castsi256_ps(_mm256_slli_epi32(i, 28))));
}

// y log2 x for four lanes (x bits as 32-bit lanes, y as floats), given the
// table entries of those lanes.
[[gnu::always_inline]] inline __m256d y_log2_x(__m128i ix, __m128 y, __m256d c_inv, __m256d c_log) noexcept {
    const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(0x3f330000));
    const __m128i top = _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int>(0xff800000u)));
    const __m128i iz = _mm_sub_epi32(ix, top);
    const __m256d k = _mm256_cvtepi32_pd(_mm_srai_epi32(top, 23));
    const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(iz));

    const __m256d r = _mm256_fmadd_pd(z, c_inv, _mm256_set1_pd(-1.0));
    const __m256d y0 = _mm256_add_pd(k, c_log);
    const __m256d u = _mm256_fmadd_pd(r, _mm256_set1_pd(A0), _mm256_set1_pd(A1));
    const __m256d p = _mm256_fmadd_pd(r, _mm256_set1_pd(A2), _mm256_set1_pd(A3));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d q = _mm256_fmadd_pd(r, _mm256_set1_pd(A4), y0);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    q = _mm256_fmadd_pd(r2, p, q);
    const __m256d log2x = _mm256_fmadd_pd(u, r4, q);
    return _mm256_mul_pd(_mm256_cvtps_pd(y), log2x);
}

// 2^t for four lanes, given kd = t + shift (whose low bits index the table)
// and the table entries `bits` for those indices.
[[gnu::always_inline]] inline __m128 exp2_of(__m256d t, __m256d kd, __m256i bits) noexcept {
    const __m256i ki = _mm256_castpd_si256(kd);
    const __m256d f = _mm256_sub_pd(t, _mm256_sub_pd(kd, _mm256_set1_pd(shift)));
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(bits, _mm256_slli_epi64(ki, 47)));
    const __m256d c = _mm256_fmadd_pd(f, _mm256_set1_pd(C0), _mm256_set1_pd(C1));
    const __m256d f2 = _mm256_mul_pd(f, f);
    __m256d v = _mm256_fmadd_pd(f, _mm256_set1_pd(C2), _mm256_set1_pd(1.0));
    v = _mm256_fmadd_pd(c, f2, v);
    return _mm256_cvtpd_ps(_mm256_mul_pd(v, s));
}

// Eight lanes; returns the results of the fast path and sets `special` to the
// lanes (as bits) whose results must come from the C library instead.
[[gnu::always_inline]] inline __m256 power8(__m256 x, __m256 y, unsigned& special) noexcept {
    const __m256i ix = _mm256_castps_si256(x);
    const __m256i iy = _mm256_castps_si256(y);
    // x in [0x1p-126, inf): bits above 0x007fffff and below 0x7f800000 as signed integers.
    const __m256i x_ok = _mm256_and_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x007fffff)),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800000), ix));
    // y not +-0, +-inf or NaN: magnitude bits in [1, 0x7f800000).
    const __m256i ay = _mm256_and_si256(iy, _mm256_set1_epi32(0x7fffffff));
    const __m256i y_ok = _mm256_and_si256(_mm256_cmpgt_epi32(ay, _mm256_setzero_si256()),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800000), ay));
    const __m256i ok = _mm256_and_si256(x_ok, y_ok);

    // Table intervals i = ((ix - 0x3f330000) >> 19) % 16, in the lane order
    // 0 1 4 5 2 3 6 7, so that unpacking the looked-up halves gives doubles for
    // lanes 0..3 and 4..7.
    const __m256i i = _mm256_permute4x64_epi64(
        _mm256_and_si256(_mm256_srli_epi32(_mm256_sub_epi32(ix, _mm256_set1_epi32(0x3f330000)), 19),
                         _mm256_set1_epi32(15)),
        _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i inv_l = lookup16(log2_halves.invc_lo, i), inv_h = lookup16(log2_halves.invc_hi, i);
    const __m256i log_l = lookup16(log2_halves.logc_lo, i), log_h = lookup16(log2_halves.logc_hi, i);
    const __m256d t_lo = y_log2_x(_mm256_castsi256_si128(ix), _mm256_castps256_ps128(y),
                                  _mm256_castsi256_pd(_mm256_unpacklo_epi32(inv_l, inv_h)),
                                  _mm256_castsi256_pd(_mm256_unpacklo_epi32(log_l, log_h)));
    const __m256d t_hi = y_log2_x(_mm256_extracti128_si256(ix, 1), _mm256_extractf128_ps(y, 1),
                                  _mm256_castsi256_pd(_mm256_unpackhi_epi32(inv_l, inv_h)),
                                  _mm256_castsi256_pd(_mm256_unpackhi_epi32(log_l, log_h)));
    // |y log2 x| >= 126 (or NaN, from lanes that are special anyway).
    const __m256d sign = _mm256_set1_pd(-0.0), limit = _mm256_set1_pd(126.0);
    const __m256d big_lo = _mm256_cmp_pd(_mm256_andnot_pd(sign, t_lo), limit, _CMP_NLT_UQ);
    const __m256d big_hi = _mm256_cmp_pd(_mm256_andnot_pd(sign, t_hi), limit, _CMP_NLT_UQ);
    const unsigned big = static_cast<unsigned>(_mm256_movemask_pd(big_lo)) |
                         (static_cast<unsigned>(_mm256_movemask_pd(big_hi)) << 4);
    special = (~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok))) & 0xffu) | big;

    const __m256d kd_lo = _mm256_add_pd(t_lo, _mm256_set1_pd(shift));
    const __m256d kd_hi = _mm256_add_pd(t_hi, _mm256_set1_pd(shift));
    // The low 32 bits of the eight ki, in the order lo0 lo1 hi0 hi1 | lo2 lo3 hi2 hi3;
    // unpacking the looked-up halves in that order gives lanes lo0..3 and hi0..3.
    const __m256i j = _mm256_and_si256(
        _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(kd_lo), _mm256_castpd_ps(kd_hi), _MM_SHUFFLE(2, 0, 2, 0))),
        _mm256_set1_epi32(31));
    const __m256i tl = lookup32(exp2_halves.lo, j), th = lookup32(exp2_halves.hi, j);
    const __m128 lo = exp2_of(t_lo, kd_lo, _mm256_unpacklo_epi32(tl, th));
    const __m128 hi = exp2_of(t_hi, kd_hi, _mm256_unpackhi_epi32(tl, th));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

}  // namespace

bool library_tables_match(const unsigned char* code) noexcept {
    // Offsets from the first instruction of powf to the data its fast path
    // loads (RIP-relative operands of that build).
    const double exp2_constants[4] = {shift, C0, C1, C2};
    const double poly[5] = {A0, A1, A2, A3, A4};
    const double minus_one = -1.0, one = 1.0;
    struct Part {
        std::ptrdiff_t offset;
        const void* ours;
        std::size_t size;
    };
    const Part parts[] = {
        {0x3b220, log2_table, sizeof log2_table},  // __powf_log2_data.tab: {invc, logc} x 16
        {0x3b320, poly, sizeof poly},              // __powf_log2_data.poly
        {0x3ae80, exp2_table, sizeof exp2_table},  // __exp2f_data.tab
        {0x3af80, exp2_constants, sizeof exp2_constants},  // shift_scaled, poly_scaled
        {0x1db30, &minus_one, sizeof minus_one},
        {0x113e0, &one, sizeof one},
    };
    for (const Part& part : parts)
        if (std::memcmp(code + part.offset, part.ours, part.size) != 0) return false;
    return true;
}

void power_in_place(float* d, std::size_t n, float y) noexcept {
    const __m256 vy = _mm256_set1_ps(y);
    std::size_t e = 0;
    for (; e + 8 <= n; e += 8) {
        unsigned special;
        const __m256 r = power8(_mm256_loadu_ps(d + e), vy, special);
        if (special == 0) {
            _mm256_storeu_ps(d + e, r);
        } else {
            alignas(32) float out[8];
            _mm256_store_ps(out, r);
            for (unsigned k = 0; k < 8; ++k) d[e + k] = (special >> k & 1u) ? ::powf(d[e + k], y) : out[k];
        }
    }
    for (; e < n; ++e) d[e] = ::powf(d[e], y);
}

void power_pairs(const float* x, const float* y, float* out, std::size_t n) noexcept {
    std::size_t e = 0;
    for (; e + 8 <= n; e += 8) {
        unsigned special;
        const __m256 r = power8(_mm256_loadu_ps(x + e), _mm256_loadu_ps(y + e), special);
        _mm256_storeu_ps(out + e, r);
        for (; special != 0; special &= special - 1) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(special));
            out[e + k] = ::powf(x[e + k], y[e + k]);
        }
    }
    for (; e < n; ++e) out[e] = ::powf(x[e], y[e]);
}

}  // namespace tresvale::powf_avx2_fma

#endif
