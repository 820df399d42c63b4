// AVX2 region sums of the downscaler: the l = 0 box means in one pass, and the
// region averages of one output row that the guidance reads.
#include "dpid/dpid_footprints_avx2.hpp"

#if defined(__x86_64__)

#include <cstdint>

namespace tresvale::dpid_detail::avx2 {

namespace {

// Lane c is all ones where c < n, the form maskstore expects: n = 3 sets lanes 0 to 2 and clears 3
// to 7.
inline __m256i lane_prefix_mask(unsigned n) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), idx);
}

// Region sums of the eight cells of group grp in output row q.
template <unsigned NCH>
inline GroupSums<NCH> region_sums(const Job& job, const ColumnGroups& g, std::uint64_t q, std::uint64_t grp,
                                  ChunkReader& reader) {
    const AxisTable& R = *job.rows;
    const std::uint64_t r0 = R.start.data()[q], r1 = R.stop.data()[q];
    // The factors of all output rows share one array; offset[q] is where row q's begin, so entry 0
    // belongs to input row r0.
    const float* fy0 = R.lead.data() + R.offset.data()[q];
    const float* fy1 = R.trail.data() + R.offset.data()[q];
    return footprint_sums<NCH, PowerMode::zero>(job, g, grp, r0, r1, fy0, fy1, nullptr, reader);
}

template <unsigned NCH>
bool box_means_n(const Job& job) {
    const ColumnGroups g = column_groups(job, false);
    ChunkReader reader;
    bool complete = true;
    const __m256 zero = _mm256_setzero_ps();
    for (std::uint64_t q = job.row_begin; q < job.row_end; ++q) {
        for (std::uint64_t grp = 0; grp < g.count; ++grp) {
            const unsigned n = valid_lanes(g, grp);
            const GroupSums<NCH> s = region_sums<NCH>(job, g, q, grp, reader);
            __m256 o[NCH];
            for (unsigned k = 0; k < NCH; ++k) o[k] = _mm256_div_ps(s.s[k], s.sw);
            const int positive = _mm256_movemask_ps(_mm256_cmp_ps(s.sw, zero, _CMP_GT_OQ));
            // Only the low n bits count, as lanes past n hold no cell. With n = 3 the mask is 7,
            // so a zero or NaN weight sum in lane 2 leaves 3 and clears complete. The quotient is
            // stored regardless, so the result is the caller's only notice.
            if ((positive & ((1 << n) - 1)) != (1 << n) - 1) complete = false;
            store_group<NCH>(job, g, q, grp, o);
        }
    }
    return complete;
}

}  // namespace

template <unsigned NCH>
void region_row(const Job& job, const ColumnGroups& g, ChunkReader& reader, std::uint64_t q) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 eps = _mm256_set1_ps(epsilon);
    for (std::uint64_t grp = 0; grp < g.count; ++grp) {
        const unsigned n = valid_lanes(g, grp);
        const GroupSums<NCH> s = region_sums<NCH>(job, g, q, grp, reader);
        // max(S_w, eps): maxps returns its second operand when the first is NaN.
        const __m256 inv = _mm256_div_ps(one, _mm256_max_ps(s.sw, eps));
        for (unsigned k = 0; k < NCH; ++k) {
            // The + 1 keeps slot 0 free for the left border: cell j sits at j + 1, the centre of
            // the three entries guidance_row reads for it.
            float* line = job.avg + k * job.avg_plane + avg_slot(q) * job.avg_row + 1;
            // An empty cell with zero sums becomes 0 here, where dividing by its own weight sum
            // would give NaN.
            const __m256 a = _mm256_mul_ps(s.s[k], inv);
            if (g.natural) {
                float* dst = line + grp * lanes;
                if (n == lanes) _mm256_storeu_ps(dst, a);
                else _mm256_maskstore_ps(dst, lane_prefix_mask(n), a);
            } else {
                alignas(32) float tmp[lanes];
                _mm256_store_ps(tmp, a);
                const std::int32_t* cols = g.col.data() + grp * lanes;
                // Out of natural order, neighbouring lanes need not be neighbouring columns, so
                // each valid lane goes to its own column.
                for (unsigned c = 0; c < n; ++c) line[cols[c]] = tmp[c];
            }
        }
    }
    for (unsigned k = 0; k < NCH; ++k) {
        float* row = job.avg + k * job.avg_plane + avg_slot(q) * job.avg_row;
        // Repeating the edge cells spares guidance_row a column clamp. This must follow the whole
        // group loop, since any group may hold an edge column when the order is not natural.
        row[0] = row[1];
        row[job.w + 1] = row[job.w];
    }
}

// The weighted means call region_row from another translation unit, so both channel counts are
// instantiated here.
template void region_row<1>(const Job&, const ColumnGroups&, ChunkReader&, std::uint64_t);
template void region_row<3>(const Job&, const ColumnGroups&, ChunkReader&, std::uint64_t);

bool box_means(const Job& job) { return job.nch == 1 ? box_means_n<1>(job) : box_means_n<3>(job); }

}  // namespace tresvale::dpid_detail::avx2

#endif  // __x86_64__
