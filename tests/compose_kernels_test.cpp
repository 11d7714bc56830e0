// Every set of row kernels this machine runs (plain, portable, and the
// vector sets its CPU has) against the naive reference model: random
// tables of every kind, smooth tables like a rig's (which the vector sets
// take through their fast ways), frames whose planes end at an inaccessible
// page, and the exact division the crossfade kernels use instead of
// dividing. Each scene is composed from its plain table and from the table
// as loading leaves it, with its composition-ready form. Also the choice
// of kernels and its diagnostic cap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compose/compose.h"
#include "compose/rows.h"
#include "support/compose_ready.h"
#include "support/compose_reference.h"
#include "support/compose_scene.h"
#include "support/compose_smooth.h"
#include "zelvo.h"

namespace {

using zelvo::compose::AvailableRowKernels;
using zelvo::compose::KernelLevel;
using zelvo::compose::NamedRowKernels;
using zelvo_test::FirstDifference;
using zelvo_test::Scene;
using zelvo_test::UniformInt;

// Composes the scene with every kernel set, from the plain table and from
// the ready form, and compares the whole store (guards included) and the
// result with the model's. Returns the ready form's steps with windows.
std::size_t ExpectEverySetMatchesModel(Scene& s, const std::string& what)
{
    SCOPED_TRACE(what + ", cameras " + std::to_string(s.W) + " x " + std::to_string(s.H));
    std::uint8_t expectedCode = 255;
    const std::vector<std::uint8_t> expected = s.Expected(&expectedCode);
    zelvo_test::ReadyTable ready(s.context);
    const CombineParam entries = ready.Entries();
    for (const NamedRowKernels& set : AvailableRowKernels()) {
        for (const CombineParam* context : {&entries, static_cast<const CombineParam*>(&s.context)}) {
            SCOPED_TRACE(std::string(set.name) + (context == &entries ? ", plain table" : ", ready form"));
            std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
            const zelvo_test::FramePlanes f = s.Planes();
            const std::uint8_t rc = zelvo::compose::GetCombineImageWith(
                set.kernels, f.leftY, f.leftU, f.leftV, f.centerY, f.centerU, f.centerV, f.rightY, f.rightU, f.rightV,
                static_cast<std::uint16_t>(s.W), static_cast<std::uint16_t>(s.H), context);
            EXPECT_EQ(rc, expectedCode);
            const long at = FirstDifference(s.store, expected);
            EXPECT_EQ(at, -1) << "output byte " << at - static_cast<long>(Scene::kGuardBytes) << ": got "
                              << int{s.store[static_cast<std::size_t>(at)]} << ", expected "
                              << int{expected[static_cast<std::size_t>(at)]};
            if (::testing::Test::HasFailure()) return 0;
        }
    }
    return ready.StepsWithWindows();
}

TEST(ComposeKernels, TheMachineRunsThePlainAndPortableSetsAndItsVectorSets)
{
    const auto sets = AvailableRowKernels();
    ASSERT_GE(sets.size(), 2u);
    EXPECT_STREQ(sets[0].name, "plain");
    EXPECT_STREQ(sets[1].name, "portable");
    for (std::size_t i = 1; i < sets.size(); ++i) EXPECT_GT(sets[i].level, sets[i - 1].level);
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool sse2 = __builtin_cpu_supports("sse2") != 0, avx2 = __builtin_cpu_supports("avx2") != 0;
    bool hasSse2 = false, hasAvx2 = false;
    for (const NamedRowKernels& set : sets) {
        hasSse2 = hasSse2 || std::strcmp(set.name, "sse2") == 0;
        hasAvx2 = hasAvx2 || std::strcmp(set.name, "avx2") == 0;
    }
    EXPECT_EQ(hasSse2, sse2);
    EXPECT_EQ(hasAvx2, avx2);
#endif
    std::string names;
    for (const NamedRowKernels& set : sets) names += std::string(" ") + set.name;
    RecordProperty("kernel_sets", names);
}

TEST(ComposeKernels, RandomScenesMatchTheModelWithEverySet)
{
    // Small scenes of every shape: odd windows and zones, invalid entries
    // anywhere, weights 0 and 256, refused contexts.
    std::mt19937 rng(424242);
    for (int iteration = 0; iteration < 600; ++iteration) {
        Scene s = zelvo_test::RandomScene(rng);
        ExpectEverySetMatchesModel(s, "random scene " + std::to_string(iteration));
        if (HasFailure()) return;
    }
}

TEST(ComposeKernels, WideRandomScenesMatchTheModelWithEverySet)
{
    // Spans of many groups, so that the vector sets run whole steps and
    // their tails, with unsmooth tables.
    std::mt19937 rng(777);
    for (int iteration = 0; iteration < 120; ++iteration) {
        Scene s = zelvo_test::RandomScene(rng, 110, 10);
        ExpectEverySetMatchesModel(s, "wide random scene " + std::to_string(iteration));
        if (HasFailure()) return;
    }
}

TEST(ComposeKernels, SmoothScenesMatchTheModelWithEverySet)
{
    std::mt19937 rng(9001);
    std::size_t withWindows = 0;
    for (int iteration = 0; iteration < 300; ++iteration) {
        const int W = 2 * UniformInt(rng, 17, 100);
        const int H = UniformInt(rng, 2, 40);
        Scene s = zelvo_test::SmoothScene(rng, W, H);
        withWindows += ExpectEverySetMatchesModel(s, "smooth scene " + std::to_string(iteration));
        if (HasFailure()) return;
    }
    // The ready form's windows were taken, not only its fallbacks.
    EXPECT_GT(withWindows, 10000u);
}

#if defined(__unix__)
// Composes the scene with every kernel set from copies of its planes and
// table that end (or start) at an inaccessible page, so that a read
// outside them faults, and compares as above.
void ExpectEverySetMatchesModelGuarded(Scene& s, bool atStart, const std::string& what)
{
    SCOPED_TRACE(what + ", cameras " + std::to_string(s.W) + " x " + std::to_string(s.H) +
                 (atStart ? ", planes after a guard page" : ", planes before a guard page"));
    std::vector<std::unique_ptr<zelvo_test::GuardedBytes>> guarded;
    auto place = [&](const void* bytes, std::size_t size) {
        guarded.push_back(std::make_unique<zelvo_test::GuardedBytes>(size, atStart));
        ASSERT_TRUE(guarded.back()->ok());
        std::memcpy(guarded.back()->data(), bytes, size);
    };
    for (const auto* plane : {&s.leftY, &s.leftU, &s.leftV, &s.centerY, &s.centerU, &s.centerV, &s.rightY,
                              &s.rightU, &s.rightV})
        place(plane->data(), plane->size());
    place(s.map.data(), s.map.size() * sizeof(MapEntry));
    if (::testing::Test::HasFatalFailure()) return;
    const std::uint8_t* p[9];
    for (int i = 0; i < 9; ++i) p[i] = guarded[std::size_t(i)]->data();
    CombineParam context = s.context;
    context.map = reinterpret_cast<MapEntry*>(guarded[9]->data());
    // The ready form's table lies on the heap, where AddressSanitizer
    // watches it; the frames stay against their guard pages.
    CombineParam loaded = s.context;
    zelvo_test::ReadyTable ready(loaded);

    std::uint8_t expectedCode = 255;
    const std::vector<std::uint8_t> expected = s.Expected(&expectedCode);
    for (const NamedRowKernels& set : AvailableRowKernels()) {
        for (const CombineParam* c : {static_cast<const CombineParam*>(&context), static_cast<const CombineParam*>(&loaded)}) {
            SCOPED_TRACE(std::string(set.name) + (c == &context ? ", plain table" : ", ready form"));
            std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
            const std::uint8_t rc = zelvo::compose::GetCombineImageWith(
                set.kernels, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], static_cast<std::uint16_t>(s.W),
                static_cast<std::uint16_t>(s.H), c);
            ASSERT_EQ(rc, expectedCode);
            const long at = FirstDifference(s.store, expected);
            ASSERT_EQ(at, -1) << "output byte " << at - static_cast<long>(Scene::kGuardBytes);
        }
    }
}

TEST(ComposeKernels, ScenesAtTheFrameEdgesReadNothingOutsideThePlanes)
{
    // Every source position near a corner region of the frame, spans of up
    // to 20 columns per eight, rows that step, bulge and dip inside a span,
    // in frames from tiny to wide: every limit of the vector sets' fast
    // ways is met from both sides, with the planes and the table against a
    // guard page.
    std::mt19937 rng(31337);
    const int widths[] = {16, 30, 32, 34, 36, 48, 64, 100};
    const int heights[] = {2, 3, 4, 5, 6, 7, 9, 16};
    const int spans[] = {0, 7, 13, 14, 15, 16, 20};
    int iteration = 0;
    for (int W : widths)
        for (int H : heights)
            for (int k = 0; k < 6; ++k, ++iteration) {
                const int edgeX =
                    UniformInt(rng, 0, 4) == 0 ? UniformInt(rng, 0, 3) : std::max(0, W - UniformInt(rng, 2, 40));
                const int edgeY = UniformInt(rng, 0, 4) == 0 ? 0 : std::max(0, H - UniformInt(rng, 2, 5));
                const int span = spans[UniformInt(rng, 0, 6)];
                const int invalid = UniformInt(rng, 0, 2) == 0 ? UniformInt(rng, 1, 30) : 0;
                Scene s = zelvo_test::EdgeScene(rng, W, H, edgeX, edgeY, span, invalid);
                ExpectEverySetMatchesModelGuarded(s, iteration % 2 == 1,
                                                  "edge scene " + std::to_string(iteration) + " at column " +
                                                      std::to_string(edgeX) + ", row " + std::to_string(edgeY) +
                                                      ", span " + std::to_string(span));
                if (HasFatalFailure()) return;
            }
}

TEST(ComposeKernels, SmoothAndRandomScenesReadNothingOutsideThePlanes)
{
    std::mt19937 rng(2718);
    for (int iteration = 0; iteration < 80; ++iteration) {
        const int W = 2 * UniformInt(rng, 16, 80);
        const int H = UniformInt(rng, 2, 30);
        Scene s = iteration % 3 == 0 ? zelvo_test::RandomScene(rng, W / 2, H) : zelvo_test::SmoothScene(rng, W, H);
        ExpectEverySetMatchesModelGuarded(s, iteration % 2 == 1, "scene " + std::to_string(iteration));
        if (HasFatalFailure()) return;
    }
}
#endif

// ---- exact division by the zone width -----------------------------------------

TEST(ComposeReciprocal, DividesEveryCrossfadeNumeratorExactly)
{
    // Every numerator 0 .. 255 d for every width up to 600, and the
    // numerators next to the multiples of d for wider zones, up to the
    // widest a zone can be.
    for (int d = 1; d <= 600; ++d) {
        const zelvo::compose::Reciprocal r = zelvo::compose::ReciprocalOf(d);
        for (std::uint32_t n = 0; n <= 255u * static_cast<std::uint32_t>(d); ++n)
            ASSERT_EQ(zelvo::compose::DivideByReciprocal(n, r), static_cast<int>(n / static_cast<std::uint32_t>(d)))
                << "n " << n << " d " << d;
    }
    std::mt19937 rng(5);
    std::vector<int> widths = {601, 1000, 1021, 4096, 4099, 12345, 21845, 32767, 32768, 65521, 65535};
    for (int k = 0; k < 200; ++k) widths.push_back(UniformInt(rng, 601, 65535));
    for (int d : widths) {
        const zelvo::compose::Reciprocal r = zelvo::compose::ReciprocalOf(d);
        const std::uint32_t ud = static_cast<std::uint32_t>(d);
        for (std::uint32_t q = 0; q <= 255; ++q)
            for (std::uint32_t n : {q * ud, q * ud + ud - 1, q * ud + ud / 2}) {
                if (n > 255 * ud) continue;
                ASSERT_EQ(zelvo::compose::DivideByReciprocal(n, r), static_cast<int>(q)) << "n " << n << " d " << d;
            }
        if (r.fits32) EXPECT_LT(std::uint64_t{255} * ud * r.multiplier, std::uint64_t{1} << 32) << "d " << d;
    }
    // The common zone width takes the 32-bit lanes.
    EXPECT_TRUE(zelvo::compose::ReciprocalOf(48).fits32);
}

// ---- choice of kernels -----------------------------------------------------------

TEST(ComposeDispatch, MaskValuesCapTheLevel)
{
    const struct {
        const char* mask;
        KernelLevel cap;
    } cases[] = {
        // No mask: no cap, the top rung.
        {nullptr, KernelLevel::kVbmi}, {"", KernelLevel::kVbmi},          {"plain", KernelLevel::kPlain},
        {"portable", KernelLevel::kPortable}, {"sse2", KernelLevel::kSse2}, {"avx2", KernelLevel::kAvx2},
        {"vbmi", KernelLevel::kVbmi},  {"AVX2", KernelLevel::kPlain},     {"avx512", KernelLevel::kPlain},
        {"1", KernelLevel::kPlain},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelvo::compose::KernelCapOf(c.mask), c.cap) << (c.mask == nullptr ? "(unset)" : c.mask);
}

TEST(ComposeDispatch, NeonStandsOnTheFirstVectorRungAndEveryAarch64BuildHasIt)
{
    EXPECT_EQ(zelvo::compose::KernelCapOf("neon"), KernelLevel::kNeon);
    EXPECT_EQ(zelvo::compose::KernelCapOf("NEON"), KernelLevel::kPlain);
    EXPECT_LT(KernelLevel::kNeon, KernelLevel::kAvx2);
    EXPECT_GT(KernelLevel::kNeon, KernelLevel::kPortable);
    bool hasNeon = false;
    for (const NamedRowKernels& set : AvailableRowKernels()) hasNeon = hasNeon || std::strcmp(set.name, "neon") == 0;
#if defined(__aarch64__)
    EXPECT_TRUE(hasNeon);
#else
    EXPECT_FALSE(hasNeon);
#endif
}

TEST(ComposeDispatch, CompositionUsesTheHighestSetTheMaskAllows)
{
    // Whatever ZELVO_CPU_MASK this run has (the suite also runs with it
    // set to plain): the exported composition uses the highest set at or
    // below the cap.
    const KernelLevel cap = zelvo::compose::KernelCapOf(std::getenv("ZELVO_CPU_MASK"));
    const NamedRowKernels* expected = nullptr;
    for (const NamedRowKernels& set : AvailableRowKernels())
        if (set.level <= cap) expected = &set;
    ASSERT_NE(expected, nullptr);
    const zelvo::compose::RowKernels& chosen = zelvo::compose::SelectRowKernels();
    EXPECT_EQ(chosen.side, expected->kernels.side) << "expected " << expected->name;
    EXPECT_EQ(chosen.blend, expected->kernels.blend) << "expected " << expected->name;
    EXPECT_EQ(&zelvo::compose::SelectRowKernels(), &chosen);
}

}  // namespace
