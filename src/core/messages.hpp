// The message texts that reach Python and that callers and tests match on,
// in one place. Messages with values in them are a fixed prefix here, the
// values appended where they are known.
#pragma once

namespace tresvale::messages {

// Internal failures of the computations and of the shared checks.
inline constexpr const char* incompatible_rank = "incompatible shapes: expected an array of rank 2 or 3, got rank ";
inline constexpr const char* array_index_out_of_bounds = "array index out of bounds";
inline constexpr const char* remainder_by_zero = "attempt to calculate the remainder with a divisor of zero";
inline constexpr const char* capacity_overflow = "capacity overflow";
inline constexpr const char* shape_too_large =
    "array shape too large: the product of its non-zero axis lengths overflows";
inline constexpr const char* cannot_broadcast = "could not broadcast array from shape [";

// Internal failures at the boundary to Python and NumPy.
inline constexpr const char* python_api_call_failed = "Python API call failed";
inline constexpr const char* numpy_capsule = "Failed to access NumPy array API capsule";
inline constexpr const char* borrow_checking = "Internal borrow checking API error";
inline constexpr const char* already_borrowed = "the input array is already mutably borrowed by other native code";

// Ordinary errors.
inline constexpr const char* memory_allocation_format = "memory allocation of %zu bytes failed";  // MemoryError
inline constexpr const char* not_a_float32_array = "' object cannot be converted to 'numpy.ndarray[float32]'";
inline constexpr const char* not_a_sample_array =
    "' object cannot be converted to 'numpy.ndarray[uint8]', 'numpy.ndarray[uint16]' or 'numpy.ndarray[float32]'";

}  // namespace tresvale::messages
