// Exchange of arrays with NumPy: finding its C API at run time, accepting and
// borrowing the input, viewing or copying it, and turning results into arrays.
#pragma once

#include <optional>

#include "core/arrays.hpp"
#include "python/python_error.hpp"

namespace tresvale {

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
    explicit InputBorrow(PyRef array) noexcept : array_(std::move(array)) {}
    PyRef array_;
    // Elements of an array whose strides or data address do not fall on whole
    // float32 elements, gathered into aligned memory so they can be viewed.
    std::optional<FloatArray> realigned_;
    friend InputView input_view(InputBorrow& borrow);
};

Result<InputBorrow> extract_input_array(PyObject* object);

// Strided element view of the borrowed array (no copy for element-aligned arrays).
InputView input_view(InputBorrow& borrow);

// Owned copy with the same shape and values: one block copy when the view is a
// contiguous block in any axis order, otherwise row-major.
FloatArray copy_input_view(const InputView& view);

// New NumPy array (exact ndarray, C order) holding the image's values.
PyObject* image_to_array(const FloatImage& image);

}  // namespace tresvale
