// The enhanced mode on rigs whose blend bounds are any column the loader
// takes, not only multiples of 4: every kernel set gives the same bytes,
// and I420 and NV12 frames of the same samples give the same panorama.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compose/compose.h"
#include "compose/rows.h"
#include "support/compose_image.h"
#include "support/config_fixture.h"
#include "support/enhance_rig.h"
#include "zelvo.h"

namespace {

using namespace zelvo_test;
using zelvo::compose::AvailableRowKernels;
using zelvo::compose::NamedRowKernels;
using zelvo::compose::RowKernels;

// Three packed I420 camera frames.
struct Cameras {
    int W, H;
    std::vector<std::uint8_t> frame[3];  // left, centre, right
    const std::uint8_t* Y(int i) const { return frame[i].data(); }
    const std::uint8_t* U(int i) const { return frame[i].data() + std::size_t(W) * H; }
    const std::uint8_t* V(int i) const { return U(i) + std::size_t(W / 2) * (H / 2); }
};

std::vector<std::uint8_t> WindowBytes(const CombineParam& c, std::size_t w, std::size_t n)
{
    const std::size_t luma = w * n, chroma = (w / 2) * (n / 2);
    std::vector<std::uint8_t> out(c.output, c.output + luma + chroma);
    out.insert(out.end(), c.output + luma * 5 / 4, c.output + luma * 5 / 4 + chroma);
    return out;
}

// The window's packed frame composed with a kernel set.
std::vector<std::uint8_t> Packed(const RowKernels& kernels, CombineParam& c, const Cameras& k, std::size_t w,
                                 std::size_t n)
{
    std::memset(c.output, 0xC7, std::size_t(c.mapWidth) * c.mapHeight * 3 / 2);
    EXPECT_EQ(zelvo::compose::GetCombineImageWith(kernels, k.Y(0), k.U(0), k.V(0), k.Y(1), k.U(1), k.V(1), k.Y(2),
                                                  k.U(2), k.V(2), std::uint16_t(k.W), std::uint16_t(k.H), &c),
              ZELVO_OK);
    return WindowBytes(c, w, n);
}

// The same through described frames of one format in and out.
std::vector<std::uint8_t> Described(const RowKernels& kernels, CombineParam& c, const Cameras& k, std::uint32_t format,
                                    std::size_t w, std::size_t n)
{
    ImageLayout layout;
    layout.format = format;
    DescribedFrame left(layout, k.W, k.H), centre(layout, k.W, k.H), right(layout, k.W, k.H);
    left.Load(k.Y(0), k.U(0), k.V(0));
    centre.Load(k.Y(1), k.U(1), k.V(1));
    right.Load(k.Y(2), k.U(2), k.V(2));
    DescribedFrame out(layout, int(w), int(n));
    EXPECT_EQ(zelvo::compose::ComposeImageWith(kernels, left.Image(), centre.Image(), right.Image(),
                                               std::uint16_t(k.W), std::uint16_t(k.H), out.Image(), 0, 65535, &c),
              ZELVO_OK);
    return out.Packed();
}

// Every kernel set, packed and described as I420 and NV12, against the
// plain set's packed frame.
void ExpectAllAlike(CombineParam& c, const Cameras& k)
{
    std::uint16_t w = 0, n = 0;
    ASSERT_EQ(Zelvo_SetShowMode(c.showMode, &c, &w, &n), ZELVO_OK);
    const std::vector<std::uint8_t> plain = Packed(zelvo::compose::PlainRowKernels(), c, k, w, n);
    for (const NamedRowKernels& set : AvailableRowKernels()) {
        SCOPED_TRACE(set.name);
        EXPECT_EQ(FirstDifference(Packed(set.kernels, c, k, w, n), plain), -1) << "packed";
        EXPECT_EQ(FirstDifference(Described(set.kernels, c, k, ZELVO_FORMAT_I420, w, n), plain), -1) << "I420";
        EXPECT_EQ(FirstDifference(Described(set.kernels, c, k, ZELVO_FORMAT_NV12, w, n), plain), -1) << "NV12";
    }
}

// A rig as users ran it: cameras of 64 x 6, left blend zone 64 .. 95, no
// right one, true-position chroma only, never measured.
TEST(EnhancedBounds, RecordedRigComposesAlikeOnEverySetAndLayout)
{
    const std::string dir = std::string(ZELVO_TEST_DATA) + "/enhanced-avx2-chroma/";
    LoadedRig r(dir + "rig.cfg");
    ASSERT_EQ(r.loaded, ZELVO_OK);
    Cameras k{64, 6, {ReadFile(dir + "cam0"), ReadFile(dir + "cam1"), ReadFile(dir + "cam2")}};
    for (const auto& f : k.frame) ASSERT_EQ(f.size(), 64u * 6 * 3 / 2);
    r.context.showMode = 0;
    const ZelvoEnhanceSettings settings{ZELVO_ENHANCE_CHROMA, 0, 0};
    ASSERT_EQ(Zelvo_SetEnhancedMode(&r.context, &settings), ZELVO_OK);
    ExpectAllAlike(r.context, k);
}

// A rig of W x H cameras whose side cameras see the panorama through a
// small slant, shift and scale, each centred at or inside the centre
// frame's edge (every entry inside its frame valid, the
// rest not), with the given bounds, loaded.
struct SlantedRig {
    std::string path;
    std::vector<MapEntry> table;
    SlantedRig(int W, int H, const int bounds[4], int fullStart, int fullEnd, std::mt19937& rng)
    {
        Header h = CameraHeader(std::uint16_t(W), std::uint16_t(H));
        h.leftBlendStart = std::uint16_t(bounds[0]);
        h.leftBlendEnd = std::uint16_t(bounds[1]);
        h.rightBlendStart = std::uint16_t(bounds[2]);
        h.rightBlendEnd = std::uint16_t(bounds[3]);
        h.fullStartX = std::uint16_t(fullStart);
        h.fullEndX = std::uint16_t(fullEnd);
        table.resize(std::size_t(3 * W) * std::size_t(H));
        std::uniform_real_distribution<double> slant(-0.02, 0.02), scale(0.95, 1.05), shift(-1, 1);
        for (int side = 0; side < 2; ++side) {
            const double a = slant(rng), k = scale(rng), dx = shift(rng), dy = shift(rng);
            // The middle of the side camera's view: at the centre frame's
            // edge or up to a third into it, so that its blend zone and
            // fill columns are seen in full or in part.
            const double inward = std::uniform_real_distribution<double>(0, W / 3.0)(rng);
            const double centreX = side == 0 ? W + inward : 2 * W - inward;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < 3 * W; ++x) {
                    if (side == 0 ? x >= 2 * W : x < W) continue;
                    const double u = W / 2.0 + dx + k * (x - centreX) + a * (y - H / 2.0);
                    const double v = H / 2.0 + dy + k * (y - H / 2.0) - a * (x - centreX);
                    MapEntry& e = table[std::size_t(y) * std::size_t(3 * W) + std::size_t(x)];
                    e = MapEntry{0, 0, 0, 0, 0};
                    if (u < 0 || v < 0 || u >= W - 2 || v >= H - 2) continue;
                    const double fu = std::floor(u), fv = std::floor(v);
                    e = MapEntry{std::uint16_t(fu), std::uint16_t(fv), std::uint16_t(256 - std::lround((u - fu) * 256)),
                                 std::uint16_t(256 - std::lround((v - fv) * 256)), 1};
                }
        }
        path = TempPath("slanted-rig.cfg");
        WriteFile(path, ConfigBytes(h, table));
    }
};

Cameras RandomCameras(int W, int H, std::mt19937& rng)
{
    Cameras k{W, H, {}};
    for (auto& f : k.frame) {
        f.resize(std::size_t(W) * std::size_t(H) * 3 / 2);
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    }
    return k;
}

// Every zone end over a whole period of the chroma steps (32 columns and
// more), and random rigs with bounds anywhere in the centre frame: sizes,
// flags, windows and measurements vary.
TEST(EnhancedBounds, AnyBlendBoundsComposeAlikeOnEverySetAndLayout)
{
    std::mt19937 rng(2027);
    struct Case {
        int W, H;
        int bounds[4];
        std::uint32_t flags;
        bool measure;
    };
    std::vector<Case> cases;
    for (int d = 1; d <= 64; ++d) {
        cases.push_back(Case{64, 6, {64, 64 + d, 128, 128}, ZELVO_ENHANCE_CHROMA, false});
        cases.push_back(Case{64, 6, {64, 64, 128 - d, 128}, ZELVO_ENHANCE_CHROMA, false});
        cases.push_back(Case{128, 8, {128 + d / 3, 128 + d, 256 - d, 256 - d / 2}, ZELVO_ENHANCE_ALL, true});
    }
    const std::uint32_t flagSets[] = {2, 3, 6, 7, 1, 4, 5};
    for (int i = 0; i < 200; ++i) {
        const int W = 32 * UniformInt(rng, 1, 4) + 2 * UniformInt(rng, 0, 3) * (UniformInt(rng, 0, 3) == 0);
        const int H = UniformInt(rng, 2, 12);
        Case c{W, H, {}, flagSets[UniformInt(rng, 0, 6)], UniformInt(rng, 0, 1) == 0};
        for (int& b : c.bounds) b = UniformInt(rng, W, 2 * W);
        std::sort(c.bounds, c.bounds + 4);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << ", zones " << c.bounds[0] << ".." << c.bounds[1]
                                          << " and " << c.bounds[2] << ".." << c.bounds[3] << ", flags " << c.flags);
        const bool whole = UniformInt(rng, 0, 1) == 0;
        const int fullStart = whole ? 0 : 2 * UniformInt(rng, 0, c.W / 2);
        const int fullEnd = whole ? 3 * c.W : 3 * c.W - UniformInt(rng, 0, c.W);
        SlantedRig rig(c.W, c.H, c.bounds, fullStart, fullEnd, rng);
        LoadedRig r(rig.path);
        ASSERT_EQ(r.loaded, ZELVO_OK);
        r.context.showMode = 0;
        const ZelvoEnhanceSettings settings{c.flags, 0, 0};
        ASSERT_EQ(Zelvo_SetEnhancedMode(&r.context, &settings), ZELVO_OK);
        const Cameras k = RandomCameras(c.W, c.H, rng);
        if (c.measure) {
            ZelvoImage images[3];
            for (int i = 0; i < 3; ++i) {
                images[i] = ZelvoImage{ZELVO_FORMAT_I420,
                                       {const_cast<std::uint8_t*>(k.Y(i)), const_cast<std::uint8_t*>(k.U(i)),
                                        const_cast<std::uint8_t*>(k.V(i))},
                                       {c.W, c.W / 2, c.W / 2}};
            }
            ASSERT_EQ(Zelvo_MeasureExposure(&images[0], &images[1], &images[2], std::uint16_t(c.W),
                                            std::uint16_t(c.H), &r.context),
                      ZELVO_OK);
        }
        ExpectAllAlike(r.context, k);
        if (HasFailure()) break;
    }
}

}  // namespace
