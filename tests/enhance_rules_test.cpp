// The enhanced mode against its rules' independent statement
// (support/enhance_reference.h): every flag combination, windows on odd and
// even columns and rows, every kernel set, bands, and described frames of
// both layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compose/compose.h"
#include "compose/rows.h"
#include "support/compose_image.h"
#include "support/enhance_reference.h"
#include "support/enhance_rig.h"

namespace {

using namespace zelvo_test;
using zelvo::compose::AvailableRowKernels;
using zelvo::compose::NamedRowKernels;

// Composes rig frames through the kernel sets and compares the result with a separate model of the
// rules, byte for byte. The context carries the state between the steps, so their order matters:
// the mode is set, the exposure measured, the window chosen, and then the model and the kernels
// read the same corrections and window from it. Results are brought to one form, luma then U then
// V without gaps, whether they come from the context's own buffer or from a described image.
constexpr int W = EnhanceRig::W;
constexpr int H = EnhanceRig::H;

struct Frames {
    Planes left, centre, right;
    // The pointers borrow from the vectors, so they hold as long as this object lives and its
    // planes are not resized.
    FramePlanes Arguments() const
    {
        return FramePlanes{left.y.data(),  left.u.data(),  left.v.data(),  centre.y.data(), centre.u.data(),
                           centre.v.data(), right.y.data(), right.u.data(), right.v.data()};
    }
};

struct WindowSize {
    std::size_t w, n;
};
// Reads the window from the context as it is now, so it has to be called after SetWindow. End
// columns and rows are exclusive.
WindowSize SizeOf(const CombineParam& c)
{
    const bool full = c.showMode == 0;
    return WindowSize{std::size_t(full ? c.fullEndX - c.fullStartX : c.cropEndX - c.cropStartX),
                      std::size_t(full ? c.mapHeight : c.cropEndY - c.cropStartY)};
}

// The window's luma, U and V planes one after the other, as one kernel set
// writes them into the context's buffer (whose V plane starts n w / 4 after
// U), whole or in bands of bandRows rows.
std::vector<std::uint8_t> ComposeWith(const zelvo::compose::RowKernels& kernels, CombineParam& c, const Frames& f,
                                      int bandRows)
{
    const WindowSize z = SizeOf(c);
    const std::size_t luma = z.w * z.n, chroma = (z.w / 2) * (z.n / 2);
    // Overwrites the previous composition, so bytes a kernel set fails to write cannot pass as the
    // ones left by the set before.
    std::memset(c.output, 0xC7, std::size_t(c.mapWidth) * c.mapHeight * 3 / 2);
    const FramePlanes a = f.Arguments();
    if (bandRows == 0) {
        EXPECT_EQ(zelvo::compose::GetCombineImageWith(kernels, a.leftY, a.leftU, a.leftV, a.centerY, a.centerU,
                                                      a.centerV, a.rightY, a.rightU, a.rightV, W, H, &c),
                  ZELVO_OK);
    } else {
        // Bands are counted over all H rows, even for a lower window, and the last may ask for
        // rows past H. These calls too must return ZELVO_OK.
        for (int first = 0; first < H; first += bandRows)
            EXPECT_EQ(zelvo::compose::GetCombineImageRowsWith(kernels, a.leftY, a.leftU, a.leftV, a.centerY,
                                                              a.centerU, a.centerV, a.rightY, a.rightU, a.rightV, W,
                                                              H, std::uint16_t(first), std::uint16_t(bandRows), &c),
                      ZELVO_OK);
    }
    std::vector<std::uint8_t> out(c.output, c.output + luma + chroma);
    // An odd number of rows leaves a gap between the planes, which is skipped here. For 100 x 57,
    // luma is 5700 bytes and U 50 x 28 = 1400, but V starts 1425 after U, so 25 bytes belong to
    // neither.
    out.insert(out.end(), c.output + luma + luma / 4, c.output + luma + luma / 4 + chroma);
    return out;
}

// Takes the corrections from the context, so the exposure must be measured first. A wrong
// measurement would reach the model and the kernels alike; what is tested here is how corrections
// are applied.
std::vector<std::uint8_t> Expected(const CombineParam& c, const Frames& f)
{
    ZelvoCorrections k{};
    EXPECT_EQ(Zelvo_GetCorrections(&c, &k), ZELVO_OK);
    const WindowSize z = SizeOf(c);
    std::vector<std::uint8_t> out(z.w * z.n + 2 * ((z.w / 2) * (z.n / 2)));
    ReferenceEnhancedCompose(f.Arguments(), W, H, c, k, out.data());
    return out;
}

// Windows: full mode, the stored crop, odd first columns and rows, the
// whole panorama (whose outer columns the side cameras cover in part).
const int kWindows[][4] = {{0, 0, 0, 0},
                           {EnhanceRig::kFullStart + 32, EnhanceRig::kFullEnd - 32, 8, H - 8},
                           {W / 2 + 11, 2 * W + W / 2 - 13, 3, H - 4},
                           {W + 1, 2 * W - 1, 1, H},
                           {0, 3 * W, 0, H}};

// An end column of 0 stands for full mode. Otherwise the crop fields are overwritten after the
// mode is switched, and all four are set each time, so no window depends on the one before.
void SetWindow(CombineParam& c, const int (&win)[4])
{
    std::uint16_t ow, oh;
    if (win[1] == 0) {
        Zelvo_SetShowMode(0, &c, &ow, &oh);
        return;
    }
    Zelvo_SetShowMode(1, &c, &ow, &oh);
    c.cropStartX = std::uint16_t(win[0]);
    c.cropEndX = std::uint16_t(win[1]);
    c.cropStartY = std::uint16_t(win[2]);
    c.cropEndY = std::uint16_t(win[3]);
}

TEST(EnhancedRules, EveryKernelSetAndBandingComposesTheRules)
{
    struct Rig {
        Motion left, right;
        Camera leftLook, rightLook;
    };
    // A rotated rig with different cameras, and one translated by whole and
    // half pixels (true chroma's positions on and between samples).
    const Rig rigs[] = {{Motion{4, 1.5, 1}, Motion{-3, 0.5, 2}, Camera{0.7, 8, -8}, Camera{1.3, -8, 8}},
                        {Motion{0, 2, 1}, Motion{0, -1.5, 0.5}, Camera{1.2, -4, 6}, Camera{0.85, 5, -3}}};
    for (const Rig& rig : rigs) {
        const EnhanceRig r(rig.left, rig.right);
        LoadedRig loaded(r.Path());
        ASSERT_EQ(loaded.loaded, ZELVO_OK);
        CombineParam& c = loaded.context;
        const Frames f{r.Frame(0, rig.leftLook), r.Frame(2, Camera{}), r.Frame(1, rig.rightLook)};
        // The seven non-empty combinations of the three flag bits. 0 is left out because it turns
        // the mode off.
        for (std::uint32_t flags = 1; flags <= 7; ++flags) {
            const ZelvoEnhanceSettings s{flags, 0, 0};
            ASSERT_EQ(Zelvo_SetEnhancedMode(&c, &s), ZELVO_OK);
            Planes l = f.left, m = f.centre, rr = f.right;
            ZelvoImage li = l.Image(W), mi = m.Image(W), ri = rr.Image(W);
            // Measured once for each set of flags, before the windows, so that all windows and
            // kernel sets work with the same corrections.
            ASSERT_EQ(Zelvo_MeasureExposure(&li, &mi, &ri, W, H, &c), ZELVO_OK);
            for (const auto& win : kWindows) {
                SCOPED_TRACE(::testing::Message() << "flags " << flags << ", window from column " << win[0]);
                SetWindow(c, win);
                const std::vector<std::uint8_t> expected = Expected(c, f);
                for (const NamedRowKernels& set : AvailableRowKernels()) {
                    SCOPED_TRACE(set.name);
                    const std::vector<std::uint8_t> got = ComposeWith(set.kernels, c, f, 0);
                    ASSERT_EQ(got, expected);
                    // Bands are tried just for windows that start on an even row; the others are
                    // composed whole.
                    if (win[2] % 2 == 0) ASSERT_EQ(ComposeWith(set.kernels, c, f, 38), expected) << "bands of 38";
                }
            }
        }
    }
}

// Described frames (NV12 and strided I420, in and out) compose the rules
// as packed ones do, with every set.
TEST(EnhancedRules, DescribedFramesOfBothLayoutsComposeTheRules)
{
    const EnhanceRig r(Motion{3, 0.5, 1.5}, Motion{-2, 1, 0.5});
    LoadedRig loaded(r.Path());
    ASSERT_EQ(loaded.loaded, ZELVO_OK);
    CombineParam& c = loaded.context;
    const Frames f{r.Frame(0, Camera{0.8, 6, -6}), r.Frame(2, Camera{}), r.Frame(1, Camera{1.25, -6, 6})};
    const ZelvoEnhanceSettings s{ZELVO_ENHANCE_ALL, 0, 0};
    ASSERT_EQ(Zelvo_SetEnhancedMode(&c, &s), ZELVO_OK);
    {
        // The images point into these copies, which leaves the const frames as they are for the
        // model and the loads below.
        Planes l = f.left, m = f.centre, rr = f.right;
        ZelvoImage li = l.Image(W), mi = m.Image(W), ri = rr.Image(W);
        ASSERT_EQ(Zelvo_MeasureExposure(&li, &mi, &ri, W, H, &c), ZELVO_OK);
    }
    for (const auto& win : kWindows) {
        SetWindow(c, win);
        const std::vector<std::uint8_t> expected = Expected(c, f);
        const int w = int(SizeOf(c).w), n = int(SizeOf(c).n);
        // NV12 frames with padded strides into a bottom-up I420 window,
        // and the other way round.
        for (const bool nv12 : {false, true}) {
            // A negative stride marks a bottom-up image. The padding is added to the plane's row
            // bytes before the sign is applied, so the distance between rows is the same in either
            // direction.
            auto layout = [](bool nv, std::int32_t pad, int width, bool bottomUp) {
                ImageLayout l;
                l.format = nv ? ZELVO_FORMAT_NV12 : ZELVO_FORMAT_I420;
                for (int i = 0; i < (nv ? 2 : 3); ++i) {
                    const std::int32_t stride = RowBytesOf(l.format, i, width) + pad;
                    l.strides[i] = bottomUp ? -stride : stride;
                }
                return l;
            };
            // The three frames differ in padding, and the centre runs bottom-up between two
            // top-down sides, so a stride taken from the wrong frame shows.
            DescribedFrame left(layout(nv12, 7, W, false), W, H), centre(layout(nv12, 3, W, true), W, H),
                right(layout(nv12, 5, W, false), W, H);
            left.Load(f.left.y.data(), f.left.u.data(), f.left.v.data());
            centre.Load(f.centre.y.data(), f.centre.u.data(), f.centre.v.data());
            right.Load(f.right.y.data(), f.right.u.data(), f.right.v.data());
            for (const NamedRowKernels& set : AvailableRowKernels()) {
                SCOPED_TRACE(::testing::Message() << set.name << (nv12 ? ", NV12 in" : ", I420 in")
                                                  << ", window from " << win[0]);
                // The output has the other format than the frames, so chroma has to be interleaved
                // or separated on the way. It is bottom-up when the frames are NV12, and made anew
                // for each set.
                DescribedFrame out(layout(!nv12, 9, w, nv12), w, n);
                ASSERT_EQ(zelvo::compose::ComposeImageWith(set.kernels, left.Image(), centre.Image(), right.Image(),
                                                           W, H, out.Image(), 0, std::uint16_t(n), &c),
                          ZELVO_OK);
                // Packed drops strides and direction, which makes the image comparable with the
                // model's gapless planes.
                ASSERT_EQ(out.Packed(), expected);
            }
        }
    }
}

}  // namespace
