// The memory bounds' way of moving bytes: by memcpy alone, through a
// scratch block that stays in the first-level cache, so that main memory
// sees a composition's reads and writes with no computation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelvo_bench {

inline constexpr std::size_t kScratch = 16 * 1024;

// Reads bytes from `from` into the scratch block, a block at a time.
inline void CopyOut(std::uint8_t* scratch, const std::uint8_t* from, std::size_t bytes)
{
    for (std::size_t done = 0; done < bytes; done += kScratch)
        std::memcpy(scratch, from + done, std::min(kScratch, bytes - done));
}

// Writes bytes at `to` from the scratch block, a block at a time.
inline void CopyIn(std::uint8_t* to, const std::uint8_t* scratch, std::size_t bytes)
{
    for (std::size_t done = 0; done < bytes; done += kScratch)
        std::memcpy(to + done, scratch, std::min(kScratch, bytes - done));
}

}  // namespace zelvo_bench
