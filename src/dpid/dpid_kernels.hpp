// Interface between the downscaler's driver (dpid.cpp) and its kernels.
//
// The driver validates every footprint and builds the per-axis tables; the
// kernels then only gather and sum. Each kernel set computes the same float32
// operations in the same order per output cell, so the choice between them
// never changes a result.
#pragma once

#include <cstdint>

#include "core/buffer.hpp"

namespace tresvale::dpid_detail {

inline constexpr float epsilon = 1.1920929e-07f;  // lower bound of every divisor

// The guidance of cell (i, j): the nine region averages of rows i - 1 .. i + 1
// and columns j - 1 .. j + 1 (clamped at the edges), each times its weight,
// added in row-major order from +0, then times guidance_scale = 1 / max(16, eps).
inline constexpr float guidance_weights[3][3] = {{1.0f, 2.0f, 1.0f}, {2.0f, 4.0f, 2.0f}, {1.0f, 2.0f, 1.0f}};
inline constexpr float guidance_scale = 0.0625f;

// Footprints of one output axis. Entry k of the factor arrays belongs to input
// index start[i] + (k - offset[i]) of output index i.
struct AxisTable {
    std::uint64_t n = 0;             // number of output indices
    Buffer<std::uint64_t> start;     // n: first input index of each footprint
    Buffer<std::uint64_t> stop;      // n: one past the last (start == stop when empty)
    Buffer<std::uint64_t> offset;    // n + 1: position of each footprint's factors
    Buffer<float> lead;              // start factor min(1, 1 - max(0, lo - f32(r)))
    Buffer<float> trail;             // end factor   min(1, 1 - max(0, f32(r + 1) - hi))
    Buffer<float> product;           // trail * lead, in that order (used for columns)
};

inline constexpr std::uint64_t avg_slots = 4;
inline constexpr std::uint64_t avg_slot(std::uint64_t q) { return q & (avg_slots - 1); }

// How the detail weight D^l is formed.
enum class PowerMode { zero, one, general };

// Everything a kernel needs. All footprints are known to lie inside the input.
//
// A job computes the output rows [row_begin, row_end) of the h x w result from
// the input rows it holds: `origin` is element (origin_row, 0, 0) of the full
// input, and only the rows that those output rows' footprints and guidance
// neighbours reach are read (band_input_rows in dpid.hpp).
struct Job {
    const float* origin = nullptr;  // input element (origin_row, 0, 0)
    std::int64_t s_row = 0, s_col = 0, s_ch = 0;  // input element strides
    std::uint64_t H = 0, W = 0;
    unsigned nch = 1;  // 1 (rank 2) or 3 (rank 3)
    std::uint64_t h = 0, w = 0;
    const AxisTable* rows = nullptr;
    const AxisTable* cols = nullptr;
    std::uint64_t origin_row = 0;
    std::uint64_t row_begin = 0, row_end = 0;  // output rows computed
    float* out = nullptr;  // row-major (row_end - row_begin) x w x nch: output row row_begin first

    // Input row r (of the full input) and output row q (of the full result).
    const float* input_row(std::uint64_t r) const noexcept {
        return origin + (static_cast<std::int64_t>(r) - static_cast<std::int64_t>(origin_row)) * s_row;
    }
    float* out_row(std::uint64_t q) const noexcept { return out + (q - row_begin) * w * nch; }
    // The region-average rows the guidance of rows [row_begin, row_end) reads.
    std::uint64_t avg_begin() const noexcept { return row_begin == 0 ? 0 : row_begin - 1; }
    std::uint64_t avg_end() const noexcept { return row_end < h ? row_end + 1 : h; }

    // Region averages of the last few output rows, one plane per channel, each
    // row padded by a copy of its edge cell on both sides so the 3 x 3 guidance
    // needs no column clamping. Row q of the averages lives in slot
    // avg_slot(q): A(ch, q, p) is avg[ch * avg_plane + avg_slot(q) * avg_row + p + 1].
    // The guidance of row i reads rows i - 1 .. i + 1 while row i + 2 may
    // already be stored, so four slots suffice.
    float* avg = nullptr;
    std::uint64_t avg_row = 0;    // w + 2
    std::uint64_t avg_plane = 0;  // avg_slots * avg_row

    float l = 0.0f;
    PowerMode mode = PowerMode::general;
};

// Kernel set of one instruction-set level.
struct Kernels {
    // l = 0: out = S / S_w per cell. Returns false when some cell has S_w not
    // above 0 (those need the guidance; the caller then takes the general route).
    bool (*box_means)(const Job&);
    // Region averages into the padded planes, and from them the guidance and
    // the detail-weighted mean of every output cell.
    void (*weighted_means)(const Job&);
};

const Kernels& portable_kernels();
#if defined(__x86_64__)
// Null when the AVX2 kernels cannot serve this job's strides.
const Kernels* avx2_kernels(const Job& job);
#endif

}  // namespace tresvale::dpid_detail
