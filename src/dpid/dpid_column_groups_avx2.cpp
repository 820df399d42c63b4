// Column groups of the AVX2 downscaler kernels: which output columns share a
// vector, the per-step offsets, factors and masks of their footprints, and the
// summing route of each group (the table in dpid_footprints_avx2.hpp).
#include "dpid/dpid_footprints_avx2.hpp"

#if defined(__x86_64__)

#include <cstdint>
#include <limits>

namespace tresvale::dpid_detail::avx2 {

namespace {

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

// The one place where a group's summing route is chosen.
Route route_of(const Job& job, const ColumnGroups& g, std::uint64_t grp) {
    if (!g.contiguous) return gathers;
    const std::uint64_t steps = g.steps(grp);
    // Every step of every lane present, and the first chunk's loads inside the row.
    const bool packed = g.pitch == job.nch && g.full.data()[grp] && steps <= g.chunk && g.direct.data()[g.first.data()[grp]];
    if (!packed) return tiles;
    if (job.nch == 1 && steps >= 1 && steps <= 4) return grey_registers;
    if (job.nch == 3 && (steps == 3 || steps == 4)) return rgb_registers;
    return steps >= 1 && steps <= 5 ? fixed_rows : tiles;
}

}  // namespace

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
    g.route = Buffer<std::uint8_t>::uninitialized(g.count);
    for (std::uint64_t grp = 0; grp < g.count; ++grp) g.route.data()[grp] = route_of(job, g, grp);
    return g;
}

}  // namespace tresvale::dpid_detail::avx2

#endif  // __x86_64__
