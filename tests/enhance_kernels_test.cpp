// The enhanced mode's kernels and the centre strip's chroma (de)interleaving
// of every kernel set against the plain forms, on random runs: every
// combination of the options a run has, lengths around the vector widths,
// planes of one byte a sample and U,V pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compose/enhance_kernels.h"
#include "compose/rows.h"

namespace {

using zelvo::compose::AvailableRowKernels;
using zelvo::compose::ChromaRecompute;
using zelvo::compose::EnhanceKernels;
using zelvo::compose::EnhancedState;
using zelvo::compose::LumaRecompute;
using zelvo::compose::NamedRowKernels;
using zelvo::compose::PlainRowKernels;
using zelvo::compose::SideCorrection;
using zelvo::compose::SpotRun;

// Holds each kernel set this processor offers to the plain set's output, byte for byte. A test
// seeds its own generator, draws a run of samples and options, and has the plain kernels write the
// expected bytes. It then hands the same run to the sets in turn, giving each a fresh copy of the
// starting buffer and changing the output pointers alone. Whole buffers are compared, so a byte
// written outside the run shows up as well as a wrong sample. Correction supplies the gain,
// offsets and lookup tables, which have to agree with one another.
std::vector<std::uint8_t> Bytes(std::mt19937& rng, std::size_t n, int low = 0, int high = 255)
{
    std::uniform_int_distribution<int> d(low, high);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(d(rng));
    return v;
}

// Both ends are included, and low must not exceed high. Each call advances the generator, so
// adding or moving a draw changes the cases that follow it under the same seed.
int Pick(std::mt19937& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

// A side's correction and the tables it gives, as the mode builds them.
struct Correction {
    SideCorrection side{};
    std::uint8_t y[256], u[256], v[256];
    explicit Correction(std::mt19937& rng)
    {
        // Gains are in 65536ths, so this range runs from 1/8 to 8. Offsets are in 256ths of a
        // level, which makes 16384 a shift of 64 levels.
        side.gain = Pick(rng, 8192, 524288);
        side.offsetU = Pick(rng, -16384, 16384);
        side.offsetV = Pick(rng, -16384, 16384);
        for (int k = 0; k < 256; ++k) {
            // Clamping happens before the value is narrowed to a byte. With a gain of 8, luma 255
            // becomes 16 + 1912 = 1928 and has to end as 255, not wrap.
            auto clamp = [](std::int64_t x) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(x, 0, 255)); };
            // Luma above video black scaled about it, the rest kept.
            y[k] = k <= 16 ? std::uint8_t(k) : clamp(16 + (((k - 16) * side.gain + 32768) >> 16));
            // The offset times 256 brings it to the gain's 65536ths, and 32768 rounds to the
            // nearest level. For k = 100, a gain of 98304 (1.5) and an offset of 512 (2 levels),
            // the sum is -2752512 + 131072 + 32768 = -2588672, which shifts down to -40 and gives
            // 88.
            const std::int64_t scaled = (k - 128) * side.gain;
            u[k] = clamp(128 + ((scaled + side.offsetU * 256 + 32768) >> 16));
            v[k] = clamp(128 + ((scaled + side.offsetV * 256 + 32768) >> 16));
        }
    }
};

// The pointer is followed without a check, here and for the other sets below, so a set that is
// listed must carry enhanced kernels.
const EnhanceKernels& Plain() { return *PlainRowKernels().enhance; }

TEST(EnhanceKernels, InterleavingMatchesThePlainFormWithEverySet)
{
    std::mt19937 rng(9001);
    // Starts at the empty run, where nothing may be written, and goes past 64 so that a full
    // 64-byte vector with a tail behind it also occurs.
    for (int n = 0; n < 70; ++n) {
        const std::vector<std::uint8_t> u = Bytes(rng, std::size_t(n)), v = Bytes(rng, std::size_t(n));
        const std::vector<std::uint8_t> pairs = Bytes(rng, 2 * std::size_t(n));
        // The extra last byte holds 7 in the expected and the tested buffers alike. A kernel that
        // writes one sample too many changes it and fails the comparison.
        std::vector<std::uint8_t> wantPairs(pairs.size() + 1, 7), wantU(u.size() + 1, 7), wantV(v.size() + 1, 7);
        PlainRowKernels().interleave(wantPairs.data(), u.data(), v.data(), std::size_t(n));
        PlainRowKernels().deinterleave(wantU.data(), wantV.data(), pairs.data(), std::size_t(n));
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            // Made anew for each set, so samples left unwritten cannot pass on the strength of an
            // earlier set's result.
            std::vector<std::uint8_t> gotPairs(pairs.size() + 1, 7), gotU(u.size() + 1, 7), gotV(v.size() + 1, 7);
            set.kernels.interleave(gotPairs.data(), u.data(), v.data(), std::size_t(n));
            set.kernels.deinterleave(gotU.data(), gotV.data(), pairs.data(), std::size_t(n));
            ASSERT_EQ(gotPairs, wantPairs) << set.name << ", " << n << " samples";
            ASSERT_EQ(gotU, wantU) << set.name << ", " << n << " samples";
            ASSERT_EQ(gotV, wantV) << set.name << ", " << n << " samples";
        }
    }
}

TEST(EnhanceKernels, LumaCorrectionAndRecomputationMatchThePlainFormsWithEverySet)
{
    std::mt19937 rng(9002);
    for (int iteration = 0; iteration < 400; ++iteration) {
        const Correction c(rng);
        const int count = Pick(rng, 0, 150);
        const std::vector<std::uint8_t> row = Bytes(rng, std::size_t(count));
        const std::vector<std::uint8_t> centre = Bytes(rng, std::size_t(count));
        const std::vector<std::uint8_t> distance = Bytes(rng, std::size_t(count), 0, 8);
        // Mostly small divisors, with the range widened to 65535 in every seventh iteration so
        // that large ones are tried too. It is at least 1, which keeps the reciprocal defined for
        // an empty run.
        const int divisor = Pick(rng, 1, iteration % 7 == 0 ? 65535 : 300);
        const bool rising = Pick(rng, 0, 1) == 1;
        LumaRecompute run{};
        run.centre = centre.data();
        run.distance = distance.data();
        run.count = count;
        // A null table is the run without correction, drawn about one time in four. The table
        // belongs to c, which therefore has to outlive the run.
        run.lut = Pick(rng, 0, 3) == 0 ? nullptr : c.y;
        run.gain = c.side.gain;
        run.ramp = Pick(rng, 0, 1) == 1;
        run.blend = Pick(rng, 0, 1) == 1;
        run.step = rising ? 1 : -1;
        // Weights stay within 0 .. divisor over the run.
        run.divisor = std::max(divisor, count);
        // With count 100 and divisor 300, a rising weight starts in 0 .. 200 and ends at 300 at
        // most, while a falling one starts in 100 .. 300 and ends at 0 at least. The divisor must
        // already be raised to count, or these ranges could be empty.
        run.weight = rising ? Pick(rng, 0, run.divisor - count) : Pick(rng, count, run.divisor);
        run.reciprocal = zelvo::compose::ReciprocalOf(run.divisor);

        // Both kernels work on a buffer that already holds the row, so the tested sets must start
        // from the same bytes as the plain form.
        std::vector<std::uint8_t> wantCorrected = row, wantRecomputed = row;
        Plain().correctLuma(wantCorrected.data(), wantCorrected.size(), c.y, c.side.gain);
        run.out = wantRecomputed.data();
        Plain().recomputeLuma(run);
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            SCOPED_TRACE(::testing::Message() << set.name << ", iteration " << iteration);
            std::vector<std::uint8_t> corrected = row, recomputed = row;
            // Table and gain describe the same correction. A form that computes from the gain
            // therefore has to round and clamp exactly as the table does.
            set.kernels.enhance->correctLuma(corrected.data(), corrected.size(), c.y, c.side.gain);
            ASSERT_EQ(corrected, wantCorrected);
            LumaRecompute mine = run;
            mine.out = recomputed.data();
            set.kernels.enhance->recomputeLuma(mine);
            ASSERT_EQ(recomputed, wantRecomputed);
        }
    }
}

TEST(EnhanceKernels, ChromaRecomputationAndCorrectionMatchThePlainFormsWithEverySet)
{
    std::mt19937 rng(9003);
    for (int iteration = 0; iteration < 400; ++iteration) {
        const Correction c(rng);
        const int count = Pick(rng, 0, 90);
        const std::ptrdiff_t sideStep = Pick(rng, 1, 2), centreStep = Pick(rng, 1, 2), outStep = Pick(rng, 1, 2);
        // Room for either layout: for count 10, n is 22, so pairs take bytes 0 .. 19 and separate
        // planes take 0 .. 9 and 22 .. 31 of the 44. The two spare entries keep the buffers from
        // being empty when count is 0.
        const std::size_t n = std::size_t(count) * 2 + 2;
        const std::vector<std::uint8_t> side = Bytes(rng, 2 * n), centre = Bytes(rng, 2 * n);
        const std::vector<std::uint8_t> distance = Bytes(rng, n, 0, 8);
        const std::vector<std::uint8_t> out = Bytes(rng, 2 * n);
        // Separate planes lie n bytes apart; U,V pairs have V right after U.
        auto vOf = [n](std::ptrdiff_t step) { return step == 1 ? std::ptrdiff_t(n) : 1; };
        ChromaRecompute run{};
        run.sideU = side.data();
        run.sideV = side.data() + vOf(sideStep);
        run.sideStep = sideStep;
        run.centreU = centre.data();
        run.centreV = centre.data() + vOf(centreStep);
        run.centreStep = centreStep;
        run.distance = distance.data();
        run.outStep = outStep;
        run.count = count;
        const bool correct = Pick(rng, 0, 3) != 0;
        // The two tables are given or withheld together, while the correction itself is set in
        // both cases.
        run.lutU = correct ? c.u : nullptr;
        run.lutV = correct ? c.v : nullptr;
        run.correction = &c.side;
        run.ramp = Pick(rng, 0, 1) == 1;
        run.blend = Pick(rng, 0, 1) == 1;
        const bool rising = Pick(rng, 0, 1) == 1;
        run.step = rising ? 2 : -2;
        run.divisor = std::max(Pick(rng, 1, 300), 2 * count);
        // The weight moves by 2 a chroma sample, so the run uses up 2 * count of it. For 20
        // samples and a divisor of 100, a rising weight starts at 60 at most and a falling one at
        // 40 at least.
        run.weight = rising ? Pick(rng, 0, run.divisor - 2 * count) : Pick(rng, 2 * count, run.divisor);
        run.reciprocal = zelvo::compose::ReciprocalOf(run.divisor);

        // The spots' correction of kernel chroma: every tenth spot uncovered.
        std::vector<std::uint16_t> spotX(std::size_t(count) + 1);
        for (auto& x : spotX) x = Pick(rng, 0, 9) == 0 ? zelvo::compose::kNoSpot : std::uint16_t(Pick(rng, 0, 100));

        std::vector<std::uint8_t> want = out, wantCorrected = out;
        ChromaRecompute plain = run;
        plain.outU = want.data();
        plain.outV = want.data() + vOf(outStep);
        Plain().recomputeChroma(plain);
        // The tables are passed here even when the recomputation above runs without them, so this
        // kernel is tested with a correction in every iteration.
        Plain().correctSpotChroma(spotX.data(), count, wantCorrected.data(), wantCorrected.data() + vOf(outStep),
                                  outStep, c.side, c.u, c.v);
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            SCOPED_TRACE(::testing::Message() << set.name << ", iteration " << iteration);
            std::vector<std::uint8_t> got = out, corrected = out;
            ChromaRecompute mine = run;
            mine.outU = got.data();
            mine.outV = got.data() + vOf(outStep);
            set.kernels.enhance->recomputeChroma(mine);
            ASSERT_EQ(got, want);
            set.kernels.enhance->correctSpotChroma(spotX.data(), count, corrected.data(),
                                                   corrected.data() + vOf(outStep), outStep, c.side, c.u, c.v);
            ASSERT_EQ(corrected, wantCorrected);
        }
    }
}

TEST(EnhanceKernels, TrueChromaFromSpotsMatchesThePlainFormWithEverySet)
{
    std::mt19937 rng(9004);
    for (int iteration = 0; iteration < 300; ++iteration) {
        const Correction c(rng);
        // Chroma planes of cw x ch samples, one byte a sample or U,V pairs.
        const int cw = Pick(rng, 1, 40), ch = Pick(rng, 1, 12);
        const std::ptrdiff_t step = Pick(rng, 1, 2);
        // Up to five bytes of padding a row, so a kernel that takes the row's width for the stride
        // reads the wrong samples.
        const std::ptrdiff_t stride = cw * step + Pick(rng, 0, 5);
        const std::vector<std::uint8_t> planes = Bytes(rng, std::size_t(stride * ch) * 2 + 8);
        const std::uint8_t* u = planes.data();
        const std::uint8_t* v = step == 1 ? planes.data() + stride * ch : planes.data() + 1;

        const int count = Pick(rng, 0, 60);
        const std::size_t spots = static_cast<std::size_t>(count);
        std::vector<std::uint16_t> sx(spots), sy(spots);
        std::vector<std::uint8_t> fx(spots), fy(spots);
        for (int j = 0; j < count; ++j) {
            const bool none = Pick(rng, 0, 7) == 0;
            sx[std::size_t(j)] = none ? zelvo::compose::kNoSpot : std::uint16_t(Pick(rng, 0, cw - 1));
            sy[std::size_t(j)] = std::uint16_t(Pick(rng, 0, ch - 1));
            // The last column and row carry no weight on the next, as the
            // mode works spots out.
            fx[std::size_t(j)] = sx[std::size_t(j)] >= cw - 1 ? 0 : std::uint8_t(Pick(rng, 0, 127));
            // In a plane of one row every spot has sy = 0 = ch - 1, so the weight is 0 and nothing
            // is asked of a row below.
            fy[std::size_t(j)] = sy[std::size_t(j)] >= ch - 1 ? 0 : std::uint8_t(Pick(rng, 0, 127));
        }
        // Just the spots and one side's correction are filled in; the other members stay zero, and
        // the kernels under test have to manage without them.
        EnhancedState state{};
        state.spotX = sx.data();
        state.spotY = sy.data();
        state.spotFx = fx.data();
        state.spotFy = fy.data();
        state.side[0] = c.side;
        const std::ptrdiff_t outStep = Pick(rng, 1, 2);
        const std::size_t outBytes = std::size_t(count) * 2 + 2;
        const std::vector<std::uint8_t> out = Bytes(rng, 2 * outBytes);
        auto vOut = [&](std::vector<std::uint8_t>& o) { return o.data() + (outStep == 1 ? std::ptrdiff_t(outBytes) : 1); };
        const bool correct = Pick(rng, 0, 1) == 1;
        // Runs start on an even column from the window's first one.
        const int x0 = 2 * Pick(rng, 0, 3);
        // Two luma columns make one chroma sample: x0 = 4 and count = 10 give columns 4 up to 24.
        // U's table alone is withheld for a run without correction, V's being passed regardless,
        // so U's null has to be enough to turn it off. The null outputs are replaced in each copy
        // of the run.
        SpotRun run{&state, 0, x0, x0 + 2 * count, x0,
                    zelvo::compose::PlaneView{u, stride, step}, zelvo::compose::PlaneView{v, stride, step}, cw, ch,
                    correct ? c.u : nullptr, c.v, nullptr, nullptr, outStep, 0};
        std::vector<std::uint8_t> want = out;
        SpotRun plain = run;
        plain.outU = want.data();
        plain.outV = vOut(want);
        Plain().spotChroma(plain);
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            SCOPED_TRACE(::testing::Message() << set.name << ", iteration " << iteration);
            // The second form calls the stepping kernel with no steps at all. It must then fall
            // back on the spots and give the bytes of the first form.
            for (int form = 0; form < 2; ++form) {
                std::vector<std::uint8_t> got = out;
                SpotRun mine = run;
                mine.outU = got.data();
                mine.outV = vOut(got);
                if (form == 0)
                    set.kernels.enhance->spotChroma(mine);
                else
                    set.kernels.enhance->stepChroma(mine, nullptr, 0, 0, zelvo::compose::FusedChromaSteps{0, 0, false});
                ASSERT_EQ(got, want) << (form == 0 ? "from spots" : "from steps, without steps");
            }
        }
    }
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
TEST(EnhanceKernels, TheVbmiSetIsThereWhereTheProcessorHasIt)
{
    __builtin_cpu_init();
    const bool vbmi = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                      __builtin_cpu_supports("avx512vbmi") != 0;
    bool has = false;
    // Compared as a std::string, so the characters decide and not the address of the name.
    for (const NamedRowKernels& set : AvailableRowKernels()) has = has || std::string(set.name) == "vbmi";
    // Equality works both ways: the test fails if the set is missing on a processor that can run
    // it, and if it is offered on one that cannot.
    EXPECT_EQ(has, vbmi);
}
#endif

}  // namespace
