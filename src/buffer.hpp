// Owned, size-checked heap buffers. Every size-dependent allocation in the module
// goes through here, so that an impossible request becomes a "capacity overflow"
// failure or a MemoryError, never an abort.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "failure.hpp"

namespace tresvale {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Buffer() = default;

    // `count` elements, all bytes zero.
    static Buffer zeroed(std::uint64_t count) {
        Buffer b;
        const std::size_t bytes = checked_byte_size(count, sizeof(T));
        if (bytes != 0) {
            b.data_.reset(static_cast<T*>(std::calloc(1, bytes)));
            if (!b.data_) raise_allocation_failure(bytes);
        }
        b.size_ = count;
        return b;
    }

    // `count` elements, contents unspecified (for buffers that are completely written).
    static Buffer uninitialized(std::uint64_t count) {
        Buffer b;
        const std::size_t bytes = checked_byte_size(count, sizeof(T));
        if (bytes != 0) {
            // 64-byte alignment for vector loads; size rounded up as aligned_alloc requires.
            const std::size_t rounded = (bytes + 63) & ~std::size_t{63};
            if (rounded < bytes) raise_failure("capacity overflow");
            b.data_.reset(static_cast<T*>(std::aligned_alloc(64, rounded)));
            if (!b.data_) raise_allocation_failure(bytes);
        }
        b.size_ = count;
        return b;
    }

    T* data() noexcept { return data_.get(); }
    const T* data() const noexcept { return data_.get(); }
    std::uint64_t size() const noexcept { return size_; }

    T& operator[](std::uint64_t i) { return data_.get()[checked_index(i, size_)]; }
    const T& operator[](std::uint64_t i) const { return data_.get()[checked_index(i, size_)]; }

private:
    std::unique_ptr<T[], FreeDeleter> data_;
    std::uint64_t size_ = 0;
};

}  // namespace tresvale
