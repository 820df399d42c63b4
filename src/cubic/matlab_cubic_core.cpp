// MATLAB-compatible bicubic resize: the cubic kernel, the per-axis contribution
// tables, and the separable resize built on them.
//
// The resize runs both passes fused: the first pass produces intermediate rows
// on demand, a few at a time, and the second consumes them while they are still
// in cache, one stripe of output columns after another. Width passes work on
// tiles of 16 lines transposed in registers, so that each tap is a contiguous
// vector load times a broadcast weight. Every output element is still the sum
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

using cubic::KernelSet;
using cubic::tile_lines;

// Working-set limits, in floats. A transposed tile of 2048 positions (128 KiB)
// lives in L2 rather than L1, yet runs faster than L1-sized tiles: each
// transpose then reads long runs along its 16 input rows, keeping the memory
// stream busy instead of stopping it for every short chunk's taps. The ring
// of intermediate rows (or the block of height-pass rows) may spill from L2 to
// L3: fewer, wider stripes write each result row in longer runs, which matters
// more when enlarging (the result is then the largest stream) than the L2
// misses of the height taps.
constexpr std::uint64_t tile_positions_target = 2048;
constexpr std::uint64_t chunk_columns_max = 128;
constexpr std::uint64_t stripe_floats_budget = 256 * 1024;

inline float load_any(const float* p) noexcept {
    float v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(p), sizeof v);
    return v;
}

const KernelSet& chosen_kernels() noexcept {
#if defined(__x86_64__)
    if (simd_level() >= SimdLevel::avx2) return cubic::avx2_kernels();
#endif
    return cubic::portable_kernels();
}

// The input image as H rows of W pixels of C channels.
struct Source {
    const float* data;
    std::uint64_t height, width, channels;
    std::int64_t row_stride, col_stride, channel_stride;
    // Whether the W*C values of a row lie at consecutive addresses (pixel-major).
    bool flat_rows;

    const float* row(std::uint64_t i) const noexcept {
        return data + static_cast<std::int64_t>(i) * row_stride;
    }
    const float* at(const float* row_ptr, std::uint64_t j, std::uint64_t ch) const noexcept {
        return row_ptr + static_cast<std::int64_t>(j) * col_stride +
               static_cast<std::int64_t>(ch) * channel_stride;
    }
};

// Where results go: h rows of w pixels with `out_channels` (1 or 3) values each;
// a one-channel computation into three channels spreads each value.
struct Target {
    float* data;
    std::uint64_t row_stride;  // floats
    std::uint64_t out_channels;
    bool spread;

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
                        sum = sum + th.weights.data()[r * Kh + c] * load_any(src.at(src.row(i), j, ch));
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
                        sum = sum + tw.weights.data()[oc * Kw + c] * load_any(src.at(row, j, ch));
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

// Tile of 16 source lines (row pointers `rows`, of which the first `lines` are
// real) over input columns [in_begin, in_end), transposed into `tile`.
void load_tile(const KernelSet& k, const Source& src, const float* const* rows, std::uint64_t in_begin,
               std::uint64_t in_end, float* tile) {
    const std::uint64_t C = src.channels;
    if (src.flat_rows) {
        const float* starts[tile_lines];
        for (std::size_t l = 0; l < tile_lines; ++l) starts[l] = rows[l] + in_begin * C;
        k.transpose_in(starts, (in_end - in_begin) * C, tile);
        return;
    }
    for (std::size_t l = 0; l < tile_lines; ++l) {
        float* t = tile + l;
        for (std::uint64_t j = in_begin; j < in_end; ++j)
            for (std::uint64_t ch = 0; ch < C; ++ch) {
                *t = load_any(src.at(rows[l], j, ch));
                t += tile_lines;
            }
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

void spread_row(const float* values, std::uint64_t n, float* out) {
    for (std::uint64_t x = 0; x < n; ++x) {
        out[3 * x] = values[x];
        out[3 * x + 1] = values[x];
        out[3 * x + 2] = values[x];
    }
}

// Width pass first: intermediate rows (input rows already resized in width)
// live in a ring of 16-row groups, filled on demand as the height pass walks
// down the output rows.
void resize_width_first(const KernelSet& k, const Source& src, const ContributionTables& th,
                        const ContributionTables& tw, const WidthPlan& plan, const Target& dst) {
    const std::uint64_t C = src.channels, H = src.height;
    const std::uint64_t h = th.rows, Kh = th.columns, Kw = tw.columns;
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
    TileWindow window(plan.tile_floats, C * tile_lines);
    Buffer<float> out_tile = Buffer<float>::uninitialized(plan.out_floats);
    Buffer<float> spread_tmp = Buffer<float>::uninitialized(dst.spread ? widest : 0);
    Buffer<const float*> tap_rows = Buffer<const float*>::uninitialized(Kh);

    for (std::uint64_t s = 0; s < stripe_count; ++s) {
        const Stripe& st = stripes.data()[s];
        const std::uint64_t line = (st.col_end - st.col_begin) * C;
        const std::uint64_t pitch = row_pitch(line);
        for (std::uint64_t g = 0; g < groups; ++g) tags[g] = std::numeric_limits<std::uint64_t>::max();

        auto fill_group = [&](std::uint64_t group, std::uint64_t slot) {
            const std::uint64_t first = group * tile_lines;
            const std::uint64_t lines = std::min<std::uint64_t>(tile_lines, H - first);
            const float* rows[tile_lines];
            float* outs[tile_lines];
            for (std::size_t l = 0; l < tile_lines; ++l) rows[l] = src.row(first + std::min<std::uint64_t>(l, lines - 1));
            float* base = ring.data() + slot * tile_lines * pitch;
            window.reset();
            auto load = [&](std::uint64_t from, std::uint64_t to, float* at) { load_tile(k, src, rows, from, to, at); };
            for (std::uint64_t n = st.chunk_begin; n < st.chunk_end; ++n) {
                const Chunk& ch = plan.chunks.data()[n];
                const float* tile = window.cover(ch.in_begin, ch.in_end, load);
                (ch.dense ? k.width_taps_dense : k.width_taps)(tile, tw.weights.data() + ch.col_begin * Kw,
                             plan.offsets.data() + ch.col_begin * Kw, Kw, ch.col_end - ch.col_begin, C,
                             out_tile.data());
                for (std::size_t l = 0; l < tile_lines; ++l)
                    outs[l] = base + l * pitch + (ch.col_begin - st.col_begin) * C;
                k.transpose_out(out_tile.data(), (ch.col_end - ch.col_begin) * C, outs, lines);
            }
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
            float* out = dst.row(r) + st.col_begin * dst.out_channels;
            if (dst.spread) {
                k.height_taps(tap_rows.data(), th.weights.data() + r * Kh, Kh, line, spread_tmp.data());
                spread_row(spread_tmp.data(), line, out);
            } else {
                k.height_taps_result(tap_rows.data(), th.weights.data() + r * Kh, Kh, line, out);
            }
        }
    }
}

// Height pass first: 16 output rows at a time are resized in height over the
// stripe's input columns, then that block is resized in width tile by tile.
void resize_height_first(const KernelSet& k, const Source& src, const ContributionTables& th,
                         const ContributionTables& tw, const WidthPlan& plan, const Target& dst) {
    const std::uint64_t C = src.channels;
    const std::uint64_t h = th.rows, Kh = th.columns, Kw = tw.columns;
    const std::uint64_t* hidx = th.indices.data();
    const float* hw = th.weights.data();

    std::uint64_t stripe_count = 0;
    const Buffer<Stripe> stripes = plan_stripes(plan, tile_lines * C, false, stripe_count);
    std::uint64_t widest = 0, widest_out = 0;
    for (std::uint64_t s = 0; s < stripe_count; ++s) {
        widest = std::max(widest, stripes.data()[s].in_end - stripes.data()[s].in_begin);
        widest_out = std::max(widest_out, stripes.data()[s].col_end - stripes.data()[s].col_begin);
    }
    Buffer<float> block = Buffer<float>::uninitialized(checked_mul(tile_lines, row_pitch(checked_mul(widest, C))));
    TileWindow window(plan.tile_floats, C * tile_lines);
    Buffer<float> out_tile = Buffer<float>::uninitialized(plan.out_floats);
    Buffer<float> spread_tmp = Buffer<float>::uninitialized(dst.spread ? tile_lines * chunk_columns_max : 0);
    Buffer<const float*> tap_rows = Buffer<const float*>::uninitialized(Kh);

    for (std::uint64_t s = 0; s < stripe_count; ++s) {
        const Stripe& st = stripes.data()[s];
        const std::uint64_t line = (st.in_end - st.in_begin) * C;
        const std::uint64_t pitch = row_pitch(line);
        for (std::uint64_t r0 = 0; r0 < h; r0 += tile_lines) {
            const std::uint64_t lines = std::min<std::uint64_t>(tile_lines, h - r0);
            for (std::uint64_t l = 0; l < lines; ++l) {
                const std::uint64_t r = r0 + l;
                float* out = block.data() + l * pitch;
                if (src.flat_rows) {
                    for (std::uint64_t c = 0; c < Kh; ++c) tap_rows[c] = src.row(hidx[r * Kh + c]) + st.in_begin * C;
                    k.height_taps(tap_rows.data(), hw + r * Kh, Kh, line, out);
                } else {
                    for (std::uint64_t c = 0; c < Kh; ++c) tap_rows[c] = src.row(hidx[r * Kh + c]);
                    for (std::uint64_t j = st.in_begin; j < st.in_end; ++j)
                        for (std::uint64_t ch = 0; ch < C; ++ch) {
                            float sum = 0.0f;
                            for (std::uint64_t c = 0; c < Kh; ++c)
                                sum = sum + hw[r * Kh + c] * load_any(src.at(tap_rows[c], j, ch));
                            *out++ = sum;
                        }
                }
            }
            const float* rows[tile_lines];
            float* outs[tile_lines];
            for (std::size_t l = 0; l < tile_lines; ++l)
                rows[l] = block.data() + std::min<std::uint64_t>(l, lines - 1) * pitch;
            window.reset();
            auto load = [&](std::uint64_t from, std::uint64_t to, float* at) {
                const float* starts[tile_lines];
                for (std::size_t l = 0; l < tile_lines; ++l) starts[l] = rows[l] + (from - st.in_begin) * C;
                k.transpose_in(starts, (to - from) * C, at);
            };
            for (std::uint64_t n = st.chunk_begin; n < st.chunk_end; ++n) {
                const Chunk& ch = plan.chunks.data()[n];
                const std::uint64_t cols = ch.col_end - ch.col_begin;
                const float* tile = window.cover(ch.in_begin, ch.in_end, load);
                (ch.dense ? k.width_taps_dense : k.width_taps)(tile, tw.weights.data() + ch.col_begin * Kw,
                             plan.offsets.data() + ch.col_begin * Kw, Kw, cols, C, out_tile.data());
                for (std::size_t l = 0; l < tile_lines; ++l)
                    outs[l] = dst.spread ? spread_tmp.data() + l * cols
                                         : dst.row(r0 + std::min<std::uint64_t>(l, lines - 1)) + ch.col_begin * C;
                k.transpose_out(out_tile.data(), cols * C, outs, lines);
                if (dst.spread)
                    for (std::uint64_t l = 0; l < lines; ++l)
                        spread_row(spread_tmp.data() + l * cols, cols, dst.row(r0 + l) + ch.col_begin * 3);
            }
        }
    }
}

}  // namespace

std::size_t cubic_result_rank(std::size_t input_rank) noexcept { return input_rank == 3 ? 3 : 2; }

void cubic_resize(const InputView& input, std::uint64_t h, std::uint64_t w, const ResultImage& result) {
    const bool rank3 = input.rank == 3;
    TV_ASSERT(result.rank == cubic_result_rank(input.rank) && result.h == h && result.w == w);
    if (!rank3 && input.rank != 2)
        raise_failure("incompatible shapes: expected an array of rank 2 or 3, got rank " +
                      std::to_string(input.rank));

    const std::uint64_t H = input.shape[0], W = input.shape[1];
    const std::uint64_t C = rank3 ? input.shape[2] : 1;
    const float scale_h = static_cast<float>(h) / static_cast<float>(H);
    const float scale_w = static_cast<float>(w) / static_cast<float>(W);
    const bool height_first = scale_h < scale_w;  // ties and NaN: width first

    const ContributionTables th = cubic_contributions(H, h, scale_h);
    const ContributionTables tw = cubic_contributions(W, w, scale_w);

    // The working image would have C channels where the result has three; a
    // count that cannot be spread can never be written, so stop before working.
    if (rank3 && C != 1 && C != 3)
        raise_failure("could not broadcast array from shape [" + std::to_string(h) + ", " + std::to_string(w) +
                      ", " + std::to_string(C) + "] into shape [" + std::to_string(h) + ", " + std::to_string(w) +
                      ", 3]");
    if (h == 0 || w == 0) return;
    check_indices(th, H);
    check_indices(tw, W);

    Source src{};
    src.data = input.data;
    src.height = H;
    src.width = W;
    src.channels = C;
    src.row_stride = input.strides[0];
    src.col_stride = input.strides[1];
    src.channel_stride = rank3 ? input.strides[2] : 0;
    src.flat_rows = (C == 1 || src.channel_stride == 1) &&
                    (W <= 1 || src.col_stride == static_cast<std::int64_t>(C));

    Target dst{};
    dst.data = result.data;  // every element is written below
    dst.out_channels = rank3 ? 3 : 1;
    dst.row_stride = w * dst.out_channels;
    dst.spread = rank3 && C == 1;

    WidthPlan plan;
    if (th.columns == 0 || tw.columns == 0 || !plan_width(tw, C, plan)) {
        resize_simple(src, th, tw, height_first, dst);
        return;
    }
    const KernelSet& kernels = chosen_kernels();
    if (height_first)
        resize_height_first(kernels, src, th, tw, plan, dst);
    else
        resize_width_first(kernels, src, th, tw, plan, dst);
}

}  // namespace tresvale
