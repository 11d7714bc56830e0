// Shared pieces of the fuzz targets.
//
// Every target takes its parameters (modes, sizes, which allocation fails)
// from the tail of the input and hands the bytes in front of them to the
// library as a file body or as point coordinates. Reading from the tail
// keeps the body intact for the mutator: a seed config file stays a valid
// config file while only its parameter bytes change.
//
// The same sources build as libFuzzer targets (clang, -fsanitize=fuzzer)
// and as plain programs with replay_main.cpp, which run the seed corpus as
// an ordinary test. A failed check prints what was wrong and aborts, so both
// libFuzzer and ctest see it as a finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/memory.h"
#include "fuzz_common.h"
#include "zelvo.h"

namespace zelvo_fuzz {

// The output window of the context's show mode (columns x0..x1, rows y0..y1).
struct Window {
    int x0, x1, y0, y1;
};

inline Window WindowOf(const CombineParam& c)
{
    if (c.showMode == 0) return Window{c.fullStartX, c.fullEndX, 0, c.mapHeight};
    return Window{c.cropStartX, c.cropEndX, c.cropStartY, c.cropEndY};
}


// Makes the n-th allocation of the library from now fail (0: none) and
// checks afterwards that everything allocated meanwhile was released.
class AllocationGuard {
public:
    explicit AllocationGuard(int failAt) : live_(zelvo::LiveAllocations()) { zelvo::FailNthAllocation(failAt); }
    ~AllocationGuard()
    {
        zelvo::FailNthAllocation(0);
        ZF_CHECK(zelvo::LiveAllocations() == live_, "%ld blocks leaked", zelvo::LiveAllocations() - live_);
    }
    AllocationGuard(const AllocationGuard&) = delete;
    AllocationGuard& operator=(const AllocationGuard&) = delete;

private:
    long live_;
};

// A camera frame in three separately allocated, exactly sized planes, so
// that the address sanitizer catches a read past any one of them.
class Frame {
public:
    Frame(int width, int height, Rng& rng)
        : lumaBytes_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)),
          chromaBytes_(static_cast<std::size_t>(width / 2) * static_cast<std::size_t>(height / 2)),
          y_(new std::uint8_t[lumaBytes_]), u_(new std::uint8_t[chromaBytes_]), v_(new std::uint8_t[chromaBytes_])
    {
        for (std::size_t i = 0; i < lumaBytes_; ++i) y_[i] = static_cast<std::uint8_t>(rng.Next() >> 24);
        for (std::size_t i = 0; i < chromaBytes_; ++i) u_[i] = static_cast<std::uint8_t>(rng.Next() >> 24);
        for (std::size_t i = 0; i < chromaBytes_; ++i) v_[i] = static_cast<std::uint8_t>(rng.Next() >> 24);
    }
    ~Frame()
    {
        delete[] y_;
        delete[] u_;
        delete[] v_;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    const std::uint8_t* y() const { return y_; }
    const std::uint8_t* u() const { return u_; }
    const std::uint8_t* v() const { return v_; }

private:
    std::size_t lumaBytes_, chromaBytes_;
    std::uint8_t* y_;
    std::uint8_t* u_;
    std::uint8_t* v_;
};

}  // namespace zelvo_fuzz
