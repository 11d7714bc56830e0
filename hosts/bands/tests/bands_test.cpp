// The hosts' band runner: bands of any count on pools of any size, and
// jobs from several threads on one pool at once, give the bytes and the
// result code of one whole-window call; every band runs exactly once; a
// pool that cannot start its workers runs the bands on the calling thread;
// a pool is freed whether it ever ran or not.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/compose_scene.h"
#include "support/config_fixture.h"
#include "support/wide_rig.h"
#include "zelvo.h"
#include "zelvo_bands.h"
#include "zelvo_bands_seam.h"

namespace {

using zelvo_test::FirstDifference;
using zelvo_test::Scene;

// The scene's camera frames as descriptors, and an output of its window.
struct Frames {
    // Only points into the scene's vectors, so the scene must outlive this object and its planes
    // must not be resized meanwhile.
    explicit Frames(Scene& s)
    {
        std::vector<std::uint8_t>* planes[3][3] = {{&s.leftY, &s.leftU, &s.leftV},
                                                   {&s.centerY, &s.centerU, &s.centerV},
                                                   {&s.rightY, &s.rightU, &s.rightV}};
        for (int c = 0; c < 3; ++c) {
            cams[c].format = ZELVO_FORMAT_I420;
            for (int p = 0; p < 3; ++p) cams[c].planes[p] = planes[c][p]->data();
            cams[c].strides[0] = s.W;
            cams[c].strides[1] = cams[c].strides[2] = s.W / 2;
        }
        const CombineParam& c = s.context;
        // The same rule as Zelvo_SetShowMode: mode 0 spans the full columns over every map row,
        // any other value the cropped rectangle.
        const bool full = c.showMode == 0;
        // The 16-bit fields promote to int, so a reversed rectangle gives a negative difference.
        // It is clamped to 0, because Output turns these sizes into size_t.
        w = std::max(0, full ? c.fullEndX - c.fullStartX : c.cropEndX - c.cropStartX);
        n = std::max(0, full ? int(c.mapHeight) : c.cropEndY - c.cropStartY);
    }
    ZelvoImage cams[3]{};
    int w = 0, n = 0;
};

// An output buffer of the window (at least a byte per plane) and its descriptor.
struct Output {
    // The fill value marks bytes no call wrote, so a comparison also catches a stray write. For w
    // = 5, n = 3 the buffer has 15 luma bytes and 2 + 2 chroma bytes. An empty window still gets 3
    // bytes, one for each plane pointer.
    Output(int w, int n)
        : bytes(std::size_t(std::max(1, w * n)) + 2 * std::size_t(std::max(1, (w / 2) * (n / 2))), Scene::kUntouched)
    {
        // Must repeat the sizes of the initializer above, or the V plane would run past the
        // buffer.
        const std::size_t luma = std::size_t(std::max(1, w * n)), chroma = std::size_t(std::max(1, (w / 2) * (n / 2)));
        image.format = ZELVO_FORMAT_I420;
        image.planes[0] = bytes.data();
        image.planes[1] = bytes.data() + luma;
        image.planes[2] = bytes.data() + luma + chroma;
        image.strides[0] = w;
        image.strides[1] = image.strides[2] = w / 2;
    }
    // image points into this buffer, so a copied Output would still describe the original's bytes;
    // pass it by reference.
    std::vector<std::uint8_t> bytes;
    ZelvoImage image{};
};

// The reference result: first row 0 with count 0xFFFF composes the whole window in a single
// library call.
std::uint8_t OneCall(Scene& s, const Frames& f, Output& out)
{
    return Zelvo_ComposeImage(&f.cams[0], &f.cams[1], &f.cams[2], static_cast<std::uint16_t>(s.W),
                              static_cast<std::uint16_t>(s.H), &out.image, 0, 0xFFFF, &s.context);
}

// f.n must be the window's height, since the runner divides exactly that many rows. It also limits
// the bands to one per row pair: 9 rows make 5 pairs, so a request for 300 runs 5.
std::uint8_t Banded(ZelvoBands* pool, Scene& s, const Frames& f, Output& out, unsigned bands)
{
    return zelvo_bands_compose(pool, &f.cams[0], &f.cams[1], &f.cams[2], static_cast<std::uint16_t>(s.W),
                               static_cast<std::uint16_t>(s.H), &out.image, static_cast<unsigned>(f.n), bands,
                               &s.context);
}

TEST(Bands, EveryBandCountOnEveryPoolSizeGivesTheOneCallFrame)
{
    std::mt19937 rng(20270103);
    for (unsigned threads : {1u, 2u, 3u, 4u, 7u, 16u}) {
        ZelvoBands* pool = zelvo_bands_new(threads);
        ASSERT_NE(pool, nullptr);
        // Only a lower bound, because the system may grant fewer workers than asked for.
        ASSERT_GE(zelvo_bands_threads(pool), 1u);
        for (int trial = 0; trial < 40; ++trial) {
            Scene s = zelvo_test::RandomScene(rng, 20, 70);
            const Frames f(s);
            Output expected(f.w, f.n);
            // Not required to be ZELVO_OK: a scene the library refuses must be refused with the
            // same code in bands.
            const std::uint8_t code = OneCall(s, f, expected);
            // Uneven splits matter here: 10 rows in 3 bands are 5 pairs, shared out as rows 0-1,
            // 2-5 and 6-9.
            for (unsigned bands : {1u, 2u, 3u, 5u, 8u, 35u, 64u, 300u}) {
                // A fresh buffer for each count, so rows left by an earlier run cannot hide a
                // skipped band.
                Output got(f.w, f.n);
                const std::string what = "threads " + std::to_string(threads) + " bands " + std::to_string(bands) +
                                         " trial " + std::to_string(trial);
                EXPECT_EQ(Banded(pool, s, f, got, bands), code) << what;
                EXPECT_EQ(FirstDifference(got.bytes, expected.bytes), -1) << what;
            }
        }
        zelvo_bands_free(pool);
    }
}

TEST(Bands, JobsFromSeveralThreadsOnOnePoolKeepTheirOwnBands)
{
    std::mt19937 rng(7);
    std::vector<Scene> scenes;
    while (scenes.size() < 4) {
        Scene s = zelvo_test::RandomScene(rng, 20, 40);
        const Frames f(s);
        Output probe(f.w, f.n);
        // Eight rows are four pairs, so a request for two or more bands is never cut down to the
        // single direct call. The descriptors in f are not used after the move; each caller builds
        // its own.
        if (f.n >= 8 && OneCall(s, f, probe) == ZELVO_OK) scenes.push_back(std::move(s));
    }
    // At most two workers for four callers, so jobs queue up and callers have to run bands
    // themselves.
    ZelvoBands* pool = zelvo_bands_new(3);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        // i is captured by value because the loop changes it while the threads run; the rest
        // outlives them through the joins below.
        callers.emplace_back([&, i] {
            // One scene per thread, as calls on the same CombineParam must not overlap.
            Scene& s = scenes[i];
            const Frames f(s);
            Output expected(f.w, f.n);
            OneCall(s, f, expected);
            for (unsigned k = 0; k < 200; ++k) {
                Output got(f.w, f.n);
                // Cycles through 2 to 8 bands, so every job goes through the pool's list.
                if (Banded(pool, s, f, got, 2 + k % 7) != ZELVO_OK || got.bytes != expected.bytes) ++wrong;
            }
        });
    }
    // All jobs must have ended before the pool is freed.
    for (std::thread& t : callers) t.join();
    zelvo_bands_free(pool);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Bands, ARefusingLibraryGivesItsCodeFromEveryBandCount)
{
    Scene s(8, 16);
    const Frames f(s);
    Output out(f.w, f.n);
    out.image.planes[1] = nullptr;  // refused by every band
    ZelvoBands* pool = zelvo_bands_new(4);
    // One band returns the library's code directly; the larger counts go through the per-band
    // codes and first_failure.
    for (unsigned bands : {1u, 2u, 4u, 8u}) EXPECT_EQ(Banded(pool, s, f, out, bands), ZELVO_ERR_ARGUMENT) << bands;
    zelvo_bands_free(pool);
}

// A two-camera rig and a four-camera one with an odd-height cropped
// window: every band count gives the frame of one Zelvo_ComposeRig call.
TEST(Bands, RigBandsGiveTheOneCallFrame)
{
    std::mt19937 rng(20270103);
    ZelvoBands* pool = zelvo_bands_new(3);
    ASSERT_NE(pool, nullptr);
    for (int n : {2, 4}) {
        zelvo_test::RigModel rig = zelvo_test::CylindricalRig(n, 32, 24, 30.0, 0.7, 40 + 24 * n, 24, 6, -0.1);
        const std::string path = zelvo_test::TempPath("bands-rig.cfg");
        ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
        // Zeroed because loading leaves showMode untouched.
        CombineParam ctx{};
        ASSERT_EQ(Zelvo_InitCombineParam(&ctx, path.c_str()), ZELVO_OK);
        std::vector<zelvo_test::PlainFrame> frames;
        std::vector<ZelvoImage> cams;
        for (int i = 0; i < n; ++i) frames.emplace_back(32, 24, rng);
        // Descriptors are taken only once all frames exist, since growing the vector may move
        // them.
        for (auto& f : frames) cams.push_back(f.Image());
        for (std::uint8_t mode : {0, 1}) {
            std::uint16_t w = 0, h = 0;
            ASSERT_EQ(Zelvo_SetShowMode(mode, &ctx, &w, &h), ZELVO_OK);
            Output expected(w, h);
            ASSERT_EQ(Zelvo_ComposeRig(cams.data(), std::uint32_t(n), &expected.image, 0, 0xFFFF, &ctx), ZELVO_OK);
            for (unsigned bands : {1u, 2u, 3u, 5u, 64u}) {
                Output got(w, h);
                const std::string what = std::to_string(n) + " cameras, mode " + std::to_string(mode) + ", " +
                                         std::to_string(bands) + " bands";
                EXPECT_EQ(zelvo_bands_compose_rig(pool, cams.data(), std::uint32_t(n), &got.image, h, bands, &ctx),
                          ZELVO_OK) << what;
                EXPECT_EQ(FirstDifference(got.bytes, expected.bytes), -1) << what;
            }
            // A wrong count is refused by every band.
            Output refused(w, h);
            EXPECT_EQ(zelvo_bands_compose_rig(pool, cams.data(), std::uint32_t(n + 1), &refused.image, h, 4, &ctx),
                      ZELVO_ERR_ARGUMENT);
        }
        Zelvo_ReleaseRC(&ctx);
        std::remove(path.c_str());
    }
    zelvo_bands_free(pool);
}

// Counts the calls of each band.
void CountBand(void* data, unsigned band)
{
    // Atomic, so that a band wrongly run twice at the same moment still counts as 2.
    static_cast<std::atomic<int>*>(data)[band].fetch_add(1);
}

// Calls zelvo_bands_run directly, which does not limit the count, so 257 bands really are 257
// calls.
void ExpectEveryBandOnce(ZelvoBands* pool, const std::string& what)
{
    for (unsigned bands : {1u, 2u, 5u, 31u, 257u}) {
        std::vector<std::atomic<int>> calls(bands);
        zelvo_bands_run(pool, bands, CountBand, calls.data());
        for (unsigned b = 0; b < bands; ++b) EXPECT_EQ(calls[b].load(), 1) << what << " band " << b << " of " << bands;
    }
}

int gStartsLeft = 0;
int StartSome(pthread_t* thread, void* (*start)(void*), void* arg)
{
    // Any non-zero result makes zelvo_bands_grow stop asking for workers.
    if (gStartsLeft <= 0) return EAGAIN;
    --gStartsLeft;
    return pthread_create(thread, nullptr, start, arg);
}

TEST(Bands, APoolWithoutWorkersRunsTheBandsOnTheCallingThread)
{
    ExpectEveryBandOnce(nullptr, "no pool");
    const auto create = zelvo_bands_create_thread;
    for (int starts : {0, 1, 2}) {
        gStartsLeft = starts;
        zelvo_bands_create_thread = StartSome;
        ZelvoBands* pool = zelvo_bands_new(6);
        // Restored before the assertion can leave the test, and so that the later grow starts real
        // threads.
        zelvo_bands_create_thread = create;
        ASSERT_NE(pool, nullptr);
        // The caller counts as one thread, so 0 started workers report 1.
        EXPECT_EQ(zelvo_bands_threads(pool), unsigned(starts) + 1);
        ExpectEveryBandOnce(pool, std::to_string(starts) + " workers started");
        // Growing later gets the rest.
        EXPECT_EQ(zelvo_bands_grow(pool, 6), 6u);
        ExpectEveryBandOnce(pool, "grown");
        zelvo_bands_free(pool);
    }
}

TEST(Bands, APoolIsFreedIdleWhetherItRanOrNot)
{
    zelvo_bands_free(nullptr);
    for (int i = 0; i < 50; ++i) {
        // Sizes run from 1 (no workers) to 9. A worker that gets the lock late still sees quit,
        // which it tests before waiting.
        ZelvoBands* pool = zelvo_bands_new(1 + unsigned(i % 9));  // freed at once: workers may not wait yet
        ASSERT_NE(pool, nullptr);
        if (i % 2 == 1) ExpectEveryBandOnce(pool, "pool " + std::to_string(i));
        zelvo_bands_free(pool);
    }
    // The request is cut to the limit, so at most 255 workers are started beside the caller.
    ZelvoBands* pool = zelvo_bands_new(100000);
    EXPECT_EQ(zelvo_bands_threads(pool), unsigned(ZELVO_BANDS_MAX_THREADS));
    zelvo_bands_free(pool);
}

}  // namespace
