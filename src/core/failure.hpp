// Internal failures: what a failed check inside the native code raises.
//
// Raising writes the diagnostic to file descriptor 2 at once (before anything
// unwinds) and then throws. The exception travels up to the entry point, where
// `entry_guard` (lib side) turns it into the internal-failure Python exception.
// Nothing here includes Python.h, so the computations can use it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>

#include "core/messages.hpp"

namespace tresvale {

struct SourceLocation {
    const char* file;
    std::uint32_t line;
    std::uint32_t column;
};

class InternalFailure {
public:
    InternalFailure(std::string message, SourceLocation location)
        : message_(std::move(message)), location_(location) {}
    const std::string& message() const noexcept { return message_; }
    const SourceLocation& location() const noexcept { return location_; }

private:
    std::string message_;
    SourceLocation location_;
};

// An allocation that the system refused. Becomes MemoryError at the entry point.
class AllocationFailure {
public:
    explicit AllocationFailure(std::size_t bytes) noexcept : bytes_(bytes) {}
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_;
};

// Write the diagnostic for a failure at `where` and throw it. Safe to call on any
// thread, with or without the interpreter lock.
[[noreturn]] void raise_failure(std::string message,
                                std::source_location where = std::source_location::current());

// Throw a failure whose diagnostic has already been written elsewhere (a failure
// resumed from a Python exception).
[[noreturn]] void resume_failure(std::string message,
                                 std::source_location where = std::source_location::current());

[[noreturn]] void raise_allocation_failure(std::size_t bytes);

// Writes all of `text` to file descriptor 2 (retrying on EINTR), without locks.
void write_stderr(std::string_view text) noexcept;

#define TV_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::tresvale::raise_failure("assertion failed: " #cond))

// Sequence index check: returns `index` or raises
// "index out of bounds: the len is <len> but the index is <index>".
inline std::uint64_t checked_index(std::uint64_t index, std::uint64_t len,
                                   std::source_location where = std::source_location::current()) {
    if (index >= len) [[unlikely]] {
        raise_failure("index out of bounds: the len is " + std::to_string(len) +
                          " but the index is " + std::to_string(index),
                      where);
    }
    return index;
}

// Array element index check for n-dimensional accesses.
inline void check_array_index(bool in_bounds,
                              std::source_location where = std::source_location::current()) {
    if (!in_bounds) [[unlikely]] raise_failure(messages::array_index_out_of_bounds, where);
}

inline std::uint64_t checked_rem(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    if (b == 0) [[unlikely]] raise_failure(messages::remainder_by_zero, where);
    return a % b;
}

inline std::int64_t checked_rem(std::int64_t a, std::int64_t b,
                                std::source_location where = std::source_location::current()) {
    if (b == 0) [[unlikely]] raise_failure(messages::remainder_by_zero, where);
    if (b == -1) return 0;  // avoids INT64_MIN % -1
    return a % b;
}

// Product of the non-zero axis lengths of a shape; raises when it does not fit a
// signed 64-bit count. Returns the element count (0 when any axis is 0).
std::uint64_t checked_element_count(const std::uint64_t* shape, std::size_t rank,
                                    std::source_location where = std::source_location::current());

// Byte size of `count` elements of `elem_size` bytes; raises "capacity overflow"
// when it reaches 2^63.
inline std::size_t checked_byte_size(std::uint64_t count, std::size_t elem_size,
                                     std::source_location where = std::source_location::current()) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (elem_size != 0 && count > (limit - 1) / elem_size) [[unlikely]] raise_failure(messages::capacity_overflow, where);
    return static_cast<std::size_t>(count * elem_size);
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) [[unlikely]] raise_failure(messages::capacity_overflow, where);
    return r;
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]] raise_failure(messages::capacity_overflow, where);
    return r;
}

// Float to index by saturation: NaN and negatives give 0, values at or beyond
// 2^64 give the largest u64, other values are truncated toward zero.
inline std::uint64_t saturating_index(float f) noexcept {
    if (!(f > 0.0f)) return 0;  // NaN, -0, negatives
    if (f >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

// Float to signed index by saturation (NaN gives 0).
inline std::int64_t saturating_signed_index(float f) noexcept {
    if (f != f) return 0;
    if (f >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

}  // namespace tresvale
