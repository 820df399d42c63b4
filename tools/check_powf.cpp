// Checks the AVX2 + FMA powf of the downscaler against the C library's powf,
// bit for bit:
//
//   check_powf all <l> [threads]             every one of the 2^32 floats x, with y = l
//   check_powf random <n> <seed> [threads]   n pairs (x, y) drawn to cover the hard cases
//
// Exits 0 when every result matches, 1 on a mismatch (the first few are
// printed), 2 when this machine cannot run the check (no AVX2 and FMA) or on a
// usage error. Built and run by tools/check_powf.sh.
//
// How much it can see: the result is a double rounded to float, so a change of
// one rounding in the double arithmetic rarely shows. Replacing the first fused
// multiply-add (z * invc - 1) by a multiply and an add changed 1 of the 2^32
// results at y = 37.5 and none at y = 0.5 or in 4 * 10^7 random pairs; doing
// that to any one of the other eight changed none of 10^7 random pairs. The
// re-implementation therefore rests on copying the library's operations
// exactly (and on vector_powf.cpp checking that the library's code is the code
// copied); this check catches the slips that move results by more than a
// rounding of a double: a wrong table entry, lane order, special-case test or
// constant (a constant off by 1e-10 gave 8026 mismatches in 10^6 pairs).
#include <gnu/libc-version.h>
#include <math.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dpid/powf_avx2_fma.hpp"

namespace {

std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float float_of(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

struct Tally {
    std::atomic<std::uint64_t> checked{0}, mismatches{0};
    std::mutex print;
    void report(float x, float y, float got, float want) {
        if (mismatches.fetch_add(1) < 10) {
            std::lock_guard<std::mutex> lock(print);
            std::printf("MISMATCH powf(%a [0x%08" PRIx32 "], %a [0x%08" PRIx32 "]) = %a [0x%08" PRIx32
                        "], vector gave %a [0x%08" PRIx32 "]\n",
                        x, bits_of(x), y, bits_of(y), want, bits_of(want), got, bits_of(got));
        }
    }
};

constexpr std::size_t block = 4096;

void compare(const float* x, const float* y, std::size_t n, Tally& tally) {
    float got[block];
    tresvale::powf_avx2_fma::power_pairs(x, y, got, n);
    for (std::size_t e = 0; e < n; ++e) {
        const float want = ::powf(x[e], y[e]);
        if (bits_of(got[e]) != bits_of(want)) tally.report(x[e], y[e], got[e], want);
    }
    tally.checked.fetch_add(n);
}

// Every x in [first, last), in blocks, with one y; also the in-place entry point
// that the downscaler uses, on every sixteenth block.
void all_x(std::uint64_t first, std::uint64_t last, float y, Tally& tally) {
    float x[block], ys[block];
    for (std::size_t e = 0; e < block; ++e) ys[e] = y;
    for (std::uint64_t b = first; b < last; b += block) {
        const std::size_t n = static_cast<std::size_t>(last - b < block ? last - b : block);
        for (std::size_t e = 0; e < n; ++e) x[e] = float_of(static_cast<std::uint32_t>(b + e));
        compare(x, ys, n, tally);
        if ((b / block) % 16 == 0) {
            float d[block];
            std::memcpy(d, x, n * sizeof(float));
            tresvale::powf_avx2_fma::power_in_place(d, n, y);
            for (std::size_t e = 0; e < n; ++e) {
                const float want = ::powf(x[e], y);
                if (bits_of(d[e]) != bits_of(want)) tally.report(x[e], y, d[e], want);
            }
        }
    }
}

// Pairs weighted towards what matters: positive finite x of every magnitude
// (subnormals and values next to 1 included), exponents of moderate size, and
// y near the overflow and underflow limits of y log2 x.
void random_pairs(std::uint64_t n, std::uint64_t seed, Tally& tally) {
    std::mt19937_64 gen(seed);
    float x[block], y[block];
    for (std::uint64_t done = 0; done < n; done += block) {
        const std::size_t m = static_cast<std::size_t>(n - done < block ? n - done : block);
        for (std::size_t e = 0; e < m; ++e) {
            const std::uint64_t r = gen();
            const std::uint32_t lo = static_cast<std::uint32_t>(r), hi = static_cast<std::uint32_t>(r >> 32);
            switch (hi >> 29) {
                case 0: x[e] = float_of(lo); break;                                    // any bits
                case 1: x[e] = float_of(0x3f800000u + (lo & 0x1ffff) - 0x10000); break; // next to 1
                case 2: x[e] = float_of(lo & 0x00ffffffu); break;                       // subnormal, small normal
                default: x[e] = float_of(lo % 0x7f800000u); break;                      // positive finite
            }
            const std::uint64_t s = gen();
            const std::uint32_t sl = static_cast<std::uint32_t>(s), sh = static_cast<std::uint32_t>(s >> 32);
            switch (sh >> 30) {
                case 0: y[e] = float_of(sl); break;  // any bits
                case 1: y[e] = static_cast<float>(static_cast<std::int32_t>(sl)) * 0x1p-28f; break;  // |y| < 8
                case 2: {
                    // |y log2 x| near 126, 128, 149 and 150.
                    const float lx = std::log2(x[e]);
                    const float targets[4] = {126.0f, 128.0f, 149.0f, 150.0f};
                    const float t = targets[sl & 3] * ((sl >> 2 & 1) ? -1.0f : 1.0f);
                    const float jitter = 1.0f + static_cast<float>(static_cast<std::int32_t>(sl >> 3) >> 8) * 0x1p-30f;
                    y[e] = lx != 0.0f && std::isfinite(lx) ? t / lx * jitter : 0.5f;
                    break;
                }
                default: y[e] = float_of((sl & 0x807fffffu) | ((0x70u + (sl >> 23 & 0x1fu)) << 23)); break;
            }
        }
        compare(x, y, m, tally);
    }
}

unsigned thread_count(int argc, char** argv, int at) {
    if (argc > at) return static_cast<unsigned>(std::strtoul(argv[at], nullptr, 10));
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

int main(int argc, char** argv) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        std::printf("check_powf: this CPU lacks AVX2 or FMA; nothing checked\n");
        return 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    Tally tally;
    std::vector<std::thread> pool;
    if (mode == "all" && argc >= 3) {
        const float y = std::strtof(argv[2], nullptr);
        const unsigned threads = thread_count(argc, argv, 3);
        const std::uint64_t total = std::uint64_t{1} << 32;
        const std::uint64_t piece = (total / threads + block - 1) / block * block;
        for (unsigned t = 0; t < threads; ++t) {
            const std::uint64_t a = t * piece, b = a + piece < total ? a + piece : total;
            if (a < b) pool.emplace_back([=, &tally] { all_x(a, b, y, tally); });
        }
        for (auto& th : pool) th.join();
        std::printf("check_powf (glibc %s): all 2^32 x with y = %a (%g): %" PRIu64 " results, %" PRIu64
                    " mismatches\n",
                    gnu_get_libc_version(), y, y, tally.checked.load(), tally.mismatches.load());
    } else if (mode == "random" && argc >= 4) {
        const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
        const std::uint64_t seed = std::strtoull(argv[3], nullptr, 10);
        const unsigned threads = thread_count(argc, argv, 4);
        const std::uint64_t piece = (n + threads - 1) / threads;
        for (unsigned t = 0; t < threads; ++t) {
            const std::uint64_t a = t * piece, b = a + piece < n ? a + piece : n;
            if (a < b) pool.emplace_back([=, &tally] { random_pairs(b - a, seed * 1000003u + t, tally); });
        }
        for (auto& th : pool) th.join();
        std::printf("check_powf (glibc %s): %" PRIu64 " random pairs (seed %" PRIu64 "): %" PRIu64 " mismatches\n",
                    gnu_get_libc_version(), tally.checked.load(), seed, tally.mismatches.load());
    } else {
        std::fprintf(stderr, "usage: %s all <l> [threads] | random <n> <seed> [threads]\n", argv[0]);
        return 2;
    }
    return tally.mismatches.load() == 0 ? 0 : 1;
}
