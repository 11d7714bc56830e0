// Frame composition: argument and context checks, the per-pixel rules on
// hand-worked numbers, the output layout, windows and zones on any column
// and row, and a randomized comparison with the naive reference model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/compose_reference.h"
#include "support/compose_scene.h"
#include "zelvo.h"

namespace {

using zelvo_test::FirstDifference;
using zelvo_test::FramePlanes;
using zelvo_test::RandomFrames;
using zelvo_test::RandomWeight;
using zelvo_test::Scene;
using zelvo_test::UniformInt;

// Output byte of the luma plane at window position (ox, oy) for window width w.
std::uint8_t LumaAt(Scene& s, int w, int ox, int oy)
{
    // Rows are packed at the window's own width, so w must be the width of the window last
    // composed, not the table's 3 * W. A wrong w raises no error and just reads another pixel.
    return s.Output()[oy * w + ox];
}

// A scene for 16 x 8 cameras with both blend zones four columns wide
// (16..20 and 28..32) and the full-mode columns 12..36.
Scene SixteenByEight(int height = 8)
{
    // The table is 48 columns wide: 0..15 belong to the left frame, 16..31 to the centre and
    // 32..47 to the right. The zone bounds are half-open, so each zone divides by 4, and the
    // full-mode window is 36 - 12 = 24 columns wide. The tests below rely on these numbers for
    // their plane offsets.
    Scene s(16, height);
    s.SetBlend(16, 20, 28, 32);
    s.SetFull(12, 36);
    return s;
}

// Flat frames: every plane of a frame holds one value.
void FillFlat(Scene& s, std::uint8_t l, std::uint8_t lu, std::uint8_t lv, std::uint8_t c, std::uint8_t cu,
              std::uint8_t cv, std::uint8_t r, std::uint8_t ru, std::uint8_t rv)
{
    // The arguments run Y, U, V for the left, then the centre, then the right frame, the order in
    // which the composition takes its planes. With distinct values an expected byte tells which
    // frame and plane it came from.
    std::fill(s.leftY.begin(), s.leftY.end(), l);
    std::fill(s.leftU.begin(), s.leftU.end(), lu);
    std::fill(s.leftV.begin(), s.leftV.end(), lv);
    std::fill(s.centerY.begin(), s.centerY.end(), c);
    std::fill(s.centerU.begin(), s.centerU.end(), cu);
    std::fill(s.centerV.begin(), s.centerV.end(), cv);
    std::fill(s.rightY.begin(), s.rightY.end(), r);
    std::fill(s.rightU.begin(), s.rightU.end(), ru);
    std::fill(s.rightV.begin(), s.rightV.end(), rv);
}

// Centre frame of 16-column cameras whose bytes name their position:
// luma (x, y) = 16y + x, U (cx, cy) = 100 + 8cy + cx, V = 200 + 8cy + cx.
void FillCentreGradient(Scene& s)
{
    // The stride of 16 is fixed here, so the scene must have 16-column cameras. With eight rows
    // the largest luma is 16 * 7 + 15 = 127, so no value wraps and each luma byte names one
    // position.
    for (int y = 0; y < s.H; ++y)
        for (int x = 0; x < 16; ++x) s.centerY[y * 16 + x] = static_cast<std::uint8_t>(16 * y + x);
    for (int cy = 0; cy < s.H / 2; ++cy)
        for (int cx = 0; cx < 8; ++cx) {
            // With eight camera rows U spans 100..131 and V spans 200..231, so the two ranges do
            // not meet and a swapped chroma plane shows. V would wrap past 255 from chroma row 7
            // on, which limits the height this helper suits.
            s.centerU[cy * 8 + cx] = static_cast<std::uint8_t>(100 + 8 * cy + cx);
            s.centerV[cy * 8 + cx] = static_cast<std::uint8_t>(200 + 8 * cy + cx);
        }
}

// Checks that the output bytes from offset to the end of the store, and the guard bytes in front
// of it, still hold the fill value. The offset counts from the start of the output, not of the
// store, so a test passes the size of the frame it expects. The ASSERTs leave only this helper;
// the calling test carries on.
void ExpectUntouchedFrom(const Scene& s, std::size_t offset)
{
    for (std::size_t i = Scene::kGuardBytes + offset; i < s.store.size(); ++i)
        ASSERT_EQ(s.store[i], Scene::kUntouched) << "output byte " << static_cast<long>(i - Scene::kGuardBytes);
    for (std::size_t i = 0; i < Scene::kGuardBytes; ++i) ASSERT_EQ(s.store[i], Scene::kUntouched) << "guard " << i;
}

// ---- checks ---------------------------------------------------------------

struct Call {
    // Left Y, U, V, then centre, then right. The null-plane cases pick a plane by its index in
    // this order.
    const std::uint8_t* planes[9];
    std::uint16_t width;
    std::uint16_t height;
    CombineParam* context;
};

// One departure from a call that would otherwise compose. The change may edit the scene, the call
// or both, and expected is the return code: 6 for a refused call, 0 for an accepted one whose
// window is empty.
struct CheckCase {
    const char* name;
    int cameraWidth;
    // Runs after the Call has been built. Edits to the scene's context still reach the
    // composition, because the call holds a pointer to that context, while the width, height and
    // plane pointers were copied and must be changed in the Call itself.
    std::function<void(Scene&, Call&)> change;
    std::uint8_t expected;
};

// Each case starts from a fresh valid scene, applies its one change and then expects the return
// code, an untouched store and an unchanged context. Codes 6 and 0 share the table because neither
// may write a byte.
TEST(ComposeChecks, RefusedOrEmptyCallsWriteNothing)
{
    std::vector<CheckCase> cases;
    // The index is captured by value, since the lambdas run long after this loop has ended.
    for (int i = 0; i < 9; ++i)
        cases.push_back({"null plane", 16, [i](Scene&, Call& c) { c.planes[i] = nullptr; }, 6});
    const std::vector<CheckCase> more = {
        {"null context", 16, [](Scene&, Call& c) { c.context = nullptr; }, 6},
        {"width does not triple to mapWidth", 16, [](Scene&, Call& c) { c.width = 15; }, 6},
        // 3 * 21846 = 65538, which is mapWidth 2 once reduced to 16 bits.
        // The window and zones fit such a width, so only the full
        // comparison refuses it.
        {"width whose triple wraps 16 bits", 16,
         [](Scene& s, Call& c) {
             c.width = 21846;
             s.context.mapWidth = 2;
             s.FillEntries(MapEntry{0, 0, 0, 0, 0});
             // Both zones are empty and sit on the left edge of the centre frame, which for this
             // width starts at column 21846. That keeps the zone order valid, and the window 0..2
             // fits mapWidth 2, so neither can cause the refusal.
             s.SetBlend(21846, 21846, 21846, 21846);
             s.SetFull(0, 2);
         },
         6},
        {"height differs from mapHeight", 16, [](Scene&, Call& c) { c.height = 7; }, 6},
        {"null map", 16, [](Scene& s, Call&) { s.context.map = nullptr; }, 6},
        {"null output", 16, [](Scene& s, Call&) { s.context.output = nullptr; }, 6},
        {"odd camera width", 15,
         [](Scene& s, Call&) {
             // The centre frame of 15-column cameras is columns 15..29, so the default right zone
             // ending at 32 would itself be refused. These zones and the window 0..45 fit the
             // 45-column table, which leaves the odd width as the only reason for code 6.
             s.SetBlend(15, 19, 26, 30);
             s.SetFull(0, 45);
         },
         6},
        {"full-mode columns beyond the table", 16, [](Scene& s, Call&) { s.SetFull(12, 49); }, 6},
        {"crop columns beyond the table", 16, [](Scene& s, Call&) { s.SetCrop(40, 49, 0, 8); }, 6},
        {"crop rows beyond the table", 16, [](Scene& s, Call&) { s.SetCrop(16, 32, 4, 9); }, 6},
        {"crop beyond the table in mode 2", 16, [](Scene& s, Call&) { s.SetCrop(16, 32, 4, 9, 2); }, 6},
        {"left zone starts left of the centre frame", 16, [](Scene& s, Call&) { s.SetBlend(15, 20, 28, 32); }, 6},
        {"left zone ends before it starts", 16, [](Scene& s, Call&) { s.SetBlend(20, 18, 28, 32); }, 6},
        {"zones overlap", 16, [](Scene& s, Call&) { s.SetBlend(16, 24, 22, 32); }, 6},
        {"right zone ends before it starts", 16, [](Scene& s, Call&) { s.SetBlend(16, 20, 28, 26); }, 6},
        {"right zone ends right of the centre frame", 16, [](Scene& s, Call&) { s.SetBlend(16, 20, 28, 33); }, 6},
        {"full mode without columns", 16, [](Scene& s, Call&) { s.SetFull(20, 20); }, 0},
        {"full mode with reversed columns beyond the table", 16, [](Scene& s, Call&) { s.SetFull(60, 50); }, 0},
        {"crop without rows", 16, [](Scene& s, Call&) { s.SetCrop(16, 32, 4, 4); }, 0},
        {"crop with reversed rows", 16, [](Scene& s, Call&) { s.SetCrop(16, 32, 6, 2); }, 0},
        {"empty crop with zones out of order", 16,
         [](Scene& s, Call&) {
             // The window 32..16 is empty, and the zones set next are out of order and end past
             // column 32. The expected 0 means that emptiness has to be decided before the zones
             // are checked; the other order would give 6.
             s.SetCrop(32, 16, 0, 8);
             s.SetBlend(30, 20, 28, 40);
         },
         0},
    };
    cases.insert(cases.end(), more.begin(), more.end());

    for (const CheckCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scene s(tc.cameraWidth, 8);
        s.SetBlend(16, 20, 28, 32);
        s.SetFull(12, 36);
        // Entries that would write visible values if anything ran.
        s.FillEntries(MapEntry{1, 1, 256, 256, 1});
        FillFlat(s, 10, 20, 30, 40, 50, 60, 70, 80, 90);
        const FramePlanes f = s.Planes();
        // The width comes from the scene, so the 15-column case passes 15 and its triple matches
        // the table's width.
        Call call{{f.leftY, f.leftU, f.leftV, f.centerY, f.centerU, f.centerV, f.rightY, f.rightU, f.rightV},
                  static_cast<std::uint16_t>(s.W), static_cast<std::uint16_t>(s.H), &s.context};
        tc.change(s, call);
        // Copied after the change, so the comparison below sees only what the composition itself
        // writes to the record.
        const CombineParam before = s.context;

        const std::uint8_t rc =
            Zelvo_GetCombineImage(call.planes[0], call.planes[1], call.planes[2], call.planes[3], call.planes[4],
                                  call.planes[5], call.planes[6], call.planes[7], call.planes[8], call.width,
                                  call.height, call.context);
        EXPECT_EQ(rc, tc.expected);
        // Offset 0 covers the whole store, guards included.
        ExpectUntouchedFrom(s, 0);
        EXPECT_EQ(std::memcmp(&before, &s.context, sizeof before), 0) << "the record was written";
    }
}

TEST(ComposeChecks, EmptyPanoramaComposesNothing)
{
    // mapHeight 0: the full-mode window has no rows.
    Scene s(16, 0);
    // Zones and columns are valid, so the missing rows are the only thing unusual here and the
    // result has to be 0 and not 6.
    s.SetBlend(16, 20, 28, 32);
    s.SetFull(12, 36);
    EXPECT_EQ(s.Compose(), 0);
    ExpectUntouchedFrom(s, 0);
}

// ---- per-pixel rules --------------------------------------------------------

TEST(ComposePixels, SideSamplesAreBilinearAndRoundedDown)
{
    Scene s = SixteenByEight();
    // The window covers the whole table, so a window position equals its table position. The
    // sampled columns 0..4, 40 and 41 lie outside both zones, so no crossfade alters the samples.
    s.SetFull(0, 48);
    // Left neighbourhood at (3, 2): 0 255 / 40 90; another at (7, 4): 33 1 / 2 3.
    auto put = [](std::vector<std::uint8_t>& p, int x, int y, std::uint8_t v) { p[y * 16 + x] = v; };
    put(s.leftY, 3, 2, 0), put(s.leftY, 4, 2, 255), put(s.leftY, 3, 3, 40), put(s.leftY, 4, 3, 90);
    put(s.leftY, 7, 4, 33), put(s.leftY, 8, 4, 1), put(s.leftY, 7, 5, 2), put(s.leftY, 8, 5, 3);
    // The left frame holds 33 and 3 at these two positions, so sampling the wrong frame for
    // columns 40 and 41 would show.
    put(s.rightY, 7, 4, 77), put(s.rightY, 8, 5, 5);
    struct Sample {
        int x, y;
        MapEntry e;
        std::uint8_t expected;
    };
    // An entry holds the column and row of the upper-left pixel, then the weights of the left
    // column and the upper row out of 256, then the valid flag. The complement goes to the right
    // and lower neighbours. The product is divided by 65536 once, rounding down.
    const Sample samples[] = {
        {0, 0, {3, 2, 128, 256, 1}, 127},  // (0 * 128 + 255 * 128) / 256 = 127.5
        {1, 0, {7, 4, 256, 256, 1}, 33},   // both weights 256: the upper-left pixel
        {2, 0, {7, 4, 0, 0, 1}, 3},        // both weights 0: the lower-right pixel
        {3, 1, {3, 2, 128, 128, 1}, 96},   // (32640 * 128 + 16640 * 128) / 65536 = 96.25
        {4, 1, {3, 2, 256, 0, 1}, 40},     // weightY 0: the lower row
        {40, 6, {7, 4, 256, 256, 1}, 77},  // right of the right zone: the right frame
        {41, 7, {7, 4, 0, 0, 1}, 5},
    };
    for (const Sample& p : samples) s.Entry(p.x, p.y) = p.e;
    ASSERT_EQ(s.Compose(), 0);
    for (const Sample& p : samples) EXPECT_EQ(LumaAt(s, 48, p.x, p.y), p.expected) << p.x << "," << p.y;
}

// Within a left zone of width d, column i from its start mixes side * (d - i) + centre * i,
// divided by d and rounded down. The right zone mirrors this, with the side weight growing as i.
// The checked columns are the first, second and last of each zone and those just outside, where an
// error of one column would show.
TEST(ComposePixels, BlendZonesFadeAcrossTheirWidth)
{
    // 480-column cameras, zones 700..748 and 860..908 (d = 48), window
    // 696..912 over both rows.
    Scene s(480, 2);
    s.SetBlend(700, 748, 860, 908);
    s.SetCrop(696, 912, 0, 2);
    // Weights of 256 take the upper-left pixel unmixed, so only the crossfade shapes the result.
    // Row 0 is the one source row that has a lower neighbour in a frame of two rows.
    s.FillEntries(MapEntry{1, 0, 256, 256, 1});
    FillFlat(s, 255, 200, 200, 0, 8, 8, 255, 40, 40);
    ASSERT_EQ(s.Compose(), 0);

    // 912 - 696 columns.
    const int w = 216;
    const struct {
        int x;
        std::uint8_t luma;
    } luma[] = {
        {699, 255}, {700, 255}, {701, 249}, {747, 5}, {748, 0},  // 255 * 47 / 48 = 249.69, 255 / 48 = 5.31
        {859, 0},   {860, 0},   {861, 5},   {907, 249}, {908, 255},
    };
    for (const auto& p : luma)
        for (int y = 0; y < 2; ++y) EXPECT_EQ(LumaAt(s, w, p.x - 696, y), p.luma) << "column " << p.x;

    // Chroma fades with the weights of its even column: left side 200,
    // right side 40, centre 8.
    const struct {
        int x;
        std::uint8_t chroma;
    } chroma[] = {
        {698, 200}, {700, 200}, {702, 192},  // (200 * 46 + 8 * 2) / 48 = 192
        {746, 16},                           // (200 * 2 + 8 * 46) / 48 = 16
        {748, 8},   {860, 8},   {862, 9},    // (40 * 2 + 8 * 46) / 48 = 9.33
        {906, 38},                           // (40 * 46 + 8 * 2) / 48 = 38.67
        {908, 40},
    };
    // Two rows of 216 luma bytes put U at 432. Its share is a quarter of that, 108 bytes, so V
    // starts at 540.
    const std::uint8_t* u = s.Output() + 2 * w;
    const std::uint8_t* v = u + 2 * w / 4;
    for (const auto& p : chroma) {
        EXPECT_EQ(u[(p.x - 696) / 2], p.chroma) << "U column " << p.x;
        EXPECT_EQ(v[(p.x - 696) / 2], p.chroma) << "V column " << p.x;
    }
}

// Weights that add up exactly leave equal inputs unchanged, even with rounding down: 90 * 65536 /
// 65536 and 90 * d / d are both 90. A pair of weights that misses 256 or d by one would drift from
// the constant. The zones are 14 and 7 columns wide, so both an even and an odd divisor are met.
TEST(ComposePixels, FlatFramesStayFlatThroughAnyWeights)
{
    std::mt19937 rng(7);
    Scene s(32, 8);
    s.SetBlend(36, 50, 54, 61);
    // Columns stop at 30 and rows at 6, because the sample also reads the next column and row of
    // the 32 x 8 frame.
    for (MapEntry& e : s.map)
        e = MapEntry{static_cast<std::uint16_t>(UniformInt(rng, 0, 30)),
                     static_cast<std::uint16_t>(UniformInt(rng, 0, 6)), RandomWeight(rng), RandomWeight(rng), 1};
    FillFlat(s, 90, 100, 100, 90, 100, 100, 90, 100, 100);

    const struct {
        int x0, x1, y0, y1;
        std::uint8_t mode;
    } windows[] = {{0, 96, 0, 8, 0}, {5, 91, 1, 8, 1}, {37, 60, 3, 7, 2}};
    for (const auto& win : windows) {
        SCOPED_TRACE(win.x0);
        if (win.mode == 0)
            s.SetFull(win.x0, win.x1);
        else
            s.SetCrop(win.x0, win.x1, win.y0, win.y1, win.mode);
        ASSERT_EQ(s.Compose(), 0);
        const std::size_t w = std::size_t(win.x1 - win.x0), n = std::size_t(win.y1 - win.y0);
        const std::uint8_t* out = s.Output();
        for (std::size_t i = 0; i < w * n; ++i) ASSERT_EQ(out[i], 90) << "luma byte " << i;
        // Odd sizes round down separately. The window 5..91 by 1..8 is 86 x 7, so U has 3 * 43 =
        // 129 bytes from 602, and V starts at floor(602 * 5 / 4) = 752.
        for (std::size_t i = 0; i < (n / 2) * (w / 2); ++i) {
            ASSERT_EQ(out[w * n + i], 100) << "U byte " << i;
            ASSERT_EQ(out[w * n * 5 / 4 + i], 100) << "V byte " << i;
        }
    }
}

// Outside the zones an invalid entry blackens its own luma pixel. Chroma for a 2 x 2 block follows
// the entry at the block's even column and upper row alone, so of the four invalid entries only
// (6, 2) and (40, 4) turn a chroma sample to 128.
TEST(ComposePixels, InvalidSideEntriesGiveBlackAndNeutralChromaAtTheirOwnSamples)
{
    Scene s = SixteenByEight();
    s.SetFull(0, 48);
    s.FillEntries(MapEntry{5, 3, 256, 256, 1});
    FillFlat(s, 200, 60, 70, 200, 60, 70, 200, 60, 70);
    s.Entry(6, 2).valid = 0;   // even column, upper row of a pair
    s.Entry(9, 2).valid = 0;   // odd column
    s.Entry(10, 3).valid = 0;  // lower row
    s.Entry(40, 4).valid = 0;  // right side, even column, upper row
    ASSERT_EQ(s.Compose(), 0);

    std::vector<std::uint8_t> luma(48 * 8, 200), u(24 * 4, 60), v(24 * 4, 70);
    for (auto [x, y] : {std::pair{6, 2}, {9, 2}, {10, 3}, {40, 4}}) luma[y * 48 + x] = 0;
    // Entry (6, 2) maps to chroma column 6 / 2 = 3 and row 2 / 2 = 1; entry (40, 4) below maps to
    // column 20 and row 2.
    u[1 * 24 + 3] = v[1 * 24 + 3] = 128;
    u[2 * 24 + 20] = v[2 * 24 + 20] = 128;
    const std::uint8_t* out = s.Output();
    // Comparing whole planes also proves that the neighbours of the invalid entries keep their
    // values. Luma takes 48 * 8 = 384 bytes, and U and V take 96 each.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 384), luma);
    EXPECT_EQ(std::vector<std::uint8_t>(out + 384, out + 480), u);
    EXPECT_EQ(std::vector<std::uint8_t>(out + 480, out + 576), v);
}

// Inside a zone the centre frame always has a pixel to show, so an invalid side entry drops the
// side's share instead of giving black.
TEST(ComposePixels, InvalidBlendEntriesKeepTheCentrePixel)
{
    Scene s = SixteenByEight();
    s.SetFull(0, 48);
    s.FillEntries(MapEntry{5, 3, 256, 256, 1});
    FillFlat(s, 255, 250, 250, 30, 40, 45, 255, 250, 250);
    // A valid entry here would give (255 * 3 + 30) / 4 = 198, so the expected 30 shows that the
    // side sample was left out entirely.
    s.Entry(17, 2).valid = 0;  // left zone, odd column
    s.Entry(18, 4).valid = 0;  // left zone, even column, upper row
    s.Entry(30, 6).valid = 0;  // right zone, even column, upper row
    ASSERT_EQ(s.Compose(), 0);

    const std::uint8_t* u = s.Output() + 384;
    const std::uint8_t* v = s.Output() + 480;
    EXPECT_EQ(LumaAt(s, 48, 17, 2), 30);
    EXPECT_EQ(LumaAt(s, 48, 16, 2), 255);  // the zone's first column: the pure side sample
    EXPECT_EQ(LumaAt(s, 48, 18, 2), 142);  // (255 * 2 + 30 * 2) / 4
    EXPECT_EQ(LumaAt(s, 48, 18, 4), 30);
    EXPECT_EQ(LumaAt(s, 48, 18, 5), 142);  // the lower row's entry is valid
    // Chroma row 2, column 9 is the block at columns 18 and 19, rows 4 and 5. Its upper even entry
    // (18, 4) is invalid, so the centre's 40 stands although the entry below it is valid.
    EXPECT_EQ(u[2 * 24 + 9], 40);
    EXPECT_EQ(v[2 * 24 + 9], 45);
    EXPECT_EQ(u[1 * 24 + 9], 145);  // (250 * 2 + 40 * 2) / 4
    EXPECT_EQ(LumaAt(s, 48, 30, 6), 30);
    EXPECT_EQ(LumaAt(s, 48, 30, 7), 142);
    EXPECT_EQ(u[3 * 24 + 15], 40);
    EXPECT_EQ(v[3 * 24 + 15], 45);
    EXPECT_EQ(v[2 * 24 + 15], 147);  // (250 * 2 + 45 * 2) / 4
}

// ---- layout -----------------------------------------------------------------

// The 24 columns 12..35 of the 16 x 8 scene with flat frames (left 11 21 31,
// centre 41 51 61, right 71 81 91) and valid entries: luma, U and V rows.
const std::vector<std::uint8_t> kFlatLumaRow = {11, 11, 11, 11, 11, 18, 26, 33, 41, 41, 41, 41,
                                                41, 41, 41, 41, 41, 48, 56, 63, 71, 71, 71, 71};
// Chroma is sampled at the even columns 12, 14, .. 34. Only columns 18 and 30 lie strictly inside
// a zone: (21 * 2 + 51 * 2) / 4 = 36 and (81 * 2 + 51 * 2) / 4 = 66. Columns 16 and 28 start their
// zones and are still pure left and pure centre.
const std::vector<std::uint8_t> kFlatURow = {21, 21, 21, 36, 51, 51, 51, 51, 51, 66, 81, 81};
const std::vector<std::uint8_t> kFlatVRow = {31, 31, 31, 46, 61, 61, 61, 61, 61, 76, 91, 91};

// Compares each of the rows with the same expected row. The row's length is also the stride, so
// padding between rows would make the second row fail.
void ExpectRows(const std::uint8_t* plane, int rows, const std::vector<std::uint8_t>& row, const char* what)
{
    for (int r = 0; r < rows; ++r)
        EXPECT_EQ(std::vector<std::uint8_t>(plane + r * row.size(), plane + (r + 1) * row.size()), row)
            << what << " row " << r;
}

// The planes are packed by the window's size, not the table's: 24 * 8 = 192 luma bytes, U at 192,
// V at 240, end at 288. The other half of the 576-byte buffer has to stay as it was.
TEST(ComposeLayout, FullModeFramePacksThePlanesAtTheStart)
{
    Scene s = SixteenByEight();
    s.FillEntries(MapEntry{2, 2, 256, 256, 1});
    FillFlat(s, 11, 21, 31, 41, 51, 61, 71, 81, 91);
    ASSERT_EQ(s.OutputSize(), 576u);
    ASSERT_EQ(s.Compose(), 0);
    ExpectRows(s.Output(), 8, kFlatLumaRow, "luma");
    ExpectRows(s.Output() + 192, 4, kFlatURow, "U");
    ExpectRows(s.Output() + 240, 4, kFlatVRow, "V");
    ExpectUntouchedFrom(s, 288);
}

// The window's row 4 lands at the start of the output, so the first luma byte is 16 * 4 = 64 and
// the first U byte is 100 + 8 * 2 = 116. Modes 1, 2 and 255 have to give the same frame, so a
// nonzero mode is not taken as a number with a meaning of its own here.
TEST(ComposeLayout, CroppedModeStartsAtItsFirstRowPair)
{
    for (std::uint8_t mode : {1, 2, 255}) {
        SCOPED_TRACE(int{mode});
        Scene s = SixteenByEight();
        s.SetBlend(16, 16, 32, 32);  // the window is all centre strip
        FillCentreGradient(s);
        s.SetCrop(16, 32, 4, 8, mode);
        ASSERT_EQ(s.Compose(), 0);
        const std::uint8_t* out = s.Output();
        for (int oy = 0; oy < 4; ++oy)
            for (int ox = 0; ox < 16; ++ox) ASSERT_EQ(out[oy * 16 + ox], 16 * (4 + oy) + ox) << ox << "," << oy;
        for (int cy = 0; cy < 2; ++cy)
            for (int cx = 0; cx < 8; ++cx) {
                ASSERT_EQ(out[64 + cy * 8 + cx], 100 + 8 * (2 + cy) + cx) << "U " << cx << "," << cy;
                ASSERT_EQ(out[80 + cy * 8 + cx], 200 + 8 * (2 + cy) + cx) << "V " << cx << "," << cy;
            }
        ExpectUntouchedFrom(s, 96);
    }
}

// A second, smaller frame goes into the same buffer. Its 24 bytes replace the start, and the rest
// must still hold the first frame, so callers cannot expect the buffer to be cleared. Columns
// 20..27 lie between the zones and show the centre frame alone.
TEST(ComposeLayout, SmallerWindowLeavesTheRestOfTheBuffer)
{
    Scene s = SixteenByEight();
    s.FillEntries(MapEntry{2, 2, 256, 256, 1});
    FillFlat(s, 11, 21, 31, 41, 51, 61, 71, 81, 91);
    ASSERT_EQ(s.Compose(), 0);
    const std::vector<std::uint8_t> full = s.store;
    s.SetCrop(20, 28, 2, 4);  // 8 x 2: 16 luma bytes, then U 4, V 4
    ASSERT_EQ(s.Compose(), 0);
    const std::size_t g = Scene::kGuardBytes;
    for (std::size_t i = g + 24; i < s.store.size(); ++i) ASSERT_EQ(s.store[i], full[i]) << i - g;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.Output()[i], 41);
    for (int i = 16; i < 20; ++i) EXPECT_EQ(s.Output()[i], 51);
    for (int i = 20; i < 24; ++i) EXPECT_EQ(s.Output()[i], 61);
}

// ---- windows and zones on any column and row ----------------------------------

TEST(ComposeWindows, OddFirstRowPairsRowsAcrossChromaRows)
{
    // Rows 1..4 pair up as 1/2 and 3/4 from the window's first row, not from even table rows. Each
    // pair takes its side chroma from the entry on its upper row, here row 1 or 3.
    Scene s = SixteenByEight();
    s.SetBlend(16, 16, 32, 32);
    FillCentreGradient(s);
    std::fill(s.leftY.begin(), s.leftY.end(), 77);
    // The left chroma planes are 8 x 4, so these values name the sample's index in its plane.
    for (int i = 0; i < 32; ++i) {
        s.leftU[i] = static_cast<std::uint8_t>(150 + i);
        s.leftV[i] = static_cast<std::uint8_t>(10 + i);
    }
    s.FillEntries(MapEntry{0, 0, 256, 256, 1});
    // Source (4, 6) halves to chroma column 2, row 3, which is index 26: U 176 and V 36.
    s.Entry(12, 1) = MapEntry{4, 6, 256, 256, 1};  // chroma row 3, column 2
    s.Entry(14, 1).valid = 0;
    s.Entry(12, 2).valid = 0;  // lower row of the first pair
    s.SetCrop(12, 32, 1, 5);   // 20 x 4: U at 80, V at 100
    ASSERT_EQ(s.Compose(), 0);
    const std::uint8_t* out = s.Output();
    const std::uint8_t* u = out + 80;
    const std::uint8_t* v = out + 100;

    for (int oy = 0; oy < 4; ++oy)
        for (int ox = 4; ox < 20; ++ox) ASSERT_EQ(out[oy * 20 + ox], 16 * (1 + oy) + ox - 4) << ox << "," << oy;
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(out[2], 0);   // entry (14, 1)
    EXPECT_EQ(out[20], 0);  // entry (12, 2)
    // The luma of entry (12, 2) is black, yet u[0] and v[0] below still hold a real sample,
    // because a lower row's entry has no say in chroma.
    EXPECT_EQ(out[21], 77);
    EXPECT_EQ(u[0], 150 + 3 * 8 + 2);
    EXPECT_EQ(v[0], 10 + 3 * 8 + 2);
    EXPECT_EQ(u[1], 128);
    EXPECT_EQ(v[1], 128);
    EXPECT_EQ(u[10], 150);  // row pair 3/4 uses entry (12, 3)
    // Centre chroma of panorama rows 1 and 3: chroma rows 0 and 1.
    for (int cy = 0; cy < 2; ++cy)
        for (int cx = 2; cx < 10; ++cx) {
            EXPECT_EQ(u[cy * 10 + cx], 100 + 8 * cy + cx - 2) << cx << "," << cy;
            EXPECT_EQ(v[cy * 10 + cx], 200 + 8 * cy + cx - 2) << cx << "," << cy;
        }
    ExpectUntouchedFrom(s, 120);
}

TEST(ComposeWindows, OddFirstColumnTakesChromaFromItsOwnColumn)
{
    Scene s = SixteenByEight();
    s.SetBlend(16, 16, 32, 32);
    FillCentreGradient(s);
    // Columns 17..23 (w = 7), rows 0..3: luma 28 bytes, U 2 x 3 at 28,
    // V at floor(28 * 5 / 4) = 35; byte 34 lies between the planes.
    s.SetCrop(17, 24, 0, 4);
    // Seven columns give three chroma samples, so the last column, 23, has luma only.
    ASSERT_EQ(s.Compose(), 0);
    const std::uint8_t* out = s.Output();
    for (int oy = 0; oy < 4; ++oy)
        for (int ox = 0; ox < 7; ++ox) ASSERT_EQ(out[oy * 7 + ox], 16 * oy + 1 + ox);
    // Output chroma cx covers columns 17 + 2cx and 18 + 2cx, centre chroma
    // column floor((1 + 2cx) / 2) = cx.
    for (int cy = 0; cy < 2; ++cy)
        for (int cx = 0; cx < 3; ++cx) {
            EXPECT_EQ(out[28 + cy * 3 + cx], 100 + 8 * cy + cx);
            EXPECT_EQ(out[35 + cy * 3 + cx], 200 + 8 * cy + cx);
        }
    // Six U bytes end at 33 and V starts at 35. The gap left by the rounding must not be written.
    EXPECT_EQ(out[34], Scene::kUntouched);
    ExpectUntouchedFrom(s, 41);
}

// The last row of an odd count has no partner: its luma is written, but it gets no chroma row. V
// still starts at five quarters of the luma size, which leaves a gap after U that has to stay
// untouched.
TEST(ComposeWindows, OddRowCountWritesTheLastLumaRow)
{
    {
        SCOPED_TRACE("full mode, 7 rows");
        Scene s = SixteenByEight(7);
        s.FillEntries(MapEntry{2, 2, 256, 256, 1});
        FillFlat(s, 11, 21, 31, 41, 51, 61, 71, 81, 91);
        ASSERT_EQ(s.Compose(), 0);
        // 24 x 7: luma 168 bytes, U 3 x 12 at 168, V at 210.
        ExpectRows(s.Output(), 7, kFlatLumaRow, "luma");
        ExpectRows(s.Output() + 168, 3, kFlatURow, "U");
        ExpectRows(s.Output() + 210, 3, kFlatVRow, "V");
        // U takes 3 * 12 = 36 bytes from 168, so 204..209 is the gap before V at 168 * 5 / 4 =
        // 210.
        for (int i = 204; i < 210; ++i) EXPECT_EQ(s.Output()[i], Scene::kUntouched) << i;
        ExpectUntouchedFrom(s, 246);
    }
    {
        SCOPED_TRACE("cropped rows 3..5");
        Scene s = SixteenByEight();
        s.SetBlend(16, 16, 32, 32);
        FillCentreGradient(s);
        s.SetCrop(16, 32, 3, 6);  // 16 x 3: U 1 x 8 at 48, V at 60
        ASSERT_EQ(s.Compose(), 0);
        const std::uint8_t* out = s.Output();
        for (int oy = 0; oy < 3; ++oy)
            for (int ox = 0; ox < 16; ++ox) ASSERT_EQ(out[oy * 16 + ox], 16 * (3 + oy) + ox) << ox << "," << oy;
        for (int cx = 0; cx < 8; ++cx) {
            // The pair starts at row 3, whose centre chroma row is floor(3 / 2) = 1, so U starts
            // at 100 + 8 = 108.
            EXPECT_EQ(out[48 + cx], 108 + cx);
            EXPECT_EQ(out[60 + cx], 208 + cx);
        }
        for (int i = 56; i < 60; ++i) EXPECT_EQ(out[i], Scene::kUntouched) << i;
        ExpectUntouchedFrom(s, 68);
    }
}

// ---- comparison with the reference model ------------------------------------

TEST(ComposeReference, RandomScenesMatchTheModelByteForByte)
{
    // The fixed seed repeats the same sequence of scenes, so the iteration number in a failure is
    // enough to find the scene again.
    std::mt19937 rng(20240611);
    int composed = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        Scene s = zelvo_test::RandomScene(rng);
        SCOPED_TRACE("iteration " + std::to_string(iteration) + ", cameras " + std::to_string(s.W) + " x " +
                     std::to_string(s.H));
        // Starts at a value that is neither 0 nor 6, so a code the model failed to set would not
        // pass for a real result.
        std::uint8_t expectedCode = 255;
        const std::vector<std::uint8_t> expected = s.Expected(&expectedCode);
        const CombineParam before = s.context;
        const std::uint8_t rc = s.Compose();
        ASSERT_EQ(rc, expectedCode);
        // The whole store is compared, not just the frame, so bytes written in the gaps between
        // planes or in the guards fail as well. The index is used in the message only on a
        // mismatch, when it is not -1.
        const long at = FirstDifference(s.store, expected);
        ASSERT_EQ(at, -1) << "output byte " << at - static_cast<long>(Scene::kGuardBytes) << ": got "
                          << int{s.store[static_cast<std::size_t>(at)]} << ", expected "
                          << int{expected[static_cast<std::size_t>(at)]};
        ASSERT_EQ(std::memcmp(&before, &s.context, sizeof before), 0);
        // Refused calls and empty windows match the model without a single byte composed. Counting
        // only stores that changed keeps them from filling the quota checked after the loop.
        if (rc == 0 && expected != std::vector<std::uint8_t>(s.store.size(), Scene::kUntouched)) ++composed;
    }
    // Most scenes must actually produce a frame for the comparison to mean much.
    EXPECT_GT(composed, 1500);
}

TEST(ComposeReference, LargerAlignedScenesMatchTheModel)
{
    // Calibration-like scenes: bounds on multiples of 4, 48-column zones.
    std::mt19937 rng(99);
    for (int iteration = 0; iteration < 20; ++iteration) {
        SCOPED_TRACE(iteration);
        Scene s(160, 24);
        RandomFrames(rng, s);
        for (MapEntry& e : s.map)
            e = MapEntry{static_cast<std::uint16_t>(UniformInt(rng, 0, 158)),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 22)), RandomWeight(rng), RandomWeight(rng),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 4) != 0)};
        // The left zone starts at 160..192 and so ends by 240, where the right zone can start at
        // the earliest; that one starts by 272 and ends by 320, the centre frame's edge. Every
        // draw is therefore a valid context, and the test can demand code 0 below.
        const int lbs = 160 + 4 * UniformInt(rng, 0, 8);
        const int rbs = 240 + 4 * UniformInt(rng, 0, 8);
        s.SetBlend(lbs, lbs + 48, rbs, rbs + 48);
        if (iteration % 2 == 0)
            s.SetFull(4 * UniformInt(rng, 0, 40), 4 * UniformInt(rng, 80, 120));
        else
            s.SetCrop(4 * UniformInt(rng, 30, 50), 4 * UniformInt(rng, 80, 100), 2 * UniformInt(rng, 0, 4),
                      2 * UniformInt(rng, 6, 12));
        std::uint8_t expectedCode = 255;
        const std::vector<std::uint8_t> expected = s.Expected(&expectedCode);
        ASSERT_EQ(expectedCode, 0);
        ASSERT_EQ(s.Compose(), 0);
        const long at = FirstDifference(s.store, expected);
        ASSERT_EQ(at, -1) << "output byte " << at - static_cast<long>(Scene::kGuardBytes);
    }
}

}  // namespace
