// A small pool of large float buffers that earlier calls have finished with.
//
// The private copy of a dpid input is a large buffer written once from end to
// end. Fresh memory costs the kernel's page faults and page zeroing on top of
// the copy (about as much again as the copy itself into memory that is already
// mapped), so buffers above `min_bytes` are kept after use and handed to the
// next request they fit. The pool holds at most `max_buffers` buffers and
// `max_total_bytes` bytes; a buffer that would pass either bound is given back
// to the system (the oldest kept buffers go first to make room for a newer one).
// Thread-safe: a mutex guards the pool, and a taken buffer belongs to one
// caller until it is given back. Kept memory is not zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.hpp"

namespace tresvale::buffer_pool {

inline constexpr std::size_t min_bytes = std::size_t{4} << 20;          // smaller requests are not pooled
inline constexpr std::size_t max_buffers = 2;
inline constexpr std::size_t max_total_bytes = std::size_t{256} << 20;  // 256 MiB

// A buffer of at least `count` floats: the smallest kept one that is large
// enough, or a new one. Contents unspecified. Failures as Buffer::uninitialized.
Buffer<float> take(std::uint64_t count);

// Keeps `buffer` for a later `take`, or frees it. Never fails.
void give_back(Buffer<float> buffer) noexcept;

}  // namespace tresvale::buffer_pool
