// Detail-preserving image downscaling: argument dispatch, footprint tables and
// their validation. The arithmetic per cell lives in the kernels
// (dpid_kernels_*.cpp), which all follow the same operation order.
#include "dpid/dpid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/cpu_features.hpp"
#include "dpid/dpid_kernels.hpp"
#include "core/failure.hpp"
#include "core/messages.hpp"

namespace tresvale {

namespace {

using dpid_detail::AxisTable;
using dpid_detail::Job;
using dpid_detail::Kernels;
using dpid_detail::PowerMode;

// min/max that return the other operand when one is NaN.
inline float min_ignoring_nan(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

inline float max_ignoring_nan(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return b > a ? b : a;
}

// Footprint bounds of one axis before validation: nothing here is sized by the
// footprints themselves, so absurd bounds cannot cause absurd allocations.
struct AxisBounds {
    std::uint64_t n = 0;
    std::uint64_t len = 0;  // input length along the axis
    Buffer<std::uint64_t> start, stop;
    Buffer<float> lo, hi;
    bool any_nonempty = false;
};

AxisBounds axis_bounds(std::uint64_t n, std::uint64_t len) {
    AxisBounds b;
    b.n = n;
    b.len = len;
    b.start = Buffer<std::uint64_t>::uninitialized(n);
    b.stop = Buffer<std::uint64_t>::uninitialized(n);
    b.lo = Buffer<float>::uninitialized(n);
    b.hi = Buffer<float>::uninitialized(n);
    const float f_len = static_cast<float>(len);
    const float scale = f_len / static_cast<float>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float lo = static_cast<float>(i) * scale;
        const float hi = scale + lo;
        const std::uint64_t s = saturating_index(std::floor(lo));
        const std::uint64_t e = saturating_index(min_ignoring_nan(std::ceil(hi), f_len));
        b.start.data()[i] = s;
        b.stop.data()[i] = e;
        b.lo.data()[i] = lo;
        b.hi.data()[i] = hi;
        if (s < e) b.any_nonempty = true;
    }
    return b;
}

struct Validation {
    const AxisBounds& rows;
    const AxisBounds& cols;

    bool nonempty(const AxisBounds& a, std::uint64_t i) const {
        return a.start.data()[i] < a.stop.data()[i];
    }
    bool past_end(const AxisBounds& a, std::uint64_t i) const {
        return nonempty(a, i) && a.stop.data()[i] > a.len;
    }
    bool cell_bad(std::uint64_t q, std::uint64_t p) const {
        return nonempty(rows, q) && nonempty(cols, p) && (past_end(rows, q) || past_end(cols, p));
    }

    // A footprint's rows are all checked before its last column; the first row
    // index that fails is the one reported.
    [[noreturn]] void fail_cell(std::uint64_t q, std::uint64_t p) const {
        if (past_end(rows, q)) {
            const std::uint64_t s = rows.start.data()[q];
            checked_index(s > rows.len ? s : rows.len, rows.len);
        }
        checked_index(cols.stop.data()[p] - 1, cols.len);
        TV_ASSERT(false);
        __builtin_unreachable();
    }

    // When the sweep over output pixels first reads cell (q, p): pixel (i, j)
    // visits the cells of its clamped 3 x 3 neighbourhood, offsets (a, b) in
    // row-major order, so a cell is first reached from i = max(q - 1, 0) with the
    // smallest offset that lands on it (likewise for columns).
    struct Time {
        std::uint64_t i, j;
        int a, b;
        bool operator<(const Time& o) const {
            if (i != o.i) return i < o.i;
            if (j != o.j) return j < o.j;
            if (a != o.a) return a < o.a;
            return b < o.b;
        }
    };
    static Time first_visit(std::uint64_t q, std::uint64_t p) {
        return Time{q == 0 ? 0 : q - 1, p == 0 ? 0 : p - 1, q == 0 ? -1 : 1, p == 0 ? -1 : 1};
    }

    // Raises the failure that the plain sweep would meet first, if any.
    void run(std::uint64_t channels, bool has_channel_axis) const {
        // The first footprint read is that of cell (0, 0).
        if (cell_bad(0, 0)) fail_cell(0, 0);
        if (has_channel_axis && nonempty(rows, 0) && nonempty(cols, 0) && channels < 3)
            check_array_index(false);

        std::uint64_t first_row = rows.n, first_col = cols.n;
        for (std::uint64_t q = 0; q < rows.n && first_row == rows.n; ++q)
            if (nonempty(rows, q)) first_row = q;
        for (std::uint64_t p = 0; p < cols.n && first_col == cols.n; ++p)
            if (nonempty(cols, p)) first_col = p;
        if (first_row == rows.n || first_col == cols.n) return;  // nothing is ever read

        // The earliest bad cell of a bad row is at its first non-empty column, and
        // the earliest bad cell of a bad column at its first non-empty row.
        bool found = false;
        std::uint64_t bq = 0, bp = 0;
        Time best{};
        auto consider = [&](std::uint64_t q, std::uint64_t p) {
            const Time t = first_visit(q, p);
            if (!found || t < best) {
                found = true;
                best = t;
                bq = q;
                bp = p;
            }
        };
        for (std::uint64_t q = 0; q < rows.n; ++q)
            if (past_end(rows, q)) consider(q, first_col);
        for (std::uint64_t p = 0; p < cols.n; ++p)
            if (past_end(cols, p)) consider(first_row, p);
        if (found) fail_cell(bq, bp);
    }
};

// Coverage factors of every footprint entry; all footprints lie inside the input.
AxisTable axis_table(const AxisBounds& b) {
    AxisTable t;
    t.n = b.n;
    t.start = Buffer<std::uint64_t>::uninitialized(b.n);
    t.stop = Buffer<std::uint64_t>::uninitialized(b.n);
    t.offset = Buffer<std::uint64_t>::uninitialized(checked_add(b.n, 1));
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < b.n; ++i) {
        std::uint64_t s = b.start.data()[i], e = b.stop.data()[i];
        if (s >= e) e = s = (s < b.len ? s : b.len);  // empty: keep it empty and in range
        TV_ASSERT(e <= b.len);
        t.start.data()[i] = s;
        t.stop.data()[i] = e;
        t.offset.data()[i] = total;
        total = checked_add(total, e - s);
    }
    t.offset.data()[b.n] = total;
    t.lead = Buffer<float>::uninitialized(total);
    t.trail = Buffer<float>::uninitialized(total);
    t.product = Buffer<float>::uninitialized(total);
    for (std::uint64_t i = 0; i < b.n; ++i) {
        const float lo = b.lo.data()[i], hi = b.hi.data()[i];
        std::uint64_t k = t.offset.data()[i];
        for (std::uint64_t r = t.start.data()[i]; r < t.stop.data()[i]; ++r, ++k) {
            const float f0 = min_ignoring_nan(1.0f, 1.0f - max_ignoring_nan(0.0f, lo - static_cast<float>(r)));
            const float f1 = min_ignoring_nan(1.0f, 1.0f - max_ignoring_nan(0.0f, static_cast<float>(r + 1) - hi));
            t.lead.data()[k] = f0;
            t.trail.data()[k] = f1;
            t.product.data()[k] = f1 * f0;
        }
    }
    return t;
}

const Kernels& choose_kernels(const Job& job) {
#if defined(__x86_64__)
    if (simd_level() >= SimdLevel::avx2) {
        if (const Kernels* k = dpid_detail::avx2_kernels(job)) return *k;
    }
#else
    (void)job;
#endif
    return dpid_detail::portable_kernels();
}

}  // namespace

std::size_t dpid_result_rank(std::size_t input_rank) {
    if (input_rank != 2 && input_rank != 3)
        raise_failure(messages::incompatible_rank + std::to_string(input_rank));
    return input_rank;
}

DpidPlan::DpidPlan(std::uint64_t H, std::uint64_t W, std::uint64_t C, bool grey, std::uint64_t h, std::uint64_t w,
                   float l)
    : H_(H), W_(W), C_(grey ? 1 : C), nch_(grey ? 1 : 3), h_(h), w_(w), l_(l) {
    if (h == 0 || w == 0) return;
    const AxisBounds row_bounds = axis_bounds(h, H);
    const AxisBounds col_bounds = axis_bounds(w, W);
    Validation{row_bounds, col_bounds}.run(C_, !grey);
    // With every footprint empty, every average, guidance and output is +0.
    zero_ = !row_bounds.any_nonempty || !col_bounds.any_nonempty;
    if (zero_) return;
    rows_ = axis_table(row_bounds);
    cols_ = axis_table(col_bounds);
}

RowRange DpidPlan::input_rows(std::uint64_t r0, std::uint64_t r1) const {
    TV_ASSERT(r0 <= r1 && r1 <= h_);
    if (r0 == r1 || zero_ || w_ == 0) return RowRange{0, 0};
    // The guidance of rows r0 .. r1 - 1 reads the region averages of their
    // neighbours too; footprints are ordered along the axis, but the extremes
    // are taken over every row to need no such argument.
    const std::uint64_t q0 = r0 == 0 ? 0 : r0 - 1, q1 = r1 < h_ ? r1 + 1 : h_;
    RowRange range{H_, 0};
    for (std::uint64_t q = q0; q < q1; ++q) {
        const std::uint64_t s = rows_.start.data()[q], e = rows_.stop.data()[q];
        if (s == e) continue;
        range.first = std::min(range.first, s);
        range.end = std::max(range.end, e);
    }
    if (range.end == 0) range.first = 0;
    return range;
}

void DpidPlan::run(const InputView& band, std::uint64_t first_row, std::uint64_t r0, std::uint64_t r1,
                   float* out) const {
    TV_ASSERT(r0 <= r1 && r1 <= h_);
    if (r0 == r1 || w_ == 0) return;
    const std::uint64_t row_floats = w_ * nch_;
    if (zero_) {
        std::fill_n(out, (r1 - r0) * row_floats, 0.0f);
        return;
    }
    const RowRange need = input_rows(r0, r1);
    const bool grey = nch_ == 1;
    TV_ASSERT(band.rank == (grey ? 2u : 3u) && band.shape[1] == W_ && (grey || band.shape[2] >= 3));
    TV_ASSERT(need.first == need.end || (first_row <= need.first && need.end - first_row <= band.shape[0]));

    Job job;
    job.origin = band.data;
    job.origin_row = first_row;
    job.s_row = band.strides[0];
    job.s_col = band.strides[1];
    job.s_ch = grey ? 0 : band.strides[2];
    job.H = H_;
    job.W = W_;
    job.nch = nch_;
    job.h = h_;
    job.w = w_;
    job.rows = &rows_;
    job.cols = &cols_;
    job.row_begin = r0;
    job.row_end = r1;
    job.out = out;  // every cell is written below
    job.l = l_;
    job.mode = l_ == 0.0f ? PowerMode::zero : (l_ == 1.0f ? PowerMode::one : PowerMode::general);

    const Kernels& kernels = choose_kernels(job);
    // With l = 0 each weight is the coverage, so the weighted sums are the region
    // sums and one pass suffices unless some cell needs the guidance.
    if (job.mode == PowerMode::zero && kernels.box_means(job)) return;

    job.avg_row = checked_add(w_, 2);
    job.avg_plane = checked_mul(job.avg_row, dpid_detail::avg_slots);
    Buffer<float> avg = Buffer<float>::uninitialized(checked_mul(job.avg_plane, nch_));
    job.avg = avg.data();
    kernels.weighted_means(job);
}

void dpid_resize(FloatArray input, std::uint64_t h, std::uint64_t w, float l, const ResultImage& result) {
    const FloatArray src = std::move(input);  // freed when this call ends, on every path

    const std::size_t rank = dpid_result_rank(src.rank());
    const bool grey = rank == 2;
    TV_ASSERT(result.rank == rank && result.h == h && result.w == w);
    const DpidPlan plan(src.dim(0), src.dim(1), grey ? 1 : src.dim(2), grey, h, w, l);
    // The whole image is one band.
    plan.run(src.view(), 0, 0, h, result.data);
}

}  // namespace tresvale
