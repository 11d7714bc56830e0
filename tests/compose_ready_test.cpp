// The composition-ready form of a loaded table: loading builds it when the
// frames are wide enough for its windows, release frees it, and a load
// that cannot allocate it still succeeds and composes the same bytes from
// the entries. The bytes themselves are held to the model for every
// kernel set by the kernel, band and image tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"
#include "compose/compose.h"
#include "compose/compose_table.h"
#include "support/compose_reference.h"
#include "support/compose_scene.h"
#include "support/config_fixture.h"
#include "zelvo.h"

namespace {

using namespace zelvo_test;
using zelvo::compose::ComposeTableOf;

constexpr int kW = 64, kH = 16;

// A config file for 64 x 16 cameras whose table is smooth (neighbouring
// columns sample neighbouring pixels, slightly scaled), with weights of
// every value and a few invalid entries.
std::vector<std::uint8_t> SmoothConfig()
{
    const Header h = CameraHeader(kW, kH);
    std::vector<MapEntry> table(std::size_t{h.mapWidth} * h.mapHeight);
    std::mt19937 rng(77);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < 3 * kW; ++x) {
            const int u = (x % kW) * 7 / 8, v = std::min(kH - 2, y * 15 / 16);
            table[std::size_t(y) * 3 * kW + std::size_t(x)] =
                MapEntry{static_cast<std::uint16_t>(u), static_cast<std::uint16_t>(v),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 256)),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 256)),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 60) != 0)};
        }
    return ConfigBytes(h, table);
}

// Frames of random content for the loaded context, composed in both modes
// with every kernel set; each output must be the model's. Returns the
// frames of the last set in full mode then cropped mode.
std::vector<std::uint8_t> ExpectEverySetMatchesModel(CombineParam& c)
{
    Scene frames(kW, kH);
    std::mt19937 rng(5);
    RandomFrames(rng, frames);
    const FramePlanes f = frames.Planes();
    const std::size_t bytes = std::size_t(3 * kW) * kH * 3 / 2;
    std::vector<std::uint8_t> composed;
    for (std::uint8_t mode : {0, 1}) {
        std::uint16_t w, h;
        EXPECT_EQ(Zelvo_SetShowMode(mode, &c, &w, &h), ZELVO_OK);
        std::vector<std::uint8_t> expected(bytes, 0);
        EXPECT_EQ(ReferenceCompose(f, kW, kH, &c, expected.data()), ZELVO_OK);
        for (const zelvo::compose::NamedRowKernels& set : zelvo::compose::AvailableRowKernels()) {
            std::fill(c.output, c.output + bytes, std::uint8_t{0});
            EXPECT_EQ(zelvo::compose::GetCombineImageWith(set.kernels, f.leftY, f.leftU, f.leftV, f.centerY,
                                                          f.centerU, f.centerV, f.rightY, f.rightU, f.rightV, kW, kH,
                                                          &c),
                      ZELVO_OK);
            EXPECT_EQ(FirstDifference(std::vector<std::uint8_t>(c.output, c.output + bytes), expected), -1)
                << set.name << ", mode " << int{mode};
        }
        composed.insert(composed.end(), c.output, c.output + bytes);
    }
    return composed;
}

TEST(ComposeReady, LoadingBuildsTheFormAndReleaseFreesIt)
{
    const std::string path = TempPath("ready.cfg");
    WriteFile(path, SmoothConfig());
    const long live = zelvo::LiveAllocations();
    CombineParam c{};
    zelvo::FailNthAllocation(0);
    ASSERT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_OK);
    EXPECT_EQ(zelvo::AllocationsSinceReset(), 3) << "the table, the output buffer and the ready form";
    const zelvo::compose::ComposeTable* ready = ComposeTableOf(c);
    ASSERT_NE(ready, nullptr);
    EXPECT_LE(ready->bytes, std::uint64_t{3} * kW * kH * sizeof(MapEntry)) << "at most the table's own size";
    ExpectEverySetMatchesModel(c);

    // Bounds changed after loading no longer match the form, which then
    // stays unused.
    c.leftBlendEnd = static_cast<std::uint16_t>(c.leftBlendEnd - 4);
    EXPECT_EQ(ComposeTableOf(c), nullptr);
    ExpectEverySetMatchesModel(c);

    EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    EXPECT_EQ(zelvo::LiveAllocations(), live) << "release freed the form with the table";
}

TEST(ComposeReady, WithoutMemoryForTheFormLoadingSucceedsAndComposesTheSameBytes)
{
    const std::string path = TempPath("ready-fail.cfg");
    WriteFile(path, SmoothConfig());
    const long live = zelvo::LiveAllocations();

    CombineParam with{};
    ASSERT_EQ(Zelvo_InitCombineParam(&with, path.c_str()), ZELVO_OK);
    ASSERT_NE(ComposeTableOf(with), nullptr);
    const std::vector<std::uint8_t> fast = ExpectEverySetMatchesModel(with);

    CombineParam without{};
    zelvo::FailNthAllocation(3);  // the ready form
    EXPECT_EQ(Zelvo_InitCombineParam(&without, path.c_str()), ZELVO_OK);
    zelvo::FailNthAllocation(0);
    ASSERT_NE(without.map, nullptr);
    ASSERT_NE(without.output, nullptr);
    EXPECT_EQ(ComposeTableOf(without), nullptr);
    EXPECT_EQ(ExpectEverySetMatchesModel(without), fast);

    EXPECT_EQ(Zelvo_ReleaseRC(&with), ZELVO_OK);
    EXPECT_EQ(Zelvo_ReleaseRC(&without), ZELVO_OK);
    EXPECT_EQ(zelvo::LiveAllocations(), live);
}

TEST(ComposeReady, FramesTooSmallForWindowsGetNoForm)
{
    // Cameras narrower than 32 columns or shorter than 3 rows: the windows
    // never fit, so loading allocates nothing for them.
    for (const auto& [w, h] : {std::pair<int, int>{16, 8}, {30, 16}, {64, 2}}) {
        const Header hd = CameraHeader(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
        const std::string path = TempPath("small.cfg");
        WriteFile(path, ConfigBytes(hd, UniformTable(hd, h >= 3 ? 1 : 0)));
        CombineParam c{};
        zelvo::FailNthAllocation(0);
        ASSERT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_OK) << w << " x " << h;
        EXPECT_EQ(zelvo::AllocationsSinceReset(), 2) << w << " x " << h;
        EXPECT_EQ(ComposeTableOf(c), nullptr);
        EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    }
}

}  // namespace
