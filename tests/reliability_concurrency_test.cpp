// Contexts used from many threads at once: each thread with its own
// context, frames and files (nothing shared but the library's code and
// whatever state it keeps, which these tests would expose), and one
// context composed in bands of rows by many threads. Run under
// ThreadSanitizer too (ZELVO_TSAN=ON).
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "support/config_fixture.h"
#include "zelvo.h"

namespace {

using namespace zelvo_test;

constexpr int kThreads = 8;
constexpr int kRounds = 3;            // load, compose, release per round
constexpr int kFramesPerRound = 6;    // alternating full and cropped mode

struct Rig {
    int width, height;
};
constexpr Rig kRigs[] = {{64, 32}, {48, 16}, {32, 24}};

std::uint32_t Mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// A config file with a varied table (about one entry in nine not valid).
std::string MakeConfig(const Rig& rig, int index)
{
    const Header h = CameraHeader(static_cast<std::uint16_t>(rig.width), static_cast<std::uint16_t>(rig.height));
    std::vector<MapEntry> table = UniformTable(h);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::uint32_t r = Mix(static_cast<std::uint32_t>(i * 4 + static_cast<std::size_t>(index)));
        table[i] = MapEntry{static_cast<std::uint16_t>(r % static_cast<std::uint32_t>(rig.width - 1)),
                            static_cast<std::uint16_t>((r >> 8) % static_cast<std::uint32_t>(rig.height - 1)),
                            static_cast<std::uint16_t>((r >> 4) % 257), static_cast<std::uint16_t>((r >> 12) % 257),
                            static_cast<std::uint16_t>((r >> 20) % 9 != 0)};
    }
    const std::string path = TempPath("rig" + std::to_string(index) + ".cfg");
    WriteFile(path, ConfigBytes(h, table));
    return path;
}

// The three frames of one frame set, I420, contents fixed by the seed.
struct FrameSet {
    std::vector<std::uint8_t> y[3], u[3], v[3];

    FrameSet(const Rig& rig, std::uint32_t seed)
    {
        const std::uint32_t luma = static_cast<std::uint32_t>(rig.width * rig.height);
        for (std::uint32_t k = 0; k < 3; ++k) {
            y[k].resize(luma);
            u[k].resize(luma / 4);
            v[k].resize(luma / 4);
            for (std::uint32_t i = 0; i < luma; ++i) y[k][i] = static_cast<std::uint8_t>(Mix(seed + 3 * i + k));
            for (std::uint32_t i = 0; i < luma / 4; ++i) {
                u[k][i] = static_cast<std::uint8_t>(Mix(seed ^ (0x1000u + 5 * i + k)));
                v[k][i] = static_cast<std::uint8_t>(Mix(seed ^ (0x2000u + 7 * i + k)));
            }
        }
    }
};

std::uint32_t SeedOf(int thread, int round, int frame)
{
    return static_cast<std::uint32_t>((thread * kRounds + round) * kFramesPerRound + frame) * 2654435761u;
}

// Composes one frame set and returns the frame the mode reports.
std::vector<std::uint8_t> Compose(CombineParam& c, const Rig& rig, std::uint8_t mode, std::uint32_t seed)
{
    const FrameSet f(rig, seed);
    std::uint16_t w = 0, h = 0;
    if (Zelvo_SetShowMode(mode, &c, &w, &h) != ZELVO_OK) return {};
    const std::uint8_t result = Zelvo_GetCombineImage(
        f.y[0].data(), f.u[0].data(), f.v[0].data(), f.y[1].data(), f.u[1].data(), f.v[1].data(), f.y[2].data(),
        f.u[2].data(), f.v[2].data(), static_cast<std::uint16_t>(rig.width), static_cast<std::uint16_t>(rig.height),
        &c);
    if (result != ZELVO_OK) return {};
    return std::vector<std::uint8_t>(c.output, c.output + std::size_t{w} * h * 3 / 2);
}

// Many contexts at once: every thread loads its own context (rigs of three
// sizes), composes frame sets in both modes and releases it, three rounds,
// all threads starting each round together. The frames must equal those
// of the same calls made one after another on a single thread afterwards.
// (The multi-threaded part runs first, so that any state the library sets
// up on its first composition is set up under contention.)
TEST(Concurrency, ManyContextsComposeAtOnce)
{
    std::string paths[std::size(kRigs)];
    for (std::size_t k = 0; k < std::size(kRigs); ++k) paths[k] = MakeConfig(kRigs[k], static_cast<int>(k));
    const long live = zelvo::LiveAllocations();

    std::vector<std::vector<std::uint8_t>> frames(kThreads * kRounds * kFramesPerRound);
    std::vector<int> failures(kThreads, 0);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::size_t k = static_cast<std::size_t>(t) % std::size(kRigs);
            for (int r = 0; r < kRounds; ++r) {
                start.arrive_and_wait();
                CombineParam c{};
                if (Zelvo_InitCombineParam(&c, paths[k].c_str()) != ZELVO_OK) ++failures[t];
                for (int f = 0; f < kFramesPerRound; ++f) {
                    std::vector<std::uint8_t>& out = frames[static_cast<std::size_t>((t * kRounds + r) * kFramesPerRound + f)];
                    out = Compose(c, kRigs[k], static_cast<std::uint8_t>(f % 2), SeedOf(t, r, f));
                    if (out.empty()) ++failures[t];
                }
                if (Zelvo_ReleaseRC(&c) != ZELVO_OK) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(zelvo::LiveAllocations(), live) << "every thread released what it loaded";

    for (std::size_t k = 0; k < std::size(kRigs); ++k) {
        CombineParam c{};
        ASSERT_EQ(Zelvo_InitCombineParam(&c, paths[k].c_str()), ZELVO_OK);
        for (int t = static_cast<int>(k); t < kThreads; t += static_cast<int>(std::size(kRigs)))
            for (int r = 0; r < kRounds; ++r)
                for (int f = 0; f < kFramesPerRound; ++f) {
                    SCOPED_TRACE(::testing::Message() << "thread " << t << ", round " << r << ", frame " << f);
                    const std::vector<std::uint8_t> alone =
                        Compose(c, kRigs[k], static_cast<std::uint8_t>(f % 2), SeedOf(t, r, f));
                    ASSERT_FALSE(alone.empty());
                    EXPECT_EQ(frames[static_cast<std::size_t>((t * kRounds + r) * kFramesPerRound + f)], alone);
                }
        Zelvo_ReleaseRC(&c);
    }
}

// Crop updates, loads and compositions on separate files at once: each
// thread moves its own file's rectangle and finds exactly its own values
// when it loads the file again.
TEST(Concurrency, UpdatesAndLoadsOfSeparateFilesAtOnce)
{
    constexpr int kIterations = 12;
    const Rig rig = kRigs[0];  // full-mode columns 32 .. 160, 32 rows
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) paths.push_back(MakeConfig(rig, 10 + t));
    const long live = zelvo::LiveAllocations();

    std::vector<int> failures(kThreads, 0);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                const std::uint16_t x0 = static_cast<std::uint16_t>(32 + 4 * ((t + i) % 8));
                const std::uint16_t x1 = static_cast<std::uint16_t>(160 - 4 * (i % 5));
                const std::uint16_t y0 = static_cast<std::uint16_t>(2 * (t % 4));
                const std::uint16_t y1 = static_cast<std::uint16_t>(32 - 2 * (i % 3));
                if (Zelvo_UpdateConfigFile(x0, x1, y0, y1, paths[static_cast<std::size_t>(t)].c_str()) != ZELVO_OK)
                    ++failures[t];
                CombineParam c{};
                if (Zelvo_InitCombineParam(&c, paths[static_cast<std::size_t>(t)].c_str()) != ZELVO_OK ||
                    c.cropStartX != x0 || c.cropEndX != x1 || c.cropStartY != y0 || c.cropEndY != y1)
                    ++failures[t];
                if (Compose(c, rig, 1, SeedOf(t, 0, i)).size() != static_cast<std::size_t>((x1 - x0) * (y1 - y0) * 3 / 2))
                    ++failures[t];
                Zelvo_ReleaseRC(&c);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(zelvo::LiveAllocations(), live);
}

// One context composed in bands of rows from many threads at once, a frame
// at a time: bands of 2, 4 and 6 rows dealt out round-robin, the window of
// odd height (rows 2 .. 30, so the last band ends on a lone row). Each
// frame must equal the frame of one Zelvo_GetCombineImage call, in both
// modes, and the bytes after it must stay untouched.
TEST(Concurrency, OneContextComposedInBandsFromManyThreads)
{
    const Rig rig = kRigs[0];
    const std::string path = MakeConfig(rig, 30);
    ASSERT_EQ(Zelvo_UpdateConfigFile(40, 152, 2, 31, path.c_str()), ZELVO_OK);
    CombineParam banded{}, whole{};
    ASSERT_EQ(Zelvo_InitCombineParam(&banded, path.c_str()), ZELVO_OK);
    ASSERT_EQ(Zelvo_InitCombineParam(&whole, path.c_str()), ZELVO_OK);
    const std::size_t bufferBytes = std::size_t{banded.mapWidth} * banded.mapHeight * 3 / 2;

    constexpr int kFrames = 8;
    for (int frame = 0; frame < kFrames; ++frame) {
        const std::uint8_t mode = static_cast<std::uint8_t>(frame % 2);
        std::uint16_t w = 0, n = 0;
        ASSERT_EQ(Zelvo_SetShowMode(mode, &banded, &w, &n), ZELVO_OK);
        ASSERT_EQ(Zelvo_SetShowMode(mode, &whole, &w, &n), ZELVO_OK);
        ASSERT_EQ(n % 2, mode == 0 ? 0 : 1);
        const FrameSet f(rig, SeedOf(99, frame, 0));
        std::memset(banded.output, 0xA5, bufferBytes);
        std::memset(whole.output, 0xA5, bufferBytes);

        struct Band {
            std::uint16_t first, count;
        };
        std::vector<Band> bands;
        for (int row = 0, k = frame; row < n; ++k) {
            const int count = 2 * (1 + k % 3);
            bands.push_back(Band{static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(count)});
            row += count;
        }
        std::vector<int> failures(kThreads, 0);
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (std::size_t b = static_cast<std::size_t>(t); b < bands.size(); b += kThreads)
                    if (Zelvo_GetCombineImageRows(f.y[0].data(), f.u[0].data(), f.v[0].data(), f.y[1].data(),
                                                  f.u[1].data(), f.v[1].data(), f.y[2].data(), f.u[2].data(),
                                                  f.v[2].data(), static_cast<std::uint16_t>(rig.width),
                                                  static_cast<std::uint16_t>(rig.height), bands[b].first,
                                                  bands[b].count, &banded) != ZELVO_OK)
                        ++failures[t];
            });
        }
        for (std::thread& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

        ASSERT_EQ(Zelvo_GetCombineImage(f.y[0].data(), f.u[0].data(), f.v[0].data(), f.y[1].data(), f.u[1].data(),
                                        f.v[1].data(), f.y[2].data(), f.u[2].data(), f.v[2].data(),
                                        static_cast<std::uint16_t>(rig.width),
                                        static_cast<std::uint16_t>(rig.height), &whole),
                  ZELVO_OK);
        EXPECT_EQ(std::memcmp(banded.output, whole.output, bufferBytes), 0) << "frame " << frame;
    }
    Zelvo_ReleaseRC(&banded);
    Zelvo_ReleaseRC(&whole);
}

}  // namespace
