// The array types that the computations see. No Python here.
//
// InputView   - read-only, non-owning strided view of the caller's float32 data.
// FloatArray  - owned float32 array of any rank, addressed through its strides.
// ResultImage - where a computation writes its result: caller-owned row-major
//               memory of the final shape (the new NumPy array's buffer).
#pragma once

#include <array>
#include <cstdint>

#include "core/buffer.hpp"
#include "core/failure.hpp"

namespace tresvale {

inline constexpr std::size_t max_rank = 32;

struct InputView {
    const float* data = nullptr;  // element at logical index (0, ..., 0)
    std::size_t rank = 0;
    std::array<std::uint64_t, max_rank> shape{};
    std::array<std::int64_t, max_rank> strides{};  // element strides, may be negative

    std::uint64_t element_count() const noexcept {
        std::uint64_t n = 1;
        for (std::size_t k = 0; k < rank; ++k) n *= shape[k];  // fits: NumPy checked it
        return n;
    }
};

class FloatArray {
public:
    FloatArray() = default;

    // Row-major array of the given shape, zero-filled.
    static FloatArray zeros(const std::uint64_t* shape, std::size_t rank);
    // Row-major array of the given shape, contents to be written by the caller.
    static FloatArray uninitialized(const std::uint64_t* shape, std::size_t rank);
    // Takes over `buffer`; `origin_offset` is the position of element (0, ..., 0).
    static FloatArray from_buffer(Buffer<float> buffer, std::uint64_t origin_offset,
                                  const std::uint64_t* shape, const std::int64_t* strides,
                                  std::size_t rank);
    // Row-major array in memory from the buffer pool (buffer_pool.hpp), which gets
    // the memory back when the array is destroyed. Contents unspecified.
    static FloatArray pooled(const std::uint64_t* shape, std::size_t rank);

    FloatArray(FloatArray&& other) noexcept;
    FloatArray& operator=(FloatArray&& other) noexcept;
    FloatArray(const FloatArray&) = delete;
    FloatArray& operator=(const FloatArray&) = delete;
    ~FloatArray();

    std::size_t rank() const noexcept { return rank_; }
    std::uint64_t dim(std::size_t axis) const { return shape_[checked_index(axis, rank_)]; }
    std::int64_t stride(std::size_t axis) const { return strides_[checked_index(axis, rank_)]; }
    const std::uint64_t* shape() const noexcept { return shape_.data(); }
    const std::int64_t* strides() const noexcept { return strides_.data(); }
    std::uint64_t element_count() const noexcept { return count_; }

    // Pointer to element (0, ..., 0); null for an empty array.
    float* origin() noexcept { return origin_; }
    const float* origin() const noexcept { return origin_; }

    // The whole array seen as an InputView.
    InputView view() const noexcept;

private:
    void release() noexcept;

    Buffer<float> buffer_;
    bool pooled_ = false;  // buffer_ goes back to the pool
    float* origin_ = nullptr;
    std::size_t rank_ = 0;
    std::uint64_t count_ = 0;
    std::array<std::uint64_t, max_rank> shape_{};
    std::array<std::int64_t, max_rank> strides_{};
};

// A FloatArray of rank 2 (h x w) or rank 3 (h x w x c) in row-major order. An
// image with an axis of length 0 has all strides 0.
using FloatImage = FloatArray;

// The memory a computation writes its result into: h x w (rank 2) or h x w x 3
// (rank 3) floats in row-major order, owned by the caller. It is not zero-filled:
// the computation writes every element. `data` is null when the result is empty.
struct ResultImage {
    float* data = nullptr;
    std::size_t rank = 0;
    std::uint64_t h = 0, w = 0;

    std::uint64_t channels() const noexcept { return rank == 3 ? 3 : 1; }
    std::uint64_t element_count() const noexcept { return h * w * channels(); }  // checked on creation
};

// The sample types that images arrive in: 8- and 16-bit codes, and floats.
enum class SampleType { u8, u16, f32 };

inline std::size_t sample_bytes(SampleType t) noexcept {
    return t == SampleType::u8 ? 1 : (t == SampleType::u16 ? 2 : 4);
}

// A read-only view of samples of one type, addressed in bytes: the element at
// logical index (i0, i1, ...) is at data + sum of ik * byte_strides[k]; not
// necessarily aligned.
struct SampleView {
    const char* data = nullptr;
    SampleType type = SampleType::f32;
    std::size_t rank = 0;
    std::array<std::uint64_t, max_rank> shape{};
    std::array<std::int64_t, max_rank> byte_strides{};
};

// Rows [first, end) of an image, as a band of it; empty when first == end.
struct RowRange {
    std::uint64_t first = 0, end = 0;
};

// Byte size of a row-major float array of this shape, after the checks that come
// first whenever a result is allocated: "array shape too large" when the product
// of the non-zero axis lengths does not fit a signed 64-bit count, then "capacity
// overflow" when the byte size reaches 2^63.
std::size_t checked_float_bytes(const std::uint64_t* shape, std::size_t rank,
                                std::source_location where = std::source_location::current());

}  // namespace tresvale
