// Fuzz target: a config file is loaded and frames are composed through it
// in both modes.
//
// Input: the config file's bytes, then (from the end backwards) one byte
// choosing an allocation to fail during the load, one byte choosing how to
// rewrite the header's bounds, the mode byte, one byte choosing the frame
// size (matching the header, or one of several wrong sizes, null planes or
// a released context), four bytes seeding the frame contents, one byte
// choosing how the frame is also composed in bands of rows, and sixteen
// bytes of new bounds when the header is rewritten.
//
// Oracle: load results and record states as documented; composition
// allocates nothing; a refused composition writes nothing; a context that
// meets composition's conditions composes exactly as the reference does,
// and nothing after the frame in the output buffer is touched. Every row
// kernel set this CPU runs is held to the same bytes, not only the one
// the exported function picks, on the loaded table (with its
// composition-ready form, when it has one) and on a plain copy of it. The same frames also go through
// Zelvo_ComposeImage, as I420 or NV12 with padded or bottom-up rows that
// the seed picks, into an output laid out the same way: the same result,
// the model's bytes in the output's rows, its padding untouched. A
// background the seed picks gives the model's painted bytes. With bit
// 0x40 of the mode byte the record is also composed in the enhanced mode:
// every kernel set and banding the same bytes, and exact again once off.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "compose/compose.h"
#include "compose/rows.h"
#include "fuzz_support.h"
#include "support/compose_image.h"
#include "support/compose_reference.h"

namespace {

using namespace zelvo_fuzz;

// Rewrites bounds of the header so that many cases meet composition's
// conditions (or sit just beside them), which random bytes rarely do.
// Every value in the ranges can come out, not only the multiples of 4
// that calibration stores: the loader takes any, and so must composition.
void PatchHeader(std::vector<std::uint8_t>& file, int kind, TailReader& in)
{
    if (kind == 0 || file.size() < 24) return;
    const int mapWidth = U16At(file, 0);
    const int mapHeight = U16At(file, 2);
    const int w = mapWidth / 3;
    auto pick = [&](int lo, int hi) { return hi <= lo ? lo : in.InRange(lo, hi); };

    if (kind == 3) {  // raw crop fields
        for (std::size_t offset = 16; offset < 24; offset += 2) PutU16At(file, offset, in.U16());
        return;
    }
    if (kind == 2) {  // blend zones inside the centre frame, and the full range around them
        int b[4] = {pick(w, 2 * w), pick(w, 2 * w), pick(w, 2 * w), pick(w, 2 * w)};
        std::sort(b, b + 4);
        const int fullStart = pick(0, b[0]);
        const int fullEnd = pick(b[3], mapWidth);
        const int values[6] = {b[0], b[1], b[2], b[3], fullStart, fullEnd};
        for (int i = 0; i < 6; ++i) PutU16At(file, 4 + 2 * i, static_cast<std::uint16_t>(values[i]));
    }
    // Crop rectangle around the blend zones, from any column and row.
    const int lbs = U16At(file, 4);
    const int rbe = U16At(file, 10);
    const int x0 = pick(0, lbs);
    const int x1 = pick(rbe, mapWidth);
    const int y0 = pick(0, mapHeight);
    const int y1 = pick(y0, mapHeight);
    const int values[4] = {x0, x1, y0, y1};
    for (int i = 0; i < 4; ++i) PutU16At(file, 16 + 2 * i, static_cast<std::uint16_t>(values[i]));
}

enum class FrameCase { kMatching, kWider, kNarrower, kTaller, kShorter, kNullPlane, kReleased, kNullContext };

FrameCase FrameCaseOf(std::uint8_t b)
{
    switch (b % 16) {
    case 8: return FrameCase::kWider;
    case 9: return FrameCase::kNarrower;
    case 10: return FrameCase::kTaller;
    case 11: return FrameCase::kShorter;
    case 12: return FrameCase::kNullPlane;
    case 13: return FrameCase::kReleased;
    case 14: return FrameCase::kNullContext;
    default: return FrameCase::kMatching;
    }
}

void FillSentinel(std::uint8_t* buffer, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);
}

// A layout for a frame `width` pixels wide: I420 or NV12, rows padded by
// nothing, an odd or an even amount, top-down or bottom-up.
zelvo_test::ImageLayout LayoutOf(std::uint32_t bits, int width)
{
    zelvo_test::ImageLayout l;
    l.format = (bits & 1) != 0 ? ZELVO_FORMAT_NV12 : ZELVO_FORMAT_I420;
    const int planes = l.format == ZELVO_FORMAT_NV12 ? 2 : 3;
    static constexpr int kPadding[4] = {0, 1, 3, 16};
    for (int i = 0; i < planes; ++i) {
        const std::uint32_t b = bits >> (1 + 3 * i);
        const int stride = zelvo_test::RowBytesOf(l.format, i, width) + kPadding[b & 3];
        // A stride of 0 stands for the row bytes; a zero-width plane keeps 0.
        l.strides[i] = (b & 4) != 0 ? -stride : stride;
    }
    return l;
}

// The packed window frame (luma, U, V) inside a buffer laid out as the
// context's output.
std::vector<std::uint8_t> PackedWindow(const std::vector<std::uint8_t>& buffer, int w, int n)
{
    const std::size_t luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(n);
    const std::size_t chroma = static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(n / 2);
    std::vector<std::uint8_t> packed(buffer.begin(), buffer.begin() + static_cast<long>(luma + chroma));
    packed.insert(packed.end(), buffer.begin() + static_cast<long>(luma * 5 / 4),
                  buffer.begin() + static_cast<long>(luma * 5 / 4 + chroma));
    return packed;
}

// The frames through Zelvo_ComposeImage in layouts from `bits`; a null
// plane of the packed call (nullPlane 0 .. 8, or -1 for none) is the same
// plane of its camera's descriptor.
void ComposeImageAndCheck(CombineParam* context, const Frame* frames[3], int width, int height, int nullPlane,
                          std::uint32_t bits, std::uint8_t expectedResult, const std::vector<std::uint8_t>& expected)
{
    std::unique_ptr<zelvo_test::DescribedFrame> cameras[3];
    for (int k = 0; k < 3; ++k) {
        zelvo_test::ImageLayout l = LayoutOf(bits >> (8 * k), width);
        const bool nulled = nullPlane >= 0 && nullPlane / 3 == k;
        if (nulled) l.format = ZELVO_FORMAT_I420;  // every plane of it is used
        cameras[k] = std::make_unique<zelvo_test::DescribedFrame>(l, width, height);
        cameras[k]->Load(frames[k]->y(), frames[k]->u(), frames[k]->v());
        if (nulled) cameras[k]->Image()->planes[nullPlane % 3] = nullptr;
    }
    int w = 1, n = 1;
    if (context != nullptr) {
        const Window win = WindowOf(*context);
        w = std::max(1, win.x1 - win.x0);
        n = std::max(1, win.y1 - win.y0);
    }
    if (std::int64_t{w} * n > (1 << 20)) return;
    zelvo_test::DescribedFrame out(LayoutOf(bits >> 24, w), w, n);
    out.FillRows(0xC3);
    const std::vector<std::uint8_t> before = out.AllBytes();
    const int allocationsBefore = zelvo::AllocationsSinceReset();
    const std::uint8_t result = Zelvo_ComposeImage(cameras[0]->Image(), cameras[1]->Image(), cameras[2]->Image(),
                                                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                                   out.Image(), 0, 65535, context);
    ZF_CHECK(zelvo::AllocationsSinceReset() == allocationsBefore, "Zelvo_ComposeImage allocated");
    ZF_CHECK(result == expectedResult, "Zelvo_ComposeImage: result %d, expected %d", result, expectedResult);
    const Window win = context != nullptr ? WindowOf(*context) : Window{0, 0, 0, 0};
    if (result != ZELVO_OK || win.x1 <= win.x0 || win.y1 <= win.y0) {
        ZF_CHECK(out.AllBytes() == before, "Zelvo_ComposeImage wrote on result %d", result);
        return;
    }
    ZF_CHECK(out.Packed() == PackedWindow(expected, w, n), "Zelvo_ComposeImage: output differs from the model (%s)",
             out.Layout().Describe().c_str());
    ZF_CHECK(out.DamagedPadding().empty(), "Zelvo_ComposeImage wrote padding: %s", out.DamagedPadding().c_str());
}

void ComposeAndCheck(CombineParam& c, FrameCase frameCase, int nullPlane, std::uint32_t seed, int mode,
                     bool rawMode, std::uint8_t bandByte)
{
    const std::size_t outputBytes = static_cast<std::size_t>(c.mapWidth) * c.mapHeight * 3 / 2;
    // A table that does not split into three frames gets the nearest width,
    // which composition must refuse.
    int width = c.mapWidth / 3;
    int height = c.mapHeight;
    switch (frameCase) {
    case FrameCase::kWider: width += 2; break;
    case FrameCase::kNarrower: width = std::max(0, width - 2); break;
    case FrameCase::kTaller: height += 1; break;
    case FrameCase::kShorter: height = std::max(0, height - 1); break;
    default: break;
    }
    // Big frames make slow runs and are no more interesting.
    if (std::int64_t{width} * height > (1 << 18)) return;

    Rng rng(seed);
    Frame left(width, height, rng), centre(width, height, rng), right(width, height, rng);
    const std::uint8_t* planes[9] = {left.y(), left.u(), left.v(), centre.y(), centre.u(), centre.v(),
                                     right.y(), right.u(), right.v()};
    if (frameCase == FrameCase::kNullPlane) planes[nullPlane % 9] = nullptr;

    std::uint16_t outWidth = 0, outHeight = 0;
    ZF_CHECK(Zelvo_SetShowMode(static_cast<std::uint8_t>(mode), &c, &outWidth, &outHeight) == ZELVO_OK, "mode %d", mode);
    if (rawMode) c.showMode = static_cast<std::uint8_t>(seed >> 24);  // hosts may store any value

    const bool haveBuffers = c.map != nullptr && c.output != nullptr;
    std::vector<std::uint8_t> expected;
    if (haveBuffers) {
        FillSentinel(c.output, outputBytes);
        expected.assign(c.output, c.output + outputBytes);
    }
    const int allocationsBefore = zelvo::AllocationsSinceReset();
    CombineParam* context = frameCase == FrameCase::kNullContext ? nullptr : &c;
    const std::uint8_t result =
        Zelvo_GetCombineImage(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6], planes[7],
                              planes[8], static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), context);
    ZF_CHECK(zelvo::AllocationsSinceReset() == allocationsBefore, "composition allocated");

    // The model gives the result and, on 0, writes the frame into its copy
    // of the buffer.
    const std::uint8_t expectedResult = zelvo_test::ReferenceCompose(
        zelvo_test::FramePlanes{planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6],
                                planes[7], planes[8]},
        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), context, expected.data());
    Trace("compose mode %d window %ux%u frames %dx%d: %d\n", c.showMode, outWidth, outHeight, width, height, result);
    ZF_CHECK(result == expectedResult, "result %d, expected %d (mode %d, window %ux%u, frames %dx%d)", result,
             expectedResult, c.showMode, outWidth, outHeight, width, height);
    auto checkOutput = [&](const char* kernels) {
        const auto mismatch = std::mismatch(expected.begin(), expected.end(), c.output);
        ZF_CHECK(mismatch.first == expected.end(), "%s kernels: output byte %zu is %d, expected %d (result %d, window %ux%u)",
                 kernels, static_cast<std::size_t>(mismatch.first - expected.begin()), *mismatch.second,
                 *mismatch.first, result, outWidth, outHeight);
    };
    checkOutput("selected");
    const Frame* frames[3] = {&left, &centre, &right};
    if (haveBuffers || frameCase == FrameCase::kNullContext || frameCase == FrameCase::kReleased)
        ComposeImageAndCheck(context, frames, width, height, frameCase == FrameCase::kNullPlane ? nullPlane % 9 : -1,
                             seed * 2654435761u, result, expected);
    auto band = [&](int first, int count) {
        return Zelvo_GetCombineImageRows(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6],
                                         planes[7], planes[8], static_cast<std::uint16_t>(width),
                                         static_cast<std::uint16_t>(height), static_cast<std::uint16_t>(first),
                                         static_cast<std::uint16_t>(count), context);
    };
    if (result != ZELVO_OK) {
        // A band is refused for every reason the whole frame is.
        ZF_CHECK(band(0, 2) == ZELVO_ERR_ARGUMENT, "a band of a refused frame was accepted");
        if (haveBuffers) checkOutput("banded, refused");
        return;
    }
    // The loaded table carries its composition-ready form when its frames
    // fit the form's windows; a copy of the entries alone has none.
    std::vector<MapEntry> entries(c.map, c.map + std::size_t{c.mapWidth} * c.mapHeight);
    entries.resize(std::max<std::size_t>(entries.size(), 1));  // an empty table still has an address
    CombineParam plain = c;
    plain.map = entries.data();
    for (const zelvo::compose::NamedRowKernels& set : zelvo::compose::AvailableRowKernels()) {
        for (const CombineParam* record : {static_cast<const CombineParam*>(&c), static_cast<const CombineParam*>(&plain)}) {
            FillSentinel(c.output, outputBytes);
            const std::uint8_t again = zelvo::compose::GetCombineImageWith(
                set.kernels, planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6], planes[7],
                planes[8], static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), record);
            ZF_CHECK(again == result, "%s kernels%s: result %d", set.name, record == &plain ? " on the entries" : "",
                     again);
            checkOutput(set.name);
        }
    }

    // A background the seed picks paints the model's uncovered pixels, with
    // every kernel set; the exact background gives the exact bytes again.
    const std::uint8_t background[3] = {static_cast<std::uint8_t>(seed >> 3), static_cast<std::uint8_t>(seed >> 11),
                                        static_cast<std::uint8_t>(seed >> 19)};
    const std::uint8_t chosen = Zelvo_SetBackground(&c, background[0], background[1], background[2]);
    ZF_CHECK(chosen == ZELVO_OK || chosen == ZELVO_ERR_MEMORY, "background: %d", chosen);
    if (chosen == ZELVO_OK) {
        FillSentinel(c.output, outputBytes);
        std::vector<std::uint8_t> painted(c.output, c.output + outputBytes);
        ZF_CHECK(zelvo_test::ReferenceCompose(zelvo_test::FramePlanes{planes[0], planes[1], planes[2], planes[3],
                                                                      planes[4], planes[5], planes[6], planes[7],
                                                                      planes[8]},
                                              static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                              &c, painted.data(), background) == result,
                 "background: the model's result differs");
        for (const zelvo::compose::NamedRowKernels& set : zelvo::compose::AvailableRowKernels()) {
            FillSentinel(c.output, outputBytes);
            const int allocationsBeforeSet = zelvo::AllocationsSinceReset();
            ZF_CHECK(zelvo::compose::GetCombineImageWith(set.kernels, planes[0], planes[1], planes[2], planes[3],
                                                         planes[4], planes[5], planes[6], planes[7], planes[8],
                                                         static_cast<std::uint16_t>(width),
                                                         static_cast<std::uint16_t>(height), &c) == result,
                     "background, %s kernels: another result", set.name);
            ZF_CHECK(zelvo::AllocationsSinceReset() == allocationsBeforeSet, "composition with a background allocated");
            ZF_CHECK(std::equal(painted.begin(), painted.end(), c.output), "background, %s kernels: other bytes",
                     set.name);
        }
        ZF_CHECK(Zelvo_SetBackground(&c, 0, 128, 128) == ZELVO_OK, "the exact background was refused");
    }

    // The same frame in bands of rows, composed in an order the input picks;
    // misplaced bands are refused without writing.
    const Window win = WindowOf(c);
    const int n = win.y1 - win.y0;
    if (bandByte == 0 || win.x1 <= win.x0 || n <= 0) return;
    FillSentinel(c.output, outputBytes);
    if (n > 1) ZF_CHECK(band(1, 2) == ZELVO_ERR_ARGUMENT, "a band on an odd first row was accepted");
    if (n > 3) ZF_CHECK(band(0, 3) == ZELVO_ERR_ARGUMENT, "a band ending inside a row pair was accepted");
    if (n < 65535) ZF_CHECK(band(n + (n & 1), 2) == ZELVO_OK, "a band past the window was refused");
    ZF_CHECK(band(0, 0) == ZELVO_OK, "an empty band was refused");
    const int size = 2 * (1 + (bandByte & 3));
    const int bandCount = (n + size - 1) / size;
    const bool backwards = (bandByte & 4) != 0;
    for (int k = 0; k < bandCount; ++k) {
        const int b = backwards ? bandCount - 1 - k : k;
        // The last band may reach past the window: it is clipped.
        ZF_CHECK(band(b * size, (bandByte & 8) != 0 ? 65535 - b * size : size) == ZELVO_OK, "band %d of %d refused",
                 b, bandCount);
        if ((bandByte & 8) != 0 && !backwards) break;  // one band to the end covers the rest
    }
    checkOutput("banded");
}

// The enhanced mode on the same record: turning it on gives 0, 6 (a
// geometry it refuses) or 3 (an allocation the input fails); once on,
// measuring frames of the record's size gives 0, every kernel set gives
// the plain set's result and bytes, whole, in bands of two rows and from
// described frames in and out, and nothing after the frame is touched; turned off again, the record
// composes as the model does.
void EnhanceAndCheck(CombineParam& c, std::uint32_t seed, int mode)
{
    const int width = c.mapWidth / 3;
    const int height = c.mapHeight;
    if (std::int64_t{width} * height > (1 << 18)) return;
    const std::uint32_t flags = 1 + (seed >> 20) % ZELVO_ENHANCE_ALL;  // any non-empty set of parts
    const ZelvoEnhanceSettings on{flags, seed % 1000000, 0};
    const std::uint8_t set = Zelvo_SetEnhancedMode(&c, &on);
    ZF_CHECK(set == ZELVO_OK || set == ZELVO_ERR_ARGUMENT || set == ZELVO_ERR_MEMORY, "enhanced mode: %d", set);
    if (set != ZELVO_OK) return;

    Rng rng(seed);
    Frame left(width, height, rng), centre(width, height, rng), right(width, height, rng);
    const Frame* frames[3] = {&left, &centre, &right};
    ZelvoImage images[3];
    for (int k = 0; k < 3; ++k) {
        images[k] = ZelvoImage{};
        images[k].format = ZELVO_FORMAT_I420;
        images[k].planes[0] = const_cast<std::uint8_t*>(frames[k]->y());
        images[k].planes[1] = const_cast<std::uint8_t*>(frames[k]->u());
        images[k].planes[2] = const_cast<std::uint8_t*>(frames[k]->v());
        images[k].strides[0] = width;
        images[k].strides[1] = images[k].strides[2] = width / 2;
    }
    const auto w16 = static_cast<std::uint16_t>(width), h16 = static_cast<std::uint16_t>(height);
    ZF_CHECK(Zelvo_MeasureExposure(&images[0], &images[1], &images[2], w16, h16, &c) == ZELVO_OK,
             "measuring frames of the record's size was refused");
    std::uint16_t outWidth = 0, outHeight = 0;
    ZF_CHECK(Zelvo_SetShowMode(static_cast<std::uint8_t>(mode), &c, &outWidth, &outHeight) == ZELVO_OK, "mode");

    const std::size_t outputBytes = static_cast<std::size_t>(c.mapWidth) * c.mapHeight * 3 / 2;
    auto compose = [&](const zelvo::compose::RowKernels& kernels) {
        return zelvo::compose::GetCombineImageWith(kernels, left.y(), left.u(), left.v(), centre.y(), centre.u(),
                                                   centre.v(), right.y(), right.u(), right.v(), w16, h16, &c);
    };
    FillSentinel(c.output, outputBytes);
    const std::uint8_t result = compose(zelvo::compose::PlainRowKernels());
    const std::vector<std::uint8_t> plain(c.output, c.output + outputBytes);
    for (const zelvo::compose::NamedRowKernels& k : zelvo::compose::AvailableRowKernels()) {
        FillSentinel(c.output, outputBytes);
        ZF_CHECK(compose(k.kernels) == result, "enhanced, %s kernels: another result", k.name);
        ZF_CHECK(std::equal(plain.begin(), plain.end(), c.output), "enhanced, %s kernels: other bytes", k.name);
    }
    if (result == ZELVO_OK) {
        FillSentinel(c.output, outputBytes);
        for (int first = 0; first < outHeight; first += 2)
            ZF_CHECK(Zelvo_GetCombineImageRows(left.y(), left.u(), left.v(), centre.y(), centre.u(), centre.v(),
                                               right.y(), right.u(), right.v(), w16, h16,
                                               static_cast<std::uint16_t>(first), 2, &c) == ZELVO_OK,
                     "enhanced band refused");
        ZF_CHECK(std::equal(plain.begin(), plain.end(), c.output), "enhanced bands: other bytes");

        // The same samples as described frames of the layouts the seed
        // picks (I420 or NV12, padded or bottom-up), with every kernel set.
        const Window win = WindowOf(c);
        const int w = win.x1 - win.x0, n = win.y1 - win.y0;
        std::unique_ptr<zelvo_test::DescribedFrame> cameras[3];
        for (int k = 0; k < 3; ++k) {
            cameras[k] = std::make_unique<zelvo_test::DescribedFrame>(LayoutOf(seed >> (7 * k), width), width, height);
            cameras[k]->Load(frames[k]->y(), frames[k]->u(), frames[k]->v());
        }
        if (w > 0 && n > 0) {
            const std::vector<std::uint8_t> want = PackedWindow(plain, w, n);
            for (const zelvo::compose::NamedRowKernels& k : zelvo::compose::AvailableRowKernels()) {
                zelvo_test::DescribedFrame out(LayoutOf(seed >> 21, w), w, n);
                ZF_CHECK(zelvo::compose::ComposeImageWith(k.kernels, cameras[0]->Image(), cameras[1]->Image(),
                                                          cameras[2]->Image(), w16, h16, out.Image(), 0, 65535,
                                                          &c) == ZELVO_OK,
                         "enhanced, %s kernels: described frames refused", k.name);
                ZF_CHECK(out.Packed() == want, "enhanced, %s kernels: described frames (%s) give other bytes", k.name,
                         out.Layout().Describe().c_str());
            }
        }
    }

    const ZelvoEnhanceSettings off{0, 0, 0};
    ZF_CHECK(Zelvo_SetEnhancedMode(&c, &off) == ZELVO_OK, "turning the mode off was refused");
    FillSentinel(c.output, outputBytes);
    std::vector<std::uint8_t> expected(c.output, c.output + outputBytes);
    const std::uint8_t exact = Zelvo_GetCombineImage(left.y(), left.u(), left.v(), centre.y(), centre.u(), centre.v(),
                                                     right.y(), right.u(), right.v(), w16, h16, &c);
    const std::uint8_t modelled = zelvo_test::ReferenceCompose(
        zelvo_test::FramePlanes{left.y(), left.u(), left.v(), centre.y(), centre.u(), centre.v(), right.y(), right.u(),
                                right.v()},
        w16, h16, &c, expected.data());
    ZF_CHECK(exact == modelled && std::equal(expected.begin(), expected.end(), c.output),
             "with the mode off again the record does not compose as the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile scratch;
    TailReader in(data, size);
    const std::uint8_t failByte = in.Byte();
    const int failAt = failByte >= 0xF0 ? (failByte & 3) + 1 : 0;
    const int patchKind = in.Byte() % 4;
    const std::uint8_t modeByte = in.Byte();
    const std::uint8_t frameByte = in.Byte();
    const std::uint32_t seed = in.U32();
    const std::uint8_t bandByte = in.Byte();
    // The new bounds, when the header is rewritten, take sixteen more bytes
    // from the tail; the config file is what remains in front of them.
    const std::size_t patchBytes = patchKind == 0 ? 0 : 16;
    const std::size_t bodySize = in.bodySize() > patchBytes ? in.bodySize() - patchBytes : 0;
    std::vector<std::uint8_t> file(in.body(), in.body() + bodySize);
    TailReader patchIn(in.body() + bodySize, in.bodySize() - bodySize);
    PatchHeader(file, patchKind, patchIn);
    scratch.Write(file.data(), file.size());

    AllocationGuard guard(failAt);
    CombineParam c;
    std::memset(&c, 0x5C, sizeof c);
    const std::uint8_t loaded = Zelvo_InitCombineParam(&c, scratch.path());
    Trace("load of %zu bytes (failing allocation %d): %d\n", file.size(), failAt, loaded);
    switch (loaded) {
    case ZELVO_OK:
        ZF_CHECK(c.map != nullptr && c.output != nullptr, "loaded without buffers");
        break;
    case ZELVO_ERR_LOAD:
        ZF_CHECK(c.output == nullptr, "failed load kept an output buffer");
        break;
    case ZELVO_ERR_MEMORY:
        ZF_CHECK(c.map != nullptr && c.output == nullptr, "output failure: map %p output %p",
                 static_cast<void*>(c.map), static_cast<void*>(c.output));
        break;
    default:
        ZF_CHECK(false, "load result %d", loaded);
    }
    if (failAt == 0 && file.size() >= 24 && file.size() >= 24 + 10 * static_cast<std::size_t>(U16At(file, 0)) * U16At(file, 2))
        ZF_CHECK(loaded != ZELVO_ERR_MEMORY, "a small output buffer could not be allocated");
    // A file that starts with the rig magic and is no longer than a rig
    // file is read as one: its fields come from its model, not its bytes.
    const bool rigFile = file.size() >= 8 && file.size() <= 1276 && std::memcmp(file.data(), "ZELVORIG", 8) == 0;
    if (file.size() >= 24 && !rigFile) {
        const std::uint16_t fields[12] = {c.mapWidth,   c.mapHeight, c.leftBlendStart, c.leftBlendEnd,
                                          c.rightBlendStart, c.rightBlendEnd, c.fullStartX, c.fullEndX,
                                          c.cropStartX, c.cropEndX,  c.cropStartY,   c.cropEndY};
        for (int i = 0; i < 12; ++i)
            ZF_CHECK(fields[i] == U16At(file, 2 * static_cast<std::size_t>(i)), "header field %d not loaded", i);
    }

    if (loaded == ZELVO_OK && !rigFile) {
        const FrameCase frameCase = FrameCaseOf(frameByte);
        if (frameCase == FrameCase::kReleased) Zelvo_ReleaseRC(&c);
        const int mode = modeByte & 1;
        const bool rawMode = (modeByte & 0x80) != 0;
        ComposeAndCheck(c, frameCase, frameByte >> 4, seed, mode, rawMode, bandByte);
        ComposeAndCheck(c, frameCase, frameByte >> 4, seed ^ 0x5A5A5A5Au, 1 - mode, false, bandByte);
        if (frameCase != FrameCase::kReleased && (modeByte & 0x40) != 0) EnhanceAndCheck(c, seed, mode);
    }
    ZF_CHECK(Zelvo_ReleaseRC(&c) == ZELVO_OK, "release");
    ZF_CHECK(c.map == nullptr && c.output == nullptr, "release left buffers");
    return 0;
}
