// AVX2 kernels of the downscaler. The eight lanes of a vector are eight
// neighbouring output cells of one output row; each lane runs exactly the
// float32 operations of the portable kernel for its own cell, in the same
// order. Footprints of different widths share a loop by masking: a lane past
// the end of its footprint adds +0, which leaves its sums unchanged (a sum that
// starts at +0 can never be -0).
#include "dpid/dpid_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/avx2_transpose.hpp"
#include "dpid/powf_avx2_fma.hpp"
#include "dpid/vector_powf.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tresvale::dpid_detail {

namespace {

using avx2::load_transpose8x4;
using avx2::transpose8;

constexpr unsigned lanes = 8;

// Per group of eight output columns, the footprint steps t = 0 .. steps - 1:
// lane k reads input column start_k + t (clamped to its footprint so that every
// address is valid) with column factor fx, or is masked when its footprint is
// shorter than t + 1 or the lane lies past the last output column.
struct ColumnGroups {
    std::uint64_t count = 0;
    // Lane k of group grp serves output column col[grp * lanes + k] for k below
    // valid[grp]; the remaining lanes repeat a valid column and stay masked.
    // Natural groups are eight neighbouring columns; otherwise each group holds
    // columns of one footprint length, so that no lane idles while the others
    // finish a longer footprint.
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

    // Contiguous-row layouts: lane k's values for the steps of one chunk are
    // the floats at offset[t0][k] .. + span of the row, loaded as whole vectors
    // and transposed, which is far cheaper than gathers. A chunk whose vectors
    // would reach past a row's last used float takes the gather route.
    bool contiguous = false;
    unsigned chunk = 0;             // steps per chunk
    unsigned pitch = 0;             // floats between steps (the column stride)
    Buffer<std::uint8_t> direct;    // per step (meaningful at chunk starts): chunk can be loaded directly
};

constexpr unsigned max_chunk_floats = 24;  // three vectors per lane

inline unsigned chunk_vectors(const ColumnGroups& g, unsigned nch, unsigned steps) {
    return ((steps - 1) * g.pitch + nch + lanes - 1) / lanes;
}

// Columns of equal footprint length in the order they come, eight at a time;
// the columns left over in each length form one last, partial group per length.
// Falls back to natural groups when the lengths vary too much to be worth it.
bool group_by_length(const Job& job, ColumnGroups& g) {
    const AxisTable& X = *job.cols;
    constexpr std::uint64_t max_kinds = 4;
    std::uint64_t shortest = ~std::uint64_t{0}, longest = 0;
    for (std::uint64_t p = 0; p < job.w; ++p) {
        const std::uint64_t len = X.stop.data()[p] - X.start.data()[p];
        if (len < shortest) shortest = len;
        if (len > longest) longest = len;
    }
    // One length: neighbouring columns already fill every lane.
    if (longest == shortest || longest - shortest >= max_kinds) return false;
    std::uint64_t pending[max_kinds][lanes];
    unsigned fill[max_kinds] = {};
    std::uint64_t grp = 0;
    auto emit = [&](std::uint64_t kind) {
        TV_ASSERT(grp < g.count);
        for (unsigned k = 0; k < lanes; ++k)
            g.col.data()[grp * lanes + k] = static_cast<std::int32_t>(pending[kind][k < fill[kind] ? k : 0]);
        g.valid.data()[grp] = static_cast<std::uint8_t>(fill[kind]);
        fill[kind] = 0;
        ++grp;
    };
    for (std::uint64_t p = 0; p < job.w; ++p) {
        const std::uint64_t kind = X.stop.data()[p] - X.start.data()[p] - shortest;
        pending[kind][fill[kind]++] = p;
        if (fill[kind] == lanes) emit(kind);
    }
    for (std::uint64_t kind = 0; kind < max_kinds; ++kind)
        if (fill[kind] != 0) emit(kind);
    g.count = grp;
    g.natural = false;
    return true;
}

ColumnGroups column_groups(const Job& job, bool by_length) {
    const AxisTable& X = *job.cols;
    ColumnGroups g;
    // Column indices are 32-bit lane values (the output width is below 2^31
    // whenever the result could be allocated at all; checked regardless).
    TV_ASSERT(job.w <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    const std::uint64_t natural_count = job.w / lanes + (job.w % lanes != 0);
    // Every group holds at least one column, and by length at most
    // natural_count + 4 groups form.
    const std::uint64_t room = checked_add(natural_count, 4);
    g.col = Buffer<std::int32_t>::uninitialized(checked_mul(room, lanes));
    g.valid = Buffer<std::uint8_t>::uninitialized(room);
    g.count = room;
    if (!by_length || !group_by_length(job, g)) {
        g.count = natural_count;
        for (std::uint64_t grp = 0; grp < g.count; ++grp) {
            const std::uint64_t left = job.w - grp * lanes;
            const unsigned n = left < lanes ? static_cast<unsigned>(left) : lanes;
            g.valid.data()[grp] = static_cast<std::uint8_t>(n);
            for (unsigned k = 0; k < lanes; ++k)
                g.col.data()[grp * lanes + k] = static_cast<std::int32_t>(grp * lanes + (k < n ? k : 0));
        }
    }
    g.first = Buffer<std::uint64_t>::uninitialized(g.count + 1);
    std::uint64_t steps = 0;
    for (std::uint64_t grp = 0; grp < g.count; ++grp) {
        g.first.data()[grp] = steps;
        std::uint64_t longest = 0;
        for (unsigned k = 0; k < g.valid.data()[grp]; ++k) {
            const std::uint64_t p = static_cast<std::uint64_t>(g.col.data()[grp * lanes + k]);
            const std::uint64_t len = X.stop.data()[p] - X.start.data()[p];
            if (len > longest) longest = len;
        }
        steps = checked_add(steps, longest);
    }
    g.first.data()[g.count] = steps;
    const std::uint64_t cells = checked_mul(steps, lanes);
    g.offset = Buffer<std::int32_t>::uninitialized(cells);
    g.factor = Buffer<float>::uninitialized(cells);
    g.mask = Buffer<std::int32_t>::uninitialized(cells);
    g.bits = Buffer<std::uint32_t>::uninitialized(steps);
    g.direct = Buffer<std::uint8_t>::zeroed(steps);
    g.full = Buffer<std::uint8_t>::zeroed(g.count);
    g.unit = Buffer<std::uint8_t>::zeroed(g.count);
    g.contiguous = (job.nch == 1 || job.s_ch == 1) && job.s_col > 0 && job.s_col <= 4 &&
                   static_cast<std::uint64_t>(job.s_col) >= job.nch;
    if (g.contiguous) {
        g.pitch = static_cast<unsigned>(job.s_col);
        g.chunk = (max_chunk_floats - job.nch) / g.pitch + 1;
    }
    // Floats of a row that may be read: up to its last used element.
    const std::uint64_t row_extent = g.contiguous ? (job.W - 1) * static_cast<std::uint64_t>(job.s_col) + job.nch : 0;
    for (std::uint64_t grp = 0; grp < g.count; ++grp) {
        for (std::uint64_t s = g.first.data()[grp]; s < g.first.data()[grp + 1]; ++s) {
            const std::uint64_t t = s - g.first.data()[grp];
            std::uint32_t bits = 0;
            for (unsigned k = 0; k < lanes; ++k) {
                const std::uint64_t p = static_cast<std::uint64_t>(g.col.data()[grp * lanes + k]);
                std::uint64_t c = 0;
                float f = 0.0f;
                bool on = false;
                if (k < g.valid.data()[grp]) {
                    const std::uint64_t c0 = X.start.data()[p], c1 = X.stop.data()[p];
                    if (c0 < c1) {
                        on = c0 + t < c1;
                        c = on ? c0 + t : c1 - 1;
                        if (on) f = X.product.data()[X.offset.data()[p] + t];
                    }
                }
                g.offset.data()[s * lanes + k] = static_cast<std::int32_t>(static_cast<std::int64_t>(c) * job.s_col);
                g.factor.data()[s * lanes + k] = f;
                g.mask.data()[s * lanes + k] = on ? -1 : 0;
                if (on) bits |= 1u << k;
            }
            g.bits.data()[s] = bits;
            if (t == 0) g.full.data()[grp] = g.unit.data()[grp] = 1;
            if (bits != 0xffu) g.full.data()[grp] = g.unit.data()[grp] = 0;
            for (unsigned k = 0; k < lanes; ++k)
                if (g.factor.data()[s * lanes + k] != 1.0f) g.unit.data()[grp] = 0;
            if (g.contiguous && t % g.chunk == 0) {
                const std::uint64_t left = g.first.data()[grp + 1] - s;
                const unsigned n = static_cast<unsigned>(left < g.chunk ? left : g.chunk);
                const std::uint64_t span = chunk_vectors(g, job.nch, n) * lanes;
                bool ok = true;
                for (unsigned k = 0; k < lanes; ++k)
                    ok = ok && static_cast<std::uint64_t>(g.offset.data()[s * lanes + k]) + span <= row_extent;
                g.direct.data()[s] = ok;
            }
        }
    }
    return g;
}

// The values of one chunk of steps for the eight lanes of a group, in one
// input row: either transposed from direct loads or gathered step by step.
struct ChunkReader {
    alignas(32) float tile[max_chunk_floats][lanes];
    bool direct = false;

    void fill(const ColumnGroups& g, unsigned nch, const float* row, const std::int32_t* off, unsigned steps) {
        if ((steps - 1) * g.pitch + nch <= 4) {
            // Four floats per lane: one 8 x 4 transpose.
            __m256 r[4];
            load_transpose8x4(row, off, r);
            for (unsigned m = 0; m < 4; ++m) _mm256_store_ps(tile[m], r[m]);
            return;
        }
        const unsigned nvec = chunk_vectors(g, nch, steps);
        for (unsigned vi = 0; vi < nvec; ++vi) {
            __m256 r[lanes];
            for (unsigned k = 0; k < lanes; ++k) r[k] = _mm256_loadu_ps(row + off[k] + vi * lanes);
            transpose8(r);
            for (unsigned m = 0; m < lanes; ++m) _mm256_store_ps(tile[vi * lanes + m], r[m]);
        }
    }
};

inline unsigned valid_lanes(const ColumnGroups& g, std::uint64_t grp) { return g.valid.data()[grp]; }

inline __m256i lane_prefix_mask(unsigned n) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), idx);
}

// footprint_row for the common case of a group whose lanes all use the same
// STEPS columns of a tightly packed row: the transposed values stay in
// registers and nothing is masked.
template <unsigned NCH, unsigned STEPS, class Step>
inline void footprint_row_fixed(const std::int32_t* off, const float* facs, const float* row, __m256 a, __m256 b,
                                Step& step) {
    constexpr unsigned floats = STEPS * NCH;
    constexpr unsigned nvec = (floats + lanes - 1) / lanes;
    __m256 tr[nvec * lanes];
    if constexpr (floats <= 4) {
        load_transpose8x4(row, off, tr);
    } else {
        for (unsigned vi = 0; vi < nvec; ++vi) {
            __m256 r[lanes];
            for (unsigned k = 0; k < lanes; ++k) r[k] = _mm256_loadu_ps(row + off[k] + vi * lanes);
            transpose8(r);
            for (unsigned m = 0; m < lanes; ++m) tr[vi * lanes + m] = r[m];
        }
    }
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (unsigned t = 0; t < STEPS; ++t) {
        const __m256 cov = _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(facs + t * lanes), a), b);
        step(std::true_type{}, std::uint64_t{t}, cov, all, tr + t * NCH);
    }
}

// Calls step(full, t, cov, mask, v) for every footprint step of one group in one
// input row, in step order: cov the coverage of each lane's pixel (+0 when
// masked), v its values (+0 when masked). `full` is std::true_type when no lane is
// masked.
template <unsigned NCH, class Step>
inline void footprint_row(const Job& job, const ColumnGroups& g, std::uint64_t grp, const float* row, __m256 a,
                          __m256 b, ChunkReader& reader, Step&& step) {
    const std::uint64_t s0 = g.first.data()[grp], steps = g.first.data()[grp + 1] - s0;
    const std::int32_t* offs = g.offset.data() + s0 * lanes;
    const float* facs = g.factor.data() + s0 * lanes;
    const std::int32_t* masks = g.mask.data() + s0 * lanes;
    if (g.contiguous && g.pitch == NCH && g.full.data()[grp] && steps <= g.chunk && g.direct.data()[s0]) {
        switch (steps) {
            case 1: return footprint_row_fixed<NCH, 1>(offs, facs, row, a, b, step);
            case 2: return footprint_row_fixed<NCH, 2>(offs, facs, row, a, b, step);
            case 3: return footprint_row_fixed<NCH, 3>(offs, facs, row, a, b, step);
            case 4: return footprint_row_fixed<NCH, 4>(offs, facs, row, a, b, step);
            case 5: return footprint_row_fixed<NCH, 5>(offs, facs, row, a, b, step);
            default: break;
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
    if (!g.contiguous) {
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



// One-channel groups of at most four steps on the register-resident route,
// with the footprint's row loop inside so that nothing is decided per row
// (written out rather than through footprint_row: GCC keeps the sums in
// registers this way). With UNIT every coverage is (1 * 1) * 1 = 1 and is not
// multiplied out: v * 1 is v, and 1 * d is d, NaN included.
inline unsigned grey_fixed_steps(const ColumnGroups& g, std::uint64_t grp) {
    const std::uint64_t s0 = g.first.data()[grp], steps = g.first.data()[grp + 1] - s0;
    const bool ok = g.contiguous && g.pitch == 1 && g.full.data()[grp] && steps >= 1 && steps <= 4 &&
                    steps <= g.chunk && g.direct.data()[s0];
    return ok ? static_cast<unsigned>(steps) : 0;
}

inline bool unit_rows(const float* fy0, const float* fy1, std::uint64_t n) {
    bool unit = true;
    for (std::uint64_t r = 0; r < n; ++r) unit = unit && fy0[r] == 1.0f && fy1[r] == 1.0f;
    return unit;
}

// tr[t] = the value of step t of every lane (four floats read per lane).
[[gnu::always_inline]] inline void grey_load(const std::int32_t* off, const float* row, __m256* tr) {
    __m256 r[4];
    for (unsigned k = 0; k < 4; ++k)
        r[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row + off[k])), _mm_loadu_ps(row + off[k + 4]),
                                    1);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    tr[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    tr[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    tr[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    tr[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Region sums (MODE zero) or unit-power weighted sums (MODE one) of a group.
struct GreySums {
    bool done;
    __m256 s, sw;
};

template <PowerMode MODE, unsigned STEPS, bool UNIT>
[[gnu::always_inline]] inline GreySums grey_fixed_sums(const Job& job, const ColumnGroups& g, std::uint64_t grp,
                                                       std::uint64_t r0, std::uint64_t r1, const float* fy0,
                                                       const float* fy1, __m256 G) {
    const std::uint64_t s0 = g.first.data()[grp];
    std::int32_t off[lanes];
    for (unsigned k = 0; k < lanes; ++k) off[k] = g.offset.data()[s0 * lanes + k];
    const float* facs = g.factor.data() + s0 * lanes;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 s = _mm256_setzero_ps(), sw = _mm256_setzero_ps();
    for (std::uint64_t r = r0; r < r1; ++r) {
        const float* row = job.origin + static_cast<std::int64_t>(r) * job.s_row;
        __m256 tr[4];
        grey_load(off, row, tr);
        const __m256 a = _mm256_set1_ps(fy0[r - r0]), b = _mm256_set1_ps(fy1[r - r0]);
        for (unsigned t = 0; t < STEPS; ++t) {
            const __m256 v = tr[t];
            const __m256 cov = UNIT ? one : _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(facs + t * lanes), a), b);
            if constexpr (MODE == PowerMode::zero) {
                s = _mm256_add_ps(s, UNIT ? v : _mm256_mul_ps(v, cov));
                sw = _mm256_add_ps(sw, cov);
            } else {
                const __m256 d = _mm256_and_ps(_mm256_sub_ps(G, v), magnitude);
                const __m256 weight = UNIT ? d : _mm256_mul_ps(cov, d);
                s = _mm256_add_ps(s, _mm256_mul_ps(v, weight));
                sw = _mm256_add_ps(sw, weight);
            }
        }
    }
    return GreySums{true, s, sw};
}

// Runs grey_fixed_sums when the group takes that route (done is false otherwise).
template <PowerMode MODE>
[[gnu::always_inline]] inline GreySums grey_fixed_group(const Job& job, const ColumnGroups& g, std::uint64_t grp,
                                                        std::uint64_t r0, std::uint64_t r1, const float* fy0,
                                                        const float* fy1, __m256 G) {
    const unsigned steps = grey_fixed_steps(g, grp);
    if (steps == 0) return GreySums{false, G, G};
    const bool unit = g.unit.data()[grp] && unit_rows(fy0, fy1, r1 - r0);
    switch (steps * 2 + unit) {
        case 2: return grey_fixed_sums<MODE, 1, false>(job, g, grp, r0, r1, fy0, fy1, G);
        case 3: return grey_fixed_sums<MODE, 1, true>(job, g, grp, r0, r1, fy0, fy1, G);
        case 4: return grey_fixed_sums<MODE, 2, false>(job, g, grp, r0, r1, fy0, fy1, G);
        case 5: return grey_fixed_sums<MODE, 2, true>(job, g, grp, r0, r1, fy0, fy1, G);
        case 6: return grey_fixed_sums<MODE, 3, false>(job, g, grp, r0, r1, fy0, fy1, G);
        case 7: return grey_fixed_sums<MODE, 3, true>(job, g, grp, r0, r1, fy0, fy1, G);
        case 8: return grey_fixed_sums<MODE, 4, false>(job, g, grp, r0, r1, fy0, fy1, G);
        default: return grey_fixed_sums<MODE, 4, true>(job, g, grp, r0, r1, fy0, fy1, G);
    }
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

// The same for three-channel groups of three or four steps (nine or twelve
// floats per lane: two 8 x 8 transposes per row).
struct RgbSums {
    bool done;
    __m256 s[3], sw;
};

template <PowerMode MODE, unsigned STEPS, bool UNIT>
[[gnu::always_inline]] inline RgbSums rgb_fixed_sums(const Job& job, const ColumnGroups& g, std::uint64_t grp,
                                                     std::uint64_t r0, std::uint64_t r1, const float* fy0,
                                                     const float* fy1, const __m256* G) {
    const std::uint64_t s0 = g.first.data()[grp];
    std::int32_t off[lanes];
    for (unsigned k = 0; k < lanes; ++k) off[k] = g.offset.data()[s0 * lanes + k];
    const float* facs = g.factor.data() + s0 * lanes;
    const __m256 one = _mm256_set1_ps(1.0f);
    RgbSums out;
    out.done = true;
    __m256 s[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 sw = _mm256_setzero_ps();
    for (std::uint64_t r = r0; r < r1; ++r) {
        const float* row = job.origin + static_cast<std::int64_t>(r) * job.s_row;
        __m256 tr[2 * lanes];
        for (unsigned vi = 0; vi < 2; ++vi) {
            __m256 x[lanes];
            for (unsigned k = 0; k < lanes; ++k) x[k] = _mm256_loadu_ps(row + off[k] + vi * lanes);
            transpose8(x);
            for (unsigned m = 0; m < lanes; ++m) tr[vi * lanes + m] = x[m];
        }
        const __m256 a = _mm256_set1_ps(fy0[r - r0]), b = _mm256_set1_ps(fy1[r - r0]);
        for (unsigned t = 0; t < STEPS; ++t) {
            const __m256* v = tr + 3 * t;
            const __m256 cov = UNIT ? one : _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(facs + t * lanes), a), b);
            if constexpr (MODE == PowerMode::zero) {
                for (unsigned k = 0; k < 3; ++k) s[k] = _mm256_add_ps(s[k], UNIT ? v[k] : _mm256_mul_ps(v[k], cov));
                sw = _mm256_add_ps(sw, cov);
            } else {
                const __m256 d = distance<3>(G, v);
                const __m256 weight = UNIT ? d : _mm256_mul_ps(cov, d);
                for (unsigned k = 0; k < 3; ++k) s[k] = _mm256_add_ps(s[k], _mm256_mul_ps(v[k], weight));
                sw = _mm256_add_ps(sw, weight);
            }
        }
    }
    for (unsigned k = 0; k < 3; ++k) out.s[k] = s[k];
    out.sw = sw;
    return out;
}

template <PowerMode MODE>
[[gnu::always_inline]] inline RgbSums rgb_fixed_group(const Job& job, const ColumnGroups& g, std::uint64_t grp,
                                                      std::uint64_t r0, std::uint64_t r1, const float* fy0,
                                                      const float* fy1, const __m256* G) {
    const std::uint64_t s0 = g.first.data()[grp], steps = g.first.data()[grp + 1] - s0;
    const bool ok = g.contiguous && g.pitch == 3 && g.full.data()[grp] && (steps == 3 || steps == 4) && steps <= g.chunk &&
                    g.direct.data()[s0];
    if (!ok) {
        RgbSums none;
        none.done = false;
        return none;
    }
    if (steps == 3) return rgb_fixed_sums<MODE, 3, false>(job, g, grp, r0, r1, fy0, fy1, G);
    if (g.unit.data()[grp] && unit_rows(fy0, fy1, r1 - r0))
        return rgb_fixed_sums<MODE, 4, true>(job, g, grp, r0, r1, fy0, fy1, G);
    return rgb_fixed_sums<MODE, 4, false>(job, g, grp, r0, r1, fy0, fy1, G);
}

// Region sums of the eight cells of one group in output row q.
template <unsigned NCH>
struct GroupSums {
    __m256 s[NCH];
    __m256 sw;
};

template <unsigned NCH>
inline GroupSums<NCH> group_sums(const Job& job, const ColumnGroups& g, std::uint64_t q, std::uint64_t grp,
                                 ChunkReader& reader) {
    const AxisTable& R = *job.rows;
    __m256 s[NCH];
    for (unsigned k = 0; k < NCH; ++k) s[k] = _mm256_setzero_ps();
    __m256 sw = _mm256_setzero_ps();
    const std::uint64_t r0 = R.start.data()[q], r1 = R.stop.data()[q];
    const float* fy0 = R.lead.data() + R.offset.data()[q];
    const float* fy1 = R.trail.data() + R.offset.data()[q];
    if constexpr (NCH == 1) {
        const GreySums f = grey_fixed_group<PowerMode::zero>(job, g, grp, r0, r1, fy0, fy1, s[0]);
        if (f.done) {
            GroupSums<NCH> out;
            out.s[0] = f.s;
            out.sw = f.sw;
            return out;
        }
    } else {
        const RgbSums f = rgb_fixed_group<PowerMode::zero>(job, g, grp, r0, r1, fy0, fy1, s);
        if (f.done) {
            GroupSums<NCH> out;
            for (unsigned k = 0; k < NCH; ++k) out.s[k] = f.s[k];
            out.sw = f.sw;
            return out;
        }
    }
    for (std::uint64_t r = r0; r < r1; ++r) {
        const float* row = job.origin + static_cast<std::int64_t>(r) * job.s_row;
        footprint_row<NCH>(job, g, grp, row, _mm256_set1_ps(fy0[r - r0]), _mm256_set1_ps(fy1[r - r0]), reader,
                           [&](auto, std::uint64_t, __m256 cov, __m256, const __m256* v) {
                               for (unsigned k = 0; k < NCH; ++k) s[k] = _mm256_add_ps(s[k], _mm256_mul_ps(v[k], cov));
                               sw = _mm256_add_ps(sw, cov);
                           });
    }
    GroupSums<NCH> out;
    for (unsigned k = 0; k < NCH; ++k) out.s[k] = s[k];
    out.sw = sw;
    return out;
}

// Writes lanes [0, n) of the channel vectors to cells (q, p0 ..) of the
// row-major output.
template <unsigned NCH>
inline void store_cells(const Job& job, std::uint64_t q, std::uint64_t p0, unsigned n, const __m256* v) {
    float* o = job.out + (q * job.w + p0) * NCH;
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
    float* o = job.out + q * job.w * NCH;
    for (unsigned c = 0; c < n; ++c)
        for (unsigned k = 0; k < NCH; ++k) o[static_cast<std::uint64_t>(cols[c]) * NCH + k] = tmp[k][c];
}

template <unsigned NCH>
bool box_means_n(const Job& job) {
    const ColumnGroups g = column_groups(job, false);
    ChunkReader reader;
    bool complete = true;
    const __m256 zero = _mm256_setzero_ps();
    for (std::uint64_t q = 0; q < job.h; ++q) {
        for (std::uint64_t grp = 0; grp < g.count; ++grp) {
            const unsigned n = valid_lanes(g, grp);
            const GroupSums<NCH> s = group_sums<NCH>(job, g, q, grp, reader);
            __m256 o[NCH];
            for (unsigned k = 0; k < NCH; ++k) o[k] = _mm256_div_ps(s.s[k], s.sw);
            const int positive = _mm256_movemask_ps(_mm256_cmp_ps(s.sw, zero, _CMP_GT_OQ));
            if ((positive & ((1 << n) - 1)) != (1 << n) - 1) complete = false;
            store_group<NCH>(job, g, q, grp, o);
        }
    }
    return complete;
}

// Region averages of output row q, into the padded planes.
template <unsigned NCH>
void region_row(const Job& job, const ColumnGroups& g, ChunkReader& reader, std::uint64_t q) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 eps = _mm256_set1_ps(epsilon);
    {
        for (std::uint64_t grp = 0; grp < g.count; ++grp) {
            const unsigned n = valid_lanes(g, grp);
            const GroupSums<NCH> s = group_sums<NCH>(job, g, q, grp, reader);
            // max(S_w, eps): maxps returns its second operand when the first is NaN.
            const __m256 inv = _mm256_div_ps(one, _mm256_max_ps(s.sw, eps));
            for (unsigned k = 0; k < NCH; ++k) {
                float* line = job.avg + k * job.avg_plane + avg_slot(q) * job.avg_row + 1;
                const __m256 a = _mm256_mul_ps(s.s[k], inv);
                if (g.natural) {
                    float* dst = line + grp * lanes;
                    if (n == lanes) _mm256_storeu_ps(dst, a);
                    else _mm256_maskstore_ps(dst, lane_prefix_mask(n), a);
                } else {
                    alignas(32) float tmp[lanes];
                    _mm256_store_ps(tmp, a);
                    const std::int32_t* cols = g.col.data() + grp * lanes;
                    for (unsigned c = 0; c < n; ++c) line[cols[c]] = tmp[c];
                }
            }
        }
        for (unsigned k = 0; k < NCH; ++k) {
            float* row = job.avg + k * job.avg_plane + avg_slot(q) * job.avg_row;
            row[0] = row[1];
            row[job.w + 1] = row[job.w];
        }
    }
}

// Guidance of output row i for every column: nine kernel-weighted neighbour
// averages, added in kernel order, then scaled by 1 / 16.
template <unsigned NCH>
void guidance_row(const Job& job, std::uint64_t i, float* const* gout) {
    static constexpr float kernel[3][3] = {{1.0f, 2.0f, 1.0f}, {2.0f, 4.0f, 2.0f}, {1.0f, 2.0f, 1.0f}};
    const std::uint64_t nrow[3] = {i == 0 ? 0 : i - 1, i, i + 1 < job.h ? i + 1 : job.h - 1};
    const __m256 sixteenth = _mm256_set1_ps(0.0625f);
    for (unsigned k = 0; k < NCH; ++k) {
        const float* rows[3];
        for (int a = 0; a < 3; ++a) rows[a] = job.avg + k * job.avg_plane + avg_slot(nrow[a]) * job.avg_row;
        std::uint64_t j = 0;
        for (; j + lanes <= job.w; j += lanes) {
            __m256 acc = _mm256_setzero_ps();
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(rows[a] + j + b),
                                                           _mm256_set1_ps(kernel[a][b])));
            _mm256_storeu_ps(gout[k] + j, _mm256_mul_ps(acc, sixteenth));
        }
        for (; j < job.w; ++j) {
            float acc = 0.0f;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) acc = acc + rows[a][j + b] * kernel[a][b];
            gout[k][j] = acc * 0.0625f;
        }
    }
}

// Per-step values, coverages and distances of one group in one input row.
template <unsigned NCH>
struct Stash {
    static constexpr unsigned per_step = (NCH + 2) * lanes;
    Buffer<float> data;
    std::uint64_t steps = 0;
    explicit Stash(std::uint64_t n)
        : data(Buffer<float>::uninitialized(checked_mul(n, per_step))), steps(n) {}
    // Distances first and contiguous, so that a full group's powers are one
    // plain run of calls.
    float* dist(std::uint64_t t) { return data.data() + t * lanes; }
    float* cov(std::uint64_t t) { return data.data() + (steps + t) * lanes; }
    float* values(std::uint64_t t, unsigned k) { return data.data() + (2 * steps + t * NCH + k) * lanes; }
};

template <unsigned NCH, PowerMode MODE>
void weighted_means_n(const Job& job) {
    const ColumnGroups g = column_groups(job, true);
    const AxisTable& R = *job.rows;
    // Guidance of the current output row, one padded line per channel.
    const std::uint64_t line = checked_add(checked_mul(g.count, lanes), 0);
    Buffer<float> gbuf = Buffer<float>::zeroed(checked_mul(line, NCH));
    float* gline[NCH];
    for (unsigned k = 0; k < NCH; ++k) gline[k] = gbuf.data() + k * line;

    const __m256 zero = _mm256_setzero_ps();
    const float l = job.l;
    ChunkReader reader;
    std::uint64_t longest = 0;
    for (std::uint64_t grp = 0; grp < g.count; ++grp) {
        const std::uint64_t steps = g.first.data()[grp + 1] - g.first.data()[grp];
        if (steps > longest) longest = steps;
    }
    // Rows per batch of the general mode: a few hundred steps stay in L1/L2.
    const std::uint64_t batch_rows = longest == 0 ? 1 : (longest >= 512 ? 1 : 512 / longest);
    Stash<NCH> stash(MODE == PowerMode::general ? checked_mul(batch_rows, longest) : 0);
    // Eight powers at a time where that function is the C library's powf.
    const bool vector_powf = MODE == PowerMode::general && vector_powf_matches(l);

    // Row i needs the averages of rows i - 1 .. i + 1. Computing them just ahead
    // of their use keeps the input rows of both passes in cache together.
    region_row<NCH>(job, g, reader, 0);
    if (job.h > 1) region_row<NCH>(job, g, reader, 1);
    for (std::uint64_t i = 0; i < job.h; ++i) {
        guidance_row<NCH>(job, i, gline);
        const std::uint64_t r0 = R.start.data()[i], r1 = R.stop.data()[i];
        const float* fy0 = R.lead.data() + R.offset.data()[i];
        const float* fy1 = R.trail.data() + R.offset.data()[i];
        for (std::uint64_t grp = 0; grp < g.count; ++grp) {
            __m256 G[NCH], T[NCH];
            for (unsigned k = 0; k < NCH; ++k) {
                G[k] = g.natural ? _mm256_loadu_ps(gline[k] + grp * lanes)
                                 : _mm256_i32gather_ps(gline[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(
                                                                     g.col.data() + grp * lanes)),
                                                       4);
                T[k] = zero;
            }
            __m256 tw = zero;
            const std::uint64_t s0 = g.first.data()[grp], steps = g.first.data()[grp + 1] - s0;
            const std::uint32_t* bits = g.bits.data() + s0;
            auto add = [&](__m256 weight, const __m256* v) {
                for (unsigned k = 0; k < NCH; ++k) T[k] = _mm256_add_ps(T[k], _mm256_mul_ps(v[k], weight));
                tw = _mm256_add_ps(tw, weight);
            };
            if constexpr (MODE == PowerMode::general) {
                // Distances of a batch of rows first, then the powers in one plain
                // loop (no vector state lives across the calls, and the results are
                // read back long after they were stored), then the sums, in order.
                const std::int32_t* masks = g.mask.data() + s0 * lanes;
                for (std::uint64_t rb = r0; rb < r1; rb += batch_rows) {
                    const std::uint64_t re = rb + batch_rows < r1 ? rb + batch_rows : r1;
                    for (std::uint64_t r = rb; r < re; ++r) {
                        const float* row = job.origin + static_cast<std::int64_t>(r) * job.s_row;
                        const std::uint64_t e0 = (r - rb) * steps;
                        footprint_row<NCH>(job, g, grp, row, _mm256_set1_ps(fy0[r - r0]),
                                           _mm256_set1_ps(fy1[r - r0]), reader,
                                           [&](auto, std::uint64_t t, __m256 cov, __m256, const __m256* v) {
                                               for (unsigned k = 0; k < NCH; ++k)
                                                   _mm256_store_ps(stash.values(e0 + t, k), v[k]);
                                               _mm256_store_ps(stash.cov(e0 + t), cov);
                                               _mm256_store_ps(stash.dist(e0 + t), distance<NCH>(G, v));
                                           });
                    }
                    if (vector_powf) {
                        // Masked lanes get powers too; their weights are masked below.
                        powf_avx2_fma::power_in_place(stash.dist(0), (re - rb) * steps * lanes, l);
                    } else if (g.full.data()[grp]) {
                        float* d = stash.dist(0);
                        const std::uint64_t n = (re - rb) * steps * lanes;
                        for (std::uint64_t e = 0; e < n; ++e) d[e] = ::powf(d[e], l);
                    } else {
                        for (std::uint64_t r = rb, e = 0; r < re; ++r) {
                            for (std::uint64_t t = 0; t < steps; ++t, ++e) {
                                float* d = stash.dist(e);
                                for (std::uint32_t on = bits[t]; on != 0; on &= on - 1) {
                                    const unsigned k = static_cast<unsigned>(__builtin_ctz(on));
                                    d[k] = ::powf(d[k], l);
                                }
                            }
                        }
                    }
                    for (std::uint64_t r = rb, e = 0; r < re; ++r) {
                        for (std::uint64_t t = 0; t < steps; ++t, ++e) {
                            const __m256 m = _mm256_castsi256_ps(
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(masks + t * lanes)));
                            __m256 v[NCH];
                            for (unsigned k = 0; k < NCH; ++k) v[k] = _mm256_load_ps(stash.values(e, k));
                            // A masked lane's weight must be +0, whatever its stale power.
                            add(_mm256_and_ps(_mm256_mul_ps(_mm256_load_ps(stash.cov(e)), _mm256_load_ps(stash.dist(e))),
                                              m),
                                v);
                        }
                    }
                }
            } else {
                bool done = false;
                if constexpr (NCH == 1 && MODE == PowerMode::one) {
                    const GreySums f = grey_fixed_group<PowerMode::one>(job, g, grp, r0, r1, fy0, fy1, G[0]);
                    done = f.done;
                    if (done) {
                        T[0] = f.s;
                        tw = f.sw;
                    }
                } else if constexpr (NCH == 3 && MODE == PowerMode::one) {
                    const RgbSums f = rgb_fixed_group<PowerMode::one>(job, g, grp, r0, r1, fy0, fy1, G);
                    done = f.done;
                    if (done) {
                        for (unsigned k = 0; k < NCH; ++k) T[k] = f.s[k];
                        tw = f.sw;
                    }
                }
                if (!done)
                for (std::uint64_t r = r0; r < r1; ++r) {
                    const float* row = job.origin + static_cast<std::int64_t>(r) * job.s_row;
                    footprint_row<NCH>(job, g, grp, row, _mm256_set1_ps(fy0[r - r0]),
                                       _mm256_set1_ps(fy1[r - r0]), reader,
                                       [&](auto full, std::uint64_t, __m256 cov, __m256 m, const __m256* v) {
                                           if constexpr (MODE == PowerMode::zero) {
                                               add(cov, v);
                                           } else {
                                               // powf(d, 1) is d for every d (powf is within 1 ulp).
                                               const __m256 weight = _mm256_mul_ps(cov, distance<NCH>(G, v));
                                               // A masked lane's weight must be +0, whatever its distance.
                                               if constexpr (decltype(full)::value) add(weight, v);
                                               else add(_mm256_and_ps(weight, m), v);
                                           }
                                       });
                }
            }
            const __m256 take = _mm256_cmp_ps(tw, zero, _CMP_GT_OQ);
            __m256 o[NCH];
            for (unsigned k = 0; k < NCH; ++k) o[k] = _mm256_blendv_ps(G[k], _mm256_div_ps(T[k], tw), take);
            store_group<NCH>(job, g, i, grp, o);
        }
        if (i + 2 < job.h) region_row<NCH>(job, g, reader, i + 2);
    }
}

bool box_means(const Job& job) { return job.nch == 1 ? box_means_n<1>(job) : box_means_n<3>(job); }

void weighted_means(const Job& job) {
    const bool grey = job.nch == 1;
    switch (job.mode) {
        case PowerMode::zero:
            return grey ? weighted_means_n<1, PowerMode::zero>(job) : weighted_means_n<3, PowerMode::zero>(job);
        case PowerMode::one:
            return grey ? weighted_means_n<1, PowerMode::one>(job) : weighted_means_n<3, PowerMode::one>(job);
        default:
            return grey ? weighted_means_n<1, PowerMode::general>(job) : weighted_means_n<3, PowerMode::general>(job);
    }
}

const Kernels kernels{&box_means, &weighted_means};

}  // namespace

const Kernels* avx2_kernels(const Job& job) {
    // Column offsets are 32-bit gather indices.
    const std::uint64_t stride = static_cast<std::uint64_t>(job.s_col < 0 ? -job.s_col : job.s_col);
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (job.W > 1 && stride != 0 && job.W - 1 > limit / stride) return nullptr;
    return &kernels;
}

}  // namespace tresvale::dpid_detail

#endif  // __x86_64__
