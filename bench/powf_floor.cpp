// Lower bound for dpid_resize with a general exponent: one powf call per
// (output pixel, footprint pixel) pair, on distances like the ones the
// downscaler meets, and nothing else.
//
//   powf_floor <evaluations> <l> <channels> <repeats>
//
// Prints the median wall time of one sweep in seconds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s evaluations l channels repeats\n", argv[0]);
        return 2;
    }
    const std::uint64_t evaluations = std::strtoull(argv[1], nullptr, 10);
    const float l = std::strtof(argv[2], nullptr);
    const int channels = std::atoi(argv[3]);
    const int repeats = std::atoi(argv[4]);

    // Distances between uniform [0, 1) pixels and a guidance near the local mean.
    constexpr std::size_t pool = 1 << 16;
    std::vector<float> d(pool);
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto& v : d) {
        float s = 0.0f;
        for (int k = 0; k < channels; ++k) {
            const float e = (0.45f + 0.1f * u(gen)) - u(gen);
            s = s + e * e;
        }
        v = std::sqrt(s);
    }

    std::vector<double> times;
    volatile float sink = 0.0f;
    for (int rep = 0; rep < repeats; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        float acc = 0.0f;
        for (std::uint64_t i = 0; i < evaluations; ++i) acc += powf(d[i & (pool - 1)], l);
        const auto t1 = std::chrono::steady_clock::now();
        sink = sink + acc;
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%.9f\n", times[times.size() / 2]);
    return 0;
}
