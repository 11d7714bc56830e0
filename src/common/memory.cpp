/*
 * Wraps malloc and free; fault-injection builds also number the requests and count live blocks,
 * which balances only when blocks return through FreeBytes.
 */
#include "common/memory.h"

#include <cstdlib>
#include <limits>

#if defined(ZELVO_FAULT_INJECTION)
#include <atomic>
#endif

namespace zelvo {

#if defined(ZELVO_FAULT_INJECTION)
namespace {
std::atomic<int> failAt{0};
std::atomic<int> counted{0};
std::atomic<long> live{0};
}  // namespace

void FailNthAllocation(int n) noexcept
{
    counted.store(0);
    failAt.store(n);
}

int AllocationsSinceReset() noexcept { return counted.load(); }
long LiveAllocations() noexcept { return live.load(); }
#endif

void* AllocateBytes(std::uint64_t size) noexcept
{
#if defined(ZELVO_FAULT_INJECTION)
    // Numbered from 1, failures included: after FailNthAllocation(3), request 3 returns null and
    // request 4 goes through again.
    const int index = counted.fetch_add(1) + 1;
    if (failAt.load() != 0 && index == failAt.load()) return nullptr;
#endif
    // With a 32-bit size_t, the cast below would turn 2^32 into 0.
    if (size > std::numeric_limits<std::size_t>::max()) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
#if defined(ZELVO_FAULT_INJECTION)
    if (block != nullptr) live.fetch_add(1);
#endif
    return block;
}

void FreeBytes(void* block) noexcept
{
#if defined(ZELVO_FAULT_INJECTION)
    // Null blocks were never counted, so freeing one must not lower the count.
    if (block != nullptr) live.fetch_sub(1);
#endif
    std::free(block);
}

}  // namespace zelvo
