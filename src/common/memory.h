// Heap allocation for every buffer the library owns.
//
// Sizes arrive as 64-bit values computed from 16-bit header fields; a size
// the platform cannot address is an allocation failure, not a truncated
// request. A zero-byte request gives a valid one-byte block, so that a
// successful allocation is never null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo {

void* AllocateBytes(std::uint64_t size) noexcept;
void FreeBytes(void* block) noexcept;

#if defined(ZELVO_FAULT_INJECTION)
// Test seam, compiled into test builds only: the n-th allocation from now
// (1 = the next one) fails; 0 turns failures off.
void FailNthAllocation(int n) noexcept;
// Allocations made since the last FailNthAllocation call.
int AllocationsSinceReset() noexcept;
// Blocks allocated and not yet freed (all threads).
long LiveAllocations() noexcept;
#endif

}  // namespace zelvo
