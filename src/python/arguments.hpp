// Argument binding and conversion for the entry points called by the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "python/python_error.hpp"

namespace tresvale {

// A function's name and parameter names, all positional-or-keyword; the last
// `optional` of them may be left out (their slots stay null).
struct CallSignature {
    const char* function;
    const char* const* parameters;
    std::size_t count;
    std::size_t optional = 0;
};

// The argument objects of one call, one slot per parameter (borrowed).
template <std::size_t N>
struct BoundCall {
    PyObject* slots[N] = {};
};

// Fills `slots` (sig.count of them, null on entry) from a fast call's arguments;
// the errors are the interpreter's own TypeErrors for such calls.
Status bind_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** slots);

// An integer (or an object with __index__) as an unsigned 64-bit size.
Result<std::uint64_t> extract_size(PyObject* object);

// A number as the nearest 32-bit float.
Result<float> extract_f32(PyObject* object);

// Conversion errors of exactly TypeError name the argument; others pass unchanged.
PyError wrap_argument_error(const char* parameter, PyError error);

}  // namespace tresvale
