// The enhanced composition mode on synthetic rigs with known truth: the
// exposure and colour corrections, true-position chroma and centre fill
// reach their goals; smoothing follows a step of light and holds still on
// a static scene; the mode off is the exact composition on every entry
// point and kernel set; every kernel set and every banding give the same
// enhanced bytes; bad arguments give 6 and change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "compose/enhance.h"
#include "compose/enhance_kernels.h"
#include "compose/compose.h"
#include "compose/rows.h"
#include "support/compose_image.h"
#include "support/compose_reference.h"
#include "support/compose_scene.h"
#include "support/enhance_rig.h"
#include "zelvo.h"

#if ZELVO_COMPOSE_X86
#include "compose/x86/ready_steps_avx2.h"
#endif

namespace {

using namespace zelvo_test;
using zelvo::compose::AvailableRowKernels;
using zelvo::compose::NamedRowKernels;
using zelvo::compose::RowKernels;

// The panorama is 3 * W columns by H rows. Columns W to 2 * W belong to the centre frame, those
// before to the left side and those after to the right side, which is why x < W and x >= 2 * W
// select side pixels throughout the tests.
constexpr int W = EnhanceRig::W;
constexpr int H = EnhanceRig::H;

struct Frames {
    Planes left, centre, right;
};

// The rig numbers its cameras left 0, right 1, centre 2, while Frames holds them left, centre,
// right. The call order here keeps the two in step; swapping two arguments would still compile and
// give wrongly labelled frames.
Frames Shoot(const EnhanceRig& rig, const Camera& left, const Camera& right, std::mt19937* rng = nullptr,
             const Camera& centre = Camera{})
{
    return Frames{rig.Frame(0, left, rng), rig.Frame(2, centre, rng), rig.Frame(1, right, rng)};
}

// The three cameras' planes into frames of their own layouts.
void Load(DescribedFrame& left, DescribedFrame& centre, DescribedFrame& right, const Frames& f)
{
    left.Load(f.left.y.data(), f.left.u.data(), f.left.v.data());
    centre.Load(f.centre.y.data(), f.centre.u.data(), f.centre.v.data());
    right.Load(f.right.y.data(), f.right.u.data(), f.right.v.data());
}

// Returns the library's code instead of asserting on it, so the same helper serves tests that
// expect success and the one that expects ZELVO_ERR_MEMORY.
std::uint8_t SetMode(CombineParam& c, std::uint32_t flags, std::uint32_t timeConstantUs = 0)
{
    const ZelvoEnhanceSettings s{flags, timeConstantUs, 0};
    return Zelvo_SetEnhancedMode(&c, &s);
}

// Feeds one set of frames to the library's exposure measurement, which updates the corrections
// kept for c. The other overload of Measure has nothing to do with it: that one scores a composed
// frame against the scene.
std::uint8_t Measure(CombineParam& c, Frames& f)
{
    ZelvoImage l = f.left.Image(W), m = f.centre.Image(W), r = f.right.Image(W);
    return Zelvo_MeasureExposure(&l, &m, &r, W, H, &c);
}

ZelvoCorrections Corrections(const CombineParam& c)
{
    // A function that returns a value can use EXPECT but not ASSERT, as a failed ASSERT returns
    // without a value. The record starts zeroed, so after a failed call the caller goes on with
    // zero gains and counts.
    ZelvoCorrections out{};
    EXPECT_EQ(Zelvo_GetCorrections(&c, &out), ZELVO_OK);
    return out;
}

// The output window's frame, composed with a kernel set (all rows, or in
// bands of bandRows rows).
// The output buffer holds `before` in every byte first: a byte the
// composition leaves unwritten shows as a difference between two fills.
std::vector<std::uint8_t> ComposeWith(const RowKernels& kernels, CombineParam& c, const Frames& f,
                                      int bandRows = 0, std::uint8_t before = 0xC7)
{
    // The size comes from the whole map, not from the window in use. With a crop, the bytes after
    // the window's frame keep the fill value, so two results compare equal as a whole only when
    // both were made with the same `before`.
    const std::size_t bytes = std::size_t(c.mapWidth) * c.mapHeight * 3 / 2;
    std::memset(c.output, before, bytes);
    if (bandRows == 0) {
        EXPECT_EQ(zelvo::compose::GetCombineImageWith(kernels, f.left.y.data(), f.left.u.data(), f.left.v.data(),
                                                      f.centre.y.data(), f.centre.u.data(), f.centre.v.data(),
                                                      f.right.y.data(), f.right.u.data(), f.right.v.data(), W, H,
                                                      &c),
                  ZELVO_OK);
    } else {
        // The loop runs to H whatever the window's height, so with a crop the last bands may begin
        // below the window. Those calls are expected to return ZELVO_OK as well.
        for (int first = 0; first < H; first += bandRows)
            EXPECT_EQ(zelvo::compose::GetCombineImageRowsWith(
                          kernels, f.left.y.data(), f.left.u.data(), f.left.v.data(), f.centre.y.data(),
                          f.centre.u.data(), f.centre.v.data(), f.right.y.data(), f.right.u.data(), f.right.v.data(),
                          W, H, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(bandRows), &c),
                      ZELVO_OK);
    }
    return std::vector<std::uint8_t>(c.output, c.output + bytes);
}

std::vector<std::uint8_t> Compose(CombineParam& c, const Frames& f)
{
    return ComposeWith(zelvo::compose::SelectRowKernels(), c, f);
}

// Figures of a full-mode output against the scene.
struct Figures {
    double leftStep, rightStep;  // luma steps across the blend zones, levels
    double blendPsnr;            // luma of both blend zones
    double sideLumaPsnr;         // side regions, covered pixels
    double sideChromaPsnr;       //   and their chroma samples (U and V)
    int cleanRows;               // rows with no uncovered (black) pixel in the centre frame's columns
};

// Valid only for a frame composed in full mode: it takes the output to be columns kFullStart to
// kFullEnd of the panorama and H rows high. A cropped frame would be read with the wrong row
// length.
Figures Measure(const std::vector<std::uint8_t>& out, const EnhanceRig& rig)
{
    // Coordinates below are panorama columns; subtracting x0 turns them into output columns.
    const int x0 = EnhanceRig::kFullStart, w = EnhanceRig::kFullEnd - EnhanceRig::kFullStart;
    const std::size_t n = H;
    const std::uint8_t* Y = out.data();
    const std::uint8_t* U = Y + n * std::size_t(w);
    // A chroma plane holds (w / 2) * (H / 2) samples, a quarter of the luma plane, so V starts
    // that far after U.
    const std::uint8_t* V = U + n * std::size_t(w) / 4;
    auto luma = [&](int x, int y) { return double(Y[std::size_t(y) * std::size_t(w) + std::size_t(x - x0)]); };
    auto error = [&](int x, int y) { return luma(x, y) - EnhanceRig::Luma(x, y); };
    const MapEntry* table = rig.Table().data();
    // Reads the rig's own table, one entry for each panorama pixel in rows of 3 * W, so coverage
    // is judged by the truth the rig was built with and not by what the composition wrote.
    auto valid = [&](int x, int y) { return table[std::size_t(y) * 3 * W + std::size_t(x)].valid != 0; };

    // The mean error over 8 columns of covered pixels.
    auto meanError = [&](int begin, int end) {
        // The errors are summed with their sign, so rounding errors cancel and a difference in
        // level remains. The conditional binds looser than the ||: side columns count if the table
        // covers them, columns W to 2 * W count without asking.
        double sum = 0;
        int count = 0;
        for (int y = 0; y < H; ++y)
            for (int x = begin; x < end; ++x)
                if (x >= 2 * W || x < W ? valid(x, y) : true) {
                    sum += error(x, y);
                    ++count;
                }
        // A strip with no covered pixel gives 0 instead of a division by zero.
        return count > 0 ? sum / count : 0.0;
    };
    Figures fig{};
    const int lbs = EnhanceRig::kLeftBlendStart, lbe = EnhanceRig::kLeftBlendEnd;
    const int rbs = EnhanceRig::kRightBlendStart, rbe = EnhanceRig::kRightBlendEnd;
    // Compares the 8 columns just outside the zone on the side camera's part with the 8 just past
    // it on the centre's. If the side is 6 levels too dark and the centre exact, the step is |-6 -
    // 0| = 6; matched cameras give about 0.
    fig.leftStep = std::abs(meanError(lbs - 8, lbs) - meanError(lbe, lbe + 8));
    // The mirror image of the left side: here the side camera's columns come after the zone and
    // the centre's before it.
    fig.rightStep = std::abs(meanError(rbe, rbe + 8) - meanError(rbs - 8, rbs));

    double squares = 0;
    std::size_t count = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < 3 * W; ++x)
            if ((x >= lbs && x < lbe) || (x >= rbs && x < rbe)) {
                // No coverage test here: pixels of the zones that the side camera does not reach
                // count too, so black left in a zone lowers the figure.
                squares += error(x, y) * error(x, y);
                ++count;
            }
    fig.blendPsnr = Psnr(squares, count);

    squares = 0;
    count = 0;
    double chromaSquares = 0;
    std::size_t chromaCount = 0;
    for (int y = 0; y < H; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            // Skips both blend zones and the centre between them, then the uncovered pixels, so
            // what is left is the pure output of the side cameras.
            if ((x >= lbs && x < rbe) || !valid(x, y)) continue;
            squares += error(x, y) * error(x, y);
            ++count;
            // Takes one chroma sample for each 2 by 2 block, at its top left pixel. The parity of
            // x is counted from x0, because the output's chroma grid starts at the window's first
            // column. The row below must be covered too, as the sample stands for both rows.
            if ((y & 1) == 0 && ((x - x0) & 1) == 0 && valid(x, y + 1)) {
                const std::size_t i = std::size_t(y / 2) * std::size_t(w / 2) + std::size_t((x - x0) / 2);
                // A chroma sample sits on its even column but half-way between its two rows. For y
                // = 4 and x = x0 + 6 the index is 2 * (w / 2) + 3 and the truth is the scene at
                // (x0 + 6, 4.5).
                const double du = U[i] - EnhanceRig::ChromaU(x, y + 0.5);
                const double dv = V[i] - EnhanceRig::ChromaV(x, y + 0.5);
                chromaSquares += du * du + dv * dv;
                // U and V each add one squared error, so the pair counts as two samples in the
                // mean.
                chromaCount += 2;
            }
        }
    fig.sideLumaPsnr = Psnr(squares, count);
    fig.sideChromaPsnr = Psnr(chromaSquares, chromaCount);

    for (int y = 0; y < H; ++y) {
        bool clean = true;
        // Luma 0 stands for an uncovered pixel, so one zero anywhere in columns W to 2 * W spoils
        // the row. Covered pixels must therefore come out above 0 for the count to mean anything.
        for (int x = W; x < 2 * W; ++x) clean = clean && luma(x, y) != 0;
        fig.cleanRows += clean ? 1 : 0;
    }
    return fig;
}

// ---- exposure and colour ------------------------------------------------------

struct ExposureCase {
    const char* name;
    Camera left, right;
};

TEST(EnhancedMode, ExposureAndColourDifferencesAreMatched)
{
    // Both side cameras are turned and shifted a little, so the measurement has to work through
    // the mapping table and not on plainly aligned frames.
    const EnhanceRig rig(Motion{2, 1, 1}, Motion{-1.5, -2, 3});
    LoadedRig plain(rig.Path());
    ASSERT_EQ(plain.loaded, ZELVO_OK);
    Frames same = Shoot(rig, Camera{}, Camera{});
    // Cameras without any difference, composed with the mode off, give the blend quality this
    // geometry can reach. The cases below are held to within 1 dB of it instead of to a fixed
    // figure.
    const Figures reference = Measure(Compose(plain.context, same), rig);

    const ExposureCase cases[] = {
        {"darker, warmer / brighter", Camera{0.6, 10, -8}, Camera{1.5, 0, 0}},
        {"brighter, bluer / darker", Camera{1.5, -6, 12}, Camera{0.6, 8, 8}},
        {"slightly off", Camera{0.8, 4, 0}, Camera{1.25, -4, -10}},
        {"colour only", Camera{1.0, 12, -12}, Camera{1.0, -12, 12}},
    };
    for (const ExposureCase& k : cases) {
        SCOPED_TRACE(k.name);
        // A newly loaded record for each case: corrections are smoothed from one measurement to
        // the next, so a shared record would start from the gains of the case before.
        LoadedRig r(rig.Path());
        ASSERT_EQ(r.loaded, ZELVO_OK);
        Frames f = Shoot(rig, k.left, k.right);
        const Figures before = Measure(Compose(r.context, f), rig);

        ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
        // A single measurement has to land on the goal, so the first one on a record must take
        // effect in full instead of being eased in.
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        const Figures after = Measure(Compose(r.context, f), rig);
        const ZelvoCorrections c = Corrections(r.context);

        EXPECT_LT(after.leftStep, 2.0) << "before " << before.leftStep;
        EXPECT_LT(after.rightStep, 2.0) << "before " << before.rightStep;
        EXPECT_GE(after.blendPsnr, reference.blendPsnr - 1.0) << "before " << before.blendPsnr;
        // The gain must undo the exposure, within 2 percent of its value: for an exposure of 0.6
        // it is 1 / 0.6 = 1.667, give or take 0.033.
        EXPECT_NEAR(c.left.gain, 1 / k.left.exposure, 0.02 / k.left.exposure);
        EXPECT_NEAR(c.right.gain, 1 / k.right.exposure, 0.02 / k.right.exposure);
        // A gain worked out from a handful of pixels could be right by luck; this asks for a broad
        // basis.
        EXPECT_GT(c.left.samples, 1000u);
        EXPECT_GT(c.right.samples, 1000u);
        // The fixture shows the flaw it is there for.
        if (k.left.exposure != 1.0) EXPECT_GT(before.leftStep, 5.0);
        std::printf("exposure %s: steps %.2f / %.2f -> %.2f / %.2f levels; blend PSNR %.2f -> %.2f dB (no "
                    "difference: %.2f dB)\n",
                    k.name, before.leftStep, before.rightStep, after.leftStep, after.rightStep, before.blendPsnr,
                    after.blendPsnr, reference.blendPsnr);
    }
}

// A side view whose exposure alone changed (its Y - 16 and C - 128 scaled,
// as a video-range camera's are) is brought back to the stitch of the
// unchanged view over its whole side region, not only where the blend
// zone's levels lie: within a level on average over the covered columns
// outside the centre frame, as a still (one measurement, taken at full
// strength) and as video (a stream that settled on the unchanged view,
// then two seconds of the changed one, measured every frame).
TEST(EnhancedMode, AnExposureChangeOfASideViewIsUndoneOverItsSideRegion)
{
    const EnhanceRig rig(Motion{2, 1, 1}, Motion{-1.5, -2, 3});
    LoadedRig plain(rig.Path());
    ASSERT_EQ(plain.loaded, ZELVO_OK);
    Frames same = Shoot(rig, Camera{}, Camera{});
    const std::vector<std::uint8_t> unchanged = Compose(plain.context, same);
    const int x0 = EnhanceRig::kFullStart, w = EnhanceRig::kFullEnd - x0;
    const MapEntry* table = rig.Table().data();
    // The mean absolute luma difference from the unchanged stitch.
    auto error = [&](const std::vector<std::uint8_t>& out) {
        double sum = 0;
        int count = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 2 * W; x < x0 + w; ++x) {
                if (table[std::size_t(y) * 3 * W + std::size_t(x)].valid == 0) continue;
                const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x - x0);
                sum += std::abs(int(out[i]) - int(unchanged[i]));
                ++count;
            }
        EXPECT_GT(count, 10000);
        return sum / count;
    };
    for (const double exposure : {0.7, 0.85, 1.15, 1.3}) {
        SCOPED_TRACE(exposure);
        Frames changed = Shoot(rig, Camera{}, Camera{exposure, 0, 0});
        LoadedRig still(rig.Path());
        ASSERT_EQ(SetMode(still.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
        ASSERT_EQ(Measure(still.context, changed), ZELVO_OK);
        const double stillError = error(Compose(still.context, changed));

        LoadedRig video(rig.Path());
        ASSERT_EQ(SetMode(video.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
        for (int frame = 0; frame < 30; ++frame) ASSERT_EQ(Measure(video.context, same), ZELVO_OK);
        for (int frame = 0; frame < 60; ++frame) ASSERT_EQ(Measure(video.context, changed), ZELVO_OK);
        const double videoError = error(Compose(video.context, changed));

        // Without a correction the side region is far off.
        LoadedRig exact(rig.Path());
        const double before = error(Compose(exact.context, changed));
        EXPECT_GT(before, 5.0);
        EXPECT_LT(stillError, 1.0) << "before " << before;
        EXPECT_LT(videoError, 1.0) << "before " << before;
        EXPECT_NEAR(Corrections(still.context).right.gain, 1 / exposure, 0.02 / exposure);
        std::printf("right view at %.2fx: side region %.2f levels off -> %.2f still, %.2f video (gain %.3f)\n",
                    exposure, before, stillError, videoError, double(Corrections(still.context).right.gain));
    }
}

// Outside the blend zones and the centre frame's columns the corrected
// luma is the exact byte's part above video black times the gain, rounded,
// on video black, for every byte and every gain (whichever way the library
// works it out); bytes at or below video black (the uncovered pixels' 0
// among them) stay.
TEST(EnhancedMode, CorrectedSideLumaIsTheExactByteScaledAboutVideoBlack)
{
    const EnhanceRig rig(Motion{2, 1, 1}, Motion{-1.5, -2, 3});
    const Camera looks[][2] = {{Camera{0.6, 0, 0}, Camera{1.5, 0, 0}},
                               {Camera{0.93, 3, 0}, Camera{1.07, 0, -3}},
                               {Camera{1.3, 0, 0}, Camera{0.77, 0, 0}}};
    for (const auto& look : looks) {
        LoadedRig r(rig.Path());
        ASSERT_EQ(r.loaded, ZELVO_OK);
        Frames f = Shoot(rig, look[0], look[1]);
        const std::vector<std::uint8_t> exact = Compose(r.context, f);
        ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_EXPOSURE), ZELVO_OK);
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        const ZelvoCorrections c = Corrections(r.context);
        const std::vector<std::uint8_t> out = Compose(r.context, f);
        const int x0 = EnhanceRig::kFullStart, w = EnhanceRig::kFullEnd - x0;
        int checked = 0, wrong = 0;
        for (int y = 0; y < H; ++y)
            for (int x = x0; x < x0 + w; ++x) {
                if (x >= W && x < 2 * W) continue;
                // The gains are whole 65536ths, which a float holds exactly.
                const auto gain = static_cast<std::int64_t>(double(x < W ? c.left.gain : c.right.gain) * 65536);
                const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x - x0);
                const std::int64_t v = exact[i];
                const std::int64_t expected = v <= 16 ? v : std::min<std::int64_t>(255, 16 + (((v - 16) * gain + 32768) >> 16));
                wrong += out[i] != expected ? 1 : 0;
                ++checked;
            }
        EXPECT_EQ(wrong, 0) << "of " << checked << ", gains " << c.left.gain << " and " << c.right.gain;
        EXPECT_GT(checked, 20000);
    }
}

// ---- chroma ---------------------------------------------------------------------

TEST(EnhancedMode, SideChromaIsTakenAtItsTruePosition)
{
    const Motion rigs[][2] = {
        {Motion{0, 0, 1}, Motion{0, 0, -1}},     // odd row offsets
        {Motion{0, 3, 3}, Motion{0, -5, 5}},     // odd column and row offsets
        {Motion{0, 0.5, 2.5}, Motion{0, 0, 0}},  // half pixels
        {Motion{4, 0, 1}, Motion{-3, 0, 0}},     // rotated
    };
    for (const auto& m : rigs) {
        const EnhanceRig rig(m[0], m[1]);
        SCOPED_TRACE(::testing::Message() << "left " << m[0].angleDegrees << " deg, " << m[0].shiftX << ", "
                                          << m[0].shiftY);
        LoadedRig r(rig.Path());
        ASSERT_EQ(r.loaded, ZELVO_OK);
        // Neutral cameras: with no colour difference to correct, the chroma error that is left
        // comes from where the samples are taken.
        Frames f = Shoot(rig, Camera{}, Camera{});
        const Figures before = Measure(Compose(r.context, f), rig);
        // No measurement follows, since this flag depends on the geometry alone and has to work
        // without one.
        ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_CHROMA), ZELVO_OK);
        const Figures after = Measure(Compose(r.context, f), rig);
        // On a whole-pixel translation the side luma is a copy of the side
        // pixels, as exact as 8 bits hold (about 58.9 dB here), while chroma
        // at an odd row offset lies half-way between two chroma rows: the
        // mean of two rounded samples, rounded again, cannot do better than
        // about 55.9 dB (errors of variance 1/24 + 1/8). The goal is held
        // against the better-placed of the two.
        const double floor = 10 * std::log10(255.0 * 255.0 / (1.0 / 24 + 1.0 / 8));
        // The 1/24 is the rounding variance 1/12 halved by averaging two samples; the 1/8 is the
        // mean square of a last rounding whose error is 0 or one half. With luma at 58.9 dB the
        // bar is min(58.9, 55.9) - 3 = 52.9 dB, and 3 dB means twice the squared error.
        EXPECT_GE(after.sideChromaPsnr, std::min(after.sideLumaPsnr, floor) - 3.0)
            << "luma " << after.sideLumaPsnr << ", before " << before.sideChromaPsnr;
        // Eight dB less error is a mean square about 6.3 times smaller, so the gain cannot come
        // from rounding alone.
        EXPECT_GT(after.sideChromaPsnr, before.sideChromaPsnr + 8);
        // Luma is not what this flag changes.
        EXPECT_DOUBLE_EQ(after.sideLumaPsnr, before.sideLumaPsnr);
        std::printf("chroma: luma %.2f dB, chroma %.2f dB exact, %.2f dB enhanced\n", after.sideLumaPsnr,
                    before.sideChromaPsnr, after.sideChromaPsnr);
    }
}

// ---- centre fill ------------------------------------------------------------------

TEST(EnhancedMode, UncoveredSidePixelsInsideTheCentreFrameTakeTheCentre)
{
    const Motion rigs[][2] = {
        {Motion{5, 0, 0}, Motion{-5, 0, 0}},
        {Motion{-4, 0, 3}, Motion{3, 0, -4}},
        {Motion{0, 0, 6}, Motion{0, 0, -6}},
    };
    for (const auto& m : rigs) {
        const EnhanceRig rig(m[0], m[1]);
        SCOPED_TRACE(::testing::Message() << m[0].angleDegrees << " / " << m[1].angleDegrees << " deg");
        LoadedRig r(rig.Path());
        ASSERT_EQ(r.loaded, ZELVO_OK);
        // The sides differ from the centre in exposure and colour on purpose: filled pixels come
        // from the centre camera, so they meet the side without an edge only if the side has been
        // corrected as well.
        Frames f = Shoot(rig, Camera{1.3, 6, -6}, Camera{0.75, -6, 6});
        const std::vector<std::uint8_t> exact = Compose(r.context, f);
        const Figures before = Measure(exact, rig);
        ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        const std::vector<std::uint8_t> out = Compose(r.context, f);
        const Figures after = Measure(out, rig);
        // Checks the fixture first. If the rig left no black rows with the mode off, the next line
        // would pass without any fill having been done.
        EXPECT_LT(before.cleanRows, H - 2) << "the rig leaves black rows";
        EXPECT_GE(after.cleanRows, H - 2);
        std::printf("fill: clean rows %d -> %d of %d\n", before.cleanRows, after.cleanRows, H);

        // No edge where the fill meets the side camera: every pixel of the
        // fill columns stays close to the scene.
        const int x0 = EnhanceRig::kFullStart, w = EnhanceRig::kFullEnd - x0;
        // The worst single pixel, not a mean: a visible edge could be one column wide and would
        // vanish in an average.
        double worst = 0;
        for (int y = 0; y < H; ++y)
            for (int x = W; x < 2 * W; ++x)
                worst = std::max(worst, std::abs(out[std::size_t(y) * std::size_t(w) + std::size_t(x - x0)] -
                                                 EnhanceRig::Luma(x, y)));
        EXPECT_LT(worst, 8.0);
    }
}

// ---- smoothing ------------------------------------------------------------------

TEST(EnhancedMode, StaticSceneHoldsStillAndAStepOfLightIsFollowed)
{
    const EnhanceRig rig(Motion{1, 0, 1}, Motion{-1, 0, 0});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
    // A fixed seed, so the noise is the same on each run of a build and the limits below are not
    // met or missed by chance.
    std::mt19937 rng(15);

    // 300 frames of a static scene with sensor noise (about 2 levels).
    const Frames clean = Shoot(rig, Camera{0.8, 5, 0}, Camera{1.2, 0, 5});
    // Whole numbers from -3 to 3, equally likely, have variance (49 - 1) / 12 = 4, so the standard
    // deviation is 2 levels.
    std::uniform_int_distribution<int> noise(-3, 3);
    auto noisy = [&](const std::vector<std::uint8_t>& plane) {
        // Sums outside a byte are clamped, because a plain conversion would wrap: 1 with noise -3
        // has to become 0 and not 254.
        std::vector<std::uint8_t> out(plane.size());
        for (std::size_t i = 0; i < plane.size(); ++i)
            out[i] = static_cast<std::uint8_t>(std::clamp(plane[i] + noise(rng), 0, 255));
        return out;
    };
    auto noisyPlanes = [&](const Planes& p) { return Planes{noisy(p.y), noisy(p.u), noisy(p.v)}; };
    double previous = 0, largestChange = 0;
    for (int frame = 0; frame < 300; ++frame) {
        Frames f{noisyPlanes(clean.left), noisyPlanes(clean.centre), noisyPlanes(clean.right)};
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        const double gain = Corrections(r.context).left.gain;
        // The first 30 frames are left for settling. The test on the frame number also keeps the
        // first pass, where previous is still 0, from dividing by it.
        if (frame >= 30) largestChange = std::max(largestChange, std::abs(gain - previous) / previous);
        previous = gain;
    }
    EXPECT_LT(largestChange, 0.002);
    // Each successful call counts, even when the picture hardly changed.
    EXPECT_EQ(Corrections(r.context).measurements, 300u);

    // A step of light on the left camera: its gain goes from 1/0.8 to 1/1.1.
    auto framesToFollow = [&](CombineParam& c) {
        // The starting gain is read before the new light is measured for the first time, so the
        // distance to cover is the whole step.
        const double from = Corrections(c).left.gain, to = 1 / 1.1;
        Frames f = Shoot(rig, Camera{1.1, 5, 0}, Camera{1.2, 0, 5});
        for (int frame = 1; frame <= 200; ++frame) {
            EXPECT_EQ(Measure(c, f), ZELVO_OK);
            // Followed means within 5 percent of the step. From 1.25 to 0.909 the step is 0.341,
            // so the count ends once the gain is within 0.017 of the goal, at about 0.926.
            if (std::abs(Corrections(c).left.gain - to) <= 0.05 * std::abs(to - from)) return frame;
        }
        // Reached when 200 frames were not enough. It lies above both upper limits below, so the
        // test then fails instead of taking a made-up frame count for a result.
        return 1000;
    };
    const int fast = framesToFollow(r.context);
    EXPECT_LT(fast, 30);
    EXPECT_GT(fast, 3) << "smoothed, not jumping";

    // The host's time constant sets the pace: one second takes longer.
    LoadedRig slow(rig.Path());
    ASSERT_EQ(SetMode(slow.context, ZELVO_ENHANCE_ALL, 1000000), ZELVO_OK);
    Frames start = Shoot(rig, Camera{0.8, 5, 0}, Camera{1.2, 0, 5});
    // One measurement under the old light brings this record to about the same starting gain as
    // the first one, so the two counts cover the same step.
    ASSERT_EQ(Measure(slow.context, start), ZELVO_OK);
    const int slower = framesToFollow(slow.context);
    // Both bounds are needed: the first shows that the time constant has an effect, the second
    // that the slower record still arrives.
    EXPECT_GT(slower, 2 * fast);
    EXPECT_LT(slower, 120);
    std::printf("smoothing: largest change %.4f%% a frame after settling; step followed in %d frames, %d with 1 s\n",
                100 * largestChange, fast, slower);
}

// ---- exactness ----------------------------------------------------------------------

TEST(EnhancedMode, OffIsTheExactCompositionOnEveryEntryPointAndKernelSet)
{
    const EnhanceRig rig(Motion{3, 1, 1}, Motion{-2, 0, 3});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    // Strong differences in light and colour, so any correction that leaked through with the mode
    // off would change many bytes.
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});

    for (std::uint8_t mode : {0, 1}) {
        std::uint16_t ow, oh;
        // The modes run from the full window to the stored crop, and the record stays the same, so
        // switching windows must not bring back corrections either.
        Zelvo_SetShowMode(mode, &r.context, &ow, &oh);
        const std::vector<std::uint8_t> exact = Compose(r.context, f);
        // The model of the rules agrees with it.
        std::vector<std::uint8_t> model(exact.size(), 0xC7);
        const FramePlanes planes{f.left.y.data(),  f.left.u.data(),  f.left.v.data(),
                                 f.centre.y.data(), f.centre.u.data(), f.centre.v.data(),
                                 f.right.y.data(), f.right.u.data(), f.right.v.data()};
        ASSERT_EQ(ReferenceCompose(planes, W, H, &r.context, model.data()), ZELVO_OK);
        ASSERT_EQ(exact, model);

        // On, it changes the frame; off again (or with no flag) it gives
        // the exact bytes through every way of composing.
        ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        // Shows that the mode really had something to change; without this, the comparisons with
        // it off would prove little.
        EXPECT_NE(Compose(r.context, f), exact);
        ASSERT_EQ(SetMode(r.context, 0), ZELVO_OK);
        EXPECT_EQ(Compose(r.context, f), exact);
        // Wipes the frame the last composition left. If the exported call wrote nothing, the old
        // bytes would otherwise pass the comparison.
        std::memset(r.context.output, 0xC7, exact.size());
        ASSERT_EQ(Zelvo_GetCombineImage(f.left.y.data(), f.left.u.data(), f.left.v.data(), f.centre.y.data(),
                                        f.centre.u.data(), f.centre.v.data(), f.right.y.data(), f.right.u.data(),
                                        f.right.v.data(), W, H, &r.context),
                  ZELVO_OK);
        EXPECT_EQ(std::memcmp(r.context.output, exact.data(), exact.size()), 0);
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            SCOPED_TRACE(set.name);
            EXPECT_EQ(ComposeWith(set.kernels, r.context, f), exact);
            // Bands of 6 rows, an even height so that no chroma row is split between two calls.
            EXPECT_EQ(ComposeWith(set.kernels, r.context, f, 6), exact);
        }
    }
}

TEST(EnhancedMode, EveryKernelSetAndBandingGivesTheSameEnhancedBytes)
{
    const EnhanceRig rig(Motion{4, 1.5, 1}, Motion{-3, 0.5, 2});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    // The seven non-empty combinations of the three flag bits, since each pairing may take its own
    // path through the kernels.
    for (std::uint32_t flags : {1u, 2u, 4u, 3u, 5u, 6u, 7u}) {
        ASSERT_EQ(SetMode(r.context, flags), ZELVO_OK);
        // Measured once for each set of flags and not between compositions: another measurement
        // could move the gains, and the frames compared below would no longer share them.
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        // Full mode, the stored crop, windows on odd columns and rows, and
        // the whole panorama, whose outer columns the side cameras cover
        // only in part.
        const int windows[][4] = {{0, 0, 0, 0},
                                  {EnhanceRig::kFullStart + 32, EnhanceRig::kFullEnd - 32, 8, H - 8},
                                  {W / 2 + 11, 2 * W + W / 2 - 13, 3, H - 4},
                                  {W + 1, 2 * W - 1, 1, H},
                                  {0, 3 * W, 0, H}};
        // A row of zeros stands for full mode; the others give start and end column, then start
        // and end row, of a crop.
        for (const auto& win : windows) {
            SCOPED_TRACE(::testing::Message() << "flags " << flags << ", window from " << win[0]);
            std::uint16_t ow, oh;
            if (win[1] == 0) {
                Zelvo_SetShowMode(0, &r.context, &ow, &oh);
            } else {
                // The call has to come before the crop fields are overwritten. It reports the size
                // of the stored crop in ow and oh, which is stale after the next four lines; the
                // size is therefore taken from win below.
                Zelvo_SetShowMode(1, &r.context, &ow, &oh);
                r.context.cropStartX = static_cast<std::uint16_t>(win[0]);
                r.context.cropEndX = static_cast<std::uint16_t>(win[1]);
                r.context.cropStartY = static_cast<std::uint16_t>(win[2]);
                r.context.cropEndY = static_cast<std::uint16_t>(win[3]);
            }
            // The plain kernels serve as the yardstick for the window; the loop then holds the
            // other sets to their bytes.
            const std::vector<std::uint8_t> plain = ComposeWith(zelvo::compose::PlainRowKernels(), r.context, f);
            for (const NamedRowKernels& set : AvailableRowKernels()) {
                SCOPED_TRACE(set.name);
                EXPECT_EQ(ComposeWith(set.kernels, r.context, f), plain);
                // Every byte of the window's frame is written, whatever
                // was there.
                const std::size_t w = win[1] == 0 ? ow : std::size_t(win[1] - win[0]);
                const std::size_t h = win[1] == 0 ? oh : std::size_t(win[3] - win[2]);
                // The same frame over a different fill. A byte the kernels skip would hold 0x38
                // here and 0xC7 in plain.
                const std::vector<std::uint8_t> other = ComposeWith(set.kernels, r.context, f, 0, 0x38);
                // Windows with an odd number of rows leave gaps between planes, so planes are
                // compared one by one. A 10 by 7 window has 70 luma bytes, U from 70 and V from
                // 87, with 5 * 3 = 15 samples in each; bytes 85 and 86 belong to no plane and keep
                // the fill.
                const std::size_t luma = w * h, chroma = (w / 2) * (h / 2);
                for (const std::size_t at : {std::size_t{0}, luma, luma + luma / 4}) {
                    const std::size_t bytes = at == 0 ? luma : chroma;
                    EXPECT_TRUE(std::equal(other.begin() + std::ptrdiff_t(at),
                                           other.begin() + std::ptrdiff_t(at + bytes), plain.begin() + std::ptrdiff_t(at)))
                        << "the plane at " << at;
                }
                // Banded composition is compared only for windows that begin on an even row.
                if (win[2] % 2 == 0) {
                    // Bands of 2 rows are the smallest that hold a whole chroma row; 38 gives a
                    // few large bands whose last one may reach past the window's end.
                    EXPECT_EQ(ComposeWith(set.kernels, r.context, f, 2), plain);
                    EXPECT_EQ(ComposeWith(set.kernels, r.context, f, 38), plain);
                }
            }
        }
    }
}

// The blend zones' enhanced luma comes from the side luma the kernels
// write into them while the mode's state matches the record's blend
// bounds, and from the table's entries once the bounds have moved: the
// two ways give the same bytes (without the fill, which needs the state's
// bounds).
TEST(EnhancedMode, BlendZonesComposeAlikeFromTheKernelsAndFromTheEntries)
{
    const EnhanceRig rig(Motion{4, 1.5, 1}, Motion{-3, 0.5, 2});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    // Kept because the loop moves the record's bounds; each pass has to start again from the
    // loaded ones.
    const std::uint16_t lbe = r.context.leftBlendEnd, rbs = r.context.rightBlendStart;
    const std::uint32_t flagSets[] = {ZELVO_ENHANCE_EXPOSURE, ZELVO_ENHANCE_CHROMA,
                                      ZELVO_ENHANCE_EXPOSURE | ZELVO_ENHANCE_CHROMA};
    for (std::uint32_t flags : flagSets) {
        SCOPED_TRACE(::testing::Message() << "flags " << flags);
        // Put back before the mode is set, so its state is built for the original bounds and the
        // move further down really makes the two differ.
        r.context.leftBlendEnd = lbe;
        r.context.rightBlendStart = rbs;
        ASSERT_EQ(SetMode(r.context, flags), ZELVO_OK);
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        // Moved after the mode was set and measured, so the state no longer matches the record.
        // Both zones get narrower, the left by 6 columns and the right by 10, and so stay inside
        // the centre frame.
        r.context.leftBlendEnd = static_cast<std::uint16_t>(lbe - 6);
        r.context.rightBlendStart = static_cast<std::uint16_t>(rbs + 10);
        std::uint16_t ow, oh;
        ASSERT_EQ(Zelvo_SetShowMode(0, &r.context, &ow, &oh), ZELVO_OK);
        // Taken while state and bounds disagree, which forces the way through the table's entries.
        // The later call to SetMode ends that, so this order must stay.
        const std::vector<std::uint8_t> fromEntries = Compose(r.context, f);
        ASSERT_EQ(SetMode(r.context, flags), ZELVO_OK);  // the state for the moved bounds; corrections kept
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            SCOPED_TRACE(set.name);
            EXPECT_EQ(ComposeWith(set.kernels, r.context, f), fromEntries);
        }
    }
}

// Everything the mode works out ahead (the side chroma's positions and
// steps, the blend zones' side luma from the kernels, the fill distances
// as coverage) gives the bytes of working each pixel from its entry.
TEST(EnhancedMode, WorkedOutAheadEqualsWorkedFromTheEntries)
{
    const EnhanceRig rig(Motion{4, 1.5, 1}, Motion{-3, 0.5, 2});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    std::uint16_t ow, oh;
    ASSERT_EQ(Zelvo_SetShowMode(0, &r.context, &ow, &oh), ZELVO_OK);
    // A second record from the same file. Both records see the same sequence of flags and frames,
    // so their smoothing histories match and the corrections can be compared exactly.
    LoadedRig twin(rig.Path());  // measured from the entries
    ASSERT_EQ(twin.loaded, ZELVO_OK);
    for (std::uint32_t flags : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
        SCOPED_TRACE(::testing::Message() << "flags " << flags);
        ASSERT_EQ(SetMode(r.context, flags), ZELVO_OK);
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        ASSERT_EQ(SetMode(twin.context, flags), ZELVO_OK);
        // The switch takes no record: it covers the twin's measurement and then r's composition,
        // until it is turned off again below.
        zelvo::compose::WorkEnhancedPixelsFromEntries(true);
        ASSERT_EQ(Measure(twin.context, f), ZELVO_OK);
        const ZelvoCorrections mine = Corrections(r.context), theirs = Corrections(twin.context);
        // Compares the bytes of the whole struct, gains included, so even a last-bit difference
        // between the two ways of summing counts.
        EXPECT_EQ(std::memcmp(&mine, &theirs, sizeof mine), 0) << "the measurements";
        const std::vector<std::uint8_t> fromEntries = ComposeWith(zelvo::compose::PlainRowKernels(), r.context, f);
        // Has to be off before the kernel sets run, or both sides of the comparison would be
        // worked out in the same way.
        zelvo::compose::WorkEnhancedPixelsFromEntries(false);
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            SCOPED_TRACE(set.name);
            EXPECT_EQ(ComposeWith(set.kernels, r.context, f), fromEntries);
        }
    }
}

// The true chroma's sums on side chroma planes of random bytes, half of
// them 0 or 255, so that the sums meet their largest values next to
// their smallest: the spots' vector sums (the kernels' steps, the
// gathers, for planar and NV12 side frames) give the bytes of working
// each sample from its entries.
TEST(EnhancedMode, TrueChromaSumsHoldOnHarshChroma)
{
    const EnhanceRig rig(Motion{4, 1.5, 1}, Motion{-3, 0.5, 2});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    std::mt19937 rng(2027);
    for (Planes* side : {&f.left, &f.right})
        for (std::vector<std::uint8_t>* plane : {&side->u, &side->v})
            for (std::uint8_t& b : *plane) {
                const std::uint32_t pick = rng() % 4;
                b = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<std::uint8_t>(rng());
            }
    std::uint16_t ow, oh;
    ASSERT_EQ(Zelvo_SetShowMode(0, &r.context, &ow, &oh), ZELVO_OK);
    const std::uint32_t flagSets[] = {ZELVO_ENHANCE_CHROMA | ZELVO_ENHANCE_FILL, ZELVO_ENHANCE_ALL};
    for (std::uint32_t flags : flagSets) {
        SCOPED_TRACE(::testing::Message() << "flags " << flags);
        ASSERT_EQ(SetMode(r.context, flags), ZELVO_OK);
        ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        zelvo::compose::WorkEnhancedPixelsFromEntries(true);
        const std::vector<std::uint8_t> fromEntries = ComposeWith(zelvo::compose::PlainRowKernels(), r.context, f);
        zelvo::compose::WorkEnhancedPixelsFromEntries(false);
        const std::vector<std::uint8_t> expected(fromEntries.begin(),
                                                 fromEntries.begin() + std::size_t(ow) * oh * 3 / 2);
        const ImageLayout packed{ZELVO_FORMAT_I420, {0, 0, 0}}, nv12{ZELVO_FORMAT_NV12, {W + 3, W + 5, 0}};
        for (const ImageLayout& sides : {packed, nv12}) {
            DescribedFrame left(sides, W, H), centre(packed, W, H), right(sides, W, H);
            Load(left, centre, right, f);
            for (const NamedRowKernels& set : AvailableRowKernels()) {
                SCOPED_TRACE(::testing::Message() << sides.Describe() << ", " << set.name);
                DescribedFrame out(packed, ow, oh);
                ASSERT_EQ(zelvo::compose::ComposeImageWith(set.kernels, left.Image(), centre.Image(), right.Image(), W,
                                                           H, out.Image(), 0, 65535, &r.context),
                          ZELVO_OK);
                EXPECT_EQ(out.Packed(), expected);
            }
        }
    }
}

TEST(EnhancedMode, MeasuringDescribedFramesMatchesPackedOnes)
{
    const EnhanceRig rig(Motion{2, 0, 1}, Motion{-2, 0, 1});
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    LoadedRig packed(rig.Path()), described(rig.Path());
    ASSERT_EQ(SetMode(packed.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
    ASSERT_EQ(SetMode(described.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
    ASSERT_EQ(Measure(packed.context, f), ZELVO_OK);

    // Left NV12 with padded rows, centre bottom-up I420, right NV12 bottom-up.
    struct Stored {
        // The image points into the vectors beside it. Returning a Stored by value keeps those
        // pointers good, since a moved vector hands over its buffer; a copy would still point into
        // the original.
        std::vector<std::uint8_t> y, c, c2;
        ZelvoImage image{};
    };
    auto nv12 = [](const Planes& p, int pad, bool bottomUp) {
        Stored s;
        // An NV12 chroma row is W / 2 pairs of U and V, so it needs W bytes, the same as a luma
        // row.
        const int ys = W + pad, cs = W + pad;
        // The fill stays in the padding between rows, so reading past a row's end would bring 0xEE
        // into the sums and change the corrections.
        s.y.assign(std::size_t(ys) * H, 0xEE);
        s.c.assign(std::size_t(cs) * (H / 2), 0xEE);
        for (int y = 0; y < H; ++y)
            std::memcpy(&s.y[std::size_t(bottomUp ? H - 1 - y : y) * std::size_t(ys)], &p.y[std::size_t(y) * W], W);
        for (int y = 0; y < H / 2; ++y)
            for (int x = 0; x < W / 2; ++x) {
                const std::size_t row = std::size_t(bottomUp ? H / 2 - 1 - y : y) * std::size_t(cs);
                s.c[row + 2 * std::size_t(x)] = p.u[std::size_t(y) * (W / 2) + std::size_t(x)];
                s.c[row + 2 * std::size_t(x) + 1] = p.v[std::size_t(y) * (W / 2) + std::size_t(x)];
            }
        s.image.format = ZELVO_FORMAT_NV12;
        // For a bottom-up plane the pointer goes to the picture's top row, which lies last in
        // memory, and the negative stride steps back. Row H - 1 is then at the start of the
        // buffer.
        s.image.planes[0] = bottomUp ? &s.y[std::size_t(H - 1) * std::size_t(ys)] : s.y.data();
        s.image.planes[1] = bottomUp ? &s.c[std::size_t(H / 2 - 1) * std::size_t(cs)] : s.c.data();
        s.image.strides[0] = bottomUp ? -ys : ys;
        s.image.strides[1] = bottomUp ? -cs : cs;
        return s;
    };
    Stored left = nv12(f.left, 7, false), right = nv12(f.right, 0, true);
    Stored centre;
    centre.y.resize(std::size_t(W) * H);
    centre.c.resize(std::size_t(W / 2) * (H / 2));
    centre.c2.resize(centre.c.size());
    // The centre is stored upside down by hand in three planes, to cover I420 with negative
    // strides beside the two NV12 frames.
    for (int y = 0; y < H; ++y) std::memcpy(&centre.y[std::size_t(H - 1 - y) * W], &f.centre.y[std::size_t(y) * W], W);
    for (int y = 0; y < H / 2; ++y) {
        std::memcpy(&centre.c[std::size_t(H / 2 - 1 - y) * (W / 2)], &f.centre.u[std::size_t(y) * (W / 2)], W / 2);
        std::memcpy(&centre.c2[std::size_t(H / 2 - 1 - y) * (W / 2)], &f.centre.v[std::size_t(y) * (W / 2)], W / 2);
    }
    centre.image.format = ZELVO_FORMAT_I420;
    centre.image.planes[0] = &centre.y[std::size_t(H - 1) * W];
    centre.image.planes[1] = &centre.c[std::size_t(H / 2 - 1) * (W / 2)];
    centre.image.planes[2] = &centre.c2[std::size_t(H / 2 - 1) * (W / 2)];
    centre.image.strides[0] = -W;
    centre.image.strides[1] = centre.image.strides[2] = -(W / 2);
    ASSERT_EQ(Zelvo_MeasureExposure(&left.image, &centre.image, &right.image, W, H, &described.context), ZELVO_OK);

    const ZelvoCorrections a = Corrections(packed.context), b = Corrections(described.context);
    // Equal bytes, not nearly equal gains: the layout must not influence which pixels are read or
    // the order they are summed in.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(Compose(packed.context, f), Compose(described.context, f));
}

// Frames as capture hands them over (padded, bottom-up, NV12) go through
// the same walk: with the mode off Zelvo_ComposeImage gives the exact
// bytes, with it on the packed call's enhanced bytes, whatever the kernel
// set and the bands, and writes nothing between the rows.
TEST(EnhancedMode, DescribedFramesComposeAsPackedOnesWithTheModeOffAndOn)
{
    const EnhanceRig rig(Motion{4, 1.5, 1}, Motion{-3, 0.5, 2});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    std::mt19937 rng(1515);

    struct Layouts {
        ImageLayout left, centre, right, output;
    };
    const Layouts layouts[] = {
        {ImageLayout{ZELVO_FORMAT_NV12, {W + 7, W + 7, 0}}, ImageLayout{ZELVO_FORMAT_I420, {-W, -(W / 2), -(W / 2)}},
         ImageLayout{ZELVO_FORMAT_NV12, {-W, -W, 0}}, ImageLayout{ZELVO_FORMAT_NV12, {0, 0, 0}}},
        {ImageLayout{ZELVO_FORMAT_I420, {W + 35, W / 2 + 3, W / 2 + 9}},
         ImageLayout{ZELVO_FORMAT_NV12, {W, W + 64, 0}}, ImageLayout{ZELVO_FORMAT_I420, {0, 0, 0}},
         ImageLayout{ZELVO_FORMAT_I420, {-(3 * W + 5), 2 * W + 1, -(2 * W)}}},
        {RandomLayout(rng, W), RandomLayout(rng, W), RandomLayout(rng, W),
         ImageLayout{ZELVO_FORMAT_NV12, {-(4 * W), 4 * W + 2, 0}}},
        // Planar side frames into interleaved output chroma.
        {ImageLayout{ZELVO_FORMAT_I420, {W + 3, W / 2 + 5, W / 2 + 1}},
         ImageLayout{ZELVO_FORMAT_NV12, {W, W, 0}}, ImageLayout{ZELVO_FORMAT_I420, {-W, -(W / 2), -(W / 2)}},
         ImageLayout{ZELVO_FORMAT_NV12, {3 * W + 9, 3 * W + 4, 0}}},
    };
    const std::uint32_t flagSets[] = {0u, ZELVO_ENHANCE_ALL, ZELVO_ENHANCE_CHROMA | ZELVO_ENHANCE_FILL,
                                      ZELVO_ENHANCE_EXPOSURE | ZELVO_ENHANCE_FILL};
    for (std::uint32_t flags : flagSets) {
        ASSERT_EQ(SetMode(r.context, flags), ZELVO_OK);
        if (flags != 0) ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
        for (std::uint8_t mode : {0, 1}) {
            std::uint16_t ow = 0, oh = 0;
            Zelvo_SetShowMode(mode, &r.context, &ow, &oh);
            // The packed call's frame of the window: luma, U, V.
            const std::vector<std::uint8_t> packed = Compose(r.context, f);
            const std::vector<std::uint8_t> expected(packed.begin(), packed.begin() + std::size_t(ow) * oh * 3 / 2);
            if (flags == 0) {
                std::vector<std::uint8_t> model(packed.size(), 0xC7);
                const FramePlanes planes{f.left.y.data(),  f.left.u.data(),  f.left.v.data(),
                                         f.centre.y.data(), f.centre.u.data(), f.centre.v.data(),
                                         f.right.y.data(), f.right.u.data(), f.right.v.data()};
                ASSERT_EQ(ReferenceCompose(planes, W, H, &r.context, model.data()), ZELVO_OK);
                ASSERT_EQ(packed, model) << "the exact rules";
            }
            for (const Layouts& k : layouts) {
                DescribedFrame left(k.left, W, H), centre(k.centre, W, H), right(k.right, W, H);
                Load(left, centre, right, f);
                left.ScramblePadding(rng);
                centre.ScramblePadding(rng);
                right.ScramblePadding(rng);
                for (const NamedRowKernels& set : AvailableRowKernels()) {
                    for (int band : {0, 2, 38}) {
                        SCOPED_TRACE(::testing::Message() << "flags " << flags << ", mode " << int(mode) << ", "
                                                          << k.left.Describe() << " / " << k.output.Describe()
                                                          << ", " << set.name << ", bands of " << band);
                        DescribedFrame out(k.output, ow, oh);
                        const int rows = band == 0 ? 65535 : band;
                        for (int first = 0; first < oh; first += band == 0 ? oh : band)
                            ASSERT_EQ(zelvo::compose::ComposeImageWith(
                                          set.kernels, left.Image(), centre.Image(), right.Image(), W, H, out.Image(),
                                          static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(rows),
                                          &r.context),
                                      ZELVO_OK);
                        EXPECT_EQ(out.Packed(), expected);
                        EXPECT_EQ(out.DamagedPadding(), "");
                    }
                }
                // The export picks its own kernel set and gives the same.
                DescribedFrame out(k.output, ow, oh);
                ASSERT_EQ(Zelvo_ComposeImage(left.Image(), centre.Image(), right.Image(), W, H, out.Image(), 0, 65535,
                                             &r.context),
                          ZELVO_OK);
                EXPECT_EQ(out.Packed(), expected);
            }
        }
    }
}

// The vector corrections of side luma against the table, over every byte
// in every position of a row (so that each lane and the scalar tail see
// it) and the gains at their limits.
TEST(EnhancedMode, VectorLumaCorrectionIsTheTable)
{
    std::vector<std::int64_t> gains = {8192, 8193, 32767, 32768, 32769, 65535, 65536, 65537, 98303, 98304, 98305,
                                       262143, 262144, 524287, 524288};
    std::mt19937 rng(1516);
    for (int k = 0; k < 60; ++k) gains.push_back(std::uniform_int_distribution<std::int64_t>(8192, 524288)(rng));
    using Correct = void (*)(std::uint8_t*, std::size_t, const std::uint8_t*, std::int64_t) noexcept;
    std::vector<std::pair<const char*, Correct>> forms = {{"CorrectLuma", zelvo::compose::CorrectLuma}};
#if ZELVO_COMPOSE_X86
    forms.emplace_back("CorrectLumaSse2", zelvo::compose::CorrectLumaSse2);
    if (__builtin_cpu_supports("avx2")) forms.emplace_back("CorrectLumaAvx2", zelvo::compose::CorrectLumaAvx2);
    if (zelvo::compose::CpuHasVbmi()) forms.emplace_back("CorrectLumaVbmi", zelvo::compose::CorrectLumaVbmi);
#endif
    for (const std::int64_t gain : gains) {
        std::uint8_t table[256];
        // Luma above video black scaled about it, the rest kept.
        for (int v = 0; v < 256; ++v)
            table[v] = std::uint8_t(v <= 16 ? v : std::min<std::int64_t>(255, 16 + (((v - 16) * gain + 32768) >> 16)));
        // Every byte at every offset modulo 64 (the widest form's lanes),
        // and a tail of 7.
        std::vector<std::uint8_t> row(256 * 65 + 7);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::uint8_t((i + i / 256) % 256);
        for (const auto& [name, correct] : forms) {
            std::vector<std::uint8_t> out = row;
            correct(out.data(), out.size(), table, gain);
            for (std::size_t i = 0; i < row.size(); ++i)
                ASSERT_EQ(int(out[i]), int(table[row[i]])) << name << ", gain " << gain << ", byte " << int(row[i]);
        }
    }
}

#if ZELVO_COMPOSE_X86
// The vector correction of side chroma against the tables' sum, over every
// byte and the gains and offsets at their limits, for one plane and for
// U,V pairs (U's rounding in the even lanes, V's in the odd ones).
__attribute__((target("avx2"))) std::vector<std::uint8_t> CorrectedByVectors(std::int32_t gain, std::int32_t round,
                                                                              std::int32_t otherRound, bool pairs)
{
    using zelvo::compose::RoundAround128;
    const std::int32_t r = RoundAround128(gain, round), other = RoundAround128(gain, otherRound);
    const __m256i c = pairs ? _mm256_setr_epi32(r, other, r, other, r, other, r, other) : _mm256_set1_epi32(r);
    std::vector<std::uint8_t> out(256);
    for (int v = 0; v < 256; v += 16) {
        const __m256i values = _mm256_add_epi16(_mm256_set1_epi16(static_cast<short>(v)),
                                                _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + v),
                         zelvo::compose::Bytes16(zelvo::compose::CorrectChroma16(values, zelvo::compose::GainPairs(gain), c)));
    }
    return out;
}

TEST(EnhancedMode, VectorChromaCorrectionIsTheTablesSum)
{
    // The helper above is compiled for AVX2 by its own attribute, whatever the rest of the build
    // targets, so the processor has to be asked before it is called.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
    // Gains are in 65536ths, so the list runs from 1/8 (8192) to 8 (524288), with the neighbours
    // of round values where a carry or sign bit could slip.
    std::vector<std::int64_t> gains = {8192, 8193, 32767, 32768, 32769, 65535, 65536, 65537, 98303, 98304, 98305,
                                       524287, 524288};
    // Offsets are in 256ths of a level: the limits of 16384 are 64 levels up or down.
    std::vector<std::int64_t> offsets = {-16384, -16383, -257, -256, -1, 0, 1, 127, 128, 255, 256, 16383, 16384};
    std::mt19937 rng(1515);
    // Random values join the 13 chosen ones on each list, making 53 gains by 53 offsets, each
    // tried on 256 bytes.
    for (int k = 0; k < 40; ++k) {
        gains.push_back(std::uniform_int_distribution<std::int64_t>(8192, 524288)(rng));
        offsets.push_back(std::uniform_int_distribution<std::int64_t>(-16384, 16384)(rng));
    }
    for (const std::int64_t gain : gains)
        for (const std::int64_t offset : offsets) {
            // Brings the offset to the gain's 65536ths and adds one half for rounding. The second
            // term uses the opposite offset, so lanes taking the wrong one show up unless the
            // offset is 0.
            const std::int64_t round = offset * 256 + 32768, other = (-offset) * 256 + 32768;
            const std::vector<std::uint8_t> plane = CorrectedByVectors(std::int32_t(gain), std::int32_t(round), 0, false);
            const std::vector<std::uint8_t> paired =
                CorrectedByVectors(std::int32_t(gain), std::int32_t(round), std::int32_t(other), true);
            for (int v = 0; v < 256; ++v) {
                // Chroma is scaled about its neutral value 128. With gain 98304 (1.5) and offset
                // 256 (one level), byte 100 gives (-28 * 98304 + 98304) >> 16 = -41, as the shift
                // rounds -40.5 down, and so 87.
                auto table = [&](std::int64_t r) {
                    return static_cast<int>(std::clamp<std::int64_t>(128 + (((v - 128) * gain + r) >> 16), 0, 255));
                };
                ASSERT_EQ(int(plane[std::size_t(v)]), table(round)) << "gain " << gain << ", offset " << offset << ", " << v;
                // Even lanes take U's rounding, odd ones V's.
                ASSERT_EQ(int(paired[std::size_t(v)]), table(v % 2 == 0 ? round : other))
                    << "pairs: gain " << gain << ", offset " << offset << ", " << v;
            }
        }
}
#endif

// ---- arguments ------------------------------------------------------------------------

TEST(EnhancedMode, BadArgumentsGiveSixAndChangeNothing)
{
    const EnhanceRig rig(Motion{2, 0, 1}, Motion{-2, 0, 1});
    LoadedRig r(rig.Path());
    ASSERT_EQ(r.loaded, ZELVO_OK);
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
    ASSERT_EQ(Measure(r.context, f), ZELVO_OK);
    const ZelvoCorrections before = Corrections(r.context);
    const std::vector<std::uint8_t> frame = Compose(r.context, f);
    auto unchanged = [&] {
        const ZelvoCorrections now = Corrections(r.context);
        EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0);
        EXPECT_EQ(Compose(r.context, f), frame);
    };

    // Settings.
    const ZelvoEnhanceSettings on{ZELVO_ENHANCE_ALL, 0, 0}, unknown{8, 0, 0};
    EXPECT_EQ(Zelvo_SetEnhancedMode(nullptr, &on), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_SetEnhancedMode(&r.context, nullptr), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_SetEnhancedMode(&r.context, &unknown), ZELVO_ERR_ARGUMENT);
    CombineParam moved = r.context;
    moved.leftBlendStart = static_cast<std::uint16_t>(W - 4);  // zone leaves the centre frame
    EXPECT_EQ(Zelvo_SetEnhancedMode(&moved, &on), ZELVO_ERR_ARGUMENT);
    moved = r.context;
    moved.mapWidth = static_cast<std::uint16_t>(3 * W + 1);
    EXPECT_EQ(Zelvo_SetEnhancedMode(&moved, &on), ZELVO_ERR_ARGUMENT);
    unchanged();

    // A record without a table, and one the library did not load.
    CombineParam empty{};
    EXPECT_EQ(Zelvo_SetEnhancedMode(&empty, &on), ZELVO_ERR_ARGUMENT);
    Scene hand(16, 8);
    EXPECT_EQ(Zelvo_SetEnhancedMode(&hand.context, &on), ZELVO_ERR_ARGUMENT);
    ZelvoCorrections out{};
    out.measurements = 77;
    EXPECT_EQ(Zelvo_GetCorrections(&hand.context, &out), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_GetCorrections(nullptr, &out), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_GetCorrections(&r.context, nullptr), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(out.measurements, 77u);
    // Composition of the hand-made record is untouched by all this.
    std::uint8_t code = 0;
    const std::vector<std::uint8_t> expected = hand.Expected(&code);
    EXPECT_EQ(hand.Compose(), code);
    EXPECT_EQ(hand.store, expected);

    // Measurement.
    struct MeasureCase {
        const char* name;
        void (*spoil)(ZelvoImage& l, ZelvoImage& c, ZelvoImage& rr, int& width, int& height);
    };
    const MeasureCase cases[] = {
        {"null left plane", [](ZelvoImage& l, ZelvoImage&, ZelvoImage&, int&, int&) { l.planes[0] = nullptr; }},
        {"null centre V", [](ZelvoImage&, ZelvoImage& c, ZelvoImage&, int&, int&) { c.planes[2] = nullptr; }},
        {"NV12 without chroma", [](ZelvoImage&, ZelvoImage&, ZelvoImage& rr, int&, int&) {
             rr.format = ZELVO_FORMAT_NV12;
             rr.planes[1] = nullptr;
         }},
        {"unknown format", [](ZelvoImage& l, ZelvoImage&, ZelvoImage&, int&, int&) { l.format = 2; }},
        {"short luma stride", [](ZelvoImage&, ZelvoImage& c, ZelvoImage&, int&, int&) { c.strides[0] = W - 1; }},
        {"short negative chroma stride",
         [](ZelvoImage&, ZelvoImage&, ZelvoImage& rr, int&, int&) { rr.strides[1] = -(W / 2 - 1); }},
        {"NV12 short chroma stride", [](ZelvoImage& l, ZelvoImage&, ZelvoImage&, int&, int&) {
             l.format = ZELVO_FORMAT_NV12;
             l.strides[1] = W - 1;
         }},
        {"luma rows past the highest address", [](ZelvoImage& l, ZelvoImage&, ZelvoImage&, int&, int&) {
             l.planes[0] = reinterpret_cast<std::uint8_t*>(UINTPTR_MAX - 1000);
         }},
        {"bottom-up chroma rows below address 0", [](ZelvoImage&, ZelvoImage& c, ZelvoImage&, int&, int&) {
             c.strides[2] = -(W / 2);
             c.planes[2] = reinterpret_cast<std::uint8_t*>(std::uintptr_t{64});
         }},
        {"width", [](ZelvoImage&, ZelvoImage&, ZelvoImage&, int& w, int&) { w = W + 2; }},
        {"height", [](ZelvoImage&, ZelvoImage&, ZelvoImage&, int&, int& h) { h = H - 1; }},
    };
    for (const MeasureCase& k : cases) {
        SCOPED_TRACE(k.name);
        ZelvoImage l = f.left.Image(W), c = f.centre.Image(W), rr = f.right.Image(W);
        int width = W, height = H;
        k.spoil(l, c, rr, width, height);
        EXPECT_EQ(Zelvo_MeasureExposure(&l, &c, &rr, static_cast<std::uint16_t>(width),
                                        static_cast<std::uint16_t>(height), &r.context),
                  ZELVO_ERR_ARGUMENT);
    }
    ZelvoImage l = f.left.Image(W), c = f.centre.Image(W), rr = f.right.Image(W);
    EXPECT_EQ(Zelvo_MeasureExposure(nullptr, &c, &rr, W, H, &r.context), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_MeasureExposure(&l, nullptr, &rr, W, H, &r.context), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_MeasureExposure(&l, &c, nullptr, W, H, &r.context), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_MeasureExposure(&l, &c, &rr, W, H, nullptr), ZELVO_ERR_ARGUMENT);
    moved = r.context;
    moved.rightBlendEnd = static_cast<std::uint16_t>(2 * W + 4);
    EXPECT_EQ(Zelvo_MeasureExposure(&l, &c, &rr, W, H, &moved), ZELVO_ERR_ARGUMENT);
    LoadedRig fresh(rig.Path());
    EXPECT_EQ(Zelvo_MeasureExposure(&l, &c, &rr, W, H, &fresh.context), ZELVO_ERR_ARGUMENT) << "mode never set";
    unchanged();
}

TEST(EnhancedMode, FailedAllocationLeavesTheModeAsItWasAndReleaseFreesIt)
{
    const EnhanceRig rig(Motion{5, 0, 2}, Motion{-5, 0, 0});
    Frames f = Shoot(rig, Camera{0.7, 8, -8}, Camera{1.4, -8, 8});
    // Taken before the record is loaded; the last line compares with it after the inner scope has
    // released everything.
    const long live = zelvo::LiveAllocations();
    {
        LoadedRig r(rig.Path());
        ASSERT_EQ(r.loaded, ZELVO_OK);
        const long loaded = zelvo::LiveAllocations();  // what loading keeps
        const std::vector<std::uint8_t> exact = Compose(r.context, f);
        // Fails the first and then the second allocation. The second case matters most: the first
        // block has been obtained by then and has to be given back.
        for (int n : {1, 2}) {
            zelvo::FailNthAllocation(n);
            EXPECT_EQ(SetMode(r.context, ZELVO_ENHANCE_ALL), ZELVO_ERR_MEMORY);
            // Zero disarms the hook, so the compositions and the next attempt run with normal
            // allocation.
            zelvo::FailNthAllocation(0);
            ZelvoCorrections out{};
            EXPECT_EQ(Zelvo_GetCorrections(&r.context, &out), ZELVO_ERR_ARGUMENT) << "no state after failure " << n;
            // A failed switch must leave the record composing exactly as it did before the mode
            // was asked for.
            EXPECT_EQ(Compose(r.context, f), exact);
        }
        EXPECT_EQ(zelvo::LiveAllocations(), loaded) << "a failed attempt keeps nothing";
        ASSERT_EQ(SetMode(r.context, ZELVO_ENHANCE_ALL), ZELVO_OK);
        // Settings change in place; no new block.
        zelvo::FailNthAllocation(1);
        // The next allocation is set to fail, so success here proves that changing flags and time
        // constant on an existing state allocates nothing.
        EXPECT_EQ(SetMode(r.context, ZELVO_ENHANCE_CHROMA, 500000), ZELVO_OK);
        zelvo::FailNthAllocation(0);
        EXPECT_EQ(Corrections(r.context).flags, std::uint32_t{ZELVO_ENHANCE_CHROMA});
    }
    // The record was released at the end of the scope with the mode still set, so an equal count
    // shows that the mode's state went with it.
    EXPECT_EQ(zelvo::LiveAllocations(), live);
}

}  // namespace
