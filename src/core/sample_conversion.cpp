// Sample conversions; see sample_conversion.hpp for the arithmetic.
#include "core/sample_conversion.hpp"

#include <cmath>
#include <cstring>

namespace tresvale {

namespace {

// Turns rows of a strided image view into tightly packed float32 and turns floats back into
// integer codes. samples_to_float checks the requested rows and channels, then sends integer types
// to codes_to_float and copies float32 itself. codes_to_float uses a fixed-layout row loop where
// the strides allow it and a general strided loop otherwise. float_to_samples goes the other way
// on a flat run of values, with no strides. No state is kept between calls.
template <class T>
inline T load(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));  // the caller's samples need not be aligned
    return v;
}

// One row of W pixels whose C used channels are the first of every P samples,
// all in native order and one sample apart: the layouts decoders hand out
// (grey, RGB, and RGB padded to four bytes per pixel).
template <class T, unsigned C, unsigned P>
void packed_row_to_float(const char* row, std::uint64_t W, float maximum, float* o) {
    const auto* src = reinterpret_cast<const unsigned char*>(row);
    // With C = 3 and P = 4, channel 1 of pixel 2 is read from sample 9 and written to o[7]; the
    // fourth sample of each pixel is skipped.
    for (std::uint64_t j = 0; j < W; ++j)
        for (unsigned k = 0; k < C; ++k) o[j * C + k] = static_cast<float>(load<T>(reinterpret_cast<const char*>(
                                                           src + (j * P + k) * sizeof(T)))) / maximum;
}

template <class T>
void codes_to_float(const SampleView& v, std::uint64_t first, std::uint64_t rows, std::uint64_t channels,
                    float* out) {
    const float maximum = static_cast<float>(sample_maximum(v.type));
    const std::uint64_t W = v.shape[1];
    const std::int64_t sr = v.byte_strides[0], sc = v.byte_strides[1];
    // On rank 2 the third stride is not read; channels is 1 there, so k stays 0 and the zero step
    // has no effect.
    const std::int64_t sk = v.rank == 3 ? v.byte_strides[2] : 0;
    const auto size = static_cast<std::int64_t>(sizeof(T));
    using RowFn = void (*)(const char*, std::uint64_t, float, float*);
    // Null selects the general loop, which does the same division, so the choice changes speed and
    // not values. For u16 with sc = 8 and sk = 2, three channels take the 3-of-4 loop. One channel
    // needs no test of sk, since only k = 0 is read.
    RowFn packed = nullptr;
    if (channels == 1 && sc == size) packed = &packed_row_to_float<T, 1, 1>;
    else if (channels == 3 && sk == size && sc == 3 * size) packed = &packed_row_to_float<T, 3, 3>;
    else if (channels == 3 && sk == size && sc == 4 * size) packed = &packed_row_to_float<T, 3, 4>;
    for (std::uint64_t i = 0; i < rows; ++i) {
        // The index is made signed so that a negative stride walks backwards from v.data.
        const char* row = v.data + static_cast<std::int64_t>(first + i) * sr;
        // Output rows count from 0 whatever first is: out holds only the requested rows.
        float* o = out + i * W * channels;
        if (packed != nullptr) {
            packed(row, W, maximum, o);
            continue;
        }
        for (std::uint64_t j = 0; j < W; ++j) {
            const char* px = row + static_cast<std::int64_t>(j) * sc;
            for (std::uint64_t k = 0; k < channels; ++k)
                o[j * channels + k] = static_cast<float>(load<T>(px + static_cast<std::int64_t>(k) * sk)) / maximum;
        }
    }
}

template <class T>
void float_to_codes(const float* in, std::uint64_t n, T* out) {
    const float maximum = static_cast<float>(sample_maximum(sizeof(T) == 1 ? SampleType::u8 : SampleType::u16));
    // The rounding sum is done in double because in float32 the largest value below 0.5, plus 0.5,
    // would round up to 1 and give code 1 instead of 0.
    const double top = static_cast<double>(maximum);
    for (std::uint64_t e = 0; e < n; ++e) {
        const double scaled = static_cast<double>(in[e] * maximum);  // exact: a float32 product
        // Not above 0 (NaN included) gives 0, at least the maximum the maximum;
        // otherwise the exact sum with 0.5, rounded down.
        double code = 0.0;
        // For u8, 0.5 scales to 127.5 and becomes 128. Testing the top first also catches
        // infinity, so the cast below never sees a value outside T's range, which would be
        // undefined.
        if (scaled >= top) code = top;
        else if (scaled > 0.0) code = std::floor(scaled + 0.5);
        out[e] = static_cast<T>(code);
    }
}

}  // namespace

std::uint32_t sample_maximum(SampleType t) noexcept {
    return t == SampleType::u8 ? 255u : (t == SampleType::u16 ? 65535u : 1u);
}

void samples_to_float(const SampleView& v, std::uint64_t first, std::uint64_t rows, std::uint64_t channels,
                      float* out) {
    TV_ASSERT(v.rank == 2 || v.rank == 3);
    TV_ASSERT(v.rank == 3 ? channels <= v.shape[2] : channels == 1);
    // Written as a subtraction because first + rows could wrap around; the first test keeps the
    // subtraction from wrapping.
    TV_ASSERT(first <= v.shape[0] && rows <= v.shape[0] - first);
    switch (v.type) {
        case SampleType::u8: return codes_to_float<std::uint8_t>(v, first, rows, channels, out);
        case SampleType::u16: return codes_to_float<std::uint16_t>(v, first, rows, channels, out);
        // Floats leave the switch for the plain copy below, with no scaling or clamping.
        case SampleType::f32: break;
    }
    const std::uint64_t W = v.shape[1];
    const std::int64_t sr = v.byte_strides[0], sc = v.byte_strides[1];
    const std::int64_t sk = v.rank == 3 ? v.byte_strides[2] : 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const char* row = v.data + static_cast<std::int64_t>(first + i) * sr;
        float* o = out + i * W * channels;
        for (std::uint64_t j = 0; j < W; ++j)
            for (std::uint64_t k = 0; k < channels; ++k)
                o[j * channels + k] =
                    load<float>(row + static_cast<std::int64_t>(j) * sc + static_cast<std::int64_t>(k) * sk);
    }
}

// n counts samples, not pixels, and out must be aligned for the integer type, since codes are
// stored through a typed pointer. The f32 copy neither clamps nor replaces NaN, and in and out
// must not overlap.
void float_to_samples(const float* in, std::uint64_t n, SampleType t, void* out) {
    switch (t) {
        case SampleType::u8: return float_to_codes(in, n, static_cast<std::uint8_t*>(out));
        case SampleType::u16: return float_to_codes(in, n, static_cast<std::uint16_t*>(out));
        case SampleType::f32: std::memcpy(out, in, n * sizeof(float)); return;
    }
}

}  // namespace tresvale
