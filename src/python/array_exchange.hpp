// Exchange of arrays with NumPy: finding its C API at run time, accepting and
// borrowing the input, viewing or copying it, and turning results into arrays.
#pragma once

#include <optional>

#include "core/arrays.hpp"
#include "core/buffer.hpp"
#include "python/python_error.hpp"

namespace tresvale {

struct SampleBorrow;

// The accepted `input` for one call: a strong reference plus a read
// registration in the shared borrow registry. Both end when it is destroyed.
class InputBorrow {
public:
    InputBorrow(const InputBorrow&) = delete;
    InputBorrow& operator=(const InputBorrow&) = delete;
    InputBorrow(InputBorrow&& other) noexcept;
    InputBorrow& operator=(InputBorrow&&) = delete;
    ~InputBorrow();  // release_input_array

    PyObject* array() const noexcept { return array_.get(); }

private:
    friend Result<InputBorrow> extract_input_array(PyObject* object);
    friend Result<SampleBorrow> extract_sample_array(PyObject* object);
    explicit InputBorrow(PyRef array) noexcept : array_(std::move(array)) {}
    PyRef array_;
    // Elements of an array whose strides or data address do not fall on whole
    // float32 elements, gathered into aligned memory so they can be viewed.
    std::optional<FloatArray> realigned_;
    friend InputView input_view(InputBorrow& borrow);
};

Result<InputBorrow> extract_input_array(PyObject* object);

// An accepted array of uint8, uint16 or float32 samples in native byte order
// (any strides, any alignment): its borrow and where its elements are.
struct SampleBorrow {
    InputBorrow borrow;
    SampleView view;
};
Result<SampleBorrow> extract_sample_array(PyObject* object);

// Strided element view of the borrowed array (no copy for element-aligned arrays).
InputView input_view(InputBorrow& borrow);

// Owned row-major copy with the same shape and values, in memory from the buffer
// pool (reused from earlier calls when a kept buffer fits).
FloatArray copy_input_view(const InputView& view);

// The NumPy array a result is computed into: created (C order, exact ndarray,
// owning its data) before the computation, which then writes every element of
// `target()` with the interpreter lock released. An empty result has nothing to
// write; its array is created by `finish`, after the computation, as NumPy may
// refuse an empty shape whose other axes are huge, and the computation's own
// failures come first.
class ResultArray {
public:
    // The result of this shape (rank 2: h x w, rank 3: h x w x 3). Raises "array
    // shape too large" or "capacity overflow" for a shape that cannot be had, and
    // MemoryError when NumPy cannot allocate it or when its bytes do not fit the
    // working-memory budget beside the buffers of the calls in progress.
    static ResultArray create(const std::uint64_t* shape, std::size_t rank, SampleType type = SampleType::f32);

    // Where float32 results go (null data for the other sample types).
    const ResultImage& target() const noexcept { return target_; }
    // The elements, of any sample type, row-major; null when empty.
    void* data() const noexcept { return data_; }
    // The new reference to hand back to Python.
    Result<PyObject*> finish();

private:
    ResultArray() = default;
    PyRef array_;
    ResultImage target_;
    SampleType type_ = SampleType::f32;
    void* data_ = nullptr;
    MemoryCharge charge_;  // the result's bytes, counted against the working-memory budget
};

}  // namespace tresvale
