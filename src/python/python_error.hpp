// Ordinary errors (Python exceptions carried as values), the entry guard that
// every function called by the interpreter runs inside, and small RAII helpers
// for Python references and the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/failure.hpp"

namespace tresvale {

// Owned strong reference.
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* o) noexcept { PyRef r; r.obj_ = o; return r; }
    static PyRef borrow(PyObject* o) noexcept { Py_XINCREF(o); return steal(o); }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept { if (this != &o) { Py_XDECREF(obj_); obj_ = std::exchange(o.obj_, nullptr); } return *this; }
    ~PyRef() { Py_XDECREF(obj_); }
    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// A Python exception held as a value: type, value and traceback.
class PyError {
public:
    // Takes the pending exception. With none pending, a SystemError saying so.
    // An internal-failure exception coming back from Python code is resumed as an
    // InternalFailure instead (this does not return then).
    static PyError fetch();
    // An error described by an exception class and a message.
    static PyError described(PyObject* exception_class, const std::string& message);

    // Takes the pending exception as it is (SystemError when none is pending),
    // without looking at its class.
    static PyError take();

    // Makes this error the pending exception.
    void restore() &&;

    // A MemoryError (or subclass): memory ran out, which is no bug of the module.
    bool is_memory_error() const noexcept;

    PyObject* type() const noexcept { return type_.get(); }
    // Normalised exception value.
    PyObject* value();
    // Text for internal-failure messages: type, value and traceback.
    std::string describe();

private:
    PyRef type_, value_, traceback_;
};

// Carries a Python exception up to `entry_guard`, which makes it pending as it
// is. Thrown for a MemoryError where a result had to succeed: running out of
// memory ends the call with MemoryError and writes no diagnostic.
class PythonErrorUnwind {
public:
    explicit PythonErrorUnwind(PyError error) : error_(std::make_shared<PyError>(std::move(error))) {}
    PyError& error() const noexcept { return *error_; }

private:
    std::shared_ptr<PyError> error_;  // shared: exception objects must be copyable
};

[[noreturn]] void unwind_with(PyError error);

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(PyError error) : v_(std::move(error)) {}
    bool ok() const noexcept { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    PyError& error() { return std::get<1>(v_); }

private:
    std::variant<T, PyError> v_;
};

struct Unit {};
using Status = Result<Unit>;

// The value of a result that had to succeed; an error becomes an internal
// failure "<context>: <description>", except a MemoryError, which passes to the
// caller unchanged.
template <class T>
T demand(Result<T>&& r, const char* context = "called `Result::unwrap()` on an `Err` value",
         std::source_location where = std::source_location::current()) {
    if (!r.ok()) {
        if (r.error().is_memory_error()) unwind_with(std::move(r.error()));
        raise_failure(std::string(context) + ": " + r.error().describe(), where);
    }
    return std::move(r.value());
}

// Calls into Python that fail leave an exception pending; this turns a NULL
// result into an error value.
inline Result<PyRef> checked_new(PyObject* o) {
    if (o == nullptr) return PyError::fetch();
    return PyRef::steal(o);
}

// Releases the interpreter lock for its lifetime, including while an
// InternalFailure unwinds through it.
class GilReleaseScope {
public:
    GilReleaseScope() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleaseScope() { PyEval_RestoreThread(state_); }
    GilReleaseScope(const GilReleaseScope&) = delete;
    GilReleaseScope& operator=(const GilReleaseScope&) = delete;

private:
    PyThreadState* state_;
};

// Sets the internal-failure exception from a caught failure (interpreter lock
// held). When memory runs out on the way, MemoryError is pending instead.
void set_internal_failure_exception(const InternalFailure& failure) noexcept;
void set_memory_error(std::size_t bytes) noexcept;
[[noreturn]] void abort_at_boundary() noexcept;

// Runs `body` (returning Result<PyObject*>) and hands the interpreter either a
// new reference or NULL with the exception pending.
template <class Body>
PyObject* entry_guard(Body&& body) noexcept {
    try {
        try {
            Result<PyObject*> r = body();
            if (r.ok()) return r.value();
            std::move(r.error()).restore();
            return nullptr;
        } catch (const PythonErrorUnwind& unwind) {
            std::move(unwind.error()).restore();
        } catch (const InternalFailure& failure) {
            set_internal_failure_exception(failure);
        } catch (const AllocationFailure& failure) {
            set_memory_error(failure.bytes());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        return nullptr;
    } catch (...) {
        abort_at_boundary();
    }
}

}  // namespace tresvale
