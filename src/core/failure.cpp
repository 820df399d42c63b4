// Internal failures: the diagnostic written to standard error and the checks
// that raise them. No Python here.

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/failure.hpp"

namespace tresvale {

void write_stderr(std::string_view text) noexcept {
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

namespace {

constexpr const char* backtrace_variable = "TRESVALE_BACKTRACE";

// Guards one diagnostic at a time so concurrent failures do not interleave.
//
// A fork() copies the lock as it is: if another thread was writing a
// diagnostic at that moment (possibly blocked on a full or slow stderr pipe),
// the child would inherit it held by a thread that does not exist there, and
// its first failure would wait for ever. The child therefore starts with a
// fresh lock. Nothing is taken before the fork: the parent must not wait for a
// writer that may never finish.
pthread_mutex_t diagnostic_mutex = PTHREAD_MUTEX_INITIALIZER;

void reset_diagnostic_lock_in_child() noexcept {
    diagnostic_mutex = PTHREAD_MUTEX_INITIALIZER;
}

[[maybe_unused]] const int fork_handler_registered =
    ::pthread_atfork(nullptr, nullptr, reset_diagnostic_lock_in_child);

// The C++ runtime keeps its exception state in thread-local storage of this
// library, which the C library allocates on a thread's first use and aborts
// the process when it cannot. Using it here, while the library loads, makes
// sure that the importing thread's first failure does not meet that.
// (Stored to a volatile: the call is pure and would otherwise be dropped.)
volatile int exception_state_ready = std::uncaught_exceptions();

class DiagnosticLock {
public:
    DiagnosticLock() noexcept { ::pthread_mutex_lock(&diagnostic_mutex); }
    ~DiagnosticLock() { ::pthread_mutex_unlock(&diagnostic_mutex); }
    DiagnosticLock(const DiagnosticLock&) = delete;
    DiagnosticLock& operator=(const DiagnosticLock&) = delete;
};

std::atomic<int> backtrace_setting{-1};  // -1 unread, 0 off, 1 on
std::atomic<bool> first_failure{true};

bool backtraces_enabled() noexcept {
    int v = backtrace_setting.load();
    if (v < 0) {
        const char* env = std::getenv(backtrace_variable);
        int read = (env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0) ? 1 : 0;
        int expected = -1;
        backtrace_setting.compare_exchange_strong(expected, read);
        v = backtrace_setting.load();
    }
    return v == 1;
}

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
        DiagnosticLock guard;
        write_stderr(text);
        if (with_backtrace) {
            void* frames[128];
            int n = ::backtrace(frames, 128);
            write_stderr("stack backtrace:\n");
            ::backtrace_symbols_fd(frames, n, 2);
        } else if (first_failure.exchange(false)) {
            write_stderr(std::string("note: run with `") + backtrace_variable +
                      "=1` environment variable to display a backtrace\n");
        }
    } catch (...) {
        write_stderr("\ninternal failure (diagnostic could not be formatted)\n");
    }
}

SourceLocation to_location(const std::source_location& where) noexcept {
    return SourceLocation{where.file_name(), where.line(), where.column()};
}

}  // namespace

void raise_failure(std::string message, std::source_location where) {
    SourceLocation loc = to_location(where);
    write_diagnostic(message, loc);
    throw InternalFailure(std::move(message), loc);
}

void resume_failure(std::string message, std::source_location where) {
    throw InternalFailure(std::move(message), to_location(where));
}

void raise_allocation_failure(std::size_t bytes) { throw AllocationFailure(bytes); }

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
        if (__builtin_mul_overflow(product, shape[k], &next) ||
            next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            raise_failure(messages::shape_too_large, where);
        product = next;
    }
    return any_zero ? 0 : product;
}

}  // namespace tresvale
