// Portable height-pass loop of the cubic resize: plain C++ that builds anywhere.
#include <cstring>

#include "cubic/cubic_kernels.hpp"

namespace tresvale::cubic {

namespace {

// Sums of one block of 64 positions kept in a local array, which a compiler
// may hold in vector registers (lanes are different positions).
void height_taps_portable(const float* const* rows, const float* weights, std::uint64_t taps,
                          std::uint64_t n, float* out) {
    constexpr std::uint64_t block = 64;
    for (std::uint64_t x0 = 0; x0 < n; x0 += block) {
        const std::uint64_t m = n - x0 < block ? n - x0 : block;
        float acc[block];
        for (std::uint64_t x = 0; x < m; ++x) acc[x] = 0.0f;
        for (std::uint64_t c = 0; c < taps; ++c) {
            const float wc = weights[c];
            const float* src = rows[c] + x0;
            for (std::uint64_t x = 0; x < m; ++x) acc[x] = acc[x] + wc * src[x];
        }
        std::memcpy(out + x0, acc, m * sizeof(float));
    }
}

}  // namespace

// Result rows take the same loop as intermediate ones.
const HeightPassKernels& height_pass_portable() noexcept {
    static const HeightPassKernels set{height_taps_portable, height_taps_portable};
    return set;
}

}  // namespace tresvale::cubic
