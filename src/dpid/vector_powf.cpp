// Run-time qualification of the AVX2 + FMA powf (see vector_powf.hpp).
#include "dpid/vector_powf.hpp"

#include <math.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__) && defined(__GLIBC__)
#include <gnu/libc-version.h>

#include "dpid/powf_avx2_fma.hpp"
#define TRESVALE_VECTOR_POWF 1
#endif

namespace tresvale::dpid_detail {

#if defined(TRESVALE_VECTOR_POWF)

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

// Next float up (k > 0) or down (k < 0) from a positive finite x, k steps.
float ulps_from(float x, int k) { return float_of(static_cast<std::uint32_t>(static_cast<std::int64_t>(bits_of(x)) + k)); }

// The fast path of powf in Debian's libm.so.6 of glibc 2.36 (2.36-9), from its
// first instruction to the return of the common case: the FMA build that its
// IFUNC picks when FMA and AVX2 are usable, and the code re-implemented in
// powf_avx2_fma.cpp. Its RIP-relative operands fix where its tables lie.
constexpr unsigned char powf_fma_code[] = {
    0xc5, 0xf9, 0x7e, 0xc2, 0xc5, 0xf9, 0x7e, 0xce, 0x8d, 0x0c, 0x36, 0x8d, 0xba, 0x00, 0x00, 0x80,
    0xff, 0x89, 0xd0, 0x44, 0x8d, 0x41, 0xff, 0x81, 0xff, 0xff, 0xff, 0xff, 0x7e, 0x0f, 0x87, 0x1d,
    0x01, 0x00, 0x00, 0x31, 0xff, 0x41, 0x81, 0xf8, 0xfe, 0xff, 0xff, 0xfe, 0x0f, 0x87, 0xd6, 0x01,
    0x00, 0x00, 0x8d, 0x90, 0x00, 0x00, 0xcd, 0xc0, 0x48, 0x8d, 0x35, 0xe1, 0xb1, 0x03, 0x00, 0xc5,
    0xe8, 0x57, 0xd2, 0xc5, 0xfb, 0x10, 0x3d, 0xe5, 0xda, 0x01, 0x00, 0x89, 0xd1, 0x81, 0xe2, 0x00,
    0x00, 0x80, 0xff, 0xc5, 0xfb, 0x10, 0x25, 0xc5, 0xb2, 0x03, 0x00, 0xc5, 0xf2, 0x5a, 0xc9, 0xc1,
    0xe9, 0x13, 0x29, 0xd0, 0xc1, 0xfa, 0x17, 0xc5, 0xfb, 0x10, 0x35, 0xc1, 0xb2, 0x03, 0x00, 0x83,
    0xe1, 0x0f, 0xc5, 0xeb, 0x2a, 0xd2, 0xc5, 0xf9, 0x6e, 0xc0, 0x48, 0xc1, 0xe1, 0x04, 0xc5, 0xfa,
    0x5a, 0xc0, 0x48, 0x01, 0xf1, 0xc4, 0xe2, 0xc1, 0x99, 0x01, 0xc5, 0xeb, 0x58, 0x51, 0x08, 0xc4,
    0xe2, 0xf9, 0xa9, 0x25, 0x90, 0xb2, 0x03, 0x00, 0xc4, 0xe2, 0xf9, 0xa9, 0x35, 0x97, 0xb2, 0x03,
    0x00, 0xc5, 0xfb, 0x59, 0xd8, 0xc4, 0xe2, 0xe9, 0x99, 0x05, 0x92, 0xb2, 0x03, 0x00, 0xc5, 0xe3,
    0x59, 0xeb, 0xc4, 0xe2, 0xf9, 0x99, 0xde, 0xc4, 0xe2, 0xe1, 0x99, 0xe5, 0xc5, 0xf3, 0x59, 0xcc,
    0xc4, 0xe1, 0xf9, 0x7e, 0xc8, 0x48, 0xc1, 0xe8, 0x2f, 0x66, 0x3d, 0xbe, 0x80, 0x0f, 0x87, 0xc5,
    0x00, 0x00, 0x00, 0xc5, 0xfb, 0x10, 0x15, 0xa5, 0xae, 0x03, 0x00, 0xc5, 0xfb, 0x10, 0x2d, 0xfd,
    0x12, 0x01, 0x00, 0x48, 0x8d, 0x15, 0x96, 0xad, 0x03, 0x00, 0xc5, 0xf3, 0x58, 0xc2, 0xc4, 0xe1,
    0xf9, 0x7e, 0xc0, 0xc5, 0xfb, 0x5c, 0xc2, 0x48, 0x89, 0xc1, 0x48, 0x01, 0xf8, 0x83, 0xe1, 0x1f,
    0x48, 0xc1, 0xe0, 0x2f, 0xc5, 0xf3, 0x5c, 0xc8, 0xc5, 0xfb, 0x10, 0x05, 0x78, 0xae, 0x03, 0x00,
    0x48, 0x03, 0x04, 0xca, 0xc4, 0xe2, 0xf1, 0xa9, 0x05, 0x73, 0xae, 0x03, 0x00, 0xc4, 0xe1, 0xf9,
    0x6e, 0xf8, 0xc5, 0xf3, 0x59, 0xd1, 0xc4, 0xe2, 0xd1, 0x99, 0x0d, 0x69, 0xae, 0x03, 0x00, 0xc4,
    0xe2, 0xf1, 0x99, 0xc2, 0xc5, 0xfb, 0x59, 0xc7, 0xc5, 0xfb, 0x5a, 0xc0, 0xc3,
};

// Whether the powf this module calls is that code with those tables. Reading
// them is safe: the code bytes compared first lie in the function itself, and
// once they match, the offsets to the data are those of that very build.
bool calls_reimplemented_powf() {
    float (*const fn)(float, float) = &::powf;
    const unsigned char* code = reinterpret_cast<const unsigned char*>(reinterpret_cast<std::uintptr_t>(fn));
    if (std::memcmp(code, powf_fma_code, sizeof powf_fma_code) != 0) return false;
    return powf_avx2_fma::library_tables_match(code);
}

// The x values every check uses with its exponent y.
void hard_x(std::vector<float>& xs, float y) {
    const std::uint32_t fixed[] = {
        0x00000000, 0x80000000, 0x00000001, 0x00000002, 0x00000003, 0x000003ff, 0x00012345, 0x00400000,
        0x007ffffe, 0x007fffff, 0x00800000, 0x00800001, 0x00ffffff, 0x01000000, 0x3f000000, 0x3f7fffff,
        0x3f800000, 0x3f800001, 0x40000000, 0x40400000, 0x7f7ffffe, 0x7f7fffff, 0x7f800000, 0xff800000,
        0x7fc00000, 0x7fa00001, 0xffc00000, 0xbf800000, 0xc0000000, 0x80000001, 0x3eaaaaab, 0x4b000001,
    };
    for (std::uint32_t b : fixed) xs.push_back(float_of(b));
    for (int k = 1; k <= 48; ++k) {
        xs.push_back(ulps_from(1.0f, k));
        xs.push_back(ulps_from(1.0f, -k));
    }
    // Both ends and the middle of every log2 table interval, in a few binades
    // (the interval is bits 19..22 of ix - 0x3f330000).
    for (std::uint32_t i = 0; i < 16; ++i) {
        for (std::int32_t e : {-126, -60, -1, 0, 1, 40, 127}) {
            const std::uint32_t base = 0x3f330000u + (i << 19) + static_cast<std::uint32_t>(e) * 0x00800000u;
            for (std::uint32_t d : {0u, 1u, 0x3ffffu, 0x7fffeu, 0x7ffffu}) {
                const std::uint32_t b = base + d;
                if (b >= 0x00800000u && b < 0x7f800000u) xs.push_back(float_of(b));
            }
        }
    }
    // Results next to the overflow and underflow thresholds: y log2 x near
    // +-126 (the end of the fast path), 128 and 149, 150.
    if (y != 0.0f && isfinite(y)) {
        for (float t : {126.0f, 128.0f, 149.0f, 150.0f, -126.0f, -128.0f, -149.0f, -150.0f}) {
            const float x0 = exp2f(t / y);
            if (!(x0 > 0.0f) || !isfinite(x0)) continue;
            for (int k = -6; k <= 6; ++k) xs.push_back(ulps_from(x0, k));
        }
    }
    // Spread over every positive finite float, and distances of unit-range pixels.
    std::uint64_t s = 0x9e3779b97f4a7c15u ^ bits_of(y);
    for (int k = 0; k < 192; ++k) {
        s = s * 6364136223846793005u + 1442695040888963407u;
        const std::uint32_t r = static_cast<std::uint32_t>(s >> 32);
        xs.push_back(k % 2 ? float_of(r % 0x7f800000u) : static_cast<float>(r >> 8) * 0x1p-24f);
    }
}

bool agrees(float y) {
    std::vector<float> xs;
    hard_x(xs, y);
    const std::vector<float> ys(xs.size(), y);
    std::vector<float> got(xs.size());
    powf_avx2_fma::power_pairs(xs.data(), ys.data(), got.data(), xs.size());
    for (std::size_t e = 0; e < xs.size(); ++e)
        if (bits_of(got[e]) != bits_of(::powf(xs[e], y))) return false;
    // The entry point the kernels use, on the same values (and a tail of three).
    std::vector<float> d(xs);
    powf_avx2_fma::power_in_place(d.data(), d.size(), y);
    for (std::size_t e = 0; e < xs.size(); ++e)
        if (bits_of(d[e]) != bits_of(got[e])) return false;
    return true;
}

const char* qualify() {
    if (std::strcmp(gnu_get_libc_version(), "2.36") != 0) return "the C library is not glibc 2.36";
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return "the CPU lacks AVX2 or FMA";
    if (!calls_reimplemented_powf()) return "powf is not the FMA build of glibc 2.36 that was re-implemented";
    const float ys[] = {0.5f,  1.7f, 2.0f,  3.0f,  -1.0f, -0.5f, 0.25f,       1e-3f,      -1e-3f, 7.5f,
                        100.0f, -37.3f, 0.3333333f, 1.0000001f, 0.99999994f, 127.9f, 1e-30f, 1e30f, 2.5f, -2.5f};
    for (float y : ys)
        if (!agrees(y)) return "the self-check against the C library's powf failed";
    return nullptr;
}

struct Decision {
    bool usable = false;
    const char* reason = nullptr;
};

// Decided once per process, under a mutex rather than std::call_once: the
// self-check allocates, and an allocation failure must leave the question
// open for a later call (an exception thrown through pthread_once aborts).
const Decision& decision() {
    static Decision d;
    static std::atomic<bool> decided{false};
    static std::mutex lock;
    if (decided.load(std::memory_order_acquire)) return d;
    std::lock_guard<std::mutex> guard(lock);
    if (!decided.load(std::memory_order_relaxed)) {
        const char* reason = qualify();  // may throw std::bad_alloc: nothing is stored then
        d.reason = reason;
        d.usable = reason == nullptr;
        decided.store(true, std::memory_order_release);
        if (std::getenv("TRESVALE_REPORT_VECTOR_POWF") != nullptr) {
            if (d.usable) std::fprintf(stderr, "tresvale: dpid powf: vector (AVX2 + FMA, glibc 2.36)\n");
            else std::fprintf(stderr, "tresvale: dpid powf: scalar (%s)\n", d.reason);
        }
    }
    return d;
}

// Bits of the last few exponents that passed their own check, each with bit
// 32 set (0: empty), replaced round-robin.
constexpr unsigned remembered = 8;
std::atomic<std::uint64_t> passed[remembered];
std::atomic<unsigned> next_slot{0};

}  // namespace

bool vector_powf_matches(float l) noexcept {
    try {
        if (!decision().usable) return false;
        const std::uint64_t tag = (std::uint64_t{1} << 32) | bits_of(l);
        for (const auto& slot : passed)
            if (slot.load(std::memory_order_acquire) == tag) return true;
        if (!agrees(l)) return false;
        passed[next_slot.fetch_add(1, std::memory_order_relaxed) % remembered].store(tag, std::memory_order_release);
        return true;
    } catch (...) {
        return false;  // no memory for the check: take the C library's powf
    }
}

#else

bool vector_powf_matches(float) noexcept { return false; }

#endif

}  // namespace tresvale::dpid_detail
