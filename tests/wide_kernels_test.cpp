// The rig kernels of every set this machine runs against the plain ones:
// sampling random and smooth entries (the smooth ones with the ready
// form's steps, which the vector sets take through their windows) from
// planes of one- and two-byte sample steps, with rows either way up,
// ending or starting at an inaccessible page; odd counts, outputs of both
// steps; and the crossfade over the weights a zone can give. Also a loaded
// rig composed with and without its ready form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/record_slots.h"
#include "compose/compose.h"
#include "compose/compose_table.h"
#include "compose/rows.h"
#include "compose/wide_kernels.h"
#include "compose/wide_ready.h"
#include "compose/wide_rows.h"
#include "support/compose_scene.h"
#include "support/config_fixture.h"
#include "support/compose_smooth.h"
#include "support/wide_rig.h"
#include "zelvo.h"

namespace {

using zelvo::WideEntry;
using zelvo::compose::AvailableRowKernels;
using zelvo::compose::ComposeStep;
using zelvo::compose::NamedRowKernels;
using zelvo_test::UniformInt;

constexpr std::uint8_t kUntouched = 0xA5;

// One plane of w x h samples, step bytes apart (at byte `offset` of each
// pair when step is 2), rows stride bytes apart either way up, in bytes
// that end (or start) at an inaccessible page.
struct Plane {
    int w, h, step;
    std::ptrdiff_t stride;
    zelvo_test::GuardedBytes bytes;
    const std::uint8_t* base = nullptr;

    Plane(int width, int height, int sampleStep, int offset, int padding, bool bottomUp, bool guardAtStart,
          std::mt19937& rng)
        : w(width), h(height), step(sampleStep), stride(width * sampleStep + padding),
          bytes(static_cast<std::size_t>(width * sampleStep + padding) * static_cast<std::size_t>(height - 1) +
                    static_cast<std::size_t>((width - 1) * sampleStep + 1 + offset),
                guardAtStart)
    {
        if (!bytes.ok()) return;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes.data()[i] = static_cast<std::uint8_t>(UniformInt(rng, 0, 255));
        // Rows bottom-up: row 0 is the last in memory.
        const std::size_t lastRow = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1);
        base = bytes.data() + offset + (bottomUp ? lastRow : 0);
        if (bottomUp) stride = -stride;
    }
};

std::vector<WideEntry> RandomEntries(std::mt19937& rng, const Plane& p, int count)
{
    std::vector<WideEntry> e(static_cast<std::size_t>(count));
    for (WideEntry& entry : e)
        entry = WideEntry{static_cast<std::uint16_t>(UniformInt(rng, 0, p.w - 2)),
                          static_cast<std::uint16_t>(UniformInt(rng, 0, p.h - 2)), zelvo_test::RandomWeight(rng),
                          zelvo_test::RandomWeight(rng)};
    return e;
}

// Entries along a gently sloping line, as a rig's rows sample a camera,
// now and then hugging the plane's right or bottom edge.
std::vector<WideEntry> SmoothEntries(std::mt19937& rng, const Plane& p, int count)
{
    const double slope = zelvo_test::UniformReal(rng, 0.6, 1.05);
    const double rise = zelvo_test::UniformReal(rng, -0.06, 0.06);
    double x = zelvo_test::UniformReal(rng, 0, p.w - 2), y = zelvo_test::UniformReal(rng, 0, p.h - 2);
    if (UniformInt(rng, 0, 3) == 0) y = p.h - 2;
    std::vector<WideEntry> e(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        const double u = std::min<double>(p.w - 2, std::max(0.0, x + slope * k));
        const double v = std::min<double>(p.h - 2, std::max(0.0, y + rise * k));
        e[static_cast<std::size_t>(k)] = WideEntry{static_cast<std::uint16_t>(u), static_cast<std::uint16_t>(v),
                                                   zelvo_test::RandomWeight(rng), zelvo_test::RandomWeight(rng)};
    }
    return e;
}

// The ready form's steps of the entries, as loading builds them; with
// holes, the steps without windows.
std::vector<ComposeStep> StepsOf(const std::vector<WideEntry>& e, const Plane& p, int* withWindows)
{
    std::vector<ComposeStep> steps(e.size() / zelvo::compose::kStepColumns);
    *withWindows = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        if (zelvo::compose::FillWideStep(e.data() + 16 * s, p.w - 16, p.h - 3, &steps[s])) {
            ++*withWindows;
        } else {
            steps[s] = ComposeStep{};
            steps[s].base[0] = zelvo::compose::kNoWindows;
        }
    }
    return steps;
}

struct PlaneCase {
    const char* what;
    int w, h, step, offset, padding;
    bool bottomUp, guardAtStart;
};

const PlaneCase kPlanes[] = {
    {"luma", 64, 24, 1, 0, 0, false, false},
    {"luma, padded rows, bottom-up", 50, 20, 1, 0, 13, true, false},
    {"luma starting at a page", 40, 18, 1, 0, 3, false, true},
    {"narrow luma (no windows fit)", 12, 8, 1, 0, 0, false, false},
    {"interleaved U", 36, 16, 2, 0, 0, false, false},
    {"interleaved V, bottom-up", 36, 16, 2, 1, 6, true, false},
    {"interleaved V starting at a page", 20, 10, 2, 1, 0, false, true},
};

TEST(WideKernels, EverySetSamplesAsThePlainKernel)
{
    std::mt19937 rng(41);
    for (const PlaneCase& c : kPlanes) {
        Plane plane(c.w, c.h, c.step, c.offset, c.padding, c.bottomUp, c.guardAtStart, rng);
        ASSERT_TRUE(plane.bytes.ok());
        for (int trial = 0; trial < 24; ++trial) {
            const bool smooth = trial % 2 == 1;
            const int count = trial < 4 ? trial + 1 : UniformInt(rng, 1, 4) * 16 + UniformInt(rng, 0, 15);
            const std::vector<WideEntry> entries =
                smooth ? SmoothEntries(rng, plane, count) : RandomEntries(rng, plane, count);
            int withWindows = 0;
            const std::vector<ComposeStep> steps = StepsOf(entries, plane, &withWindows);
            const ComposeStep* given = !steps.empty() ? steps.data() : nullptr;
            for (int outStep : {1, 2}) {
                const std::size_t outBytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(outStep) + 8;
                std::vector<std::uint8_t> expected(outBytes, kUntouched);
                zelvo::compose::WideSample_C(plane.base, plane.stride, plane.step, entries.data(), nullptr,
                                             expected.data() + 4, outStep, count);
                for (const NamedRowKernels& set : AvailableRowKernels()) {
                    SCOPED_TRACE(std::string(c.what) + ", set " + set.name + ", count " + std::to_string(count) +
                                 ", out step " + std::to_string(outStep) + (smooth ? ", smooth" : ", random") +
                                 ", steps with windows " + std::to_string(withWindows));
                    std::vector<std::uint8_t> out(outBytes, kUntouched);
                    set.kernels.wide->sample(plane.base, plane.stride, plane.step, entries.data(), given,
                                             out.data() + 4, outStep, count);
                    ASSERT_EQ(out, expected);
                }
            }
        }
    }
}

TEST(WideKernels, SmoothEntriesOfWidePlanesHaveStepsWithWindows)
{
    // Else the sampling test would not reach the windows.
    std::mt19937 rng(5);
    Plane plane(64, 24, 1, 0, 0, false, false, rng);
    int total = 0;
    for (int trial = 0; trial < 8; ++trial) {
        int withWindows = 0;
        StepsOf(SmoothEntries(rng, plane, 64), plane, &withWindows);
        total += withWindows;
    }
    EXPECT_GT(total, 8);
}

TEST(WideKernels, EverySetFadesAsThePlainKernel)
{
    std::mt19937 rng(43);
    const int divisors[] = {1, 2, 7, 64, 255, 1000, 32767, 32768, 40000, 65535};
    for (const int divisor : divisors) {
        for (int trial = 0; trial < 12; ++trial) {
            const int step = trial % 3 == 2 ? 1 : -1;
            const int count = UniformInt(rng, 1, std::min(divisor + 1, 75));
            // Every weight of the run inside 0 .. divisor, ends included.
            const int lowest = UniformInt(rng, 0, divisor + 1 - count);
            const int first = step < 0 ? lowest + count - 1 : lowest;
            const zelvo::compose::Fade fade{first, step, divisor, zelvo::compose::ReciprocalOf(divisor)};
            std::vector<std::uint8_t> second(static_cast<std::size_t>(count));
            for (auto& b : second) b = static_cast<std::uint8_t>(trial == 0 ? 255 : UniformInt(rng, 0, 255));
            for (int outStep : {1, 2}) {
                std::vector<std::uint8_t> start(static_cast<std::size_t>(count) * static_cast<std::size_t>(outStep) + 8);
                for (auto& b : start) b = static_cast<std::uint8_t>(trial == 0 ? 255 : UniformInt(rng, 0, 255));
                std::vector<std::uint8_t> expected = start;
                zelvo::compose::WideFade_C(expected.data() + 4, outStep, second.data(), fade, count);
                for (const NamedRowKernels& set : AvailableRowKernels()) {
                    SCOPED_TRACE(std::string(set.name) + ", divisor " + std::to_string(divisor) + ", count " +
                                 std::to_string(count) + ", first weight " + std::to_string(first) + ", step " +
                                 std::to_string(step) + ", out step " + std::to_string(outStep));
                    std::vector<std::uint8_t> out = start;
                    set.kernels.wide->fade(out.data() + 4, outStep, second.data(), fade, count);
                    ASSERT_EQ(out, expected);
                }
            }
        }
    }
}

// The walk keeps the reciprocals of the zone widths it meets: whatever
// the order and however many widths, each is the one ReciprocalOf gives.
TEST(WideKernels, TheWalksReciprocalsAreThoseOfTheirWidths)
{
    zelvo::compose::WideCall call{};
    const int widths[] = {64, 48, 64, 7, 1000, 48, 33, 65535, 64, 7, 2, 48, 1, 33, 33, 1000};
    for (const int d : widths) {
        SCOPED_TRACE("width " + std::to_string(d));
        const zelvo::compose::Reciprocal expected = zelvo::compose::ReciprocalOf(d);
        const zelvo::compose::Reciprocal& r = zelvo::compose::FadeReciprocalOf(call, d);
        EXPECT_EQ(r.multiplier, expected.multiplier);
        EXPECT_EQ(r.shift, expected.shift);
        EXPECT_EQ(r.fits32, expected.fits32);
    }
}

// A loaded rig has its ready form; without it every set gives the same
// bytes (the form is only ever a faster way to them).
TEST(WideReadyForm, ALoadedRigHasOneAndComposesAsWithoutIt)
{
    zelvo_test::RigModel rig = zelvo_test::CylindricalRig(3, 96, 64, 80.0, 0.9, 320, 64, 8, -0.1);
    const std::string path = zelvo_test::TempPath("ready.rig");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
    CombineParam ctx{};
    ASSERT_EQ(Zelvo_InitCombineParam(&ctx, path.c_str()), ZELVO_OK);
    const zelvo::compose::WideReady* ready = zelvo::compose::WideReadyOf(ctx);
    ASSERT_NE(ready, nullptr);
    EXPECT_GT(ready->stepsWithWindows, ready->stepCount / 2);

    std::mt19937 rng(3);
    std::vector<zelvo_test::PlainFrame> frames;
    std::vector<ZelvoImage> images;
    for (const ZelvoCamera& c : rig.cameras) frames.emplace_back(c.width, c.height, rng);
    for (auto& f : frames) images.push_back(f.Image());
    auto compose = [&](const zelvo::compose::RowKernels& kernels, std::uint8_t mode) {
        ctx.showMode = mode;
        std::uint16_t w = 0, n = 0;
        EXPECT_EQ(Zelvo_SetShowMode(mode, &ctx, &w, &n), ZELVO_OK);
        zelvo_test::PlainFrame out(w, n, rng);
        ZelvoImage image = out.Image();
        EXPECT_EQ(zelvo::compose::ComposeRigWith(kernels, images.data(), 3, &image, 0, 0xFFFF, &ctx), ZELVO_OK);
        std::vector<std::uint8_t> bytes = out.y;
        bytes.insert(bytes.end(), out.u.begin(), out.u.end());
        bytes.insert(bytes.end(), out.v.begin(), out.v.end());
        return bytes;
    };
    std::vector<std::vector<std::uint8_t>> withForm;
    for (std::uint8_t mode : {0, 1})
        for (const NamedRowKernels& set : AvailableRowKernels()) withForm.push_back(compose(set.kernels, mode));
    ASSERT_TRUE(zelvo::SetRecordSlot(ctx, zelvo::RecordSlot::kWideReady, nullptr, nullptr));
    ASSERT_EQ(zelvo::compose::WideReadyOf(ctx), nullptr);
    std::size_t i = 0;
    for (std::uint8_t mode : {0, 1}) {
        const std::vector<std::uint8_t> plain = compose(zelvo::compose::PlainRowKernels(), mode);
        for (const NamedRowKernels& set : AvailableRowKernels()) {
            EXPECT_EQ(withForm[i++], plain) << set.name << " with the form, mode " << int{mode};
            EXPECT_EQ(compose(set.kernels, mode), plain) << set.name << " without it, mode " << int{mode};
        }
    }
    Zelvo_ReleaseRC(&ctx);
}

}  // namespace
