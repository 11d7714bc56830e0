// Banded composition (Zelvo_GetCombineImageRows): a band writes exactly its
// rows of the frame and nothing else, bands in any order and on any number
// of threads give the frame of one Zelvo_GetCombineImage call, and the
// band's own checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/compose_ready.h"
#include "support/compose_reference.h"
#include "support/compose_scene.h"
#include "support/compose_smooth.h"
#include "zelvo.h"

namespace {

using zelvo_test::FirstDifference;
using zelvo_test::Scene;
using zelvo_test::UniformInt;

// Runs one band through Scene::ComposeWith, which supplies the nine planes, the camera size and
// the context to the lambda; only the rows come from the caller. Both ints are cast to 16 bits
// without a check, so callers must keep them within 0 to 65535.
std::uint8_t ComposeBand(Scene& s, int firstRow, int rowCount)
{
    return s.ComposeWith([firstRow, rowCount](const std::uint8_t* ly, const std::uint8_t* lu, const std::uint8_t* lv,
                                              const std::uint8_t* cy, const std::uint8_t* cu, const std::uint8_t* cv,
                                              const std::uint8_t* ry, const std::uint8_t* ru, const std::uint8_t* rv,
                                              std::uint16_t width, std::uint16_t height, CombineParam* context) {
        return Zelvo_GetCombineImageRows(ly, lu, lv, cy, cu, cv, ry, ru, rv, width, height,
                                         static_cast<std::uint16_t>(firstRow), static_cast<std::uint16_t>(rowCount),
                                         context);
    });
}

// The window of the scene's mode: its width and height.
void WindowOf(const Scene& s, int* w, int* n)
{
    // Mode 0 takes the full-mode columns and the map's whole height; other modes take the crop
    // rectangle. Either size can come out zero or negative, so the random tests look at it before
    // they draw rows from it.
    const CombineParam& c = s.context;
    *w = c.showMode == 0 ? c.fullEndX - c.fullStartX : c.cropEndX - c.cropStartX;
    *n = c.showMode == 0 ? c.mapHeight : c.cropEndY - c.cropStartY;
}

// What the store holds after composing output rows first .. end - 1 into
// an untouched buffer: those luma rows and the chroma rows of their pairs
// from the model's whole frame (a lone last row has no chroma row).
std::vector<std::uint8_t> ExpectedBand(const Scene& s, const std::vector<std::uint8_t>& whole, int first, int end)
{
    // The marker fills the guard bytes as well, so comparing the whole store also catches a write
    // outside the frame.
    std::vector<std::uint8_t> expected(s.store.size(), Scene::kUntouched);
    int w, n;
    WindowOf(s, &w, &n);
    // Behind the guard bytes come luma, U and V. V starts at luma * 5 / 4, which for an odd height
    // is not directly behind the last U row: 24 x 7 has 168 luma bytes and 3 U rows of 12, ending
    // at 204, while V starts at 210.
    const std::size_t g = Scene::kGuardBytes, luma = std::size_t(w) * std::size_t(n), cw = std::size_t(w / 2);
    auto copy = [&](std::size_t from, std::size_t bytes) {
        std::copy(whole.begin() + static_cast<long>(g + from), whole.begin() + static_cast<long>(g + from + bytes),
                  expected.begin() + static_cast<long>(g + from));
    };
    copy(std::size_t(first) * std::size_t(w), std::size_t(end - first) * std::size_t(w));
    // Truncating division is what drops the lone last row: with n = 7, first 4 and end 7 give
    // chroma row 2 only, and first 6 and end 7 give the empty range 3 to 3.
    const std::size_t chromaFirst = std::size_t(first / 2), chromaEnd = std::size_t(end / 2);
    copy(luma + chromaFirst * cw, (chromaEnd - chromaFirst) * cw);
    copy(luma * 5 / 4 + chromaFirst * cw, (chromaEnd - chromaFirst) * cw);
    return expected;
}

// Random bands that cover rows 0 .. n - 1: whole row pairs, the last one
// to the end (or past it), in random order.
std::vector<std::pair<int, int>> RandomBands(std::mt19937& rng, int n)
{
    std::vector<std::pair<int, int>> bands;
    for (int first = 0; first < n;) {
        // Even counts keep the next first row even, as the call requires. Only the band that
        // reaches n may be odd, and since its count is at least n - first, adding it to first also
        // ends the loop.
        int count = 2 * UniformInt(rng, 1, 4);
        if (first + count >= n) count = n - first + (UniformInt(rng, 0, 2) == 0 ? UniformInt(rng, 0, 5) : 0);
        bands.emplace_back(first, count);
        first += count;
    }
    std::shuffle(bands.begin(), bands.end(), rng);
    return bands;
}

TEST(ComposeBands, EachBandWritesExactlyItsRows)
{
    std::mt19937 rng(1234);
    int checked = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        Scene s = iteration % 2 == 0
                      ? zelvo_test::RandomScene(rng)
                      : zelvo_test::SmoothScene(rng, 2 * UniformInt(rng, 16, 50), UniformInt(rng, 2, 20));
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        zelvo_test::ReadyTable ready(s.context);  // bands on the ready form where the table has one
        std::uint8_t code = 255;
        const std::vector<std::uint8_t> whole = s.Expected(&code);
        // Refused scenes and empty windows have no band to compare; the count checked after the
        // loop keeps these skips from hollowing out the test.
        if (code != 0) continue;
        int w, n;
        WindowOf(s, &w, &n);
        if (w <= 0 || n <= 0) continue;
        const int first = 2 * UniformInt(rng, 0, (n - 1) / 2);
        // The half is rounded up, so an even count can also pass an odd end: with n = 7 and first
        // = 4 the bound is 2 pairs, rows 4 to 7, which the call must clip to 6. A count of 0 is
        // possible too; then end equals first and the expected store is all marker.
        int count = 2 * UniformInt(rng, 0, (n - first + 1) / 2);
        if (UniformInt(rng, 0, 2) == 0) count = n - first + UniformInt(rng, 0, 3);  // to the end or past it
        const int end = std::min(n, first + count);
        std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
        ASSERT_EQ(ComposeBand(s, first, count), 0) << "rows " << first << " + " << count << " of " << n;
        const long at = FirstDifference(s.store, ExpectedBand(s, whole, first, end));
        // FirstDifference gives -1 for equal buffers and otherwise an index into the store; taking
        // off the guard bytes makes the message count from the first output byte, so a negative
        // number there means the leading guard was hit.
        ASSERT_EQ(at, -1) << "rows " << first << " + " << count << " of " << n << ", output byte "
                          << at - static_cast<long>(Scene::kGuardBytes);
        ++checked;
    }
    EXPECT_GT(checked, 200);
}

TEST(ComposeBands, BandsInAnyOrderGiveTheWholeFrame)
{
    std::mt19937 rng(5678);
    for (int iteration = 0; iteration < 300; ++iteration) {
        Scene s = iteration % 2 == 0
                      ? zelvo_test::RandomScene(rng)
                      : zelvo_test::SmoothScene(rng, 2 * UniformInt(rng, 16, 60), UniformInt(rng, 1, 21));
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        zelvo_test::ReadyTable ready(s.context);
        std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
        // The reference here is the single call's own output, not the model's, so it must be
        // copied before the store is wiped for the bands.
        const std::uint8_t code = s.Compose();
        const std::vector<std::uint8_t> whole = s.store;
        int w, n;
        WindowOf(s, &w, &n);
        std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
        if (code != 0 || n <= 0) {
            // Refused contexts refuse every band; empty windows write nothing.
            EXPECT_EQ(ComposeBand(s, 0, 2), code);
            EXPECT_EQ(FirstDifference(s.store, whole), -1);
            continue;
        }
        for (auto [first, count] : RandomBands(rng, n)) ASSERT_EQ(ComposeBand(s, first, count), 0);
        const long at = FirstDifference(s.store, whole);
        ASSERT_EQ(at, -1) << "output byte " << at - static_cast<long>(Scene::kGuardBytes);
    }
}

TEST(ComposeBands, BandChecks)
{
    // 16 x 8 cameras, full mode over 24 columns: n = 8; the 7-row variant
    // has a lone last row.
    struct Case {
        const char* name;
        int height;
        int first;
        int count;
        std::uint8_t expected;
        bool writes;
    };
    // Code 6 is the refusal. The parity of the first row counts even when no rows are asked for (3
    // + 0), while an even first row at or past the end is just an empty band (8 + 2, 40 + 2). A
    // band must end on an even row or reach the end: 2 + 3 stops at row 5 and is refused for both
    // heights, but 4 + 3 reaches 7 of 7 and is accepted.
    const Case cases[] = {
        {"odd first row", 8, 1, 2, 6, false},
        {"odd first row and no rows", 8, 3, 0, 6, false},
        {"no rows", 8, 2, 0, 0, false},
        {"first row at the window's end", 8, 8, 2, 0, false},
        {"first row past the window's end", 8, 40, 2, 0, false},
        {"ends inside a row pair", 8, 2, 3, 6, false},
        {"one row pair", 8, 2, 2, 0, true},
        {"past the window's end, clipped", 8, 6, 500, 0, true},
        {"to the lone last row", 7, 4, 3, 0, true},
        {"the lone last row alone", 7, 6, 1, 0, true},
        {"ends inside a pair before the lone row", 7, 2, 3, 6, false},
        {"the largest count", 8, 0, 65535, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(16, c.height);
        s.SetBlend(16, 20, 28, 32);
        s.SetFull(12, 36);
        std::mt19937 rng(1);
        zelvo_test::RandomFrames(rng, s);
        s.FillEntries(MapEntry{2, 2, 100, 200, 1});
        std::uint8_t code = 255;
        const std::vector<std::uint8_t> whole = s.Expected(&code);
        ASSERT_EQ(code, 0);
        const CombineParam before = s.context;
        // The store is not filled first, so the comparison below relies on a new Scene holding the
        // marker throughout.
        EXPECT_EQ(ComposeBand(s, c.first, c.count), c.expected);
        EXPECT_EQ(std::memcmp(&before, &s.context, sizeof before), 0);
        // For the band starting at row 40 this gives 8, less than first; that does no harm because
        // ExpectedBand is called only for cases that write.
        const int end = std::min(c.height, c.first + c.count);
        const std::vector<std::uint8_t> expected = c.writes
                                                       ? ExpectedBand(s, whole, c.first, end)
                                                       : std::vector<std::uint8_t>(s.store.size(), Scene::kUntouched);
        EXPECT_EQ(FirstDifference(s.store, expected), -1);
    }
}

TEST(ComposeBands, RefusesWhatTheWholeCallRefuses)
{
    Scene s(16, 8);
    s.SetBlend(16, 20, 28, 32);
    s.SetFull(12, 36);
    const zelvo_test::FramePlanes f = s.Planes();
    const std::uint8_t* planes[9] = {f.leftY,   f.leftU,  f.leftV,  f.centerY, f.centerU,
                                     f.centerV, f.rightY, f.rightU, f.rightV};
    for (int i = 0; i < 9; ++i) {
        const std::uint8_t* p[9];
        // The pointers are copied afresh on each pass, so exactly one plane is null per call.
        std::copy(planes, planes + 9, p);
        p[i] = nullptr;
        EXPECT_EQ(
            Zelvo_GetCombineImageRows(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], 16, 8, 0, 2, &s.context), 6)
            << "plane " << i;
    }
    const std::uint8_t* p[9];
    std::copy(planes, planes + 9, p);
    EXPECT_EQ(Zelvo_GetCombineImageRows(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], 16, 8, 0, 2, nullptr), 6);
    EXPECT_EQ(Zelvo_GetCombineImageRows(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], 15, 8, 0, 2, &s.context),
              6);
    EXPECT_EQ(Zelvo_GetCombineImageRows(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], 16, 9, 0, 2, &s.context),
              6);
    s.SetBlend(20, 16, 28, 32);
    // Asking for 0 rows shows that the context is checked before an empty band returns 0; the left
    // blend zone now starts at 20 and ends at 16.
    EXPECT_EQ(Zelvo_GetCombineImageRows(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], 16, 8, 0, 0, &s.context),
              6)
        << "a broken context is refused even for no rows";
    // One check after all the refused calls is enough, since nothing refills the store between
    // them.
    for (std::size_t i = 0; i < s.store.size(); ++i) ASSERT_EQ(s.store[i], Scene::kUntouched) << i;
}

TEST(ComposeBands, ThreadsComposingBandsOfOneFrameAtOnce)
{
    // Several threads take bands of one frame from a shared counter, many
    // frames over; each frame must equal the single call's. Run under
    // ThreadSanitizer in its own build.
    std::mt19937 rng(99);
    Scene s = zelvo_test::SmoothScene(rng, 160, 60);
    s.SetFull(8, 472);
    std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
    // This call must come before the ready table is attached below, so that the reference frame is
    // made from the plain table.
    ASSERT_EQ(s.Compose(), 0);
    const std::vector<std::uint8_t> whole = s.store;
    // The bands read the ready form (shared, read-only) and must give the
    // plain table's frame.
    zelvo_test::ReadyTable ready(s.context);
    ASSERT_TRUE(ready.Attached());
    int w, n;
    WindowOf(s, &w, &n);
    ASSERT_EQ(n, 60);

    constexpr int kThreads = 6;
    constexpr int kFrames = 40;
    for (int frame = 0; frame < kFrames; ++frame) {
        std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
        std::vector<std::pair<int, int>> bands = RandomBands(rng, n);
        // fetch_add gives each band index to one thread only, and a thread stops at the first
        // index past the list. The threads write the shared store without a lock, which works
        // because whole row pairs keep both the luma and the chroma rows of different bands apart.
        std::atomic<std::size_t> next{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (std::size_t b; (b = next.fetch_add(1)) < bands.size();)
                    if (ComposeBand(s, bands[b].first, bands[b].second) != 0) failures.fetch_add(1);
            });
        // Joining makes all the threads' writes visible before the store is compared.
        for (std::thread& th : threads) th.join();
        ASSERT_EQ(failures.load(), 0);
        const long at = FirstDifference(s.store, whole);
        ASSERT_EQ(at, -1) << "frame " << frame << ", output byte " << at - static_cast<long>(Scene::kGuardBytes);
    }
}

}  // namespace
