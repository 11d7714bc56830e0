// Fuzz target: the crop-rectangle update on arbitrary files and rectangles.
//
// Input: the file's bytes, then (from the end backwards) one byte choosing
// an allocation to fail, one byte choosing how the rectangle is made (raw
// values, or values a few units around the header's bounds so that every
// comparison is exercised at its edge) and eight bytes of rectangle.
//
// Oracle: the result is predicted from the file alone, independently of
// the library: argument checks, then a complete header, then the rectangle
// against the header, then a complete table, then the allocation. The file
// keeps every byte on failure; on success only bytes 16 .. 23 change, and
// a load sees the new rectangle.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

using namespace zelvo_fuzz;

struct Rectangle {
    std::uint16_t x0, x1, y0, y1;
};

std::uint16_t Clamp16(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); }

Rectangle MakeRectangle(const std::vector<std::uint8_t>& file, bool raw, TailReader& in)
{
    if (raw || file.size() < 24) return Rectangle{in.U16(), in.U16(), in.U16(), in.U16()};
    const int fullStart = U16At(file, 12);
    const int fullEnd = U16At(file, 14);
    const int mapHeight = U16At(file, 2);
    auto near = [&](int v) { return Clamp16(v + in.InRange(-3, 3)); };
    const std::uint16_t x0 = near(fullStart);
    const std::uint16_t x1 = near(fullEnd);
    const std::uint16_t y0 = Clamp16(in.InRange(0, std::max(0, mapHeight - 1)));
    const std::uint16_t y1 = near(mapHeight);
    return Rectangle{x0, x1, y0, y1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile scratch;
    TailReader in(data, size);
    const std::uint8_t failByte = in.Byte();
    const int failAt = failByte >= 0xF0 ? (failByte & 3) + 1 : 0;
    const bool raw = (in.Byte() & 1) != 0;
    const std::size_t bodySize = in.bodySize() > 8 ? in.bodySize() - 8 : 0;
    const std::vector<std::uint8_t> before(in.body(), in.body() + bodySize);
    TailReader rectIn(in.body() + bodySize, in.bodySize() - bodySize);
    const Rectangle r = MakeRectangle(before, raw, rectIn);
    scratch.Write(before.data(), before.size());

    // What the update must answer, from the file's bytes alone.
    std::uint8_t expected = ZELVO_OK;
    bool reachesAllocation = false;
    bool tableShort = false;
    const bool rigFile =
        before.size() >= 8 && before.size() <= 1276 && std::memcmp(before.data(), "ZELVORIG", 8) == 0;
    if (r.x0 >= r.x1 || r.y0 >= r.y1) {
        expected = ZELVO_ERR_ARGUMENT;
    } else if (rigFile) {
        expected = ZELVO_ERR_ARGUMENT;  // a rig file has no rectangle to replace
    } else if (before.size() < 24) {
        expected = ZELVO_ERR_UPDATE_READ;
    } else if (r.x0 < U16At(before, 12) || r.x1 > U16At(before, 14) || r.y1 > U16At(before, 2)) {
        expected = ZELVO_ERR_ARGUMENT;
    } else if (before.size() < 24 + 10 * std::size_t{U16At(before, 0)} * U16At(before, 2)) {
        expected = ZELVO_ERR_UPDATE_READ;
        tableShort = true;  // the table may be allocated before it is found short
    } else {
        reachesAllocation = true;
    }

    std::uint8_t result;
    bool allocationFailed;
    {
        AllocationGuard guard(failAt);
        result = Zelvo_UpdateConfigFile(r.x0, r.x1, r.y0, r.y1, scratch.path());
        allocationFailed = failAt != 0 && zelvo::AllocationsSinceReset() >= failAt;
    }
    Trace("update %u,%u,%u,%u of %zu bytes: %d\n", r.x0, r.x1, r.y0, r.y1, before.size(), result);
    if (reachesAllocation && allocationFailed) expected = ZELVO_ERR_MEMORY;
    if (tableShort && allocationFailed && result == ZELVO_ERR_MEMORY) expected = ZELVO_ERR_MEMORY;
    ZF_CHECK(result == expected, "update %u,%u,%u,%u of a %zu-byte file gave %d, expected %d", r.x0, r.x1, r.y0,
             r.y1, before.size(), result, expected);

    const std::vector<std::uint8_t> after = scratch.Read();
    ZF_CHECK(after.size() == before.size(), "file length %zu became %zu", before.size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        if (result != ZELVO_OK || i < 16 || i >= 24)
            ZF_CHECK(after[i] == before[i], "byte %zu changed (result %d)", i, result);
    if (result != ZELVO_OK) return 0;

    const std::uint16_t stored[4] = {U16At(after, 16), U16At(after, 18), U16At(after, 20), U16At(after, 22)};
    const std::uint16_t wanted[4] = {r.x0, r.x1, r.y0, r.y1};
    ZF_CHECK(std::equal(stored, stored + 4, wanted), "stored rectangle differs");

    // A load of the updated file sees the new rectangle.
    AllocationGuard guard(0);
    CombineParam c{};
    const std::uint8_t loaded = Zelvo_InitCombineParam(&c, scratch.path());
    ZF_CHECK(loaded == ZELVO_OK || loaded == ZELVO_ERR_LOAD, "load after update gave %d", loaded);
    ZF_CHECK(c.cropStartX == r.x0 && c.cropEndX == r.x1 && c.cropStartY == r.y0 && c.cropEndY == r.y1,
             "loaded rectangle differs");
    Zelvo_ReleaseRC(&c);
    return 0;
}
