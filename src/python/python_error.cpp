// The internal-failure exception class, ordinary errors held as values, and the
// conversion of failures into pending Python exceptions at the boundary.

#include <cstdlib>
#include <string>
#include <string_view>

#include "python/python_error.hpp"
#include "core/messages.hpp"

namespace tresvale {

namespace {

// The class is created once and kept for the process (interpreter lock held).
PyObject* internal_failure_class_object = nullptr;

constexpr const char* internal_failure_doc =
    "Raised when native code called from Python fails an internal check.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it "
    "typically propagates all the way up the stack and makes the interpreter exit.";

// The class, created on first use; NULL with the creation's exception pending
// when it cannot be created (raises nothing: the callers report that failure
// themselves, and creating it must not depend on fetching its own error).
PyObject* internal_failure_class() noexcept {
    if (internal_failure_class_object == nullptr) {
        PyObject* cls = PyErr_NewExceptionWithDoc("tresvale_internal.InternalFailure", internal_failure_doc,
                                                  PyExc_BaseException, nullptr);
        if (cls == nullptr) return nullptr;
        if (internal_failure_class_object == nullptr) {
            internal_failure_class_object = cls;
        } else {
            Py_DECREF(cls);
        }
    }
    return internal_failure_class_object;
}

std::string str_of(PyObject* o, bool* ok) {
    *ok = false;
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (utf8 == nullptr) return {};
    *ok = true;
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string repr_of(PyObject* o) {
    if (o == nullptr) return "None";
    PyRef s = PyRef::steal(PyObject_Repr(o));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unrepresentable object>";
    }
    return utf8;
}

}  // namespace

// ---- ordinary errors -------------------------------------------------------

PyError PyError::take() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return described(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    PyError e;
    e.type_ = PyRef::steal(type);
    e.value_ = PyRef::steal(value);
    e.traceback_ = PyRef::steal(traceback);
    return e;
}

PyError PyError::fetch() {
    PyError e = take();
    PyObject* cls = internal_failure_class();
    if (cls == nullptr) {
        // Without the class no exception of it can exist; `e` is the error to report.
        PyErr_Clear();
        return e;
    }
    if (e.type_.get() == cls) {
        // A failure raised by this module came back through Python code: carry it on.
        bool ok = false;
        std::string text = str_of(e.value(), &ok);
        if (!ok) {
            PyErr_Clear();
            text = "internal failure resumed from Python code (its message could not be read)";
        }
        write_stderr("native failure resumed after fetching an internal-failure exception from Python\n"
                  "Python stack trace below:\n");
        std::move(e).restore();
        PyErr_PrintEx(0);
        resume_failure(std::move(text));
    }
    return e;
}

PyError PyError::described(PyObject* exception_class, const std::string& message) {
    if (PyExceptionClass_Check(exception_class)) {
        PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
        if (text) PyErr_SetObject(exception_class, text.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyError e;
    e.type_ = PyRef::steal(type);
    e.value_ = PyRef::steal(value);
    e.traceback_ = PyRef::steal(traceback);
    return e;
}

void PyError::restore() && {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool PyError::is_memory_error() const noexcept {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), PyExc_MemoryError);
}

void unwind_with(PyError error) { throw PythonErrorUnwind(std::move(error)); }

PyObject* PyError::value() {
    if (!value_ || !PyExceptionInstance_Check(value_.get())) {
        PyObject *type = type_.release(), *value = value_.release(), *traceback = traceback_.release();
        PyErr_NormalizeException(&type, &value, &traceback);
        type_ = PyRef::steal(type);
        value_ = PyRef::steal(value);
        traceback_ = PyRef::steal(traceback);
    }
    return value_.get();
}

std::string PyError::describe() {
    PyObject* v = value();
    return "PyErr { type: " + repr_of(type_.get()) + ", value: " + repr_of(v) +
           ", traceback: " + repr_of(traceback_.get()) + " }";
}

// ---- conversions at the boundary -------------------------------------------

void set_internal_failure_exception(const InternalFailure& failure) noexcept {
    constexpr std::string_view no_text = "a failure occurred in native code";
    const std::string_view message = failure.message().empty() ? no_text : std::string_view(failure.message());
    PyObject* cls = internal_failure_class();
    if (cls == nullptr) {
        // Memory ran out while the class was made: the call ends in MemoryError.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
        // Any other reason is a failure that cannot be reported as an exception.
        try {
            PyError e = PyError::take();
            raise_failure("Failed to initialize new exception type.: " + e.describe());
        } catch (...) {
        }
        abort_at_boundary();
    }
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
        PyErr_Clear();
        text = PyRef::steal(PyUnicode_FromStringAndSize(no_text.data(), static_cast<Py_ssize_t>(no_text.size())));
        if (!text) return;  // its exception (MemoryError) stays pending
    }
    PyErr_SetObject(cls, text.get());
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
}

void set_memory_error(std::size_t bytes) noexcept {
    PyErr_Format(PyExc_MemoryError, messages::memory_allocation_format, bytes);
}

void abort_at_boundary() noexcept {
    write_stderr("\nfatal: a native failure could not be caught at the boundary to the Python "
              "interpreter; aborting\n");
    std::abort();
}

}  // namespace tresvale
