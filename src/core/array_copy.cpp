// Row-major copy of a strided view: the axes are first reduced (length-1 axes
// dropped, axes that walk memory in row-major order merged), then the copy is
// either a run of consecutive elements per row, or a transposition in bands of
// 16 output rows along the input's fastest axis, so that both the reads and
// the writes move along whole cache lines.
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

void transpose_band_portable(const float* in, const std::int64_t* offsets, std::uint64_t n, std::int64_t in_step,
                             std::uint64_t lines, float* out, std::uint64_t out_stride) {
    for (std::uint64_t j = 0; j < n; ++j) {
        const float* p = in + offsets[j];
        for (std::uint64_t l = 0; l < lines; ++l) out[l * out_stride + j] = p[static_cast<std::int64_t>(l) * in_step];
    }
}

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
// Input offsets of this many output positions are computed at a time.
constexpr std::uint64_t chunk_positions = 2048;
constexpr std::uint64_t band_lines = 16;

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
    const std::size_t last = m - 1;
    if (axes[last].in == 1 && (axes[last].n >= min_run || m == 1)) {
        Walk rows{axes, last};
        const std::uint64_t n = axes[last].n, row_count = count / n;
        for (std::uint64_t r = 0; r < row_count; ++r, rows.next()) k.run(view.data + rows.in, n, out + rows.out);
        return;
    }

    // Transposition along the fastest remaining input axis `a`: output row i of
    // a band is input index i along `a`, its B positions are the axes after it.
    std::size_t a = 0;
    for (std::size_t i = 1; i < last; ++i)
        if (std::llabs(axes[i].in) < std::llabs(axes[a].in)) a = i;
    if (m == 1 || std::llabs(axes[last].in) < std::llabs(axes[a].in)) {
        // The last axis itself is the fastest (short or strided runs): rows of it.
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
    const Axis along = axes[a];
    const std::uint64_t B = static_cast<std::uint64_t>(along.out);  // product of the lengths after `a`
    const std::uint64_t outer_count = product(axes, a);
    std::int64_t offsets[chunk_positions];
    Walk outer{axes, a};
    for (std::uint64_t o = 0; o < outer_count; ++o, outer.next()) {
        Walk inner{axes + a + 1, last - a};
        for (std::uint64_t j0 = 0; j0 < B; j0 += chunk_positions) {
            const std::uint64_t n = B - j0 < chunk_positions ? B - j0 : chunk_positions;
            for (std::uint64_t j = 0; j < n; ++j, inner.next()) offsets[j] = inner.in;
            for (std::uint64_t i0 = 0; i0 < along.n; i0 += band_lines) {
                const std::uint64_t lines = along.n - i0 < band_lines ? along.n - i0 : band_lines;
                k.transpose_band(view.data + outer.in + static_cast<std::int64_t>(i0) * along.in, offsets, n,
                                 along.in, lines, out + outer.out + i0 * B + j0, B);
            }
        }
    }
}

}  // namespace tresvale
