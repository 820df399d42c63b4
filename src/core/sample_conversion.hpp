// Integer sample codes to float32 and back, exactly as the batch tool converts
// whole images: a code becomes f32(code) / f32(maximum) (one float32 division),
// and a float becomes the code nearest to f32(v * f32(maximum)), halves away
// from zero, saturated to [0, maximum], NaN giving 0.
#pragma once

#include <cstdint>

#include "core/arrays.hpp"

namespace tresvale {

// The largest code of an integer sample type (255 or 65535); 1 for floats.
std::uint32_t sample_maximum(SampleType t) noexcept;

// Rows [first, first + rows) of the image `v` (rank 2, or rank 3 of which the
// first `channels` channels are taken) as row-major float32, rows x W x channels
// (channels 1 on rank 2): integer codes are divided by their maximum, floats
// copied.
void samples_to_float(const SampleView& v, std::uint64_t first, std::uint64_t rows, std::uint64_t channels,
                      float* out);

// n floats to n samples of type t (a copy for f32).
void float_to_samples(const float* in, std::uint64_t n, SampleType t, void* out);

}  // namespace tresvale
