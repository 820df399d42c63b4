// The working-memory limit: what the machine can give this process, and the
// bytes that live buffers hold against it. No Python here.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/buffer.hpp"

namespace tresvale {

namespace {

constexpr std::uint64_t unlimited = ~std::uint64_t{0};
// Limits this large mean "no limit" (cgroup v1 writes 2^63 rounded down to a page).
constexpr std::uint64_t unlimited_from = std::uint64_t{1} << 62;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? unlimited : r;
}

// A file that cannot be opened sets no limit, unless memory ran out while
// opening it: then the limit cannot be known yet (and is not stored).
std::uint64_t unreadable() {
    if (errno == ENOMEM) throw std::bad_alloc();
    return unlimited;
}

// The first unsigned number in a file ("max" or anything unreadable: no limit).
std::uint64_t read_limit_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return unreadable();
    unsigned long long value = 0;
    const bool ok = std::fscanf(f, "%llu", &value) == 1;
    std::fclose(f);
    if (!ok || value >= unlimited_from) return unlimited;
    return value;
}

struct Meminfo {
    std::uint64_t ram_and_swap = unlimited;  // MemTotal + SwapTotal
    std::uint64_t swap = 0;                  // SwapTotal
};

Meminfo read_meminfo() {
    Meminfo m;
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) return unreadable(), m;
    std::uint64_t ram = 0;
    bool found = false;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemTotal: %llu kB", &kib) == 1) {
            ram = static_cast<std::uint64_t>(kib) * 1024;
            found = true;
        } else if (std::sscanf(line, "SwapTotal: %llu kB", &kib) == 1) {
            m.swap = static_cast<std::uint64_t>(kib) * 1024;
        }
    }
    std::fclose(f);
    if (found) m.ram_and_swap = saturating_add(ram, m.swap);
    return m;
}

// The lowest memory limit of this process's cgroup and its ancestors (memory
// plus swap where the swap limit can be read). Version 2 and version 1
// hierarchies; inside a cgroup namespace the process's own cgroup is the root
// of the mount.
std::uint64_t cgroup_limit(std::uint64_t swap) {
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr) return unreadable();
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    std::uint64_t lowest = unlimited;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n') entry.pop_back();
        const auto first = entry.find(':');
        const auto second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = entry.substr(first + 1, second - first - 1);
        std::string path = entry.substr(second + 1);
        const bool v2 = entry.compare(0, first, "0") == 0 && controllers.empty();
        bool v1_memory = false;
        for (std::size_t at = 0; at <= controllers.size();) {
            const auto end = std::min(controllers.find(',', at), controllers.size());
            if (controllers.compare(at, end - at, "memory") == 0) v1_memory = true;
            at = end + 1;
        }
        if (!v2 && !v1_memory) continue;
        const std::string mount = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        // The process's cgroup and every ancestor up to the mount's root.
        for (;;) {
            const std::string dir = mount + (path == "/" ? std::string() : path);
            std::uint64_t limit;
            if (v2) {
                const std::uint64_t memory = read_limit_file(dir + "/memory.max");
                const std::uint64_t swap_max = read_limit_file(dir + "/memory.swap.max");
                limit = saturating_add(memory, swap_max == unlimited ? swap : swap_max);
            } else {
                limit = read_limit_file(dir + "/memory.memsw.limit_in_bytes");
                if (limit == unlimited)
                    limit = saturating_add(read_limit_file(dir + "/memory.limit_in_bytes"), swap);
            }
            if (limit < lowest) lowest = limit;
            if (path.empty() || path == "/") break;
            const auto slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return lowest;
}

std::uint64_t rlimit_bytes(int resource) noexcept {
    struct rlimit r;
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return unlimited;
    return static_cast<std::uint64_t>(r.rlim_cur);
}

// RAM plus swap, or a lower limit of the cgroup or of the address space. May
// throw std::bad_alloc (the cgroup paths are strings).
std::uint64_t compute_limit() {
    const Meminfo m = read_meminfo();
    std::uint64_t limit = m.ram_and_swap;
    for (std::uint64_t other : {cgroup_limit(m.swap), rlimit_bytes(RLIMIT_AS), rlimit_bytes(RLIMIT_DATA)})
        if (other < limit) limit = other;
    return limit;
}

std::atomic<std::uint64_t> charged{0};
std::atomic<std::uint64_t> limit_found{0};  // 0: not found yet (a found limit is never 0)

}  // namespace

std::uint64_t working_memory_limit() {
    std::uint64_t limit = limit_found.load(std::memory_order_acquire);
    if (limit == 0) {
        // Racing threads compute the same value; a failure stores nothing.
        limit = std::max<std::uint64_t>(compute_limit(), 1);
        limit_found.store(limit, std::memory_order_release);
    }
    return limit;
}

std::uint64_t working_memory_charged() noexcept { return charged.load(std::memory_order_relaxed); }

MemoryCharge::MemoryCharge(std::size_t bytes) {
    if (bytes == 0) return;
    const std::uint64_t limit = working_memory_limit();
    const std::uint64_t before = charged.fetch_add(bytes, std::memory_order_relaxed);
    std::uint64_t after;
    if (__builtin_add_overflow(before, static_cast<std::uint64_t>(bytes), &after) || after > limit) {
        charged.fetch_sub(bytes, std::memory_order_relaxed);
        raise_allocation_failure(bytes);
    }
    bytes_ = bytes;
}

void MemoryCharge::release() noexcept {
    if (bytes_ != 0) charged.fetch_sub(bytes_, std::memory_order_relaxed);
    bytes_ = 0;
}

}  // namespace tresvale
