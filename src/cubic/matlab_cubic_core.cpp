// MATLAB-compatible bicubic resize: the cubic kernel, the per-axis contribution
// tables, and the separable resize built on them.
//
// The resize runs both passes fused: the first pass produces intermediate rows
// on demand, a few at a time, and the second consumes them while they are still
// in cache, one stripe of output columns after another. Width passes work on
// tiles of 16 lines transposed in registers, so that each tap is a contiguous
// vector load times a broadcast weight. The image is read in place, along its
// memory: one stored column by column is turned (resize_image). Every output element is still the sum
// of its taps in table order, starting at +0.0, exactly as a plain loop would
// compute it; only the order in which elements are visited changes.
#include "cubic/matlab_cubic_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/cpu_features.hpp"
#include "cubic/cubic_kernels.hpp"
#include "core/messages.hpp"

namespace tresvale {

float cubic_kernel(float x) noexcept {
    const float t = std::fabs(x);
    const float x2 = x * x;
    const float x3 = x2 * t;
    if (t <= 1.0f) return ((-2.5f * x2) + (1.5f * x3)) + 1.0f;
    if (t <= 2.0f) return ((-4.0f * t) + ((2.5f * x2) + (-0.5f * x3))) + 2.0f;
    return 0.0f;  // also for NaN: both comparisons fail
}

namespace {

// m modulo `period`, non-negative, as (m % p + p) % p. The common cases need no
// division; everything else, including a zero period, goes through the checked
// remainder.
inline std::int64_t fold_position(std::int64_t m, std::int64_t period) {
    if (m >= 0 && m < period) return m;
    if (m < 0 && m >= -period) return m + period;
    return checked_rem(checked_rem(m, period) + period, period);
}

}  // namespace

ContributionTables cubic_contributions(std::uint64_t in_len, std::uint64_t out_len, float scale) {
    ContributionTables tables;
    if (out_len == 0) return tables;

    const bool shrinking = scale < 1.0f;
    float width = 4.0f;
    if (shrinking) width = 4.0f / scale;
    const std::uint64_t taps = checked_add(saturating_index(std::ceil(width)), 2);
    const float inv = 1.0f / scale;
    const float offset = (1.0f - inv) * 0.5f;
    const float half = width * 0.5f;

    // Mirror table: 0, 1, ..., n-1, n-1, ..., 1, 0.
    const std::uint64_t period = checked_mul(in_len, 2);
    Buffer<std::uint64_t> mirror = Buffer<std::uint64_t>::uninitialized(period);
    for (std::uint64_t k = 0; k < in_len; ++k) {
        mirror[k] = k;
        mirror[period - 1 - k] = k;
    }
    const std::uint64_t cells = checked_mul(out_len, taps);
    Buffer<float> weights = Buffer<float>::uninitialized(cells);
    Buffer<std::uint64_t> indices = Buffer<std::uint64_t>::uninitialized(cells);

    // The mirror table fits in memory, so its length is far below 2^63.
    const auto signed_period = static_cast<std::int64_t>(period);
    // Range of the raw accesses below: row + j < out_len * taps = cells by the
    // loop bounds, and fold_position returns a value in [0, period) or fails.
    float* const w_cells = weights.data();
    std::uint64_t* const i_cells = indices.data();
    const std::uint64_t* const mirror_at = mirror.data();
    for (std::uint64_t r = 0; r < out_len; ++r) {
        const float u = ((static_cast<float>(r) + 1.0f) * inv) + offset;
        const std::int64_t left = saturating_signed_index(std::floor(u - half));
        float sum = 0.0f;
        const std::uint64_t row = r * taps;
        for (std::uint64_t j = 0; j < taps; ++j) {
            // Wrapping arithmetic: left - 1 + j never leaves i64 for real sizes,
            // and must not be undefined behaviour for absurd ones.
            const auto m = static_cast<std::int64_t>(static_cast<std::uint64_t>(left) - 1 + j);
            const float x = (u - static_cast<float>(m)) + (-1.0f);
            const float weight = shrinking ? scale * cubic_kernel(x * scale) : cubic_kernel(x);
            const std::int64_t q = fold_position(m, signed_period);
            w_cells[row + j] = weight;
            i_cells[row + j] = mirror_at[static_cast<std::uint64_t>(q)];
            sum = sum + weight;
        }
        if (sum != 0.0f) {
            for (std::uint64_t j = 0; j < taps; ++j) w_cells[row + j] = w_cells[row + j] / sum;
        }
    }

    // Drop the columns that are zero (of either sign) in every row.
    Buffer<std::uint64_t> kept = Buffer<std::uint64_t>::uninitialized(taps);
    std::uint64_t k_count = 0;
    for (std::uint64_t j = 0; j < taps; ++j) {
        bool nonzero = false;
        for (std::uint64_t r = 0; r < out_len && !nonzero; ++r) nonzero = w_cells[r * taps + j] != 0.0f;
        if (nonzero) kept[k_count++] = j;
    }
    const std::uint64_t kept_cells = checked_mul(out_len, k_count);
    tables.rows = out_len;
    tables.columns = k_count;
    tables.weights = Buffer<float>::uninitialized(kept_cells);
    tables.indices = Buffer<std::uint64_t>::uninitialized(kept_cells);
    // kept[c] < taps, so every source cell is below out_len * taps.
    float* const w_out = tables.weights.data();
    std::uint64_t* const i_out = tables.indices.data();
    const std::uint64_t* const kept_at = kept.data();
    for (std::uint64_t r = 0; r < out_len; ++r) {
        for (std::uint64_t c = 0; c < k_count; ++c) {
            w_out[r * k_count + c] = w_cells[r * taps + kept_at[c]];
            i_out[r * k_count + c] = i_cells[r * taps + kept_at[c]];
        }
    }
    return tables;
}

namespace {

using cubic::HeightPassKernels;
using cubic::tile_lines;
using cubic::WidthPassKernels;

// Working-set limits, in floats. A transposed tile of 2048 positions (128 KiB)
// lives in L2 rather than L1, yet runs faster than L1-sized tiles: each
// transpose then reads long runs along its 16 input rows, keeping the memory
// stream busy instead of stopping it for every short chunk's taps (tiles of
// 256 to 1024 positions with the next chunk's input prefetched while the taps
// run, into L1 or L2, every line or every 8th, measured no faster; nor did
// running the taps 16 columns at a time, each group as soon as its positions
// were transposed). The ring
// of intermediate rows (or the block of height-pass rows) may spill from L2 to
// L3: fewer, wider stripes write each result row in longer runs, which matters
// more when enlarging (the result is then the largest stream) than the L2
// misses of the height taps.
constexpr std::uint64_t tile_positions_target = 2048;
constexpr std::uint64_t chunk_columns_max = 128;
constexpr std::uint64_t stripe_floats_budget = 256 * 1024;

// The kernels of each pass, chosen once per call: the AVX2 loops when the CPU
// has AVX2 and TRESVALE_DISABLE_CPU_FEATURES does not turn it off, otherwise
// the portable loops. Both give the same bits. Within a pass:
//   width:  transpose_in fills every tile (load_tile: forwards, backwards,
//           plane by plane); width_taps_dense runs chunks whose columns all
//           read consecutive positions, width_taps the others (the borders);
//           transpose_out writes the ring rows or result rows, store_turned
//           the result of a turned image.
//   height: height_taps_result writes result rows (streaming stores),
//           height_taps every row that is read again.
// The fused form needs taps on both axes and tiles within 32-bit offsets;
// otherwise resize_simple runs.
const WidthPassKernels& width_pass_kernels() noexcept {
#if defined(__x86_64__)
    if (simd_level() >= SimdLevel::avx2) return cubic::width_pass_avx2();
#endif
    return cubic::width_pass_portable();
}

const HeightPassKernels& height_pass_kernels() noexcept {
#if defined(__x86_64__)
    if (simd_level() >= SimdLevel::avx2) return cubic::height_pass_avx2();
#endif
    return cubic::height_pass_portable();
}

// The input image as H rows of W pixels of C channels, through its strides.
struct Source {
    const float* data;
    std::uint64_t height, width, channels;
    std::int64_t row_stride, col_stride, channel_stride;

    const float* row(std::uint64_t i) const noexcept {
        return data + static_cast<std::int64_t>(i) * row_stride;
    }
    const float* at(const float* row_ptr, std::uint64_t j, std::uint64_t ch) const noexcept {
        return row_ptr + static_cast<std::int64_t>(j) * col_stride +
               static_cast<std::int64_t>(ch) * channel_stride;
    }
};

// The same image with rows and columns exchanged.
Source turned(const Source& s) noexcept {
    Source t = s;
    t.height = s.width;
    t.width = s.height;
    t.row_stride = s.col_stride;
    t.col_stride = s.row_stride;
    return t;
}

// How the values of one line lie in memory, from the line's pixel 0:
//   interleaved: value x = j * C + ch at line + lead + step * x (step +1 or -1),
//                where pixels run one way and their channels the other (a
//                flipped view of one axis) the three values of each pixel
//                come in reverse order and `swap_channels` says so;
//   planar:      pixel j of channel ch at line + step * j + ch * plane;
//   scattered:   at line + j * col_stride + ch * channel_stride, read one by one.
enum class Arrangement { interleaved, planar, scattered };

struct LineLayout {
    Arrangement kind = Arrangement::scattered;
    std::int64_t step = 1;
    std::int64_t lead = 0;
    bool swap_channels = false;
    std::int64_t plane = 0;
    std::int64_t col_stride = 0, channel_stride = 0;
};

LineLayout layout_of(const Source& s) noexcept {
    LineLayout lay;
    lay.col_stride = s.col_stride;
    lay.channel_stride = s.channel_stride;
    const auto C = static_cast<std::int64_t>(s.channels);
    const bool one_pixel = s.width <= 1;
    const auto unit = [](std::int64_t v) { return v == 1 || v == -1; };
    // Interleaved: consecutive channels one float apart, pixels C apart.
    if (C == 1 && (one_pixel || unit(s.col_stride))) {
        lay.kind = Arrangement::interleaved;
        lay.step = one_pixel ? 1 : s.col_stride;
        return lay;
    }
    if (C > 1 && unit(s.channel_stride) && (one_pixel || s.col_stride == C || s.col_stride == -C)) {
        lay.kind = Arrangement::interleaved;
        lay.step = one_pixel ? s.channel_stride : s.col_stride / C;
        lay.swap_channels = s.channel_stride != lay.step;
        lay.lead = lay.swap_channels ? -(C - 1) * lay.step : 0;
        return lay;
    }
    // Planar: consecutive pixels of a channel one float apart.
    const std::int64_t pixel_step = one_pixel ? 1 : s.col_stride;
    if (unit(pixel_step)) {
        lay.kind = Arrangement::planar;
        lay.step = pixel_step;
        lay.plane = s.channel_stride;
    }
    return lay;
}

// Where results go: h rows of w pixels with `out_channels` (1 or 3) values each;
// a one-channel computation into three channels spreads each value. When the
// image was turned for the computation, its line r is the result's column r.
struct Target {
    float* data;
    std::uint64_t row_stride;  // floats between result rows
    std::uint64_t out_channels;
    bool spread;
    bool turned = false;

    float* row(std::uint64_t r) const noexcept { return data + r * row_stride; }
};

// Distance between consecutive rows of a row buffer holding `line` floats per
// row: whole cache lines, and an odd number of them, so that the 16 rows of a
// group fall into different L1 sets instead of all aliasing at 4 KiB strides.
std::uint64_t row_pitch(std::uint64_t line) noexcept {
    std::uint64_t pitch = (line + 15) & ~std::uint64_t{15};
    if ((pitch & 16) == 0) pitch += 16;
    return pitch;
}

void check_indices(const ContributionTables& t, std::uint64_t source_len) {
    const std::uint64_t cells = t.rows * t.columns;
    const std::uint64_t* idx = t.indices.data();
    std::uint64_t worst = 0;
    for (std::uint64_t k = 0; k < cells; ++k) worst = std::max(worst, idx[k]);
    if (cells != 0) checked_index(worst, source_len);
}

// Straightforward two-pass form with a whole intermediate image. Serves the
// shapes the fused form does not plan for (no taps at all, or a tile too large
// for 32-bit offsets).
void resize_simple(const Source& src, const ContributionTables& th, const ContributionTables& tw,
                   bool height_first, const Target& dst) {
    const std::uint64_t C = src.channels;
    const std::uint64_t h = th.rows, w = tw.rows;
    const std::uint64_t Kh = th.columns, Kw = tw.columns;
    const std::uint64_t mid_rows = height_first ? h : src.height;
    const std::uint64_t mid_cols = height_first ? src.width : w;
    Buffer<float> mid = Buffer<float>::uninitialized(checked_mul(checked_mul(mid_rows, mid_cols), C));
    float* m = mid.data();
    auto put = [&](std::uint64_t r, std::uint64_t j, std::uint64_t ch, float v) {
        float* p = dst.row(r) + j * dst.out_channels;
        if (dst.spread) {
            p[0] = v;
            p[1] = v;
            p[2] = v;
        } else {
            p[ch] = v;
        }
    };
    if (height_first) {
        for (std::uint64_t r = 0; r < h; ++r)
            for (std::uint64_t j = 0; j < src.width; ++j)
                for (std::uint64_t ch = 0; ch < C; ++ch) {
                    float sum = 0.0f;
                    for (std::uint64_t c = 0; c < Kh; ++c) {
                        const std::uint64_t i = th.indices.data()[r * Kh + c];
                        sum = sum + th.weights.data()[r * Kh + c] * *src.at(src.row(i), j, ch);
                    }
                    m[(r * mid_cols + j) * C + ch] = sum;
                }
        for (std::uint64_t r = 0; r < h; ++r)
            for (std::uint64_t oc = 0; oc < w; ++oc)
                for (std::uint64_t ch = 0; ch < C; ++ch) {
                    float sum = 0.0f;
                    for (std::uint64_t c = 0; c < Kw; ++c) {
                        const std::uint64_t j = tw.indices.data()[oc * Kw + c];
                        sum = sum + tw.weights.data()[oc * Kw + c] * m[(r * mid_cols + j) * C + ch];
                    }
                    put(r, oc, ch, sum);
                }
    } else {
        for (std::uint64_t i = 0; i < src.height; ++i) {
            const float* row = src.row(i);
            for (std::uint64_t oc = 0; oc < w; ++oc)
                for (std::uint64_t ch = 0; ch < C; ++ch) {
                    float sum = 0.0f;
                    for (std::uint64_t c = 0; c < Kw; ++c) {
                        const std::uint64_t j = tw.indices.data()[oc * Kw + c];
                        sum = sum + tw.weights.data()[oc * Kw + c] * *src.at(row, j, ch);
                    }
                    m[(i * mid_cols + oc) * C + ch] = sum;
                }
        }
        for (std::uint64_t r = 0; r < h; ++r)
            for (std::uint64_t oc = 0; oc < w; ++oc)
                for (std::uint64_t ch = 0; ch < C; ++ch) {
                    float sum = 0.0f;
                    for (std::uint64_t c = 0; c < Kh; ++c) {
                        const std::uint64_t i = th.indices.data()[r * Kh + c];
                        sum = sum + th.weights.data()[r * Kh + c] * m[(i * mid_cols + oc) * C + ch];
                    }
                    put(r, oc, ch, sum);
                }
    }
}

// A run of output columns whose width taps read input columns [in_begin, in_end).
struct Chunk {
    std::uint64_t col_begin, col_end, in_begin, in_end;
    bool dense;  // every column's taps are consecutive input positions
};

struct Stripe {
    std::uint64_t chunk_begin, chunk_end;  // into the chunk list
    std::uint64_t col_begin, col_end;
    std::uint64_t in_begin, in_end;        // union of its chunks' input ranges
};

// Plan of the width pass: chunks of output columns with their tile offsets.
struct WidthPlan {
    Buffer<Chunk> chunks;
    std::uint64_t chunk_count = 0;
    Buffer<std::uint32_t> offsets;  // per table cell: float offset into the chunk's tile
    std::uint64_t tile_floats = 0;  // largest tile
    std::uint64_t out_floats = 0;   // largest transposed output block
};

// Returns false when a tile would be too large for 32-bit offsets.
bool plan_width(const ContributionTables& tw, std::uint64_t C, WidthPlan& plan) {
    const std::uint64_t w = tw.rows, K = tw.columns;
    const std::uint64_t* idx = tw.indices.data();
    // With few taps per column (enlarging) the tile stays small and the block
    // of results is the larger buffer: half as many columns measured better.
    const std::uint64_t columns_cap = K > 8 ? chunk_columns_max : chunk_columns_max / 2;
    plan.chunks = Buffer<Chunk>::uninitialized(w);
    std::uint64_t oc = 0;
    while (oc < w) {
        Chunk ch{oc, oc, std::numeric_limits<std::uint64_t>::max(), 0, false};
        while (oc < w) {
            std::uint64_t lo = ch.in_begin, hi = ch.in_end;
            for (std::uint64_t c = 0; c < K; ++c) {
                lo = std::min(lo, idx[oc * K + c]);
                hi = std::max(hi, idx[oc * K + c] + 1);
            }
            const bool first = ch.col_end == ch.col_begin;
            if (!first && ((hi - lo) * C > tile_positions_target || ch.col_end - ch.col_begin >= columns_cap))
                break;
            ch.in_begin = lo;
            ch.in_end = hi;
            ch.col_end = ++oc;
        }
        const std::uint64_t positions = (ch.in_end - ch.in_begin) * C;
        if (positions > (std::uint64_t{1} << 27)) return false;
        plan.tile_floats = std::max(plan.tile_floats, positions * tile_lines);
        plan.out_floats = std::max(plan.out_floats, (ch.col_end - ch.col_begin) * C * tile_lines);
        plan.chunks[plan.chunk_count++] = ch;
    }
    plan.offsets = Buffer<std::uint32_t>::uninitialized(checked_mul(w, K));
    std::uint32_t* off = plan.offsets.data();
    for (std::uint64_t n = 0; n < plan.chunk_count; ++n) {
        Chunk& ch = plan.chunks.data()[n];
        bool dense = true;
        for (std::uint64_t col = ch.col_begin; col < ch.col_end; ++col)
            for (std::uint64_t c = 0; c < K; ++c) {
                off[col * K + c] = static_cast<std::uint32_t>((idx[col * K + c] - ch.in_begin) * C * tile_lines);
                dense = dense && idx[col * K + c] == idx[col * K] + c;
            }
        ch.dense = dense;
    }
    return true;
}

// Groups consecutive chunks into stripes of at most `max_floats` floats per
// line of the stripe's working set (`per_col` floats per output column when
// `by_output`, else per input column).
Buffer<Stripe> plan_stripes(const WidthPlan& plan, std::uint64_t per_col, bool by_output,
                            std::uint64_t& stripe_count) {
    Buffer<Stripe> stripes = Buffer<Stripe>::uninitialized(plan.chunk_count);
    stripe_count = 0;
    const Chunk* chunks = plan.chunks.data();
    std::uint64_t n = 0;
    while (n < plan.chunk_count) {
        Stripe s{n, n, chunks[n].col_begin, chunks[n].col_begin, chunks[n].in_begin, chunks[n].in_end};
        while (n < plan.chunk_count) {
            const Chunk& ch = chunks[n];
            const std::uint64_t lo = std::min(s.in_begin, ch.in_begin), hi = std::max(s.in_end, ch.in_end);
            const std::uint64_t cols = by_output ? ch.col_end - s.col_begin : hi - lo;
            if (s.chunk_end != s.chunk_begin && cols * per_col > stripe_floats_budget) break;
            s.in_begin = lo;
            s.in_end = hi;
            s.col_end = ch.col_end;
            s.chunk_end = ++n;
        }
        stripes[stripe_count++] = s;
    }
    return stripes;
}

// Sixteen lines for the width pass: the image's rows, or a block of rows the
// height pass made. `start[l]` is pixel `first` of line l.
struct Lines {
    const float* start[tile_lines];
    std::uint64_t first = 0;
    LineLayout layout;
    std::uint64_t channels = 1;
};

// Pixels [from, to) of the 16 lines, transposed into `tile` (value x = pixel *
// C + channel at tile[x * 16 + l]).
void load_tile(const WidthPassKernels& k, const Lines& lines, std::uint64_t from, std::uint64_t to, float* tile) {
    const std::uint64_t C = lines.channels;
    const LineLayout& lay = lines.layout;
    const auto rel = static_cast<std::int64_t>(from - lines.first);
    const float* starts[tile_lines];
    switch (lay.kind) {
        case Arrangement::interleaved:
            for (std::size_t l = 0; l < tile_lines; ++l)
                starts[l] = lines.start[l] + lay.lead + lay.step * rel * static_cast<std::int64_t>(C);
            k.transpose_in(starts, (to - from) * C, lay.step, tile_lines, lay.swap_channels, tile);
            return;
        case Arrangement::planar:
            // One plane at a time, each value into its interleaved place.
            for (std::uint64_t ch = 0; ch < C; ++ch) {
                for (std::size_t l = 0; l < tile_lines; ++l)
                    starts[l] = lines.start[l] + static_cast<std::int64_t>(ch) * lay.plane + lay.step * rel;
                k.transpose_in(starts, to - from, lay.step, C * tile_lines, false, tile + ch * tile_lines);
            }
            return;
        case Arrangement::scattered:
            for (std::size_t l = 0; l < tile_lines; ++l) {
                float* t = tile + l;
                for (std::int64_t j = rel; j < rel + static_cast<std::int64_t>(to - from); ++j)
                    for (std::uint64_t ch = 0; ch < C; ++ch) {
                        *t = lines.start[l][j * lay.col_stride + static_cast<std::int64_t>(ch) * lay.channel_stride];
                        t += tile_lines;
                    }
            }
            return;
    }
}

// Transposed input positions [begin, end) of the current 16 lines. Neighbouring
// chunks share the input columns of their tap windows; keeping the window
// between chunks transposes each of those columns once per group. The window
// slides forward through a buffer twice the largest tile and moves back to the
// start when it would run past the end.
class TileWindow {
public:
    TileWindow(std::uint64_t largest_tile, std::uint64_t per_position)
        : buf_(Buffer<float>::uninitialized(checked_mul(largest_tile, 2))), per_(per_position) {}

    void reset() noexcept { begin_ = end_ = start_ = 0; }

    // Makes positions [b, e) present and returns where position b lies.
    // `load(from, to, dst)` transposes positions [from, to) into dst.
    template <class Load>
    const float* cover(std::uint64_t b, std::uint64_t e, Load&& load) {
        float* const buf = buf_.data();
        const std::uint64_t capacity = buf_.size();
        TV_ASSERT((e - b) * per_ * 2 <= capacity);
        if (end_ > begin_ && b >= begin_ && b <= end_ && e >= end_) {
            std::uint64_t off = start_ + (b - begin_) * per_;
            if (off + (e - b) * per_ > capacity) {
                std::memmove(buf, buf + off, (end_ - b) * per_ * sizeof(float));
                off = 0;
            }
            load(end_, e, buf + off + (end_ - b) * per_);
            start_ = off;
        } else {
            start_ = 0;
            load(b, e, buf);
        }
        begin_ = b;
        end_ = e;
        return buf + start_;
    }

private:
    Buffer<float> buf_;
    std::uint64_t per_;
    std::uint64_t begin_ = 0, end_ = 0, start_ = 0;
};

// The width pass over 16 lines: the one loop both pass orders run. For each
// chunk of a stripe it transposes the chunk's input columns (sharing those of
// the previous chunk), runs the taps and hands the results, laid out as
// out[(column * C + channel) * 16 + line], to `emit(chunk, out)`.
class WidthPass {
public:
    WidthPass(const WidthPassKernels& k, const ContributionTables& tw, const WidthPlan& plan, std::uint64_t C)
        : k_(k), tw_(tw), plan_(plan), C_(C), window_(plan.tile_floats, C * tile_lines),
          out_(Buffer<float>::uninitialized(plan.out_floats)) {}

    template <class Emit>
    void run(const Lines& lines, const Stripe& st, Emit&& emit) {
        const std::uint64_t K = tw_.columns;
        window_.reset();
        auto load = [&](std::uint64_t from, std::uint64_t to, float* at) { load_tile(k_, lines, from, to, at); };
        for (std::uint64_t n = st.chunk_begin; n < st.chunk_end; ++n) {
            const Chunk& ch = plan_.chunks.data()[n];
            const float* tile = window_.cover(ch.in_begin, ch.in_end, load);
            (ch.dense ? k_.width_taps_dense : k_.width_taps)(tile, tw_.weights.data() + ch.col_begin * K,
                                                           plan_.offsets.data() + ch.col_begin * K, K,
                                                           ch.col_end - ch.col_begin, C_, out_.data());
            emit(ch, static_cast<const float*>(out_.data()));
        }
    }

private:
    const WidthPassKernels& k_;
    const ContributionTables& tw_;
    const WidthPlan& plan_;
    std::uint64_t C_;
    TileWindow window_;
    Buffer<float> out_;
};

void spread_row(const float* values, std::uint64_t n, float* out) {
    for (std::uint64_t x = 0; x < n; ++x) {
        out[3 * x] = values[x];
        out[3 * x + 1] = values[x];
        out[3 * x + 2] = values[x];
    }
}

// Results in tile layout (value x = column * C + channel of line l at
// tile[x * 16 + l]) for lines [r0, r0 + lines) and columns [col0, col0 + cols)
// of a turned image: line r is the result's column r, so each column of the
// tile is 16 consecutive pixels of one result row.
void store_turned(const Target& dst, const float* tile, std::uint64_t C, std::uint64_t r0, std::uint64_t lines,
                  std::uint64_t col0, std::uint64_t cols) {
    const std::uint64_t oc = dst.out_channels;
    for (std::uint64_t o = 0; o < cols; ++o) {
        float* d = dst.data + (col0 + o) * dst.row_stride + r0 * oc;
        const float* t = tile + o * C * tile_lines;
        if (dst.spread) {
            for (std::uint64_t l = 0; l < lines; ++l) d[3 * l] = d[3 * l + 1] = d[3 * l + 2] = t[l];
        } else if (C == 3) {
            for (std::uint64_t l = 0; l < lines; ++l) {
                d[3 * l] = t[l];
                d[3 * l + 1] = t[tile_lines + l];
                d[3 * l + 2] = t[2 * tile_lines + l];
            }
        } else {
            for (std::uint64_t l = 0; l < lines; ++l) d[l] = t[l];
        }
    }
}

// Width pass first: intermediate rows (input rows already resized in width)
// live in a ring of 16-row groups, filled on demand as the height pass walks
// down the output rows.
void resize_width_first(const WidthPassKernels& wk, const HeightPassKernels& hk, const Source& src,
                        const ContributionTables& th, const ContributionTables& tw, const WidthPlan& plan,
                        const Target& dst) {
    const std::uint64_t C = src.channels, H = src.height;
    const std::uint64_t h = th.rows, Kh = th.columns;
    const std::uint64_t* hidx = th.indices.data();

    // Ring size: enough 16-row groups to hold every output row's whole window.
    std::uint64_t span = 1;
    for (std::uint64_t r = 0; r < h; ++r) {
        std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
        for (std::uint64_t c = 0; c < Kh; ++c) {
            lo = std::min(lo, hidx[r * Kh + c]);
            hi = std::max(hi, hidx[r * Kh + c]);
        }
        span = std::max(span, (hi >> 4) - (lo >> 4) + 1);
    }
    std::uint64_t groups = 1;
    while (groups < span) groups *= 2;

    std::uint64_t stripe_count = 0;
    const Buffer<Stripe> stripes = plan_stripes(plan, groups * tile_lines * C, true, stripe_count);
    std::uint64_t widest = 0;
    for (std::uint64_t s = 0; s < stripe_count; ++s)
        widest = std::max(widest, stripes.data()[s].col_end - stripes.data()[s].col_begin);

    const std::uint64_t widest_pitch = row_pitch(checked_mul(widest, C));
    Buffer<float> ring = Buffer<float>::uninitialized(checked_mul(groups * tile_lines, widest_pitch));
    Buffer<std::uint64_t> tags = Buffer<std::uint64_t>::uninitialized(groups);
    WidthPass pass(wk, tw, plan, C);
    Buffer<const float*> tap_rows = Buffer<const float*>::uninitialized(Kh);
    // Result rows of a turned image are columns of the result: 16 of them are
    // gathered here and transposed, so that each result row gets 16 pixels at once.
    const bool staged = dst.turned;
    Buffer<float> stage = Buffer<float>::uninitialized(staged ? tile_lines * widest_pitch : 0);
    Buffer<float> stage_tile = Buffer<float>::uninitialized(staged ? tile_lines * widest * C : 0);
    Buffer<float> spread_tmp = Buffer<float>::uninitialized(dst.spread && !staged ? widest : 0);
    Lines lines;
    lines.layout = layout_of(src);
    lines.channels = C;

    for (std::uint64_t s = 0; s < stripe_count; ++s) {
        const Stripe& st = stripes.data()[s];
        const std::uint64_t cols = st.col_end - st.col_begin;
        const std::uint64_t line = cols * C;
        const std::uint64_t pitch = row_pitch(line);
        for (std::uint64_t g = 0; g < groups; ++g) tags[g] = std::numeric_limits<std::uint64_t>::max();

        auto fill_group = [&](std::uint64_t group, std::uint64_t slot) {
            const std::uint64_t first = group * tile_lines;
            const std::uint64_t count = std::min<std::uint64_t>(tile_lines, H - first);
            for (std::size_t l = 0; l < tile_lines; ++l)
                lines.start[l] = src.row(first + std::min<std::uint64_t>(l, count - 1));
            float* base = ring.data() + slot * tile_lines * pitch;
            pass.run(lines, st, [&](const Chunk& ch, const float* out) {
                float* outs[tile_lines];
                for (std::size_t l = 0; l < tile_lines; ++l)
                    outs[l] = base + l * pitch + (ch.col_begin - st.col_begin) * C;
                wk.transpose_out(out, (ch.col_end - ch.col_begin) * C, outs, count);
            });
        };

        auto flush_stage = [&](std::uint64_t r_end) {
            const std::uint64_t r0 = (r_end - 1) & ~std::uint64_t{tile_lines - 1};
            const std::uint64_t count = r_end - r0;
            const float* rows[tile_lines];
            for (std::size_t l = 0; l < tile_lines; ++l)
                rows[l] = stage.data() + std::min<std::uint64_t>(l, count - 1) * pitch;
            wk.transpose_in(rows, line, 1, tile_lines, false, stage_tile.data());
            store_turned(dst, stage_tile.data(), C, r0, count, st.col_begin, cols);
        };

        for (std::uint64_t r = 0; r < h; ++r) {
            for (std::uint64_t c = 0; c < Kh; ++c) {
                const std::uint64_t i = hidx[r * Kh + c];
                const std::uint64_t group = i >> 4;
                const std::uint64_t slot = group & (groups - 1);
                if (tags[slot] != group) {
                    fill_group(group, slot);
                    tags[slot] = group;
                }
                tap_rows[c] = ring.data() + (slot * tile_lines + (i & 15)) * pitch;
            }
            const float* hw = th.weights.data() + r * Kh;
            if (staged) {
                hk.height_taps(tap_rows.data(), hw, Kh, line, stage.data() + (r & (tile_lines - 1)) * pitch);
                if ((r & (tile_lines - 1)) == tile_lines - 1 || r + 1 == h) flush_stage(r + 1);
            } else if (dst.spread) {
                hk.height_taps(tap_rows.data(), hw, Kh, line, spread_tmp.data());
                spread_row(spread_tmp.data(), line, dst.row(r) + st.col_begin * 3);
            } else {
                hk.height_taps_result(tap_rows.data(), hw, Kh, line, dst.row(r) + st.col_begin * C);
            }
        }
    }
}

// Height pass first: 16 output rows at a time are resized in height over the
// stripe's input columns, then that block is resized in width tile by tile.
void resize_height_first(const WidthPassKernels& wk, const HeightPassKernels& hk, const Source& src,
                         const ContributionTables& th, const ContributionTables& tw, const WidthPlan& plan,
                         const Target& dst) {
    const std::uint64_t C = src.channels;
    const std::uint64_t h = th.rows, Kh = th.columns;
    const std::uint64_t* hidx = th.indices.data();
    const float* hw = th.weights.data();
    const LineLayout source_layout = layout_of(src);
    const bool planar = source_layout.kind == Arrangement::planar;
    const std::int64_t step = source_layout.kind == Arrangement::scattered ? 1 : source_layout.step;

    std::uint64_t stripe_count = 0;
    const Buffer<Stripe> stripes = plan_stripes(plan, tile_lines * C, false, stripe_count);
    std::uint64_t widest = 0;
    for (std::uint64_t s = 0; s < stripe_count; ++s)
        widest = std::max(widest, stripes.data()[s].in_end - stripes.data()[s].in_begin);
    // Block rows hold a stripe's pixels like the source does: interleaved, or in
    // C planes of plane_pitch floats each; forwards or backwards as the source.
    auto plane_pitch = [&](std::uint64_t pixels) { return planar ? (pixels + 15) & ~std::uint64_t{15} : pixels; };
    const std::uint64_t widest_pitch = row_pitch(checked_mul(plane_pitch(widest), C));
    Buffer<float> block = Buffer<float>::uninitialized(checked_mul(tile_lines, widest_pitch));
    WidthPass pass(wk, tw, plan, C);
    Buffer<float> spread_tmp = Buffer<float>::uninitialized(dst.spread ? tile_lines * chunk_columns_max : 0);
    Buffer<const float*> tap_rows = Buffer<const float*>::uninitialized(Kh);
    Lines lines;
    lines.channels = C;
    lines.layout.kind = planar ? Arrangement::planar : Arrangement::interleaved;
    lines.layout.step = step;
    lines.layout.swap_channels = source_layout.swap_channels;

    for (std::uint64_t s = 0; s < stripe_count; ++s) {
        const Stripe& st = stripes.data()[s];
        const std::uint64_t pixels = st.in_end - st.in_begin;
        const std::uint64_t pp = plane_pitch(pixels);
        const std::uint64_t pitch = row_pitch(pp * C);
        const auto ib = static_cast<std::int64_t>(st.in_begin), ie = static_cast<std::int64_t>(st.in_end);
        // Offset of the lowest address a block row covers, from the source row
        // (in one plane); the first stored value is the last pixel when backwards.
        const std::int64_t low = planar ? (step > 0 ? ib : -(ie - 1))
                                        : source_layout.lead + (step > 0 ? ib * static_cast<std::int64_t>(C)
                                                                         : -(ie * static_cast<std::int64_t>(C) - 1));
        const std::uint64_t back = step > 0 ? 0 : (planar ? pixels : pixels * C) - 1;
        lines.first = st.in_begin;
        lines.layout.plane = static_cast<std::int64_t>(pp);

        for (std::uint64_t r0 = 0; r0 < h; r0 += tile_lines) {
            const std::uint64_t count = std::min<std::uint64_t>(tile_lines, h - r0);
            for (std::uint64_t l = 0; l < count; ++l) {
                const std::uint64_t r = r0 + l;
                float* out = block.data() + l * pitch;
                if (source_layout.kind == Arrangement::scattered) {
                    for (std::uint64_t c = 0; c < Kh; ++c) tap_rows[c] = src.row(hidx[r * Kh + c]);
                    for (std::uint64_t j = st.in_begin; j < st.in_end; ++j)
                        for (std::uint64_t ch = 0; ch < C; ++ch) {
                            float sum = 0.0f;
                            for (std::uint64_t c = 0; c < Kh; ++c)
                                sum = sum + hw[r * Kh + c] * *src.at(tap_rows[c], j, ch);
                            *out++ = sum;
                        }
                    continue;
                }
                for (std::uint64_t ch = 0; ch < (planar ? C : 1); ++ch) {
                    const std::int64_t shift = low + static_cast<std::int64_t>(ch) * source_layout.plane;
                    for (std::uint64_t c = 0; c < Kh; ++c) tap_rows[c] = src.row(hidx[r * Kh + c]) + shift;
                    hk.height_taps(tap_rows.data(), hw + r * Kh, Kh, planar ? pixels : pixels * C, out + ch * pp);
                }
            }
            for (std::size_t l = 0; l < tile_lines; ++l)
                lines.start[l] = block.data() + std::min<std::uint64_t>(l, count - 1) * pitch + back;
            pass.run(lines, st, [&](const Chunk& ch, const float* out) {
                const std::uint64_t cols = ch.col_end - ch.col_begin;
                if (dst.turned) {
                    store_turned(dst, out, C, r0, count, ch.col_begin, cols);
                    return;
                }
                float* outs[tile_lines];
                for (std::size_t l = 0; l < tile_lines; ++l)
                    outs[l] = dst.spread ? spread_tmp.data() + l * cols
                                         : dst.row(r0 + std::min<std::uint64_t>(l, count - 1)) + ch.col_begin * C;
                wk.transpose_out(out, cols * C, outs, count);
                if (dst.spread)
                    for (std::uint64_t l = 0; l < count; ++l)
                        spread_row(spread_tmp.data() + l * cols, cols, dst.row(r0 + l) + ch.col_begin * 3);
            });
        }
    }
}

// The fused resize of an image whose tables are checked. Its rows are walked
// along memory: an image stored column by column (Fortran order, a transposed
// view) is turned, resized with the tables and the pass order exchanged, and
// written back turned, which gives every element by the same operations.
void resize_image(const Source& image, const ContributionTables& th, const ContributionTables& tw,
                  bool height_first, Target dst) {
    const bool turn =
        layout_of(image).kind == Arrangement::scattered && layout_of(turned(image)).kind != Arrangement::scattered;
    const Source src = turn ? turned(image) : image;
    const ContributionTables& tables_h = turn ? tw : th;  // of the computation's axis 0
    const ContributionTables& tables_w = turn ? th : tw;
    WidthPlan plan;
    if (th.columns == 0 || tw.columns == 0 || !plan_width(tables_w, src.channels, plan)) {
        resize_simple(image, th, tw, height_first, dst);
        return;
    }
    dst.turned = turn;
    const bool axis0_first = turn ? !height_first : height_first;
    // Which loop runs: see width_pass_kernels and height_pass_kernels.
    const WidthPassKernels& wk = width_pass_kernels();
    const HeightPassKernels& hk = height_pass_kernels();
    if (axis0_first)
        resize_height_first(wk, hk, src, tables_h, tables_w, plan, dst);
    else
        resize_width_first(wk, hk, src, tables_h, tables_w, plan, dst);
}

}  // namespace

std::size_t cubic_result_rank(std::size_t input_rank) noexcept { return input_rank == 3 ? 3 : 2; }

CubicPlan::CubicPlan(std::uint64_t H, std::uint64_t W, std::uint64_t C, bool rank3, std::uint64_t h, std::uint64_t w)
    : H_(H), W_(W), C_(rank3 ? C : 1), rank3_(rank3), h_(h), w_(w) {
    const float scale_h = static_cast<float>(h) / static_cast<float>(H);
    const float scale_w = static_cast<float>(w) / static_cast<float>(W);
    height_first_ = scale_h < scale_w;  // ties and NaN: width first

    th_ = cubic_contributions(H, h, scale_h);
    tw_ = cubic_contributions(W, w, scale_w);

    // The working image would have C channels where the result has three; a
    // count that cannot be spread can never be written, so stop before working.
    if (rank3 && C != 1 && C != 3)
        raise_failure(messages::cannot_broadcast + std::to_string(h) + ", " + std::to_string(w) +
                      ", " + std::to_string(C) + "] into shape [" + std::to_string(h) + ", " + std::to_string(w) +
                      ", 3]");
    if (h == 0 || w == 0) return;
    check_indices(th_, H);
    check_indices(tw_, W);
}

RowRange CubicPlan::input_rows(std::uint64_t r0, std::uint64_t r1) const {
    TV_ASSERT(r0 <= r1 && r1 <= h_);
    const std::uint64_t K = th_.columns;
    if (r0 == r1 || w_ == 0 || K == 0) return RowRange{0, 0};
    RowRange range{std::numeric_limits<std::uint64_t>::max(), 0};
    const std::uint64_t* idx = th_.indices.data();
    for (std::uint64_t k = r0 * K; k < r1 * K; ++k) {
        range.first = std::min(range.first, idx[k]);
        range.end = std::max(range.end, idx[k] + 1);
    }
    return range;
}

void CubicPlan::run(const InputView& band, std::uint64_t first_row, std::uint64_t r0, std::uint64_t r1,
                    float* out) const {
    TV_ASSERT(r0 <= r1 && r1 <= h_);
    if (r0 == r1 || w_ == 0) return;
    TV_ASSERT(band.rank == (rank3_ ? 3u : 2u) && band.shape[1] == W_ && (!rank3_ || band.shape[2] == C_));
    const std::uint64_t K = th_.columns;
    const RowRange need = input_rows(r0, r1);
    TV_ASSERT(need.first == need.end || (first_row <= need.first && need.end - first_row <= band.shape[0]));

    // The height tables of the band: its rows of the full tables, with input
    // rows counted from the band's first row. The whole image uses them as they are.
    const bool whole = r0 == 0 && r1 == h_ && first_row == 0;
    ContributionTables band_th;
    if (!whole) {
        band_th.rows = r1 - r0;
        band_th.columns = K;
        band_th.weights = Buffer<float>::uninitialized(checked_mul(band_th.rows, K));
        band_th.indices = Buffer<std::uint64_t>::uninitialized(checked_mul(band_th.rows, K));
        std::copy_n(th_.weights.data() + r0 * K, band_th.rows * K, band_th.weights.data());
        const std::uint64_t* idx = th_.indices.data() + r0 * K;
        for (std::uint64_t k = 0; k < band_th.rows * K; ++k) band_th.indices.data()[k] = idx[k] - first_row;
        check_indices(band_th, band.shape[0]);
    }

    Source src{};
    src.data = band.data;
    src.height = band.shape[0];
    src.width = W_;
    src.channels = C_;
    src.row_stride = band.strides[0];
    src.col_stride = band.strides[1];
    src.channel_stride = rank3_ ? band.strides[2] : 0;

    Target dst{};
    dst.data = out;  // every element is written below
    dst.out_channels = rank3_ ? 3 : 1;
    dst.row_stride = w_ * dst.out_channels;
    dst.spread = rank3_ && C_ == 1;

    resize_image(src, whole ? th_ : band_th, tw_, height_first_, dst);
}

void cubic_resize(const InputView& input, std::uint64_t h, std::uint64_t w, const ResultImage& result) {
    const bool rank3 = input.rank == 3;
    TV_ASSERT(result.rank == cubic_result_rank(input.rank) && result.h == h && result.w == w);
    if (!rank3 && input.rank != 2)
        raise_failure(messages::incompatible_rank +
                      std::to_string(input.rank));
    const CubicPlan plan(input.shape[0], input.shape[1], rank3 ? input.shape[2] : 1, rank3, h, w);
    // The whole image is one band.
    plan.run(input, 0, 0, h, result.data);
}

}  // namespace tresvale
