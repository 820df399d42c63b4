#include "core/buffer_pool.hpp"

#include <pthread.h>

#include <array>
#include <mutex>
#include <utility>

namespace tresvale::buffer_pool {

namespace {

struct Pool {
    std::mutex lock;
    std::array<Buffer<float>, max_buffers> kept;  // empty Buffer: free slot
    std::array<std::uint64_t, max_buffers> age{};  // when each was given back
    std::uint64_t clock = 0;
    std::size_t total_bytes = 0;
};

Pool& pool() {
    // Never destroyed: a thread still computing at exit may give a buffer back.
    static Pool* p = [] {
        Pool* created = new Pool;
        // A fork while another thread holds the lock would leave it held in the
        // child for ever; take it around fork instead.
        ::pthread_atfork([] { pool().lock.lock(); }, [] { pool().lock.unlock(); },
                         [] { pool().lock.unlock(); });
        return created;
    }();
    return *p;
}

std::size_t bytes_of(const Buffer<float>& b) noexcept { return static_cast<std::size_t>(b.size()) * sizeof(float); }

}  // namespace

Buffer<float> take(std::uint64_t count) {
    const std::size_t bytes = checked_byte_size(count, sizeof(float));
    if (bytes >= min_bytes) {
        Pool& p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        std::size_t best = max_buffers;
        for (std::size_t i = 0; i < max_buffers; ++i) {
            const Buffer<float>& b = p.kept[i];
            if (b.data() != nullptr && b.size() >= count && (best == max_buffers || b.size() < p.kept[best].size()))
                best = i;
        }
        if (best != max_buffers) {
            p.total_bytes -= bytes_of(p.kept[best]);
            return std::move(p.kept[best]);
        }
    }
    return Buffer<float>::uninitialized(count);
}

void give_back(Buffer<float> buffer) noexcept {
    const std::size_t bytes = bytes_of(buffer);
    if (buffer.data() == nullptr || bytes < min_bytes || bytes > max_total_bytes) return;
    std::array<Buffer<float>, max_buffers> evicted;  // freed after the lock is let go
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    for (std::size_t n = 0;; ++n) {
        std::size_t free_slot = max_buffers, oldest = max_buffers;
        for (std::size_t i = 0; i < max_buffers; ++i) {
            if (p.kept[i].data() == nullptr) {
                free_slot = i;
                continue;
            }
            if (oldest == max_buffers || p.age[i] < p.age[oldest]) oldest = i;
        }
        if (free_slot != max_buffers && p.total_bytes + bytes <= max_total_bytes) {
            p.kept[free_slot] = std::move(buffer);
            p.age[free_slot] = ++p.clock;
            p.total_bytes += bytes;
            break;
        }
        // Make room by evicting the oldest (some buffer is kept here: one alone fits).
        p.total_bytes -= bytes_of(p.kept[oldest]);
        evicted[n] = std::move(p.kept[oldest]);
    }
    // The guard ends before `evicted`: evicted buffers are unmapped after unlocking.
}

}  // namespace tresvale::buffer_pool
