// Argument binding and conversion shared by the entry points of both extension
// modules: positional and keyword arguments matched to parameters, sizes and
// floats converted, and conversion errors naming their argument.
#include "python/arguments.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace tresvale {

namespace {

// Joins names as Python's own messages do: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// Takes over the reference to `message`. Null means that formatting itself failed, and that
// pending error is returned instead.
Status type_error_from_format(PyObject* message) {
    if (message == nullptr) return PyError::fetch();
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    return PyError::fetch();
}

}  // namespace

Status bind_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** slots) {
    // Expects the vectorcall layout: `args` holds the positional values, then the keyword values
    // in the order of `kwnames`. The caller must supply sig.count slots set to null, as null means
    // "not given". Slots receive borrowed references and may be partly filled when an error is
    // returned.
    const auto count = static_cast<Py_ssize_t>(sig.count);
    if (nargs > count) {
        return PyError::described(PyExc_TypeError, std::string(sig.function) + "() takes " +
                                                       std::to_string(count) + " positional arguments but " +
                                                       std::to_string(nargs) + " were given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
            // A name that cannot be encoded, such as one with a lone surrogate, matches no
            // parameter and is reported below as unexpected.
            if (utf8 == nullptr) PyErr_Clear();
            std::size_t match = sig.count;
            for (std::size_t p = 0; utf8 != nullptr && p < sig.count; ++p) {
                // Comparing lengths first keeps memcmp inside both strings and stops a name with
                // an embedded NUL from matching a shorter parameter.
                if (std::strlen(sig.parameters[p]) == static_cast<std::size_t>(size) &&
                    std::memcmp(sig.parameters[p], utf8, static_cast<std::size_t>(size)) == 0) {
                    match = p;
                    break;
                }
            }
            if (match == sig.count) {
                return type_error_from_format(PyUnicode_FromFormat(
                    "%s() got an unexpected keyword argument '%S'", sig.function, name));
            }
            // Already filled, whether by position or by an earlier keyword.
            if (slots[match] != nullptr) {
                return type_error_from_format(PyUnicode_FromFormat(
                    "%s() got multiple values for argument '%U'", sig.function, name));
            }
            // Keyword values follow the positional ones: with nargs 2, keyword 1 is args[3].
            slots[match] = args[nargs + k];
        }
    }
    // When all parameters came by position, none can be missing. Otherwise only the leading
    // required ones are checked: with 5 parameters and 2 optional, the first 3. An omitted
    // optional slot stays null for the caller to handle.
    if (nargs < count) {
        std::vector<const char*> missing;
        for (std::size_t p = 0; p < sig.count - sig.optional; ++p)
            if (slots[p] == nullptr) missing.push_back(sig.parameters[p]);
        if (!missing.empty()) {
            std::string message = std::string(sig.function) + "() missing " + std::to_string(missing.size()) +
                                  (missing.size() == 1 ? " required positional argument: "
                                                       : " required positional arguments: ") +
                                  quoted_names(missing);
            return PyError::described(PyExc_TypeError, message);
        }
    }
    return Unit{};
}

Result<std::uint64_t> extract_size(PyObject* object) {
    unsigned long long value;
    if (PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        // Accepts integer-like objects through __index__; a float has none and gives a TypeError.
        PyObject* index = PyNumber_Index(object);
        if (index == nullptr) return PyError::fetch();
        value = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    // The error value equals 2^64 - 1, which is also a valid size, so only a pending error marks
    // failure. Negative and larger integers fail here with OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
    return static_cast<std::uint64_t>(value);
}

Result<float> extract_f32(PyObject* object) {
    double value;
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
    } else {
        value = PyFloat_AsDouble(object);
        // -1.0 is a legitimate result too, so the pending error decides. The exact-float path
        // above cannot fail and needs no check.
        if (value == -1.0 && PyErr_Occurred()) return PyError::fetch();
    }
    // Narrowing can round: 16777217.0 becomes 16777216.0.
    return static_cast<float>(value);
}

// Conversion errors of exactly TypeError name the argument; others pass unchanged.
PyError wrap_argument_error(const char* parameter, PyError error) {
    // Compares identity, so subclasses of TypeError also pass through unchanged.
    if (error.type() != PyExc_TypeError) return error;
    PyObject* old = error.value();
    std::string message;
    PyRef text = PyRef::steal(PyObject_Str(old));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 != nullptr) {
        message = utf8;
    } else {
        // Reports and clears the error raised by str(), so that building the new exception starts
        // with none pending.
        PyErr_WriteUnraisable(old);
        const char* type_name = _PyType_Name(Py_TYPE(old));
        message = type_name != nullptr ? std::string("<unprintable ") + type_name + " object>"
                                       : std::string("<unprintable object>");
    }
    PyError wrapped = PyError::described(PyExc_TypeError, std::string("argument '") + parameter + "': " + message);
    // Carries an explicit `raise ... from` cause over to the new exception, which would otherwise
    // lose it. Ownership passes on in the next call, so nothing is released here.
    PyObject* cause = PyException_GetCause(old);  // new reference or NULL
    PyException_SetCause(wrapped.value(), cause);  // steals
    return wrapped;
}

}  // namespace tresvale
