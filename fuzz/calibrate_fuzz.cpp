// Fuzz target: calibration from marked point pairs to a new config file.
//
// Input: coordinates at the front (how they are read depends on the point
// mode), then from the end backwards: one byte choosing an allocation to
// fail, the two pair counts, the frame width and height, the point mode,
// the kind of path, and four seed bytes.
//
// Point modes: a plausible rig (the side cameras see the panorama shifted
// by about half a frame, each coordinate nudged by one input byte), so
// that most calls get through both fits and write a file; raw 16-bit
// coordinates; raw 32-bit coordinates.
//
// Oracle: counts and path are checked before anything changes; the centre
// points are shifted by the width and nothing else in the arrays changes;
// a failed call leaves an existing config file byte for byte and leaves no
// stray file behind; a written file has the size, header relations and
// table that loading and composition expect, and composes exactly as the
// reference does when it meets composition's conditions.
//
// Calibration shares two module-level transforms, so this target runs on
// one thread; frames are at most 64 x 64 so that each run is quick.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"
#include "support/compose_reference.h"

namespace fs = std::filesystem;

namespace {

using namespace zelvo_fuzz;

std::vector<std::uint8_t> ReadWholeFile(const fs::path& path)
{
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return bytes;
}

void WriteWholeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ZF_CHECK(file != nullptr, "cannot write %s", path.c_str());
    ZF_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "short write");
    std::fclose(file);
}

int CountOf(std::uint8_t b)
{
    if (b < 200) return 3 + b % 8;  // 3 .. 10, the usual case
    return b % 14 - 1;              // -1 .. 12, including the refused counts
}

int WidthOf(std::uint8_t b)
{
    if (b < 240) return 2 * (1 + b % 32);  // 2 .. 64, even
    // 96 and more leave room for both blend zones inside the centre frame,
    // so that composition through the new file is checked pixel by pixel.
    static const int kSpecial[] = {0, -2, 1, 63, 21845, 21846, 65536 + 16, INT32_MIN, -65536 + 32, 96, 128, 100,
                                   22000, 3, 65536 * 3 + 8, 112};
    return kSpecial[b % 16];
}

int HeightOf(std::uint8_t b)
{
    if (b < 240) return 1 + b % 64;
    static const int kSpecial[] = {0, 65536 + 8, -65536 + 4, 1, 2, 3, 64, 65536};
    return kSpecial[b % 8];
}

enum class PathKind { kFresh, kReplacesOld, kNewDirectory, kMissingParent, kNull, kDirectoryInPlace, kThroughFile };

PathKind PathKindOf(std::uint8_t b)
{
    switch (b % 16) {
    case 8: case 9: case 10: return PathKind::kReplacesOld;
    case 11: return PathKind::kNewDirectory;
    case 12: return PathKind::kMissingParent;
    case 13: return PathKind::kNull;
    case 14: return PathKind::kDirectoryInPlace;
    case 15: return PathKind::kThroughFile;
    default: return PathKind::kFresh;
    }
}

// Coordinates from the front of the input.
class BodyReader {
public:
    BodyReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::int32_t Int16() { return static_cast<std::int16_t>(Byte() | Byte() << 8); }
    std::int32_t Int32()
    {
        const std::uint32_t v = std::uint32_t{Byte()} | std::uint32_t{Byte()} << 8 | std::uint32_t{Byte()} << 16 |
                                std::uint32_t{Byte()} << 24;
        return static_cast<std::int32_t>(v);
    }
    int Nudge() { return static_cast<std::int8_t>(Byte()) / 32; }  // -4 .. 3, mostly 0 for small bytes

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Pairs {
    std::vector<MarkedPoint> side, centre;
};

// Pairs of one side: in the plausible rig the side camera sees the centre
// point shifted by `shift` columns. Frames of 96 columns or more get their
// centre points 24 .. 39 columns in from the side they belong to, which
// puts both blend zones (48 columns around the mean) inside the centre
// frame without overlapping.
Pairs MakePairs(int count, int width, int height, int pointMode, int shift, bool leftHalf, Rng& rng,
                BodyReader& body)
{
    Pairs p;
    const std::size_t n = static_cast<std::size_t>(std::max(count, 0));
    p.side.resize(n);
    p.centre.resize(n);
    const int w = std::clamp(width, 2, 128);
    const bool composable = width >= 96 && width <= 128;
    const int span = composable ? 16 : std::max(1, w / 2);
    const int first = composable ? (leftHalf ? 24 : w - 40) : (leftHalf ? 0 : w / 2);
    const int rows = std::max(1, std::clamp(height, 1, 64));
    for (std::size_t i = 0; i < n; ++i) {
        if (pointMode == 0) {
            const int x = first + static_cast<int>(rng.Next() % static_cast<unsigned>(span));
            const int y = static_cast<int>(rng.Next() % static_cast<unsigned>(rows));
            p.centre[i] = MarkedPoint{x, y};
            p.side[i] = MarkedPoint{x + (leftHalf ? shift : -shift) + body.Nudge(), y + body.Nudge()};
        } else if (pointMode == 1) {
            p.centre[i] = MarkedPoint{body.Int16(), body.Int16()};
            p.side[i] = MarkedPoint{body.Int16(), body.Int16()};
        } else {
            p.centre[i] = MarkedPoint{body.Int32(), body.Int32()};
            p.side[i] = MarkedPoint{body.Int32(), body.Int32()};
        }
    }
    return p;
}

bool SameXY(const MarkedPoint& a, const MarkedPoint& b) { return a.x == b.x && a.y == b.y; }

bool Shifted(const Pairs& before, const Pairs& after)
{
    return !std::equal(before.centre.begin(), before.centre.end(), after.centre.begin(), SameXY);
}

// The centre points' x were shifted by the low 16 bits of the width, their
// y and the side points untouched. A shift that leaves 32 bits is not
// checked: what the library stores then is its own business.
void CheckShift(const Pairs& before, const Pairs& after, int width, bool shifted)
{
    const std::int64_t by = shifted ? (static_cast<std::uint32_t>(width) & 0xFFFFu) : 0;
    for (std::size_t i = 0; i < before.centre.size(); ++i) {
        ZF_CHECK(SameXY(before.side[i], after.side[i]), "side point %zu changed", i);
        ZF_CHECK(before.centre[i].y == after.centre[i].y, "centre y %zu changed", i);
        const std::int64_t want = std::int64_t{before.centre[i].x} + by;
        if (want <= INT32_MAX) ZF_CHECK(after.centre[i].x == want, "centre x %zu is %d, want %lld", i,
                                        after.centre[i].x, static_cast<long long>(want));
    }
}

void CheckWrittenFile(const fs::path& path, int width, int height, std::uint32_t seed)
{
    const std::uint16_t w16 = static_cast<std::uint16_t>(width);
    const std::uint16_t h16 = static_cast<std::uint16_t>(height);
    const std::uint16_t mapWidth = static_cast<std::uint16_t>(3 * w16);
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    ZF_CHECK(bytes.size() == 24 + 10 * std::size_t{mapWidth} * h16, "file of %zu bytes for %dx%d", bytes.size(),
             width, height);

    CombineParam c{};
    ZF_CHECK(Zelvo_InitCombineParam(&c, path.c_str()) == ZELVO_OK, "a written file does not load");
    ZF_CHECK(c.mapWidth == mapWidth && c.mapHeight == h16, "panorama %ux%u", c.mapWidth, c.mapHeight);
    ZF_CHECK(static_cast<std::uint16_t>(c.leftBlendStart + 48) == c.leftBlendEnd, "left blend zone");
    ZF_CHECK(static_cast<std::uint16_t>(c.rightBlendStart + 48) == c.rightBlendEnd, "right blend zone");
    ZF_CHECK(c.fullStartX % 4 == 0 && c.fullEndX % 4 == 0, "full range %u..%u", c.fullStartX, c.fullEndX);
    ZF_CHECK(c.fullStartX <= w16 && c.fullEndX >= 2 * w16 && c.fullEndX < c.mapWidth, "full range %u..%u for W %u",
             c.fullStartX, c.fullEndX, w16);
    ZF_CHECK(c.cropStartX % 4 == 0 && c.cropEndX % 4 == 0 && c.cropStartY % 4 == 0 && c.cropEndY % 4 == 0,
             "crop %u,%u,%u,%u", c.cropStartX, c.cropEndX, c.cropStartY, c.cropEndY);

    // Compose through the new file in both modes.
    Rng rng(seed);
    Frame left(w16, h16, rng), centre(w16, h16, rng), right(w16, h16, rng);
    const std::size_t outputBytes = std::size_t{c.mapWidth} * c.mapHeight * 3 / 2;
    for (int mode = 0; mode < 2; ++mode) {
        std::uint16_t ow, oh;
        Zelvo_SetShowMode(static_cast<std::uint8_t>(mode), &c, &ow, &oh);
        std::memset(c.output, 0xA5, outputBytes);
        std::vector<std::uint8_t> expected(c.output, c.output + outputBytes);
        const std::uint8_t result = Zelvo_GetCombineImage(left.y(), left.u(), left.v(), centre.y(), centre.u(),
                                                          centre.v(), right.y(), right.u(), right.v(), w16, h16, &c);
        const std::uint8_t expectedResult = zelvo_test::ReferenceCompose(
            zelvo_test::FramePlanes{left.y(), left.u(), left.v(), centre.y(), centre.u(), centre.v(), right.y(),
                                    right.u(), right.v()},
            w16, h16, &c, expected.data());
        ZF_CHECK(result == expectedResult, "composition through a calibrated file gave %d, expected %d", result,
                 expectedResult);
        ZF_CHECK(std::equal(expected.begin(), expected.end(), c.output), "composition differs, mode %d", mode);
    }
    Zelvo_ReleaseRC(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchDirectory scratch("zelvo-calibrate");
    TailReader in(data, size);
    const std::uint8_t failByte = in.Byte();
    const int failAt = failByte >= 0xF0 ? (failByte & 3) + 1 : 0;
    const int leftCount = CountOf(in.Byte());
    const int rightCount = CountOf(in.Byte());
    int width = WidthOf(in.Byte());
    int height = HeightOf(in.Byte());
    // Wide panoramas stay cheap.
    if (width > 128 || width < 0)
        height = std::min(height, 2);
    else if (width > 64)
        height = std::min(height, 32);
    const int pointMode = in.Byte() % 8 < 6 ? 0 : 1 + in.Bit();
    const PathKind pathKind = PathKindOf(in.Byte());
    const std::uint32_t seed = in.U32();
    const int w16 = static_cast<std::uint16_t>(width);
    const int shift = std::max(1, w16 / 2 + in.InRange(-2, 2));

    Rng rng(seed);
    BodyReader body(in.body(), in.bodySize());
    Pairs leftPairs = MakePairs(leftCount, width, height, pointMode, shift, true, rng, body);
    Pairs rightPairs = MakePairs(rightCount, width, height, pointMode, shift, false, rng, body);
    const Pairs leftBefore = leftPairs, rightBefore = rightPairs;

    scratch.Empty();
    const fs::path dir = scratch.path();
    fs::path target = dir / "rig.cfg";
    std::vector<std::uint8_t> old;
    switch (pathKind) {
    case PathKind::kReplacesOld:
        for (int i = 0; i < 40; ++i) old.push_back(static_cast<std::uint8_t>(rng.Next()));
        WriteWholeFile(target, old);
        break;
    case PathKind::kNewDirectory: target = dir / "new" / "rig.cfg"; break;
    case PathKind::kMissingParent: target = dir / "missing" / "new" / "rig.cfg"; break;
    case PathKind::kDirectoryInPlace: fs::create_directory(target); break;
    case PathKind::kThroughFile:
        WriteWholeFile(dir / "plain", {1, 2, 3});
        target = dir / "plain" / "rig.cfg";
        break;
    default: break;
    }
    const char* path = pathKind == PathKind::kNull ? nullptr : target.c_str();
    const std::vector<std::string> entriesBefore = ScratchDirectory::NamesIn(dir);

    std::uint8_t result;
    {
        AllocationGuard guard(failAt);
        result = Zelvo_MarkPoint(leftPairs.side.data(), leftPairs.centre.data(), leftCount, rightPairs.centre.data(),
                                 rightPairs.side.data(), rightCount, width, height, path);
    }
    Trace("calibration %d+%d pairs, %dx%d, point mode %d, path kind %d, failing allocation %d: %d\n", leftCount,
          rightCount, width, height, pointMode, static_cast<int>(pathKind), failAt, result);
    ZF_CHECK(result == ZELVO_OK || (result >= ZELVO_ERR_FILE && result <= ZELVO_ERR_ARGUMENT), "result %d", result);

    const bool badArguments = leftCount < 3 || rightCount < 3 || leftCount > 10 || rightCount > 10 || path == nullptr;
    if (badArguments) {
        ZF_CHECK(result == ZELVO_ERR_ARGUMENT, "refused arguments gave %d", result);
        CheckShift(leftBefore, leftPairs, width, false);
        CheckShift(rightBefore, rightPairs, width, false);
    } else {
        // Each side's centre points are shifted all together or not at all:
        // the left side before its fit, the right side only after the left
        // fit succeeded. Another refusal (6) may come before either.
        const bool leftShifted = Shifted(leftBefore, leftPairs);
        const bool rightShifted = Shifted(rightBefore, rightPairs);
        if (result != ZELVO_ERR_ARGUMENT) ZF_CHECK(leftShifted || w16 == 0, "left centre points not shifted");
        if (result != ZELVO_ERR_ARGUMENT && result != ZELVO_ERR_SINGULAR)
            ZF_CHECK(rightShifted || w16 == 0, "right centre points not shifted");
        if (rightShifted) ZF_CHECK(leftShifted, "right side shifted before the left");
        CheckShift(leftBefore, leftPairs, width, leftShifted);
        CheckShift(rightBefore, rightPairs, width, rightShifted);
    }

    if (result == ZELVO_OK) {
        ZF_CHECK(pathKind != PathKind::kMissingParent && pathKind != PathKind::kDirectoryInPlace &&
                     pathKind != PathKind::kThroughFile,
                 "calibration claims to have written %s", target.c_str());
        CheckWrittenFile(target, width, height, seed);
        return 0;
    }

    // A failed calibration leaves what was there and nothing else.
    if (!old.empty()) ZF_CHECK(ReadWholeFile(target) == old, "result %d changed the old config file", result);
    std::vector<std::string> entriesAfter = ScratchDirectory::NamesIn(dir);
    if (pathKind == PathKind::kNewDirectory) {
        // The directory it made may stay, but empty.
        const auto made = std::find(entriesAfter.begin(), entriesAfter.end(), std::string("new"));
        if (made != entriesAfter.end()) {
            ZF_CHECK(ScratchDirectory::NamesIn(dir / "new").empty(), "result %d left files in the new directory", result);
            entriesAfter.erase(made);
        }
    }
    std::sort(entriesAfter.begin(), entriesAfter.end());
    std::vector<std::string> expectedEntries = entriesBefore;
    std::sort(expectedEntries.begin(), expectedEntries.end());
    ZF_CHECK(entriesAfter == expectedEntries, "result %d left %zu entries, had %zu", result, entriesAfter.size(),
             expectedEntries.size());
    if (pathKind == PathKind::kDirectoryInPlace) ZF_CHECK(fs::is_directory(target), "directory replaced");
    return 0;
}
