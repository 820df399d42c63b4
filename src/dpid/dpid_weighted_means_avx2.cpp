// AVX2 weighted means of the downscaler: per output row, the region averages
// just ahead of use, the guidance, and the detail-weighted mean of every cell.
#include "dpid/dpid_footprints_avx2.hpp"

#if defined(__x86_64__)

#include <math.h>

#include <cstdint>
#include <limits>

#include "dpid/powf_avx2_fma.hpp"
#include "dpid/vector_powf.hpp"

namespace tresvale::dpid_detail::avx2 {

namespace {

// Guidance of output row i for every column: nine kernel-weighted neighbour
// averages, added in kernel order, then scaled by 1 / 16.
template <unsigned NCH>
void guidance_row(const Job& job, std::uint64_t i, float* const* gout) {
    const std::uint64_t nrow[3] = {i == 0 ? 0 : i - 1, i, i + 1 < job.h ? i + 1 : job.h - 1};
    const __m256 scale = _mm256_set1_ps(guidance_scale);
    for (unsigned k = 0; k < NCH; ++k) {
        const float* rows[3];
        for (int a = 0; a < 3; ++a) rows[a] = job.avg + k * job.avg_plane + avg_slot(nrow[a]) * job.avg_row;
        std::uint64_t j = 0;
        for (; j + lanes <= job.w; j += lanes) {
            __m256 acc = _mm256_setzero_ps();
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(rows[a] + j + b),
                                                           _mm256_set1_ps(guidance_weights[a][b])));
            _mm256_storeu_ps(gout[k] + j, _mm256_mul_ps(acc, scale));
        }
        for (; j < job.w; ++j) {
            float acc = 0.0f;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) acc = acc + rows[a][j + b] * guidance_weights[a][b];
            gout[k][j] = acc * guidance_scale;
        }
    }
}

// The stash route of a general exponent: for a batch of footprint rows, the
// values, coverages and distances of every step first, then the powers in one
// plain run (no vector state lives across the calls, and the results are read
// back long after they were stored), then the sums, in footprint order.
template <unsigned NCH>
struct Stash {
    static constexpr unsigned per_step = (NCH + 2) * lanes;
    Buffer<float> data;
    std::uint64_t steps = 0;
    std::uint64_t batch_rows = 1;  // footprint rows per batch: a few hundred steps stay in L1/L2
    float l = 0.0f;
    bool vector_powf = false;  // eight powers at a time (the C library's bits, see vector_powf.hpp)

    Stash(const ColumnGroups& g, float exponent, bool general) : l(exponent) {
        std::uint64_t longest = 0;
        for (std::uint64_t grp = 0; grp < g.count; ++grp)
            if (g.steps(grp) > longest) longest = g.steps(grp);
        batch_rows = longest == 0 ? 1 : (longest >= 512 ? 1 : 512 / longest);
        steps = general ? checked_mul(batch_rows, longest) : 0;
        data = Buffer<float>::uninitialized(checked_mul(steps, per_step));
        vector_powf = general && vector_powf_matches(l);
    }
    // Distances first and contiguous, so that a batch's powers are one plain run.
    float* dist(std::uint64_t t) { return data.data() + t * lanes; }
    float* cov(std::uint64_t t) { return data.data() + (steps + t) * lanes; }
    float* values(std::uint64_t t, unsigned k) { return data.data() + (2 * steps + t * NCH + k) * lanes; }

    // d = powf(d, l) for the first n steps (whole footprint rows of group grp).
    void powers(const ColumnGroups& g, std::uint64_t grp, std::uint64_t n) {
        float* d = dist(0);
        if (vector_powf) {
            // Masked lanes get powers too; their weights are masked when summed.
            powf_avx2_fma::power_in_place(d, n * lanes, l);
        } else if (g.full.data()[grp]) {
            for (std::uint64_t e = 0; e < n * lanes; ++e) d[e] = ::powf(d[e], l);
        } else {
            const std::uint64_t steps = g.steps(grp);
            const std::uint32_t* bits = g.bits.data() + g.first.data()[grp];
            for (std::uint64_t e = 0; e < n; e += steps) {
                for (std::uint64_t t = 0; t < steps; ++t) {
                    float* de = dist(e + t);
                    for (std::uint32_t on = bits[t]; on != 0; on &= on - 1) {
                        const unsigned k = static_cast<unsigned>(__builtin_ctz(on));
                        de[k] = ::powf(de[k], l);
                    }
                }
            }
        }
    }
};

template <unsigned NCH>
GroupSums<NCH> stash_sums(const Job& job, const ColumnGroups& g, std::uint64_t grp, std::uint64_t r0,
                          std::uint64_t r1, const float* fy0, const float* fy1, const __m256* G, ChunkReader& reader,
                          Stash<NCH>& stash) {
    const std::uint64_t steps = g.steps(grp);
    const std::int32_t* masks = g.mask.data() + g.first.data()[grp] * lanes;
    GroupSums<NCH> acc;
    for (unsigned k = 0; k < NCH; ++k) acc.s[k] = _mm256_setzero_ps();
    acc.sw = _mm256_setzero_ps();
    for (std::uint64_t rb = r0; rb < r1; rb += stash.batch_rows) {
        const std::uint64_t re = rb + stash.batch_rows < r1 ? rb + stash.batch_rows : r1;
        for (std::uint64_t r = rb; r < re; ++r) {
            const float* row = job.input_row(r);
            const std::uint64_t e0 = (r - rb) * steps;
            footprint_row<NCH>(job, g, grp, row, _mm256_set1_ps(fy0[r - r0]), _mm256_set1_ps(fy1[r - r0]), reader,
                               [&](auto, std::uint64_t t, __m256 cov, __m256, const __m256* v) {
                                   for (unsigned k = 0; k < NCH; ++k) _mm256_store_ps(stash.values(e0 + t, k), v[k]);
                                   _mm256_store_ps(stash.cov(e0 + t), cov);
                                   _mm256_store_ps(stash.dist(e0 + t), distance<NCH>(G, v));
                               });
        }
        stash.powers(g, grp, (re - rb) * steps);
        for (std::uint64_t e = 0; e < (re - rb) * steps; e += steps) {
            for (std::uint64_t t = 0; t < steps; ++t) {
                const __m256 m =
                    _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(masks + t * lanes)));
                // A masked lane's weight must be +0, whatever its stale power.
                const __m256 weight = _mm256_and_ps(
                    _mm256_mul_ps(_mm256_load_ps(stash.cov(e + t)), _mm256_load_ps(stash.dist(e + t))), m);
                for (unsigned k = 0; k < NCH; ++k)
                    acc.s[k] = _mm256_add_ps(acc.s[k], _mm256_mul_ps(_mm256_load_ps(stash.values(e + t, k)), weight));
                acc.sw = _mm256_add_ps(acc.sw, weight);
            }
        }
    }
    return acc;
}

// Output row i: the weighted mean of every group, or its guidance where the
// weight sum is not above 0.
template <unsigned NCH, PowerMode MODE>
void weighted_row(const Job& job, const ColumnGroups& g, std::uint64_t i, float* const* gline, ChunkReader& reader,
                  Stash<NCH>& stash) {
    const AxisTable& R = *job.rows;
    const std::uint64_t r0 = R.start.data()[i], r1 = R.stop.data()[i];
    const float* fy0 = R.lead.data() + R.offset.data()[i];
    const float* fy1 = R.trail.data() + R.offset.data()[i];
    const __m256 zero = _mm256_setzero_ps();
    for (std::uint64_t grp = 0; grp < g.count; ++grp) {
        __m256 G[NCH];
        const __m256i cols = _mm256_load_si256(reinterpret_cast<const __m256i*>(g.col.data() + grp * lanes));
        for (unsigned k = 0; k < NCH; ++k)
            G[k] = g.natural ? _mm256_loadu_ps(gline[k] + grp * lanes) : _mm256_i32gather_ps(gline[k], cols, 4);
        GroupSums<NCH> s;
        if constexpr (MODE == PowerMode::general) s = stash_sums<NCH>(job, g, grp, r0, r1, fy0, fy1, G, reader, stash);
        else s = footprint_sums<NCH, MODE>(job, g, grp, r0, r1, fy0, fy1, G, reader);
        const __m256 take = _mm256_cmp_ps(s.sw, zero, _CMP_GT_OQ);
        __m256 o[NCH];
        for (unsigned k = 0; k < NCH; ++k) o[k] = _mm256_blendv_ps(G[k], _mm256_div_ps(s.s[k], s.sw), take);
        store_group<NCH>(job, g, i, grp, o);
    }
}

template <unsigned NCH, PowerMode MODE>
void weighted_means_n(const Job& job) {
    const ColumnGroups g = column_groups(job, true);
    // Guidance of the current output row, one line per channel (a lane of a
    // partial group may read up to its group's end).
    const std::uint64_t line = checked_mul(g.count, lanes);
    Buffer<float> gbuf = Buffer<float>::zeroed(checked_mul(line, NCH));
    float* gline[NCH];
    for (unsigned k = 0; k < NCH; ++k) gline[k] = gbuf.data() + k * line;
    ChunkReader reader;
    Stash<NCH> stash(g, job.l, MODE == PowerMode::general);

    // Row i needs the averages of rows i - 1 .. i + 1. Computing them just ahead
    // of their use keeps the input rows of both passes in cache together.
    const std::uint64_t a_end = job.avg_end();
    for (std::uint64_t q = job.avg_begin(); q < job.row_begin + 2 && q < a_end; ++q)
        region_row<NCH>(job, g, reader, q);
    for (std::uint64_t i = job.row_begin; i < job.row_end; ++i) {
        guidance_row<NCH>(job, i, gline);
        weighted_row<NCH, MODE>(job, g, i, gline, reader, stash);
        if (i + 2 < a_end) region_row<NCH>(job, g, reader, i + 2);
    }
}

const Kernels kernels{&box_means, &weighted_means};

}  // namespace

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

}  // namespace tresvale::dpid_detail::avx2

namespace tresvale::dpid_detail {

const Kernels* avx2_kernels(const Job& job) {
    // Column offsets are 32-bit gather indices.
    const std::uint64_t stride = static_cast<std::uint64_t>(job.s_col < 0 ? -job.s_col : job.s_col);
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (job.W > 1 && stride != 0 && job.W - 1 > limit / stride) return nullptr;
    return &avx2::kernels;
}

}  // namespace tresvale::dpid_detail

#endif  // __x86_64__
