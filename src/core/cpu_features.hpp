// Run-time choice of instruction set. Detected once when the module is imported.
//
// Testing aid: TRESVALE_DISABLE_CPU_FEATURES, read once at import, names
// features to leave unused (comma or space separated, case-insensitive):
// "AVX512" and "AVX2". Disabling AVX2 disables AVX512 as well. The chosen path
// never changes results, only speed.
#pragma once

namespace tresvale {

enum class SimdLevel { portable = 0, avx2 = 1, avx512 = 2 };

// Detects the CPU and reads the environment; called once by module init.
void init_cpu_features() noexcept;

// The best path the CPU supports and the environment allows.
SimdLevel simd_level() noexcept;

const char* simd_level_name(SimdLevel level) noexcept;

}  // namespace tresvale
