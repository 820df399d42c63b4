/*
 * Picks the SIMD level and caches it in one atomic. The first call probes the CPU, lowers the
 * result as the environment asks and publishes it; later calls just load it.
 */
#include "core/cpu_features.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

namespace tresvale {

namespace {

// -1 until chosen, then a SimdLevel value.
std::atomic<int> chosen_level{-1};

SimdLevel detect() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // All three are required; a CPU with only avx512f falls through to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return SimdLevel::avx512;
    if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
#endif
    return SimdLevel::portable;
}

SimdLevel apply_disabled(SimdLevel level) noexcept {
    const char* env = std::getenv("TRESVALE_DISABLE_CPU_FEATURES");
    if (env == nullptr) return level;
    std::string token;
    auto apply = [&]() {
        for (auto& ch : token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Tokens can only lower the level, so order is irrelevant: "AVX2,AVX512" and "AVX512,AVX2"
        // both end at portable.
        if (token == "AVX2" && level > SimdLevel::portable) level = SimdLevel::portable;
        if ((token == "AVX512" || token == "AVX512F") && level > SimdLevel::avx2) level = SimdLevel::avx2;
        token.clear();
    };
    for (const char* p = env;; ++p) {
        // The terminator also ends a token, so the last name is applied before the loop stops;
        // empty tokens match nothing.
        if (*p == '\0' || *p == ',' || std::isspace(static_cast<unsigned char>(*p))) {
            apply();
            if (*p == '\0') break;
        } else {
            token.push_back(*p);
        }
    }
    return level;
}

}  // namespace

void init_cpu_features() noexcept {
    if (chosen_level.load(std::memory_order_acquire) >= 0) return;
    int expected = -1;
    // The first store wins, so racing threads agree on one level.
    chosen_level.compare_exchange_strong(expected, static_cast<int>(apply_disabled(detect())));
}

SimdLevel simd_level() noexcept {
    int v = chosen_level.load(std::memory_order_acquire);
    if (v < 0) {
        init_cpu_features();
        v = chosen_level.load(std::memory_order_acquire);
    }
    return static_cast<SimdLevel>(v);
}

const char* simd_level_name(SimdLevel level) noexcept {
    switch (level) {
        case SimdLevel::avx512: return "avx512";
        case SimdLevel::avx2: return "avx2";
        default: return "portable";
    }
}

}  // namespace tresvale
