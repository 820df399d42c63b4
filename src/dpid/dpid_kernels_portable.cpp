// Portable kernels of the downscaler: one output cell at a time, every value
// float32, every sum in footprint order (rows ascending, then columns).
#include <cmath>
#include <cstdint>

#include "dpid/dpid_kernels.hpp"

namespace tresvale::dpid_detail {

namespace {

// Region sums of cell (q, p): S per channel and the coverage total S_w.
struct CellSums {
    float s[3];
    float sw;
};

// Calls visit(coverage, pixel) for every pixel of the footprint of cell (q, p),
// rows ascending, then columns: the order every footprint sum is taken in.
template <class Visit>
inline void for_each_footprint_pixel(const Job& job, std::uint64_t q, std::uint64_t p, Visit&& visit) {
    const AxisTable& R = *job.rows;
    const AxisTable& X = *job.cols;
    const std::uint64_t r0 = R.start.data()[q], r1 = R.stop.data()[q];
    const std::uint64_t c0 = X.start.data()[p], c1 = X.stop.data()[p];
    const float* fy0 = R.lead.data() + R.offset.data()[q] - r0;
    const float* fy1 = R.trail.data() + R.offset.data()[q] - r0;
    const float* fxx = X.product.data() + X.offset.data()[p] - c0;
    for (std::uint64_t r = r0; r < r1; ++r) {
        const float a = fy0[r], b = fy1[r];
        const float* row = job.input_row(r);
        for (std::uint64_t c = c0; c < c1; ++c)
            visit((fxx[c] * a) * b, row + static_cast<std::int64_t>(c) * job.s_col);
    }
}

inline CellSums region_sums(const Job& job, std::uint64_t q, std::uint64_t p) {
    CellSums out{{0.0f, 0.0f, 0.0f}, 0.0f};
    for_each_footprint_pixel(job, q, p, [&](float cov, const float* px) {
        for (unsigned k = 0; k < job.nch; ++k) out.s[k] = out.s[k] + px[k * job.s_ch] * cov;
        out.sw = out.sw + cov;
    });
    return out;
}

// max(S_w, eps) with a NaN S_w giving eps.
inline float average_divisor(float sw) { return sw > epsilon ? sw : epsilon; }

bool box_means(const Job& job) {
    bool complete = true;
    for (std::uint64_t q = job.row_begin; q < job.row_end; ++q) {
        for (std::uint64_t p = 0; p < job.w; ++p) {
            const CellSums s = region_sums(job, q, p);
            float* o = job.out_row(q) + p * job.nch;
            if (s.sw > 0.0f) {
                for (unsigned k = 0; k < job.nch; ++k) o[k] = s.s[k] / s.sw;
            } else {
                complete = false;
            }
        }
    }
    return complete;
}

void region_row(const Job& job, std::uint64_t q) {
    for (std::uint64_t p = 0; p < job.w; ++p) {
        const CellSums s = region_sums(job, q, p);
        const float inv = 1.0f / average_divisor(s.sw);
        for (unsigned k = 0; k < job.nch; ++k)
            job.avg[k * job.avg_plane + avg_slot(q) * job.avg_row + p + 1] = s.s[k] * inv;
    }
    for (unsigned k = 0; k < job.nch; ++k) {
        float* row = job.avg + k * job.avg_plane + avg_slot(q) * job.avg_row;
        row[0] = row[1];
        row[job.w + 1] = row[job.w];
    }
}

void weighted_means(const Job& job) {
    // Row i needs the averages of rows i - 1 .. i + 1, computed just ahead of use.
    const std::uint64_t a_end = job.avg_end();
    for (std::uint64_t q = job.avg_begin(); q < job.row_begin + 2 && q < a_end; ++q) region_row(job, q);
    for (std::uint64_t i = job.row_begin; i < job.row_end; ++i) {
        if (i + 2 < a_end) region_row(job, i + 2);
        const std::uint64_t nrow[3] = {i == 0 ? 0 : i - 1, i, i + 1 < job.h ? i + 1 : job.h - 1};
        for (std::uint64_t j = 0; j < job.w; ++j) {
            float g[3] = {0.0f, 0.0f, 0.0f};
            for (unsigned k = 0; k < job.nch; ++k) {
                float acc = 0.0f;
                for (int a = 0; a < 3; ++a) {
                    const float* arow = job.avg + k * job.avg_plane + avg_slot(nrow[a]) * job.avg_row + j;
                    for (int b = 0; b < 3; ++b) acc = acc + arow[b] * guidance_weights[a][b];
                }
                g[k] = acc * guidance_scale;
            }

            float t[3] = {0.0f, 0.0f, 0.0f};
            float tw = 0.0f;
            for_each_footprint_pixel(job, i, j, [&](float cov, const float* px) {
                float v[3];
                for (unsigned k = 0; k < job.nch; ++k) v[k] = px[k * job.s_ch];
                float weight = cov;
                if (job.mode != PowerMode::zero) {
                    float d;
                    if (job.nch == 1) {
                        d = std::fabs(g[0] - v[0]);
                    } else {
                        const float d0 = g[0] - v[0], d1 = g[1] - v[1], d2 = g[2] - v[2];
                        d = std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
                    }
                    // powf(d, 1) is d for every d (powf is within 1 ulp), so it is skipped.
                    const float pw = job.mode == PowerMode::one ? d : ::powf(d, job.l);
                    weight = cov * pw;
                }
                for (unsigned k = 0; k < job.nch; ++k) t[k] = t[k] + v[k] * weight;
                tw = tw + weight;
            });
            float* o = job.out_row(i) + j * job.nch;
            if (tw > 0.0f) {
                for (unsigned k = 0; k < job.nch; ++k) o[k] = t[k] / tw;
            } else {
                for (unsigned k = 0; k < job.nch; ++k) o[k] = g[k];
            }
        }
    }
}

const Kernels kernels{&box_means, &weighted_means};

}  // namespace

const Kernels& portable_kernels() { return kernels; }

}  // namespace tresvale::dpid_detail
