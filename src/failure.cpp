// Diagnostics of internal failures, the internal-failure exception class, and
// the conversion of failures and ordinary errors into pending Python exceptions.

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "python_error.hpp"

namespace tresvale {

namespace {

constexpr const char* backtrace_variable = "TRESVALE_BACKTRACE";

// Guards one diagnostic at a time so concurrent failures do not interleave.
std::mutex& diagnostic_lock() {
    // Built on the first call, so a failure raised while other globals are still being initialised
    // finds a usable mutex.
    static std::mutex lock;
    return lock;
}

std::atomic<int> backtrace_setting{-1};  // -1 unread, 0 off, 1 on
// Cleared by the first diagnostic printed without a backtrace, so the hint about the variable
// appears once per process.
std::atomic<bool> first_failure{true};

// Writes straight to descriptor 2, without stdio buffering or allocation, so it still works when
// memory is short. A short write continues where it stopped: if 5 of 12 bytes go out, the next
// call offers the other 7. An interrupted call is retried; on another error the rest of the text
// is dropped, as there is nowhere to report it.
void write_fd2(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool backtraces_enabled() noexcept {
    int v = backtrace_setting.load();
    if (v < 0) {
        const char* env = std::getenv(backtrace_variable);
        // Unset, empty and exactly "0" mean off; other values, even "00" or "no", mean on.
        int read = (env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0) ? 1 : 0;
        int expected = -1;
        // Threads may race to read the environment. The exchange succeeds only while the setting
        // is still -1, and the reload makes the losers adopt the winner's answer, so the whole
        // process uses one setting.
        backtrace_setting.compare_exchange_strong(expected, read);
        v = backtrace_setting.load();
    }
    return v == 1;
}

// Builds the text in memory first, so the lock is held only while writing. It must not throw,
// since raise_failure calls it just before its own throw; if formatting runs out of memory, the
// handler writes a fixed text that needs no allocation.
void write_diagnostic(const std::string& message, const SourceLocation& where) noexcept {
    try {
        std::string text = "\nthread '<unnamed>' failed at ";
        text += where.file;
        text += ':';
        text += std::to_string(where.line);
        text += ':';
        text += std::to_string(where.column);
        text += ":\n";
        text += message;
        text += '\n';
        const bool with_backtrace = backtraces_enabled();
        std::lock_guard<std::mutex> guard(diagnostic_lock());
        write_fd2(text);
        if (with_backtrace) {
            // The frame addresses stay on the stack and the symbols go directly to the descriptor,
            // which avoids building a list of strings on the heap. Stacks deeper than 128 frames
            // are cut.
            void* frames[128];
            int n = ::backtrace(frames, 128);
            write_fd2("stack backtrace:\n");
            ::backtrace_symbols_fd(frames, n, 2);
        } else if (first_failure.exchange(false)) {
            write_fd2(std::string("note: run with `") + backtrace_variable +
                      "=1` environment variable to display a backtrace\n");
        }
    } catch (...) {
        write_fd2("\ninternal failure (diagnostic could not be formatted)\n");
    }
}

SourceLocation to_location(const std::source_location& where) noexcept {
    return SourceLocation{where.file_name(), where.line(), where.column()};
}

// The class is created once and kept for the process (interpreter lock held).
PyObject* internal_failure_class_object = nullptr;

constexpr const char* internal_failure_doc =
    "Raised when native code called from Python fails an internal check.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it "
    "typically propagates all the way up the stack and makes the interpreter exit.";

// Returns a borrowed reference: the static pointer owns the class, so callers must not release it.
// The caller must hold the interpreter lock.
PyObject* internal_failure_class() {
    if (internal_failure_class_object == nullptr) {
        PyObject* cls = PyErr_NewExceptionWithDoc("tresvale_internal.InternalFailure", internal_failure_doc,
                                                  PyExc_BaseException, nullptr);
        if (cls == nullptr) {
            PyError e = PyError::fetch();
            raise_failure("Failed to initialize new exception type.: " + e.describe());
        }
        // Tested again because creating a class can run Python code and let another thread store
        // its own first. The later class is dropped, which keeps a single identity for the pointer
        // comparison in PyError::fetch.
        if (internal_failure_class_object == nullptr) {
            internal_failure_class_object = cls;
        } else {
            Py_DECREF(cls);
        }
    }
    return internal_failure_class_object;
}

// On failure the Python error stays pending and the caller must clear it; `ok` tells that case
// from an object whose text is empty. Passing the size keeps embedded NUL characters.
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

// Unlike str_of, it clears its own errors, so describe() can call it several times in a row. A
// null pointer reads as "None", which suits an absent traceback.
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

void raise_failure(std::string message, std::source_location where) {
    SourceLocation loc = to_location(where);
    // Written before the throw, so the failure is reported even if a handler further up swallows
    // the exception.
    write_diagnostic(message, loc);
    throw InternalFailure(std::move(message), loc);
}

// Throws without a diagnostic, because PyError::fetch has already printed the notice and the
// Python stack trace by the time it calls this.
void resume_failure(std::string message, std::source_location where) {
    throw InternalFailure(std::move(message), to_location(where));
}

void raise_allocation_failure(std::size_t bytes) { throw AllocationFailure(bytes); }

// Zero axes are left out of the product instead of ending the loop, so the overflow check does not
// depend on where a zero stands. {3, 0, 4} multiplies to 12 and returns 0, while {0, 2^40, 2^40}
// fails although it has no elements. Rank 0 returns 1.
std::uint64_t checked_element_count(const std::uint64_t* shape, std::size_t rank,
                                    std::source_location where) {
    std::uint64_t product = 1;
    bool any_zero = false;
    for (std::size_t k = 0; k < rank; ++k) {
        if (shape[k] == 0) {
            any_zero = true;
            continue;
        }
        std::uint64_t next;
        // The limit is the signed 64-bit maximum, so {2^62, 2} is refused even though 2^63 fits
        // the unsigned type.
        if (__builtin_mul_overflow(product, shape[k], &next) ||
            next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            raise_failure("array shape too large: the product of its non-zero axis lengths overflows", where);
        product = next;
    }
    return any_zero ? 0 : product;
}

// ---- ordinary errors -------------------------------------------------------

PyError PyError::fetch() {
    // Takes the pending error out of the interpreter, leaving none set; the three references now
    // belong to this function and pass to the PyError.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // With nothing pending, a SystemError is made up so that the caller still holds an error it
    // can raise.
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return described(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    PyError e;
    e.type_ = PyRef::steal(type);
    e.value_ = PyRef::steal(value);
    e.traceback_ = PyRef::steal(traceback);
    // This branch does not return: the exception turns back into a C++ InternalFailure, so code
    // that handles ordinary errors cannot absorb it.
    if (e.type_.get() == internal_failure_class()) {
        // A failure raised by this module came back through Python code: carry it on.
        bool ok = false;
        // The text has to be read before restore() below, which empties `e`.
        std::string text = str_of(e.value(), &ok);
        if (!ok) {
            PyErr_Clear();
            text = "internal failure resumed from Python code (its message could not be read)";
        }
        write_fd2("native failure resumed after fetching an internal-failure exception from Python\n"
                  "Python stack trace below:\n");
        // Printing needs the error pending again and also clears it, so no Python error is left
        // set when the C++ exception is thrown. The 0 keeps the sys.last_* variables unchanged.
        std::move(e).restore();
        PyErr_PrintEx(0);
        resume_failure(std::move(text));
    }
    return e;
}

// Raises the error and takes it back at once, letting Python build it. If the message is not valid
// UTF-8, the decoding error is what the result carries. The fetch is done directly because
// PyError::fetch would throw for the internal-failure class.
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

// PyErr_Restore takes over all three references, hence release(); the object is empty afterwards,
// which is why only an rvalue may be restored.
void PyError::restore() && {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

// Python may hand over an error whose value is missing or is only the constructor argument.
// Normalising turns it into a real instance on first use; later calls find one and skip the work.
// The result is borrowed from this object.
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
    // Called before type_ is read, since normalising can replace the type as well as the value.
    PyObject* v = value();
    return "PyErr { type: " + repr_of(type_.get()) + ", value: " + repr_of(v) +
           ", traceback: " + repr_of(traceback_.get()) + " }";
}

// ---- conversions at the boundary -------------------------------------------

void set_internal_failure_exception(const InternalFailure& failure) {
    const std::string& message = failure.message().empty()
                                     ? std::string("a failure occurred in native code")
                                     : failure.message();
    PyObject* cls = internal_failure_class();
    // Malformed bytes become replacement characters, so a damaged message still reaches Python
    // instead of raising a decoding error in place of the failure.
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    // The fixed text is the last attempt; if even that cannot be created, no exception can be set
    // to tell Python about the failure, so the process stops.
    if (!text) {
        PyErr_Clear();
        text = PyRef::steal(PyUnicode_FromString("a failure occurred in native code"));
        if (!text) abort_at_boundary();
    }
    PyErr_SetObject(cls, text.get());
    // Taken out, normalised and put back so that the pending error holds an exception instance,
    // not just its text.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
}

void set_memory_error(std::size_t bytes) {
    PyErr_Format(PyExc_MemoryError, "memory allocation of %zu bytes failed", bytes);
}

// Uses only a fixed text and write_fd2, so it neither allocates nor throws on the way to the
// abort.
void abort_at_boundary() noexcept {
    write_fd2("\nfatal: a native failure could not be caught at the boundary to the Python "
              "interpreter; aborting\n");
    std::abort();
}

}  // namespace tresvale
