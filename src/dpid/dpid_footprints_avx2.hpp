// AVX2 footprint walks of the downscaler, shared by its region sums
// (dpid_region_sums_avx2.cpp) and weighted means (dpid_weighted_means_avx2.cpp).
// Include only from translation units compiled for AVX2 (*_avx2.cpp).
//
// The eight lanes of a vector serve eight output columns of one output row:
// neighbouring columns, or, where footprint lengths differ, columns of one
// footprint length (so that no lane idles while the others finish a longer
// footprint). Each lane runs exactly the float32 operations of the portable
// kernel for its own cell, in the same order. Lanes of one group whose
// footprints are shorter than the group's longest are masked for the steps
// past their end: a masked lane adds +0, which leaves its sums unchanged (a
// sum that starts at +0 can never be -0).
//
// Summing routes, chosen once per group by route_of() (dpid_column_groups_avx2.cpp):
//
// | route          | taken when                                          | one footprint row is read by                  |
// |----------------|-----------------------------------------------------|-----------------------------------------------|
// | grey_registers | 1 channel, pitch 1, no masked lane, 1 to 4 steps    | one 8 x 4 load-transpose; the whole footprint  |
// |                |                                                     | runs in one loop with the sums in registers   |
// | rgb_registers  | 3 channels, pitch 3, no masked lane, 3 or 4 steps   | two 8 x 8 load-transposes; likewise           |
// | fixed_rows     | pitch = channels, no masked lane, 1 to 5 steps      | load-transposes kept in registers             |
// | tiles          | packed rows otherwise (column stride 1 to 4)        | chunks of steps transposed into a tile; a     |
// |                |                                                     | chunk that would read past the row is gathered|
// | gathers        | any other strides                                   | one masked gather per step and channel        |
//
// "pitch" is the column stride of packed rows, and every route but gathers
// also needs its loads to stay within the row's used floats. The register
// routes serve the region sums and l = 0 or 1; the register loop skips the
// multiplications by a coverage of exactly 1 when every coverage of the
// footprint is 1. With any other l every group goes through the stash
// (dpid_weighted_means_avx2.cpp), reading its rows as fixed_rows, tiles or
// gathers (a register-route group reads as fixed_rows).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "core/avx2_transpose.hpp"
#include "dpid/dpid_kernels.hpp"

namespace tresvale::dpid_detail::avx2 {

using tresvale::avx2::transpose8;

constexpr unsigned lanes = 8;
constexpr unsigned max_chunk_floats = 24;  // three vectors per lane

enum Route : std::uint8_t { grey_registers, rgb_registers, fixed_rows, tiles, gathers };

// Per group of eight output columns, the footprint steps t = 0 .. steps - 1:
// lane k reads input column start_k + t (clamped to its footprint so that every
// address is valid) with column factor fx, or is masked when its footprint is
// shorter than t + 1 or the lane lies past the last output column.
struct ColumnGroups {
    std::uint64_t count = 0;
    // Lane k of group grp serves output column col[grp * lanes + k] for k below
    // valid[grp]; the remaining lanes repeat a valid column and stay masked.
    // Natural groups are eight neighbouring columns; otherwise each group holds
    // columns of one footprint length.
    bool natural = true;
    Buffer<std::int32_t> col;
    Buffer<std::uint8_t> valid;
    Buffer<std::uint64_t> first;  // count + 1: first step of each group
    Buffer<std::int32_t> offset;  // per step and lane: column element offset
    Buffer<float> factor;         // per step and lane: fx1 * fx0, 0 when masked
    Buffer<std::int32_t> mask;    // per step and lane: all ones or 0
    Buffer<std::uint32_t> bits;   // per step: lane mask as bits
    Buffer<std::uint8_t> full;    // per group: no lane is ever masked
    Buffer<std::uint8_t> unit;    // per group: full, and every column factor is exactly 1
    Buffer<std::uint8_t> route;   // per group: a Route

    // Packed rows: lane k's values for the steps of one chunk are the floats
    // at offset[t0][k] .. + span of the row, loaded as whole vectors and
    // transposed, which is far cheaper than gathers.
    bool contiguous = false;
    unsigned chunk = 0;           // steps per chunk
    unsigned pitch = 0;           // floats between steps (the column stride)
    Buffer<std::uint8_t> direct;  // per step (meaningful at chunk starts): chunk can be loaded directly

    std::uint64_t steps(std::uint64_t grp) const { return first.data()[grp + 1] - first.data()[grp]; }
};

// Groups of the output columns; by_length groups columns of equal footprint length.
ColumnGroups column_groups(const Job& job, bool by_length);

inline unsigned valid_lanes(const ColumnGroups& g, std::uint64_t grp) { return g.valid.data()[grp]; }

inline unsigned chunk_vectors(const ColumnGroups& g, unsigned nch, unsigned steps) {
    return ((steps - 1) * g.pitch + nch + lanes - 1) / lanes;
}

// Floats 8 vi .. 8 vi + 7 at row + off[k] for each of the eight lanes k,
// transposed: r[m] lane k is float 8 vi + m of lane k.
[[gnu::always_inline]] inline void load_block8(const float* row, const std::int32_t* off, unsigned vi,
                                               __m256* r) noexcept {
    for (unsigned k = 0; k < lanes; ++k) r[k] = _mm256_loadu_ps(row + off[k] + vi * lanes);
    transpose8(r);
}

// `floats` consecutive floats at row + off[k] for each of the eight lanes k,
// transposed: out[m] lane k is float m of lane k. Up to four floats take one
// 8 x 4 transpose (out[0 .. 3]); more take one 8 x 8 transpose per eight
// floats (out then holds a multiple of eight vectors).
[[gnu::always_inline]] inline void load_transposed(const float* row, const std::int32_t* off, unsigned floats,
                                                   __m256* out) noexcept {
    if (floats <= 4) {
        tresvale::avx2::load_transpose8x4(row, off, out);
        return;
    }
    for (unsigned vi = 0; vi * lanes < floats; ++vi) load_block8(row, off, vi, out + vi * lanes);
}

// The values of one chunk of steps for the eight lanes of a group, in one
// input row (tiles route).
struct ChunkReader {
    alignas(32) float tile[max_chunk_floats][lanes];

    void fill(const ColumnGroups& g, unsigned nch, const float* row, const std::int32_t* off, unsigned steps) {
        if ((steps - 1) * g.pitch + nch <= 4) {
            __m256 r[4];
            tresvale::avx2::load_transpose8x4(row, off, r);
            for (unsigned m = 0; m < 4; ++m) _mm256_store_ps(tile[m], r[m]);
            return;
        }
        const unsigned nvec = chunk_vectors(g, nch, steps);
        for (unsigned vi = 0; vi < nvec; ++vi) {
            __m256 r[lanes];
            load_block8(row, off, vi, r);
            for (unsigned m = 0; m < lanes; ++m) _mm256_store_ps(tile[vi * lanes + m], r[m]);
        }
    }
};

// Row factors of the footprint: fy0 and fy1 of each of its n rows.
inline bool unit_rows(const float* fy0, const float* fy1, std::uint64_t n) {
    bool unit = true;
    for (std::uint64_t r = 0; r < n; ++r) unit = unit && fy0[r] == 1.0f && fy1[r] == 1.0f;
    return unit;
}

// Distance D between the guidance and a pixel, per lane.
template <unsigned NCH>
inline __m256 distance(const __m256* G, const __m256* v) {
    if constexpr (NCH == 1) {
        return _mm256_and_ps(_mm256_sub_ps(G[0], v[0]), _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    } else {
        const __m256 d0 = _mm256_sub_ps(G[0], v[0]);
        const __m256 d1 = _mm256_sub_ps(G[1], v[1]);
        const __m256 d2 = _mm256_sub_ps(G[2], v[2]);
        return _mm256_sqrt_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1)), _mm256_mul_ps(d2, d2)));
    }
}

// ---- rows route: fixed_rows, tiles, gathers -----------------------------------

// fixed_rows: the group's STEPS transposed values stay in registers.
template <unsigned NCH, unsigned STEPS, class Step>
inline void footprint_row_fixed(const std::int32_t* off, const float* facs, const float* row, __m256 a, __m256 b,
                                Step& step) {
    constexpr unsigned floats = STEPS * NCH;
    __m256 tr[floats <= 4 ? 4 : (floats + lanes - 1) / lanes * lanes];
    load_transposed(row, off, floats, tr);
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (unsigned t = 0; t < STEPS; ++t) {
        const __m256 cov = _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(facs + t * lanes), a), b);
        step(std::true_type{}, std::uint64_t{t}, cov, all, tr + t * NCH);
    }
}

// Calls step(full, t, cov, mask, v) for every footprint step of one group in one
// input row, in step order: cov the coverage of each lane's pixel (+0 when
// masked), v its values (+0 when masked). `full` is std::true_type when no lane is
// masked. a and b are the row's factors fy0 and fy1.
template <unsigned NCH, class Step>
inline void footprint_row(const Job& job, const ColumnGroups& g, std::uint64_t grp, const float* row, __m256 a,
                          __m256 b, ChunkReader& reader, Step&& step) {
    const std::uint64_t s0 = g.first.data()[grp], steps = g.steps(grp);
    const std::int32_t* offs = g.offset.data() + s0 * lanes;
    const float* facs = g.factor.data() + s0 * lanes;
    const std::int32_t* masks = g.mask.data() + s0 * lanes;
    const Route route = static_cast<Route>(g.route.data()[grp]);
    if (route == grey_registers || route == rgb_registers || route == fixed_rows) {
        switch (steps) {
            case 1: return footprint_row_fixed<NCH, 1>(offs, facs, row, a, b, step);
            case 2: return footprint_row_fixed<NCH, 2>(offs, facs, row, a, b, step);
            case 3: return footprint_row_fixed<NCH, 3>(offs, facs, row, a, b, step);
            case 4: return footprint_row_fixed<NCH, 4>(offs, facs, row, a, b, step);
            default: return footprint_row_fixed<NCH, 5>(offs, facs, row, a, b, step);
        }
    }
    auto mask_at = [&](std::uint64_t t) {
        return _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(masks + t * lanes)));
    };
    auto cov_at = [&](std::uint64_t t) { return _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(facs + t * lanes), a), b); };
    auto gathered = [&](std::uint64_t t0, std::uint64_t t1) {
        for (std::uint64_t t = t0; t < t1; ++t) {
            const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(offs + t * lanes));
            const __m256 m = mask_at(t);
            __m256 v[NCH];
            for (unsigned k = 0; k < NCH; ++k)
                v[k] = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), row + k * job.s_ch, idx, m, 4);
            step(std::false_type{}, t, cov_at(t), m, v);
        }
    };
    if (route == gathers) {
        gathered(0, steps);
        return;
    }
    for (std::uint64_t t0 = 0; t0 < steps; t0 += g.chunk) {
        const std::uint64_t t1 = t0 + g.chunk < steps ? t0 + g.chunk : steps;
        if (!g.direct.data()[s0 + t0]) {
            gathered(t0, t1);
            continue;
        }
        reader.fill(g, NCH, row, offs + t0 * lanes, static_cast<unsigned>(t1 - t0));
        const float(*tile)[lanes] = reader.tile;
        for (std::uint64_t t = t0; t < t1; ++t) {
            const __m256 m = mask_at(t);
            __m256 v[NCH];
            for (unsigned k = 0; k < NCH; ++k) v[k] = _mm256_and_ps(_mm256_load_ps(tile[(t - t0) * g.pitch + k]), m);
            step(std::false_type{}, t, cov_at(t), m, v);
        }
    }
}

// ---- register routes ------------------------------------------------------------

// Sums of a group over its whole footprint: region sums (MODE zero) or
// unit-power weighted sums (MODE one, D^1 = D).
template <unsigned NCH>
struct GroupSums {
    __m256 s[NCH];
    __m256 sw;
};

// grey_registers and rgb_registers: the footprint's row loop inside, so that
// nothing is decided per row (written out rather than through footprint_row:
// GCC keeps the sums in registers this way). With UNIT every coverage is
// (1 * 1) * 1 = 1 and is not multiplied out: v * 1 is v, and 1 * d is d, NaN
// included.
template <unsigned NCH, PowerMode MODE, unsigned STEPS, bool UNIT>
[[gnu::always_inline]] inline GroupSums<NCH> register_sums(const Job& job, const ColumnGroups& g, std::uint64_t grp,
                                                           std::uint64_t r0, std::uint64_t r1, const float* fy0,
                                                           const float* fy1, const __m256* G) {
    const std::uint64_t s0 = g.first.data()[grp];
    std::int32_t off[lanes];
    for (unsigned k = 0; k < lanes; ++k) off[k] = g.offset.data()[s0 * lanes + k];
    const float* facs = g.factor.data() + s0 * lanes;
    const __m256 one = _mm256_set1_ps(1.0f);
    // Grey groups read four floats per lane, three-channel groups sixteen.
    constexpr unsigned floats = NCH == 1 ? 4 : 2 * lanes;
    __m256 s[NCH];
    for (unsigned k = 0; k < NCH; ++k) s[k] = _mm256_setzero_ps();
    __m256 sw = _mm256_setzero_ps();
    for (std::uint64_t r = r0; r < r1; ++r) {
        const float* row = job.input_row(r);
        __m256 tr[floats];
        load_transposed(row, off, floats, tr);
        const __m256 a = _mm256_set1_ps(fy0[r - r0]), b = _mm256_set1_ps(fy1[r - r0]);
        for (unsigned t = 0; t < STEPS; ++t) {
            const __m256* v = tr + NCH * t;
            const __m256 cov = UNIT ? one : _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(facs + t * lanes), a), b);
            if constexpr (MODE == PowerMode::zero) {
                for (unsigned k = 0; k < NCH; ++k) s[k] = _mm256_add_ps(s[k], UNIT ? v[k] : _mm256_mul_ps(v[k], cov));
                sw = _mm256_add_ps(sw, cov);
            } else {
                const __m256 d = distance<NCH>(G, v);
                const __m256 weight = UNIT ? d : _mm256_mul_ps(cov, d);
                for (unsigned k = 0; k < NCH; ++k) s[k] = _mm256_add_ps(s[k], _mm256_mul_ps(v[k], weight));
                sw = _mm256_add_ps(sw, weight);
            }
        }
    }
    GroupSums<NCH> out;
    for (unsigned k = 0; k < NCH; ++k) out.s[k] = s[k];
    out.sw = sw;
    return out;
}

// Sums of group grp over the footprint rows r0 .. r1 - 1 (row factors fy0,
// fy1) by the group's route; G is the guidance (MODE one only).
template <unsigned NCH, PowerMode MODE>
inline GroupSums<NCH> footprint_sums(const Job& job, const ColumnGroups& g, std::uint64_t grp, std::uint64_t r0,
                                     std::uint64_t r1, const float* fy0, const float* fy1, const __m256* G,
                                     ChunkReader& reader) {
    static_assert(MODE != PowerMode::general, "general powers go through the stash");
    const Route route = static_cast<Route>(g.route.data()[grp]);
    if (NCH == 1 && route == grey_registers) {
        const bool unit = g.unit.data()[grp] && unit_rows(fy0, fy1, r1 - r0);
        switch (g.steps(grp) * 2 + unit) {
            case 2: return register_sums<NCH, MODE, 1, false>(job, g, grp, r0, r1, fy0, fy1, G);
            case 3: return register_sums<NCH, MODE, 1, true>(job, g, grp, r0, r1, fy0, fy1, G);
            case 4: return register_sums<NCH, MODE, 2, false>(job, g, grp, r0, r1, fy0, fy1, G);
            case 5: return register_sums<NCH, MODE, 2, true>(job, g, grp, r0, r1, fy0, fy1, G);
            case 6: return register_sums<NCH, MODE, 3, false>(job, g, grp, r0, r1, fy0, fy1, G);
            case 7: return register_sums<NCH, MODE, 3, true>(job, g, grp, r0, r1, fy0, fy1, G);
            case 8: return register_sums<NCH, MODE, 4, false>(job, g, grp, r0, r1, fy0, fy1, G);
            default: return register_sums<NCH, MODE, 4, true>(job, g, grp, r0, r1, fy0, fy1, G);
        }
    }
    if (NCH == 3 && route == rgb_registers) {
        if (g.steps(grp) == 3) return register_sums<NCH, MODE, 3, false>(job, g, grp, r0, r1, fy0, fy1, G);
        if (g.unit.data()[grp] && unit_rows(fy0, fy1, r1 - r0))
            return register_sums<NCH, MODE, 4, true>(job, g, grp, r0, r1, fy0, fy1, G);
        return register_sums<NCH, MODE, 4, false>(job, g, grp, r0, r1, fy0, fy1, G);
    }
    GroupSums<NCH> out;
    for (unsigned k = 0; k < NCH; ++k) out.s[k] = _mm256_setzero_ps();
    out.sw = _mm256_setzero_ps();
    for (std::uint64_t r = r0; r < r1; ++r) {
        const float* row = job.input_row(r);
        footprint_row<NCH>(job, g, grp, row, _mm256_set1_ps(fy0[r - r0]), _mm256_set1_ps(fy1[r - r0]), reader,
                           [&](auto full, std::uint64_t, __m256 cov, __m256 m, const __m256* v) {
                               __m256 weight = cov;
                               if constexpr (MODE == PowerMode::one) {
                                   // powf(d, 1) is d for every d (powf is within 1 ulp).
                                   weight = _mm256_mul_ps(cov, distance<NCH>(G, v));
                                   // A masked lane's weight must be +0, whatever its distance.
                                   if constexpr (!decltype(full)::value) weight = _mm256_and_ps(weight, m);
                               }
                               for (unsigned k = 0; k < NCH; ++k)
                                   out.s[k] = _mm256_add_ps(out.s[k], _mm256_mul_ps(v[k], weight));
                               out.sw = _mm256_add_ps(out.sw, weight);
                           });
    }
    return out;
}

// ---- results --------------------------------------------------------------------

// Writes lanes [0, n) of the channel vectors to cells (q, p0 ..) of the
// row-major output.
template <unsigned NCH>
inline void store_cells(const Job& job, std::uint64_t q, std::uint64_t p0, unsigned n, const __m256* v) {
    float* o = job.out_row(q) + p0 * NCH;
    if (n == lanes) {
        if constexpr (NCH == 1) {
            _mm256_storeu_ps(o, v[0]);
            return;
        } else {
            // Interleave three channel vectors into 24 floats r0 g0 b0 r1 ...
            auto pick = [](__m256 x, int i0, int i1, int i2, int i3, int i4, int i5, int i6, int i7) {
                return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(i0, i1, i2, i3, i4, i5, i6, i7));
            };
            const __m256 R = v[0], G = v[1], B = v[2];
            const __m256 o0 = _mm256_blend_ps(_mm256_blend_ps(pick(R, 0, 0, 0, 1, 1, 1, 2, 2), pick(G, 0, 0, 0, 1, 1, 1, 2, 2), 0x92),
                                              pick(B, 0, 0, 0, 1, 1, 1, 2, 2), 0x24);
            const __m256 o1 = _mm256_blend_ps(_mm256_blend_ps(pick(R, 2, 3, 3, 3, 4, 4, 4, 5), pick(G, 2, 3, 3, 3, 4, 4, 4, 5), 0x24),
                                              pick(B, 2, 3, 3, 3, 4, 4, 4, 5), 0x49);
            const __m256 o2 = _mm256_blend_ps(_mm256_blend_ps(pick(R, 5, 5, 6, 6, 6, 7, 7, 7), pick(G, 5, 5, 6, 6, 6, 7, 7, 7), 0x49),
                                              pick(B, 5, 5, 6, 6, 6, 7, 7, 7), 0x92);
            _mm256_storeu_ps(o, o0);
            _mm256_storeu_ps(o + 8, o1);
            _mm256_storeu_ps(o + 16, o2);
            return;
        }
    }
    alignas(32) float tmp[NCH][lanes];
    for (unsigned k = 0; k < NCH; ++k) _mm256_store_ps(tmp[k], v[k]);
    for (unsigned c = 0; c < n; ++c)
        for (unsigned k = 0; k < NCH; ++k) o[c * NCH + k] = tmp[k][c];
}

// Writes the valid lanes of a group to their cells in output row q.
template <unsigned NCH>
inline void store_group(const Job& job, const ColumnGroups& g, std::uint64_t q, std::uint64_t grp, const __m256* v) {
    const unsigned n = valid_lanes(g, grp);
    if (g.natural) return store_cells<NCH>(job, q, grp * lanes, n, v);
    alignas(32) float tmp[NCH][lanes];
    for (unsigned k = 0; k < NCH; ++k) _mm256_store_ps(tmp[k], v[k]);
    const std::int32_t* cols = g.col.data() + grp * lanes;
    float* o = job.out_row(q);
    for (unsigned c = 0; c < n; ++c)
        for (unsigned k = 0; k < NCH; ++k) o[static_cast<std::uint64_t>(cols[c]) * NCH + k] = tmp[k][c];
}

// ---- entry points of the two passes ----------------------------------------------

// Region averages of output row q into the padded planes (NCH 1 or 3).
template <unsigned NCH>
void region_row(const Job& job, const ColumnGroups& g, ChunkReader& reader, std::uint64_t q);
extern template void region_row<1>(const Job&, const ColumnGroups&, ChunkReader&, std::uint64_t);
extern template void region_row<3>(const Job&, const ColumnGroups&, ChunkReader&, std::uint64_t);

bool box_means(const Job& job);
void weighted_means(const Job& job);

}  // namespace tresvale::dpid_detail::avx2
