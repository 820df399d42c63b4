/*
 * Builds float arrays that own their buffer and exposes them as strided views. The factories work
 * out row-major strides, obtain a buffer and hand both to from_buffer, which records the layout
 * and the address of the first element. view() copies that layout beside a raw pointer, so the
 * array must keep its buffer for as long as the view is used.
 */
#include "arrays.hpp"

namespace tresvale {

namespace {

FloatArray make_row_major(const std::uint64_t* shape, std::size_t rank, bool zero) {
    TV_ASSERT(rank <= max_rank);
    const std::uint64_t count = checked_element_count(shape, rank);
    std::array<std::int64_t, max_rank> strides{};
    // Shape {2, 3, 4} gives strides {12, 4, 1}. With a zero axis the count no longer bounds the
    // other axes, so their product is not formed.
    if (count != 0) {
        std::int64_t s = 1;
        for (std::size_t k = rank; k-- > 0;) {
            strides[k] = s;
            s *= static_cast<std::int64_t>(shape[k]);  // bounded by count, which fits i64
        }
    }
    Buffer<float> buffer = zero ? Buffer<float>::zeroed(count) : Buffer<float>::uninitialized(count);
    return FloatArray::from_buffer(std::move(buffer), 0, shape, strides.data(), rank);
}

}  // namespace

FloatArray FloatArray::zeros(const std::uint64_t* shape, std::size_t rank) {
    return make_row_major(shape, rank, true);
}

FloatArray FloatArray::uninitialized(const std::uint64_t* shape, std::size_t rank) {
    return make_row_major(shape, rank, false);
}

FloatArray FloatArray::from_buffer(Buffer<float> buffer, std::uint64_t origin_offset,
                                   const std::uint64_t* shape, const std::int64_t* strides,
                                   std::size_t rank) {
    TV_ASSERT(rank <= max_rank);
    FloatArray a;
    a.rank_ = rank;
    a.count_ = checked_element_count(shape, rank);
    for (std::size_t k = 0; k < rank; ++k) {
        a.shape_[k] = shape[k];
        a.strides_[k] = a.count_ == 0 ? 0 : strides[k];
    }
    // Only the origin is range-checked; the caller's strides must keep the other elements inside
    // the buffer.
    if (a.count_ != 0) {
        TV_ASSERT(origin_offset < buffer.size());
        a.origin_ = buffer.data() + origin_offset;
    }
    a.buffer_ = std::move(buffer);
    return a;
}

InputView FloatArray::view() const noexcept {
    InputView v;
    v.data = origin_;
    v.rank = rank_;
    v.shape = shape_;
    v.strides = strides_;
    return v;
}

}  // namespace tresvale
