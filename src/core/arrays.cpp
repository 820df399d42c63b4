/*
 * Creates, moves and releases float arrays, and supplies the raw memory allocation beneath such
 * storage. Factories compute row-major strides and pass a new or pooled buffer to from_buffer,
 * which sets up the layout that view() later copies out. A flag on each array decides whether its
 * buffer goes back to the pool or is simply dropped. Raw blocks come from mmap when large and from
 * the heap otherwise, and Allocation records which, so that release can undo it.
 */
#include "core/arrays.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "core/buffer_pool.hpp"

namespace tresvale {

namespace {

// Element strides of a row-major array of `count` elements (all 0 when empty).
std::array<std::int64_t, max_rank> row_major_strides(const std::uint64_t* shape, std::size_t rank,
                                                     std::uint64_t count) {
    std::array<std::int64_t, max_rank> strides{};
    if (count != 0) {
        std::int64_t s = 1;
        for (std::size_t k = rank; k-- > 0;) {
            strides[k] = s;
            s *= static_cast<std::int64_t>(shape[k]);  // bounded by count, which fits i64
        }
    }
    return strides;
}

FloatArray make_row_major(const std::uint64_t* shape, std::size_t rank, bool zero) {
    TV_ASSERT(rank <= max_rank);
    const std::uint64_t count = checked_element_count(shape, rank);
    const std::array<std::int64_t, max_rank> strides = row_major_strides(shape, rank, count);
    Buffer<float> buffer = zero ? Buffer<float>::zeroed(count) : Buffer<float>::uninitialized(count);
    return FloatArray::from_buffer(std::move(buffer), 0, shape, strides.data(), rank);
}

}  // namespace

FloatArray FloatArray::pooled(const std::uint64_t* shape, std::size_t rank) {
    TV_ASSERT(rank <= max_rank);
    const std::uint64_t count = checked_element_count(shape, rank);
    const std::array<std::int64_t, max_rank> strides = row_major_strides(shape, rank, count);
    FloatArray a = from_buffer(buffer_pool::take(count), 0, shape, strides.data(), rank);
    // Set only once the array holds the pool's buffer; release() relies on this flag to give it
    // back.
    a.pooled_ = true;
    return a;
}

// Clearing the source's flag leaves one array responsible for returning the buffer. The source
// keeps its shape and count but has a null origin, so its view must not be read.
FloatArray::FloatArray(FloatArray&& o) noexcept
    : buffer_(std::move(o.buffer_)), pooled_(std::exchange(o.pooled_, false)),
      origin_(std::exchange(o.origin_, nullptr)), rank_(o.rank_), count_(o.count_), shape_(o.shape_),
      strides_(o.strides_) {}

FloatArray& FloatArray::operator=(FloatArray&& o) noexcept {
    if (this != &o) {
        // The old buffer must go first, or a pooled one would be overwritten without returning to
        // the pool. The self-check matters because this call would otherwise discard the very
        // buffer being moved.
        release();
        buffer_ = std::move(o.buffer_);
        pooled_ = std::exchange(o.pooled_, false);
        origin_ = std::exchange(o.origin_, nullptr);
        rank_ = o.rank_;
        count_ = o.count_;
        shape_ = o.shape_;
        strides_ = o.strides_;
    }
    return *this;
}

FloatArray::~FloatArray() { release(); }

void FloatArray::release() noexcept {
    if (pooled_) buffer_pool::give_back(std::move(buffer_));
    pooled_ = false;
    buffer_ = Buffer<float>();
    origin_ = nullptr;
}

std::size_t checked_float_bytes(const std::uint64_t* shape, std::size_t rank, std::source_location where) {
    return checked_byte_size(checked_element_count(shape, rank, where), sizeof(float), where);
}

FloatArray FloatArray::zeros(const std::uint64_t* shape, std::size_t rank) {
    return make_row_major(shape, rank, true);
}

FloatArray FloatArray::uninitialized(const std::uint64_t* shape, std::size_t rank) {
    return make_row_major(shape, rank, false);
}

FloatArray FloatArray::from_buffer(Buffer<float> buffer, std::uint64_t origin_offset,
                                   const std::uint64_t* shape, const std::int64_t* strides,
                                   std::size_t rank) {
    TV_ASSERT(rank <= max_rank);
    FloatArray a;
    a.rank_ = rank;
    a.count_ = checked_element_count(shape, rank);
    for (std::size_t k = 0; k < rank; ++k) {
        a.shape_[k] = shape[k];
        // An empty array ignores the caller's strides, and its origin_offset is not checked
        // either.
        a.strides_[k] = a.count_ == 0 ? 0 : strides[k];
    }
    if (a.count_ != 0) {
        TV_ASSERT(origin_offset < buffer.size());
        a.origin_ = buffer.data() + origin_offset;
    }
    a.buffer_ = std::move(buffer);
    return a;
}

InputView FloatArray::view() const noexcept {
    InputView v;
    v.data = origin_;
    v.rank = rank_;
    v.shape = shape_;
    v.strides = strides_;
    return v;
}

}  // namespace tresvale

// ---- raw allocation ------------------------------------------------------------

namespace tresvale {

namespace {
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t map_threshold = std::size_t{4} << 20;
}  // namespace

void Allocation::release() noexcept {
    if (base == nullptr) return;
    // A nonzero length marks a mapping; zero marks a heap block, which must go to free instead.
    if (length != 0) {
        ::munmap(base, length);
    } else {
        std::free(base);
    }
    base = nullptr;
    length = 0;
}

void* allocate_bytes(std::size_t bytes, bool zero, Allocation& out) {
    if (bytes >= map_threshold) {
        // Over-map by one huge page so the start can be aligned, then trim.
        if (bytes > (std::size_t{1} << 62)) raise_allocation_failure(bytes);
        // For 5 MiB, rounded is 6 MiB and length 8 MiB. If the mapping starts 1 MiB past a 2 MiB
        // boundary, 1 MiB is trimmed from the front and 1 MiB from the tail.
        const std::size_t rounded = (bytes + huge_page - 1) & ~(huge_page - 1);
        const std::size_t length = rounded + huge_page;
        // Anonymous pages start out zeroed, so `zero` needs no work on this path.
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) raise_allocation_failure(bytes);
        auto start = reinterpret_cast<std::uintptr_t>(p);
        auto aligned = (start + huge_page - 1) & ~(huge_page - 1);
        if (aligned > start) ::munmap(p, aligned - start);
        const std::size_t tail = (start + length) - (aligned + rounded);
        if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);
#ifdef MADV_HUGEPAGE
        ::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
#endif
        out.base = reinterpret_cast<void*>(aligned);
        // Must be the trimmed size, since release() unmaps exactly this range from base.
        out.length = rounded;
        return out.base;
    }
    // aligned_alloc needs a multiple of the alignment: 100 bytes become 128. Only the requested
    // bytes are zeroed below, not the padding.
    const std::size_t rounded = (bytes + 63) & ~std::size_t{63};
    void* p = std::aligned_alloc(64, rounded);
    if (p == nullptr) raise_allocation_failure(bytes);
    if (zero) std::memset(p, 0, bytes);
    out.base = p;
    out.length = 0;
    return p;
}

}  // namespace tresvale
