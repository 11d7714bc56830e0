// The background of uncovered pixels (Zelvo_SetBackground), held to the
// exact path: the default and (0, 128, 128) give its bytes; another
// choice changes exactly the uncovered pixels (side-region luma whose
// entry is not valid, side-region chroma samples whose upper entry is not
// valid) to the chosen bytes, on every entry point, kernel set and
// banding, with the enhanced mode's fill keeping what it covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"
#include "compose/compose.h"
#include "compose/rows.h"
#include "support/compose_image.h"
#include "support/compose_scene.h"
#include "support/config_fixture.h"
#include "support/enhance_rig.h"
#include "zelvo.h"

namespace {

using namespace zelvo_test;
using zelvo::compose::AvailableRowKernels;
using zelvo::compose::NamedRowKernels;
using zelvo::compose::RowKernels;

// The three bytes handed to Zelvo_SetBackground: y goes to single uncovered pixels, u and v to
// chroma samples that each stand for a 2 x 2 block of pixels.
struct Colour {
    std::uint8_t y, u, v;
};

// The window of a record's current mode.
struct WindowOf {
    // The end bounds are exclusive, so 8 and 20 span 12 columns. The values are copied at
    // construction: after a change of showMode or of the bounds a new WindowOf is needed.
    int x0, x1, y0, y1;
    // Mode 0 takes the full columns over every table row; any other mode takes the crop rectangle,
    // rows included.
    explicit WindowOf(const CombineParam& c)
        : x0(c.showMode == 0 ? c.fullStartX : c.cropStartX), x1(c.showMode == 0 ? c.fullEndX : c.cropEndX),
          y0(c.showMode == 0 ? 0 : c.cropStartY), y1(c.showMode == 0 ? c.mapHeight : c.cropEndY)
    {
    }
    std::size_t Width() const { return std::size_t(x1 - x0); }
    std::size_t Rows() const { return std::size_t(y1 - y0); }
    std::size_t Bytes() const { return Width() * Rows() + 2 * (Width() / 2) * (Rows() / 2); }
};

// The model: the exact frame (packed I420 of the window) with the
// uncovered pixels painted. filled: the enhanced fill covers columns
// W .. 2W - 1.
std::vector<std::uint8_t> Painted(std::vector<std::uint8_t> frame, const CombineParam& c, const MapEntry* table,
                                  Colour colour, bool filled = false)
{
    const WindowOf win(c);
    // The table is three camera widths wide, so a third of it is one camera's width and W .. 2W -
    // 1 is the middle camera's own span.
    const int W = c.mapWidth / 3;
    // Takes table coordinates, not window ones. Columns from leftBlendStart up to, but not
    // including, rightBlendEnd are never painted, whatever their entry says: with bounds 20 and
    // 31, columns 19 and 31 can be uncovered while 20 to 30 cannot.
    auto uncovered = [&](int x, int y) {
        const bool side = x < c.leftBlendStart || x >= c.rightBlendEnd;
        const bool fill = filled && x >= W && x < 2 * W;
        return side && !fill && table[std::size_t(y) * c.mapWidth + std::size_t(x)].valid == 0;
    };
    const std::size_t w = win.Width(), n = win.Rows(), cw = w / 2, cn = n / 2;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t k = 0; k < w; ++k)
            if (uncovered(win.x0 + int(k), win.y0 + int(r))) frame[r * w + k] = colour.y;
    // One table entry decides a whole chroma sample, the one at the top left of its 2 x 2 block
    // counted from the window's corner. With the window at (8, 4), sample k = 3, r = 2 looks at
    // entry (14, 8), and the block's other three entries have no say.
    for (std::size_t r = 0; r < cn; ++r)
        for (std::size_t k = 0; k < cw; ++k)
            if (uncovered(win.x0 + int(2 * k), win.y0 + int(2 * r))) {
                // U follows the luma and V follows U without a gap. A 48 x 8 window has 384 luma
                // bytes, so U starts at 384 and, after 24 x 4 = 96 samples, V starts at 480.
                frame[w * n + r * cw + k] = colour.u;
                frame[w * n + cw * cn + r * cw + k] = colour.v;
            }
    return frame;
}

// The record's packed output after composing with a kernel set, whole or
// in bands of bandRows rows. A byte left unwritten shows as the fill.
std::vector<std::uint8_t> ComposePacked(const RowKernels& kernels, CombineParam& c, const FramePlanes& f, int W,
                                        int H, int bandRows = 0)
{
    const WindowOf win(c);
    // The record's output buffer is reused from call to call, so without this reset a row that a
    // kernel set skipped could still hold the right bytes from the previous composition and pass.
    std::memset(c.output, 0xC7, std::size_t(c.mapWidth) * c.mapHeight * 3 / 2);
    if (bandRows == 0) {
        EXPECT_EQ(zelvo::compose::GetCombineImageWith(kernels, f.leftY, f.leftU, f.leftV, f.centerY, f.centerU,
                                                      f.centerV, f.rightY, f.rightU, f.rightV, std::uint16_t(W),
                                                      std::uint16_t(H), &c),
                  ZELVO_OK);
    } else {
        // Bands are counted from the window's top row, not the table's. The last one may ask for
        // more rows than remain, as bands of 6 over 8 rows do (0 to 5, then 6 and 7), and must
        // still return ZELVO_OK.
        for (int first = 0; first < int(win.Rows()); first += bandRows)
            EXPECT_EQ(zelvo::compose::GetCombineImageRowsWith(
                          kernels, f.leftY, f.leftU, f.leftV, f.centerY, f.centerU, f.centerV, f.rightY, f.rightU,
                          f.rightV, std::uint16_t(W), std::uint16_t(H), std::uint16_t(first),
                          std::uint16_t(bandRows), &c),
                      ZELVO_OK);
    }
    // In the record's output V starts at luma * 5 / 4. For even sizes that is right behind U: 384
    // luma bytes put V at 480. For odd sizes rounding can leave a gap, as in a 5 x 4 window with U
    // at 20 to 23 and V at 25; copying the planes separately leaves such bytes out of the
    // comparison.
    const std::size_t luma = win.Width() * win.Rows(), chroma = (win.Width() / 2) * (win.Rows() / 2);
    std::vector<std::uint8_t> out(c.output, c.output + luma + chroma);
    out.insert(out.end(), c.output + luma * 5 / 4, c.output + luma * 5 / 4 + chroma);
    return out;
}

// A scene's table and bounds as a config file, loaded.
struct LoadedScene {
    // Must stay declared before rig: members are initialised in this order, and the config file
    // has to be written before rig loads it.
    std::string path;
    LoadedRig rig;
    // The header that Write fills has no show mode, so the scene's mode is carried over by hand
    // after loading.
    explicit LoadedScene(const Scene& s) : path(Write(s)), rig(path) { rig.context.showMode = s.context.showMode; }
    // Static because it runs while path is still being initialised, before the object is complete.
    // The file name is fixed, so each new scene overwrites the file of the one before.
    static std::string Write(const Scene& s)
    {
        const CombineParam& c = s.context;
        Header h;
        h.mapWidth = c.mapWidth;
        h.mapHeight = c.mapHeight;
        h.leftBlendStart = c.leftBlendStart;
        h.leftBlendEnd = c.leftBlendEnd;
        h.rightBlendStart = c.rightBlendStart;
        h.rightBlendEnd = c.rightBlendEnd;
        h.fullStartX = c.fullStartX;
        h.fullEndX = c.fullEndX;
        h.cropStartX = c.cropStartX;
        h.cropEndX = c.cropEndX;
        h.cropStartY = c.cropStartY;
        h.cropEndY = c.cropEndY;
        const std::string path = TempPath("background-scene.cfg");
        WriteFile(path, ConfigBytes(h, s.map));
        return path;
    }
};

TEST(Background, ChosenBytesChangeExactlyTheUncoveredPixelsEverywhere)
{
    // The fixed seed repeats the same sequence of scenes from run to run, so a failing round named
    // in the trace can be reproduced.
    std::mt19937 rng(20270103);
    int painted = 0, scenes = 0;
    for (int round = 0; round < 160; ++round) {
        Scene s = RandomScene(rng);
        std::uint8_t code = 0;
        // The reference frame comes from the test support, not from the kernels under test. Scenes
        // that have no valid output are skipped, and the count of scenes checked at the end keeps
        // the skips from emptying the test.
        const std::vector<std::uint8_t> exact = ExpectedPacked(s, &code);
        if (code != ZELVO_OK || exact.empty()) continue;
        // The scene goes through a config file because Zelvo_SetBackground refuses a record whose
        // table was wired in by hand.
        LoadedScene loaded(s);
        ASSERT_EQ(loaded.rig.loaded, ZELVO_OK);
        CombineParam& c = loaded.rig.context;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", W " << s.W << ", H " << s.H);
        ++scenes;

        const FramePlanes f = s.Planes();
        const RowKernels& plain = zelvo::compose::PlainRowKernels();
        EXPECT_EQ(ComposePacked(plain, c, f, s.W, s.H), exact) << "no background chosen";
        ASSERT_EQ(Zelvo_SetBackground(&c, 0, 128, 128), ZELVO_OK);
        EXPECT_EQ(ComposePacked(plain, c, f, s.W, s.H), exact) << "the exact background";

        // Measured against the default (0, 128, 128), the first colour changes only luma, the
        // second all three planes and the third only chroma, so a mix-up between planes shows.
        for (const Colour colour : {Colour{16, 128, 128}, Colour{16, 100, 200}, Colour{0, 0, 255}}) {
            SCOPED_TRACE(::testing::Message() << "background " << int(colour.y) << "," << int(colour.u) << ","
                                              << int(colour.v));
            ASSERT_EQ(Zelvo_SetBackground(&c, colour.y, colour.u, colour.v), ZELVO_OK);
            const std::vector<std::uint8_t> want = Painted(exact, c, s.map.data(), colour);
            // Counts the colour choices that really alter the frame, up to three per scene; a
            // scene with no uncovered pixel in its window adds none.
            if (want != exact) ++painted;
            for (const NamedRowKernels& set : AvailableRowKernels()) {
                SCOPED_TRACE(set.name);
                EXPECT_EQ(ComposePacked(set.kernels, c, f, s.W, s.H), want);
                // Two-row bands are tried only when the window's top row is even, so that every
                // band also starts on an even table row.
                if (WindowOf(c).y0 % 2 == 0) EXPECT_EQ(ComposePacked(set.kernels, c, f, s.W, s.H, 2), want);
            }
            // Described frames in and out, any layout.
            DescribedCameras cameras(s, RandomLayout(rng, s.W), RandomLayout(rng, s.W), RandomLayout(rng, s.W), 0,
                                     rng);
            const WindowOf win(c);
            DescribedFrame out(RandomLayout(rng, int(win.Width())), int(win.Width()), int(win.Rows()));
            // Starting at row 0 and asking for 65535 rows, the largest 16-bit count, has to yield
            // the whole window.
            ASSERT_EQ(Zelvo_ComposeImage(cameras.left->Image(), cameras.centre->Image(), cameras.right->Image(),
                                         std::uint16_t(s.W), std::uint16_t(s.H), out.Image(), 0, 65535, &c),
                      ZELVO_OK);
            EXPECT_EQ(out.Packed(), want) << out.Layout().Describe();
        }
        // Back to the exact bytes, and a record released and loaded anew
        // starts from them.
        ASSERT_EQ(Zelvo_SetBackground(&c, 0, 128, 128), ZELVO_OK);
        EXPECT_EQ(ComposePacked(plain, c, f, s.W, s.H), exact);
    }
    // These floors fail the test if the random scenes stop being usable or stop containing
    // uncovered pixels, when the comparisons above would pass without proving anything.
    EXPECT_GT(scenes, 100);
    EXPECT_GT(painted, 100);
}

// The runs of uncovered pixels are the table's: moving the blend bounds
// after the choice moves the side regions with them.
TEST(Background, FollowsBlendBoundsChangedAfterTheChoice)
{
    Scene s(16, 8);
    std::mt19937 rng(7);
    RandomFrames(rng, s);
    // Leaves one entry in five uncovered along each row (columns 0, 5, 10 in row 0; 1, 6, 11 in
    // row 1), so all regions contain some. The source positions reach at most (13, 5), inside the
    // 16 x 8 camera.
    for (int y = 0; y < s.H; ++y)
        for (int x = 0; x < 3 * s.W; ++x)
            if ((x * 7 + y * 3) % 5 != 0) s.Entry(x, y) = MapEntry{std::uint16_t(x % 14), std::uint16_t(y % 6), 100, 30, 1};
    s.SetBlend(20, 26, 28, 31);
    s.SetFull(0, 48);
    LoadedScene loaded(s);
    ASSERT_EQ(loaded.rig.loaded, ZELVO_OK);
    CombineParam& c = loaded.rig.context;
    ASSERT_EQ(Zelvo_SetBackground(&c, 16, 90, 170), ZELVO_OK);
    // The background is not set again inside this loop. Entry (20, 0) is uncovered, yet it lies in
    // a side region only under the third set, where the left zone starts at 27, so it has to be
    // painted there and not before.
    for (const auto& b : {std::vector<int>{20, 26, 28, 31}, std::vector<int>{16, 19, 29, 32}, std::vector<int>{27, 30, 30, 31}}) {
        s.SetBlend(b[0], b[1], b[2], b[3]);
        // The scene feeds the reference and the loaded record feeds the composer, so both need the
        // same bounds before they are compared.
        c.leftBlendStart = s.context.leftBlendStart;
        c.leftBlendEnd = s.context.leftBlendEnd;
        c.rightBlendStart = s.context.rightBlendStart;
        c.rightBlendEnd = s.context.rightBlendEnd;
        std::uint8_t code = 0;
        const std::vector<std::uint8_t> exact = ExpectedPacked(s, &code);
        ASSERT_EQ(code, ZELVO_OK);
        for (const NamedRowKernels& set : AvailableRowKernels())
            EXPECT_EQ(ComposePacked(set.kernels, c, s.Planes(), s.W, s.H), Painted(exact, c, s.map.data(), {16, 90, 170}))
                << set.name << ", left zone from " << b[0];
    }
}

// With the enhanced mode on, the background paints what the mode leaves
// uncovered; the fill's pixels are covered.
TEST(Background, EnhancedModeKeepsItsFillAndPaintsTheRest)
{
    const EnhanceRig rig(Motion{5, 0, 0}, Motion{-4, 0, 3});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    constexpr int W = EnhanceRig::W, H = EnhanceRig::H;
    std::uint16_t ow, oh;
    // The rig numbers its cameras left 0, right 1, centre 2, which is not the left, centre, right
    // order of the planes below.
    const Planes left = rig.Frame(0, Camera{1.2, 5, -5}), centre = rig.Frame(2, Camera{}),
                 right = rig.Frame(1, Camera{0.8, -5, 5});
    const FramePlanes f{left.y.data(),  left.u.data(),  left.v.data(),  centre.y.data(), centre.u.data(),
                        centre.v.data(), right.y.data(), right.u.data(), right.v.data()};
    const Colour black{16, 128, 128}, odd{16, 60, 200};
    // Each of the three low flag bits alone, then all of them together.
    for (std::uint32_t flags : {1u, 2u, 4u, 7u}) {
        SCOPED_TRACE(::testing::Message() << "flags " << flags);
        const ZelvoEnhanceSettings settings{flags, 0, 0};
        ASSERT_EQ(Zelvo_SetEnhancedMode(&r.context, &settings), ZELVO_OK);
        // The casts only serve to obtain image descriptors. The frames are const objects, so
        // nothing may write through these.
        ZelvoImage l = const_cast<Planes&>(left).Image(W), m = const_cast<Planes&>(centre).Image(W),
                   rr = const_cast<Planes&>(right).Image(W);
        ASSERT_EQ(Zelvo_MeasureExposure(&l, &m, &rr, W, H, &r.context), ZELVO_OK);
        for (int mode : {0, 1}) {
            ASSERT_EQ(Zelvo_SetShowMode(std::uint8_t(mode), &r.context, &ow, &oh), ZELVO_OK);
            ASSERT_EQ(Zelvo_SetBackground(&r.context, 0, 128, 128), ZELVO_OK);
            // The baseline is the enhanced output itself under the default background, taken anew
            // for each flag set and show mode because both alter the frame. The comparisons below
            // therefore isolate what the background adds.
            const std::vector<std::uint8_t> exact =
                ComposePacked(zelvo::compose::PlainRowKernels(), r.context, f, W, H);
            for (const Colour colour : {black, odd}) {
                ASSERT_EQ(Zelvo_SetBackground(&r.context, colour.y, colour.u, colour.v), ZELVO_OK);
                // Only with the fill flag set are the middle camera's columns exempt from
                // painting; under the other flags their uncovered side pixels take the colour too.
                const std::vector<std::uint8_t> want =
                    Painted(exact, r.context, r.context.map, colour, (flags & ZELVO_ENHANCE_FILL) != 0);
                EXPECT_NE(want, exact) << "the rig leaves uncovered pixels";
                for (const NamedRowKernels& set : AvailableRowKernels()) {
                    SCOPED_TRACE(set.name);
                    EXPECT_EQ(ComposePacked(set.kernels, r.context, f, W, H), want);
                    EXPECT_EQ(ComposePacked(set.kernels, r.context, f, W, H, 6), want);
                }
            }
        }
    }
}

TEST(Background, BadArgumentsAndFailedAllocationChangeNothing)
{
    EXPECT_EQ(Zelvo_SetBackground(nullptr, 16, 128, 128), ZELVO_ERR_ARGUMENT);
    // A zeroed record has no table loaded, so there is nothing to attach a background to.
    CombineParam empty{};
    EXPECT_EQ(Zelvo_SetBackground(&empty, 16, 128, 128), ZELVO_ERR_ARGUMENT);
    // A table the host wired in itself carries no library state.
    Scene wired(16, 8);
    wired.SetFull(0, 48);
    EXPECT_EQ(Zelvo_SetBackground(&wired.context, 16, 128, 128), ZELVO_ERR_ARGUMENT);
    // The refused call must leave the record usable: it still composes, and its 48 x 8 luma bytes
    // stay 0 rather than 16.
    EXPECT_EQ(wired.Compose(), ZELVO_OK);
    for (std::size_t k = 0; k < std::size_t(48) * 8; ++k) ASSERT_EQ(wired.Output()[k], 0) << k;

    // Every entry uncovered: the whole full-mode luma is the background.
    Scene s(16, 8);
    s.SetFull(0, 48);
    LoadedScene loaded(s);
    ASSERT_EQ(loaded.rig.loaded, ZELVO_OK);
    CombineParam& c = loaded.rig.context;
    std::uint8_t code = 0;
    const std::vector<std::uint8_t> exact = ExpectedPacked(s, &code);
    const RowKernels& plain = zelvo::compose::PlainRowKernels();
    // Sets a non-default colour first, so that the allocation count taken below includes the block
    // the background holds.
    ASSERT_EQ(Zelvo_SetBackground(&c, 16, 128, 128), ZELVO_OK);
    const std::vector<std::uint8_t> black = ComposePacked(plain, c, s.Planes(), s.W, s.H);
    EXPECT_EQ(black, Painted(exact, c, s.map.data(), {16, 128, 128}));

    // A failed allocation keeps the previous choice, and a new colour on
    // the same table needs none.
    const long live = zelvo::LiveAllocations();
    ASSERT_EQ(Zelvo_SetBackground(&c, 0, 128, 128), ZELVO_OK);
    EXPECT_EQ(zelvo::LiveAllocations(), live - 1) << "the exact background keeps nothing";
    // Makes the next allocation fail. The previous choice is the exact background, so the frame
    // composed after the refusal must equal the exact one.
    zelvo::FailNthAllocation(1);
    EXPECT_EQ(Zelvo_SetBackground(&c, 16, 128, 128), ZELVO_ERR_MEMORY);
    zelvo::FailNthAllocation(0);
    EXPECT_EQ(ComposePacked(plain, c, s.Planes(), s.W, s.H), exact);
    ASSERT_EQ(Zelvo_SetBackground(&c, 16, 128, 128), ZELVO_OK);
    // The failure is armed again, but this call has to succeed because it reuses the block made by
    // the call before it.
    zelvo::FailNthAllocation(1);
    EXPECT_EQ(Zelvo_SetBackground(&c, 16, 100, 100), ZELVO_OK);
    // That failure was never used up, so it must be disarmed here or it would strike a later,
    // unrelated allocation.
    zelvo::FailNthAllocation(0);
    EXPECT_EQ(ComposePacked(plain, c, s.Planes(), s.W, s.H), Painted(exact, c, s.map.data(), {16, 100, 100}));
    // One block was dropped by the exact background and one made by the next colour, which brings
    // the count back to where it started.
    EXPECT_EQ(zelvo::LiveAllocations(), live);
    EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    // Once released, the record has no table and is refused like the empty one.
    EXPECT_EQ(Zelvo_SetBackground(&c, 16, 128, 128), ZELVO_ERR_ARGUMENT);
}

}  // namespace
