// Owned, size-checked heap buffers. Every size-dependent allocation in the module
// goes through here, so that an impossible request becomes a "capacity overflow"
// failure or a MemoryError, never an abort.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/failure.hpp"

namespace tresvale {

// The working-memory limit. Every buffer's bytes are charged against what the
// machine can give the process: its RAM plus swap, or its address-space or
// cgroup limit where that is lower. A request that would take the bytes that
// live buffers hold past it fails with AllocationFailure at once, before
// anything is mapped or written. The kernel's overcommit check looks at one
// mapping at a time, so without this a call whose many tables and buffers each
// pass it could map several times the machine's memory and then be killed while
// filling them.
//
// Charges are process-wide (the bytes of all calls in progress count together)
// and are released by whichever thread frees the buffer.
class MemoryCharge {
public:
    MemoryCharge() = default;
    // Charges `bytes`, or raises AllocationFailure(bytes) when they do not fit.
    explicit MemoryCharge(std::size_t bytes);
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;
    MemoryCharge(MemoryCharge&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
    MemoryCharge& operator=(MemoryCharge&& o) noexcept {
        if (this != &o) {
            release();
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~MemoryCharge() { release(); }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    void release() noexcept;
    std::size_t bytes_ = 0;
};

// The limit in bytes (found once per process; std::bad_alloc if memory runs
// out while it is found) and what is charged against it now.
std::uint64_t working_memory_limit();
std::uint64_t working_memory_charged() noexcept;

// Releases memory from `allocate_bytes`.
struct Allocation {
    void* base = nullptr;     // what was mapped or allocated
    std::size_t length = 0;   // mapped length; 0 for heap memory
    void release() noexcept;
};

// Raw memory of `bytes` bytes, aligned to at least 64 bytes. Large requests are
// mapped directly, 2 MiB aligned and marked for transparent huge pages: fresh
// pages are then faulted in 512 times less often, which dominates the cost of
// streaming through a new multi-megabyte buffer. Mapped memory is zero-filled;
// heap memory is zero-filled only when `zero` is set.
void* allocate_bytes(std::size_t bytes, bool zero, Allocation& out);

template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Buffer() = default;

    // `count` elements, all bytes zero.
    static Buffer zeroed(std::uint64_t count) { return allocate(count, true); }

    // `count` elements, contents unspecified (for buffers that are completely written).
    static Buffer uninitialized(std::uint64_t count) { return allocate(count, false); }

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          allocation_(std::exchange(o.allocation_, Allocation{})), charge_(std::move(o.charge_)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            allocation_.release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            allocation_ = std::exchange(o.allocation_, Allocation{});
            charge_ = std::move(o.charge_);  // after the memory is freed
        }
        return *this;
    }
    ~Buffer() { allocation_.release(); }  // then charge_ is released

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }

    T& operator[](std::uint64_t i) { return data_[checked_index(i, size_)]; }
    const T& operator[](std::uint64_t i) const { return data_[checked_index(i, size_)]; }

private:
    // Charged against the working-memory limit before anything is mapped.
    static Buffer allocate(std::uint64_t count, bool zero) {
        Buffer b;
        const std::size_t bytes = checked_byte_size(count, sizeof(T));
        b.charge_ = MemoryCharge(bytes);
        if (bytes != 0) b.data_ = static_cast<T*>(allocate_bytes(bytes, zero, b.allocation_));
        b.size_ = count;
        return b;
    }

    T* data_ = nullptr;
    std::uint64_t size_ = 0;
    Allocation allocation_;
    MemoryCharge charge_;
};

}  // namespace tresvale
