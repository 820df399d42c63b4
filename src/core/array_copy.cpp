// Row-major copy of a strided view: the axes are first reduced (length-1 axes
// dropped, axes that walk memory in row-major order merged), then the copy is
// either a run of consecutive elements per row (one streaming copy for a
// C-ordered array), or a transposition in bands of 16 output rows along the
// input's fastest axis, tile by tile, so that both the reads and the writes
// move along whole cache lines. A short last axis of consecutive elements (the
// channels of a pixel) is moved as one packet.
#include "core/array_copy.hpp"

#include <cstdlib>
#include <cstring>

#include "core/cpu_features.hpp"

namespace tresvale {

namespace copy_detail {

namespace {

void run_portable(const float* in, std::uint64_t n, float* out) {
    std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(float));
}

template <std::uint64_t P>
void packets(const float* in, const std::int64_t* offsets, std::uint64_t n, std::int64_t in_step,
             std::uint64_t lines, float* out, std::uint64_t out_stride, std::uint64_t packet) {
    const std::uint64_t q = P != 0 ? P : packet;
    // Output rows one at a time: each is written in one consecutive run.
    for (std::uint64_t l = 0; l < lines; ++l) {
        const float* from = in + static_cast<std::int64_t>(l) * in_step;
        float* to = out + l * out_stride;
        for (std::uint64_t j = 0; j < n; ++j)
            for (std::uint64_t x = 0; x < q; ++x) to[j * q + x] = from[offsets[j] + static_cast<std::int64_t>(x)];
    }
}

}  // namespace

void transpose_band_portable(const float* in, const std::int64_t* offsets, std::uint64_t n, std::int64_t in_step,
                             std::uint64_t lines, float* out, std::uint64_t out_stride, std::uint64_t packet) {
    switch (packet) {
        case 1: return packets<1>(in, offsets, n, in_step, lines, out, out_stride, 1);
        case 3: return packets<3>(in, offsets, n, in_step, lines, out, out_stride, 3);
        case 4: return packets<4>(in, offsets, n, in_step, lines, out, out_stride, 4);
        default: return packets<0>(in, offsets, n, in_step, lines, out, out_stride, packet);
    }
}

namespace {

const CopyKernels portable{&run_portable, &transpose_band_portable};

}  // namespace

const CopyKernels& portable_copy_kernels() { return portable; }

}  // namespace copy_detail

namespace {

using copy_detail::CopyKernels;

const CopyKernels& chosen_copy_kernels() noexcept {
#if defined(__x86_64__)
    if (simd_level() >= SimdLevel::avx2) return copy_detail::avx2_copy_kernels();
#endif
    return copy_detail::portable_copy_kernels();
}

struct Axis {
    std::uint64_t n;
    std::int64_t in;   // input element stride
    std::int64_t out;  // output element stride (row-major)
};

// Odometer over a set of axes: the input and output offsets of the current index.
struct Walk {
    const Axis* axes;
    std::size_t count;
    std::uint64_t index[max_rank] = {};
    std::int64_t in = 0, out = 0;

    void next() noexcept {
        for (std::size_t k = count; k-- > 0;) {
            in += axes[k].in;
            out += axes[k].out;
            if (++index[k] < axes[k].n) return;
            in -= axes[k].in * static_cast<std::int64_t>(axes[k].n);
            out -= axes[k].out * static_cast<std::int64_t>(axes[k].n);
            index[k] = 0;
        }
    }
};

std::uint64_t product(const Axis* axes, std::size_t count) noexcept {
    std::uint64_t p = 1;
    for (std::size_t k = 0; k < count; ++k) p *= axes[k].n;
    return p;
}

// Runs shorter than this are moved as part of a transposition instead.
constexpr std::uint64_t min_run = 16;
// Offset tables of up to max_table positions are computed once per copy,
// longer ones chunk_positions at a time.
constexpr std::uint64_t max_table = std::uint64_t{1} << 16;
constexpr std::uint64_t chunk_positions = 2048;
constexpr std::uint64_t band_lines = 16;
// Tiles of the transposition, measured on 3000 x 4000 images: 1024 lines by
// 16 positions (less than half the time of 64 x 64 tiles, for Fortran order
// as for transposed pixels): few input runs at a time, each long enough for the
// prefetchers to follow.
constexpr std::uint64_t tile_lines = 1024;
constexpr std::uint64_t tile_positions = 16;

}  // namespace

void copy_row_major(const InputView& view, float* out) {
    const std::uint64_t count = view.element_count();
    if (count == 0) return;

    // Output strides over the full shape, then the reduced axes.
    Axis axes[max_rank];
    std::size_t m = 0;
    {
        std::int64_t out_stride[max_rank];
        std::int64_t s = 1;
        for (std::size_t k = view.rank; k-- > 0;) {
            out_stride[k] = s;
            s *= static_cast<std::int64_t>(view.shape[k]);
        }
        for (std::size_t k = 0; k < view.rank; ++k) {
            if (view.shape[k] == 1) continue;
            const Axis a{view.shape[k], view.strides[k], out_stride[k]};
            if (m > 0 && axes[m - 1].in == a.in * static_cast<std::int64_t>(a.n)) {
                axes[m - 1].n *= a.n;  // the output always merges: it is row-major
                axes[m - 1].in = a.in;
                axes[m - 1].out = a.out;
            } else {
                axes[m++] = a;
            }
        }
    }
    if (m == 0) {
        out[0] = view.data[0];
        return;
    }

    const CopyKernels& k = chosen_copy_kernels();
    if (axes[m - 1].in == 1 && (axes[m - 1].n >= min_run || m == 1)) {
        Walk rows{axes, m - 1};
        const std::uint64_t n = axes[m - 1].n, row_count = count / n;
        for (std::uint64_t r = 0; r < row_count; ++r, rows.next()) k.run(view.data + rows.in, n, out + rows.out);
        return;
    }
    // A short last axis of consecutive elements (the channels of a pixel) moves
    // as one packet; the other axes then address packets.
    std::uint64_t packet = 1;
    if (axes[m - 1].in == 1 && m > 1) packet = axes[--m].n;
    const std::size_t last = m - 1;

    // Transposition along the fastest remaining input axis `a`: output row i of
    // a band is input index i along `a`, its B positions are the axes after it.
    std::size_t a = 0;
    for (std::size_t i = 1; i < last; ++i)
        if (std::llabs(axes[i].in) < std::llabs(axes[a].in)) a = i;
    if (packet == 1 && (m == 1 || std::llabs(axes[last].in) < std::llabs(axes[a].in))) {
        // The last axis itself is the fastest (strided runs): rows of it.
        Walk rows{axes, last};
        const std::uint64_t n = axes[last].n, row_count = count / n;
        const std::int64_t s = axes[last].in;
        for (std::uint64_t r = 0; r < row_count; ++r, rows.next()) {
            const float* p = view.data + rows.in;
            float* o = out + rows.out;
            for (std::uint64_t j = 0; j < n; ++j) o[j] = p[static_cast<std::int64_t>(j) * s];
        }
        return;
    }
    if (m == 1) a = 0;  // one axis of packets: a band of single positions
    const Axis along = axes[a];
    const bool positions = a < last;
    const std::uint64_t B = positions ? product(axes + a + 1, last - a) : 1;  // positions per output row
    const std::uint64_t outer_count = product(axes, a);
    // Input offsets of the B positions: one table when it is small, else chunks.
    const std::uint64_t chunk = B <= max_table ? B : chunk_positions;
    Buffer<std::int64_t> table = Buffer<std::int64_t>::uninitialized(chunk);
    std::int64_t* offsets = table.data();
    auto fill = [&](Walk& inner, std::uint64_t n) {
        for (std::uint64_t j = 0; j < n; ++j, inner.next()) offsets[j] = inner.in;
    };
    if (chunk == B) {
        Walk inner{axes + a + 1, positions ? last - a : 0};
        fill(inner, B);
    }
    Walk outer{axes, a};
    for (std::uint64_t o = 0; o < outer_count; ++o, outer.next()) {
        Walk inner{axes + a + 1, positions ? last - a : 0};
        for (std::uint64_t c0 = 0; c0 < B; c0 += chunk) {
            const std::uint64_t cn = B - c0 < chunk ? B - c0 : chunk;
            if (chunk != B) fill(inner, cn);
            // Tall, narrow tiles: a few input runs at a time, each read along
            // many consecutive cache lines, which the prefetchers can follow.
            const std::uint64_t tl = tile_lines, tp = tile_positions;
            for (std::uint64_t t0 = 0; t0 < along.n; t0 += tl) {
                const std::uint64_t t1 = along.n - t0 < tl ? along.n : t0 + tl;
                for (std::uint64_t j0 = 0; j0 < cn; j0 += tp) {
                    const std::uint64_t n = cn - j0 < tp ? cn - j0 : tp;
                    for (std::uint64_t i0 = t0; i0 < t1; i0 += band_lines) {
                        const std::uint64_t lines = t1 - i0 < band_lines ? t1 - i0 : band_lines;
                        k.transpose_band(view.data + outer.in + static_cast<std::int64_t>(i0) * along.in,
                                         offsets + j0, n, along.in, lines,
                                         out + outer.out + i0 * B * packet + (c0 + j0) * packet, B * packet, packet);
                    }
                }
            }
        }
    }
}

}  // namespace tresvale
