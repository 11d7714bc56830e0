// Zelvo_ComposeImage: frames described by plane pointers and signed
// strides, I420 or NV12, in and out. Every kernel set against the
// reference model with random formats, strides (equal to the row bytes,
// odd, large, negative), windows and bands; planes against inaccessible
// pages; output padding that must keep its marker; the bad-input table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "compose/compose.h"
#include "compose/rows.h"
#include "support/compose_image.h"
#include "support/compose_ready.h"
#include "support/compose_reference.h"
#include "support/compose_scene.h"
#include "support/compose_smooth.h"
#include "zelvo.h"

namespace {

using zelvo::compose::AvailableRowKernels;
using zelvo::compose::NamedRowKernels;
using zelvo_test::DescribedCameras;
using zelvo_test::DescribedFrame;
using zelvo_test::FirstDifference;
using zelvo_test::ImageLayout;
using zelvo_test::Scene;
using zelvo_test::UniformInt;

// The largest row count the parameter can hold. Counted from row 0 it reaches past the window's
// last row, which the call accepts: the band simply ends where the window does.
constexpr std::uint16_t kAllRows = 65535;

// The output frame of a scene's window (at least 1 x 1, so that refused
// and empty calls have bytes to leave alone).
std::unique_ptr<DescribedFrame> OutputFor(const Scene& s, const ImageLayout& layout, int guard = 0)
{
    // A refused or empty scene can have a width or height of 0 or less. The clamp to 1 then still
    // gives a real frame whose bytes can be compared before and after the call.
    int w, n;
    zelvo_test::WindowSize(s, &w, &n);
    auto out = std::make_unique<DescribedFrame>(layout, std::max(w, 1), std::max(n, 1), guard);
    // Marks the described rows with a known value, so that a row the call skipped shows up as a
    // mismatch or as still untouched, and is not left to chance memory contents.
    out->FillRows(Scene::kUntouched);
    return out;
}

// Goes through the internal entry that takes the kernel set as an argument, so a test can run a
// chosen set where the public function takes none. Without a context argument the scene's own one
// is used; a caller passes another to compose the same scene from a different form of its table. W
// and H are narrowed to 16 bits, so scenes must stay below 65536 in both.
std::uint8_t ComposeWith(const zelvo::compose::RowKernels& kernels, DescribedCameras& cams, Scene& s,
                         DescribedFrame& out, std::uint16_t firstRow = 0, std::uint16_t rowCount = kAllRows,
                         const CombineParam* context = nullptr)
{
    return zelvo::compose::ComposeImageWith(kernels, cams.left->Image(), cams.centre->Image(), cams.right->Image(),
                                            static_cast<std::uint16_t>(s.W), static_cast<std::uint16_t>(s.H),
                                            out.Image(), firstRow, rowCount, context != nullptr ? context : &s.context);
}

// Composes the scene from cameras in random layouts into an output in a
// random layout with every kernel set, and compares with the model: the
// same result, the model's bytes in the described rows, the padding
// untouched; nothing written at all when the call is refused or the
// window is empty.
void ExpectEverySetMatchesModel(std::mt19937& rng, Scene& s, int guard, const std::string& what)
{
    // The declarators are evaluated in order, so the generator's draws go to left, centre and
    // right in turn, and a failing iteration comes back with the same layouts when the test is run
    // again.
    const ImageLayout l = zelvo_test::RandomLayout(rng, s.W), c = zelvo_test::RandomLayout(rng, s.W),
                      r = zelvo_test::RandomLayout(rng, s.W);
    int w, n;
    zelvo_test::WindowSize(s, &w, &n);
    // Uses the same lower limit of 1 as OutputFor, so that the layout's strides fit the frame
    // allocated there even when the window is empty.
    const ImageLayout o = zelvo_test::RandomLayout(rng, std::max(w, 1));
    SCOPED_TRACE(what + ", cameras " + std::to_string(s.W) + " x " + std::to_string(s.H) + ", left " + l.Describe() +
                 ", centre " + c.Describe() + ", right " + r.Describe() + ", output " + o.Describe());
    DescribedCameras cams(s, l, c, r, guard, rng);
    // Starts at a value that differs from 0 (composed) and 6 (refused), so a code that was not
    // filled in cannot pass for either of them.
    std::uint8_t expectedCode = 255;
    const std::vector<std::uint8_t> expected = zelvo_test::ExpectedPacked(s, &expectedCode);
    // From here on s.context is the record that the loop below labels as the ready form, while
    // Entries() gives a second record for the plain table. Both describe the same scene and so
    // must give the same bytes.
    zelvo_test::ReadyTable ready(s.context);
    const CombineParam entries = ready.Entries();
    for (const NamedRowKernels& set : AvailableRowKernels()) {
        // The cast gives both list elements one type, const CombineParam*; without it the list
        // would mix const and non-const pointers and the loop would not compile.
        for (const CombineParam* context : {&entries, static_cast<const CombineParam*>(&s.context)}) {
            SCOPED_TRACE(std::string(set.name) + (context == &entries ? ", plain table" : ", ready form"));
            // A fresh output for each run: if the frame were reused, correct bytes left by the
            // previous kernel set would hide a row that this set failed to write.
            const std::unique_ptr<DescribedFrame> out = OutputFor(s, o, guard);
            const std::vector<std::uint8_t> before = out->AllBytes();
            ASSERT_EQ(ComposeWith(set.kernels, cams, s, *out, 0, kAllRows, context), expectedCode);
            // The model returns no bytes both for a refused call and for an empty window. Here the
            // comparison covers the whole allocation, padding included, since not one byte may
            // change.
            if (expected.empty()) {
                ASSERT_EQ(FirstDifference(out->AllBytes(), before), -1) << "a refused or empty call wrote";
                continue;
            }
            // FirstDifference gives the index of the first unequal byte, or -1 when there is none,
            // so the failure message can name the place.
            const long at = FirstDifference(out->Packed(), expected);
            ASSERT_EQ(at, -1) << "packed output byte " << at;
            ASSERT_EQ(out->DamagedPadding(), "");
        }
    }
}

TEST(ComposeImage, RandomScenesAndLayoutsMatchTheModelWithEverySet)
{
    std::mt19937 rng(1101);
    for (int iteration = 0; iteration < 500; ++iteration) {
        Scene s = zelvo_test::RandomScene(rng);
        ExpectEverySetMatchesModel(rng, s, 0, "random scene " + std::to_string(iteration));
        // A fatal assertion inside the helper returns from the helper alone. Without this check
        // the loop would go on and bury the first failing scene under later ones.
        if (HasFatalFailure()) return;
    }
}

TEST(ComposeImage, SmoothAndWideScenesMatchTheModelWithEverySet)
{
    // Spans long enough for whole vector steps and their fast ways.
    std::mt19937 rng(1102);
    for (int iteration = 0; iteration < 200; ++iteration) {
        // Two scenes in three are smooth ones. Doubling the drawn number keeps their width even,
        // and the smallest draw, 17, gives 34 columns.
        Scene s = iteration % 3 == 0 ? zelvo_test::RandomScene(rng, 110, 10)
                                     : zelvo_test::SmoothScene(rng, 2 * UniformInt(rng, 17, 100), UniformInt(rng, 2, 40));
        ExpectEverySetMatchesModel(rng, s, 0, "scene " + std::to_string(iteration));
        if (HasFatalFailure()) return;
    }
}

#if defined(__unix__)
TEST(ComposeImage, PlanesAgainstGuardPagesReadAndWriteOnlyTheirRows)
{
    // Each plane (cameras and output) ends, or starts, at an inaccessible
    // page: a read or write past its last row or before its first faults,
    // whichever way its rows run.
    std::mt19937 rng(1103);
    for (int iteration = 0; iteration < 90; ++iteration) {
        const int W = 2 * UniformInt(rng, 16, 80);
        const int H = UniformInt(rng, 2, 30);
        Scene s = iteration % 3 == 0 ? zelvo_test::RandomScene(rng, W / 2, H) : zelvo_test::SmoothScene(rng, W, H);
        // The guard argument alternates between 1 and 2, the two ways of placing a plane against
        // its page. As the scene kind goes by threes and the guard by twos, both kinds of scene
        // meet both placements within six iterations.
        ExpectEverySetMatchesModel(rng, s, 1 + iteration % 2, "guarded scene " + std::to_string(iteration));
        if (HasFatalFailure()) return;
    }
    // Source positions at the frames' corners, where the vector sets'
    // fast ways meet their limits.
    const int widths[] = {16, 32, 34, 48, 100};
    const int heights[] = {2, 3, 5, 9, 16};
    // Counts on through the three loops, 5 x 5 x 3 = 75 scenes. Since three scenes in a row share
    // one size, the alternating guard gives each size both placements: the first size gets 1, 2, 1
    // and the next 2, 1, 2.
    int iteration = 0;
    for (int W : widths)
        for (int H : heights)
            for (int k = 0; k < 3; ++k, ++iteration) {
                // Either the left edge or a position a little before the right one. On narrow
                // frames the subtraction can fall below 0 and is clamped: W = 16 with a draw of 30
                // gives -14, so 0.
                const int edgeX = UniformInt(rng, 0, 2) == 0 ? 0 : std::max(0, W - UniformInt(rng, 2, 40));
                const int edgeY = UniformInt(rng, 0, 2) == 0 ? 0 : std::max(0, H - UniformInt(rng, 2, 5));
                Scene s = zelvo_test::EdgeScene(rng, W, H, edgeX, edgeY, UniformInt(rng, 0, 20), UniformInt(rng, 0, 20));
                ExpectEverySetMatchesModel(rng, s, 1 + iteration % 2, "edge scene " + std::to_string(iteration));
                if (HasFatalFailure()) return;
            }
}
#endif

TEST(ComposeImage, PackedI420GivesTheBytesOfGetCombineImage)
{
    // The scene's own packed planes, described, and an output described as
    // the context's buffer: the same bytes as the packed call.
    std::mt19937 rng(1104);
    for (int iteration = 0; iteration < 100; ++iteration) {
        Scene s = zelvo_test::SmoothScene(rng, 2 * UniformInt(rng, 16, 64), UniformInt(rng, 2, 24));
        // The store gets the same marker before both calls, so bytes that neither call writes
        // compare equal and a byte written by just one of them shows.
        std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
        const std::uint8_t code = s.Compose();
        const std::vector<std::uint8_t> packed = s.store;
        std::fill(s.store.begin(), s.store.end(), Scene::kUntouched);
        // Builds a descriptor without padding over memory that the scene owns: luma rows follow
        // each other at the width, chroma rows at half of it. The descriptor holds bare pointers,
        // so the scene's vectors must not be resized while it is in use.
        auto describe = [](std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int width) {
            return ZelvoImage{ZELVO_FORMAT_I420, {y, u, v}, {width, width / 2, width / 2}};
        };
        ZelvoImage left = describe(s.leftY.data(), s.leftU.data(), s.leftV.data(), s.W);
        ZelvoImage centre = describe(s.centerY.data(), s.centerU.data(), s.centerV.data(), s.W);
        ZelvoImage right = describe(s.rightY.data(), s.rightU.data(), s.rightV.data(), s.W);
        int w, n;
        zelvo_test::WindowSize(s, &w, &n);
        std::uint8_t* out = s.Output();
        // The window may be empty or reversed in a refused scene. Clamping before the conversion
        // matters, because a negative int turned into size_t would become a huge plane offset.
        const std::size_t luma = std::size_t(std::max(w, 0)) * std::size_t(std::max(n, 0));
        // The packed order is Y, U, V, with each chroma plane a quarter of the luma. For a 32 x 8
        // window luma is 256, so U starts at 256 and V at 256 * 5 / 4 = 320.
        ZelvoImage output = describe(out, out + luma, out + luma * 5 / 4, std::max(w, 0));
        // The result is compared with the packed call's own code and not with 0, so a scene that
        // one call refuses must be refused by the other as well.
        ASSERT_EQ(Zelvo_ComposeImage(&left, &centre, &right, static_cast<std::uint16_t>(s.W),
                                     static_cast<std::uint16_t>(s.H), &output, 0, kAllRows, &s.context),
                  code);
        // Compares the whole store, not just the window's bytes, so a write outside the described
        // planes but inside the buffer is found too.
        ASSERT_EQ(FirstDifference(s.store, packed), -1) << "iteration " << iteration;
    }
}

TEST(ComposeImage, BandsInAnyOrderGiveTheWholeFrameAndWriteOnlyTheirRows)
{
    // Each frame on one kernel set, the sets taken in turn.
    const std::span<const NamedRowKernels> sets = AvailableRowKernels();
    std::mt19937 rng(1105);
    for (int iteration = 0; iteration < 150; ++iteration) {
        const NamedRowKernels& set = sets[std::size_t(iteration) % sets.size()];
        Scene s = iteration % 2 == 0 ? zelvo_test::RandomScene(rng)
                                     : zelvo_test::SmoothScene(rng, 2 * UniformInt(rng, 16, 60), UniformInt(rng, 1, 21));
        std::uint8_t code = 255;
        const std::vector<std::uint8_t> expected = zelvo_test::ExpectedPacked(s, &code);
        // Refused and empty scenes have no rows to split. Past this point the window has rows, and
        // the band calls below can be expected to return 0.
        if (expected.empty()) continue;
        int w, n;
        zelvo_test::WindowSize(s, &w, &n);
        const ImageLayout o = zelvo_test::RandomLayout(rng, w);
        DescribedCameras cams(s, zelvo_test::RandomLayout(rng, s.W), zelvo_test::RandomLayout(rng, s.W),
                              zelvo_test::RandomLayout(rng, s.W), 0, rng);
        SCOPED_TRACE("iteration " + std::to_string(iteration) + ", " + set.name + ", output " + o.Describe());
        zelvo_test::ReadyTable ready(s.context);  // on the ready form where the table has one
        const std::unique_ptr<DescribedFrame> out = OutputFor(s, o);
        // Bands of whole row pairs, the last to the window's end or past it.
        std::vector<std::pair<int, int>> bands;
        for (int first = 0; first < n;) {
            // A band must start on an even row, so each count except the last is even. With n =
            // 10, a first count of 4 leads to a band at row 4; a draw of 8 there would reach row
            // 12, so it becomes 6 plus 0 to 3 rows of excess. The last count may be odd because
            // the window's end, not the count, closes that band.
            int count = 2 * UniformInt(rng, 1, 4);
            if (first + count >= n) count = n - first + UniformInt(rng, 0, 3);
            bands.emplace_back(first, count);
            first += count;
        }
        // A band must not depend on rows composed earlier, so they are called in random order and
        // the final frame still has to match the model.
        std::shuffle(bands.begin(), bands.end(), rng);
        for (std::size_t b = 0; b < bands.size(); ++b) {
            const auto [first, count] = bands[b];
            ASSERT_EQ(ComposeWith(set.kernels, cams, s, *out, static_cast<std::uint16_t>(first),
                                  static_cast<std::uint16_t>(count)),
                      0);
            // Checked after one band because the untouched rows are still known then; once the
            // others have run, a stray write could have been covered by the right bytes.
            if (b == 0) {
                // The first band alone: its rows and its pairs' chroma rows
                // written, every other row untouched.
                const std::vector<std::uint8_t> got = out->Packed();
                // The last band's count may run past the window, so its end is cut to n before
                // rows are classed as inside or outside.
                const int end = std::min(n, first + count);
                const std::size_t cw = std::size_t(w / 2), luma = std::size_t(w) * std::size_t(n);
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < w; ++x) {
                        const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
                        const bool inBand = y >= first && y < end;
                        ASSERT_EQ(got[i], inBand ? expected[i] : Scene::kUntouched) << "luma " << x << ", " << y;
                    }
                for (int cy = 0; cy < n / 2; ++cy)
                    for (std::size_t k = 0; k < 2 * cw; ++k) {
                        // Packed() lists chroma as a U plane followed by a V plane whatever the
                        // output's format, so k / cw picks the plane and k % cw the column. With w
                        // = 8 and n = 4, luma is 32 and cw is 4; k = 6 in row cy = 1 gives plane
                        // 1, column 2, and index 32 + 8 + 4 + 2 = 46.
                        const std::size_t plane = k / cw, cx = k % cw;
                        const std::size_t i = luma + plane * cw * std::size_t(n / 2) + std::size_t(cy) * cw + cx;
                        // A chroma row belongs to luma rows 2 * cy and 2 * cy + 1 and is written
                        // with the band that holds both. A band over rows 4 to 7 therefore owns
                        // chroma rows 2 and 3.
                        const bool inBand = 2 * cy >= first && 2 * cy + 1 < end;
                        ASSERT_EQ(got[i], inBand ? expected[i] : Scene::kUntouched) << "chroma " << cx << ", " << cy;
                    }
            }
        }
        ASSERT_EQ(FirstDifference(out->Packed(), expected), -1);
        ASSERT_EQ(out->DamagedPadding(), "");
    }
}

TEST(ComposeImage, ThreadsComposingBandsOfOneNv12FrameAtOnce)
{
    std::mt19937 rng(1106);
    Scene s = zelvo_test::SmoothScene(rng, 160, 60);
    // A window of 464 columns out of the 480 that three cameras of width 160 span. The output
    // strides of 512 and -512 below leave 48 bytes of padding per row, which DamagedPadding checks
    // after the threads are done.
    s.SetFull(8, 472);
    std::uint8_t code = 255;
    const std::vector<std::uint8_t> expected = zelvo_test::ExpectedPacked(s, &code);
    ASSERT_EQ(code, 0);
    ImageLayout nv12;
    nv12.format = ZELVO_FORMAT_NV12;
    nv12.strides[0] = -480;
    nv12.strides[1] = 471;
    DescribedCameras cams(s, nv12, zelvo_test::PackedLayout(), nv12, 0, rng);
    zelvo_test::ReadyTable ready(s.context);
    // Makes sure that the threads really share the ready form through s.context; otherwise the
    // test could pass while running on the plain table.
    ASSERT_TRUE(ready.Attached());
    ImageLayout o;
    o.format = ZELVO_FORMAT_NV12;
    o.strides[0] = 512;
    o.strides[1] = -512;
    for (int frame = 0; frame < 20; ++frame) {
        const std::unique_ptr<DescribedFrame> out = OutputFor(s, o);
        // The shared counter hands out band numbers 0 to 14, each to one thread, and a thread
        // stops at its first number of 15 or more. Bands of 4 rows cover the 60 rows without
        // overlap and do not split a chroma pair, so no two threads have the same output bytes to
        // write.
        std::atomic<int> next{0}, failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                for (int b; (b = next.fetch_add(1)) < 15;)
                    if (Zelvo_ComposeImage(cams.left->Image(), cams.centre->Image(), cams.right->Image(), 160, 60,
                                           out->Image(), static_cast<std::uint16_t>(4 * b), 4, &s.context) != 0)
                        failures.fetch_add(1);
            });
        // The joins come before the output is read: they order the threads' writes before the
        // comparison.
        for (std::thread& th : threads) th.join();
        ASSERT_EQ(failures.load(), 0);
        ASSERT_EQ(FirstDifference(out->Packed(), expected), -1) << "frame " << frame;
        ASSERT_EQ(out->DamagedPadding(), "");
    }
}

// ---- bad input ------------------------------------------------------------------

// Plane pointers n bytes below the highest address and n bytes above 0.
std::uint8_t* NearTop(std::uintptr_t n) { return reinterpret_cast<std::uint8_t*>(UINTPTR_MAX - n); }
// Made from integers, since these addresses belong to no object. NearZero(16) with a stride of -8
// and four chroma rows puts the last row at 16 - 24, below 0; NearTop(100) with a stride of 21 and
// eight rows puts it 147 bytes up, past the top.
std::uint8_t* NearZero(std::uintptr_t n) { return reinterpret_cast<std::uint8_t*>(n); }

TEST(ComposeImage, BadInputGivesSixAndWritesNothing)
{
    // 16 x 8 cameras (NV12 left, padded I420 centre, bottom-up I420 right),
    // full mode over 24 columns, into a padded NV12 output; each case
    // breaks one thing.
    struct Inputs {
        // Holds copies of the descriptors, so what one case breaks does not reach the next. The
        // null arguments are flags because a copy cannot itself be null; run() turns them into
        // null pointers at the call.
        ZelvoImage left, centre, right, output;
        std::uint16_t width = 16, height = 8, firstRow = 0, rowCount = kAllRows;
        CombineParam context;
        bool noLeft = false, noCentre = false, noRight = false, noOutput = false, noContext = false;
    };
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing: a case can
        // change the Inputs it is handed and nothing else.
        void (*breakIt)(Inputs&);
    };
    // Sizes are broken by the smallest step: 15 against 16 camera columns, 7 against 8 chroma
    // columns, 23 against the 24 of the window, 49 against a table of 3 * 16 = 48 columns.
    const Case cases[] = {
        {"null left descriptor", [](Inputs& in) { in.noLeft = true; }},
        {"null centre descriptor", [](Inputs& in) { in.noCentre = true; }},
        {"null right descriptor", [](Inputs& in) { in.noRight = true; }},
        {"null output descriptor", [](Inputs& in) { in.noOutput = true; }},
        {"null context", [](Inputs& in) { in.noContext = true; }},
        {"null NV12 luma plane", [](Inputs& in) { in.left.planes[0] = nullptr; }},
        {"null NV12 chroma plane", [](Inputs& in) { in.left.planes[1] = nullptr; }},
        {"null I420 luma plane", [](Inputs& in) { in.centre.planes[0] = nullptr; }},
        {"null I420 U plane", [](Inputs& in) { in.centre.planes[1] = nullptr; }},
        {"null I420 V plane", [](Inputs& in) { in.right.planes[2] = nullptr; }},
        {"null output luma plane", [](Inputs& in) { in.output.planes[0] = nullptr; }},
        {"null output chroma plane", [](Inputs& in) { in.output.planes[1] = nullptr; }},
        {"null V plane of an I420 output",
         [](Inputs& in) {
             in.output.format = ZELVO_FORMAT_I420;
             // An I420 output needs a third stride. It is given a wide enough one here, so that
             // the null plane is the one thing wrong.
             in.output.strides[2] = in.output.strides[1];
             in.output.planes[2] = nullptr;
         }},
        {"unknown camera format", [](Inputs& in) { in.centre.format = 2; }},
        {"unknown output format", [](Inputs& in) { in.output.format = 0xFFFFFFFFu; }},
        {"luma stride below the width", [](Inputs& in) { in.centre.strides[0] = 15; }},
        {"negative luma stride below the width", [](Inputs& in) { in.right.strides[0] = -15; }},
        {"zero luma stride", [](Inputs& in) { in.left.strides[0] = 0; }},
        {"I420 U stride below half the width", [](Inputs& in) { in.centre.strides[1] = 7; }},
        {"I420 V stride below half the width", [](Inputs& in) { in.right.strides[2] = -7; }},
        {"NV12 chroma stride below the width", [](Inputs& in) { in.left.strides[1] = 15; }},
        {"output luma stride below the window width", [](Inputs& in) { in.output.strides[0] = 23; }},
        {"output chroma stride below the window width", [](Inputs& in) { in.output.strides[1] = -23; }},
        {"width does not match the table", [](Inputs& in) { in.width = 14; }},
        {"height does not match the table", [](Inputs& in) { in.height = 9; }},
        {"context without a table", [](Inputs& in) { in.context.map = nullptr; }},
        {"context without an output buffer", [](Inputs& in) { in.context.output = nullptr; }},
        {"odd first row", [](Inputs& in) { in.firstRow = 1; }},
        {"band ending inside a row pair", [](Inputs& in) { in.rowCount = 3; }},
        {"window beyond the table", [](Inputs& in) { in.context.fullEndX = 49; }},
        {"blend zones out of order", [](Inputs& in) { std::swap(in.context.leftBlendStart, in.context.leftBlendEnd); }},
        {"left blend zone starting in the left frame", [](Inputs& in) { in.context.leftBlendStart = 15; }},
        // Rows that would leave the address range; nothing may be read or
        // written there, nor a pointer to them computed.
        {"camera luma near the top, stride down", [](Inputs& in) { in.centre.planes[0] = NearTop(100); }},
        {"NV12 chroma near the top, stride down", [](Inputs& in) { in.left.planes[1] = NearTop(40); }},
        {"camera chroma near 0, stride up", [](Inputs& in) { in.right.planes[1] = NearZero(16); }},
        {"bottom-up camera whose first row runs past the top", [](Inputs& in) { in.right.planes[0] = NearTop(8); }},
        {"output luma near the top, stride down", [](Inputs& in) { in.output.planes[0] = NearTop(100); }},
        {"output chroma near 0, stride up", [](Inputs& in) { in.output.planes[1] = NearZero(64); }},
    };
    std::mt19937 rng(1107);
    Scene s(16, 8);
    s.SetBlend(16, 20, 28, 32);
    s.SetFull(12, 36);
    zelvo_test::RandomFrames(rng, s);
    s.FillEntries(MapEntry{2, 2, 100, 200, 1});
    ImageLayout nv12;
    nv12.format = ZELVO_FORMAT_NV12;
    nv12.strides[0] = 19;
    nv12.strides[1] = 17;
    ImageLayout padded;
    padded.strides[0] = 21;
    padded.strides[1] = 9;
    padded.strides[2] = 11;
    ImageLayout bottomUp;
    bottomUp.strides[0] = -16;
    bottomUp.strides[1] = -8;
    bottomUp.strides[2] = -8;
    DescribedCameras cams(s, nv12, padded, bottomUp, 0, rng);
    ImageLayout o;
    o.format = ZELVO_FORMAT_NV12;
    o.strides[0] = 25;
    o.strides[1] = -27;

    auto run = [&](const Case* c) {
        const std::unique_ptr<DescribedFrame> out = OutputFor(s, o);
        const std::vector<std::uint8_t> before = out->AllBytes();
        Inputs in{*cams.left->Image(), *cams.centre->Image(), *cams.right->Image(), *out->Image()};
        in.context = s.context;
        if (c != nullptr) c->breakIt(in);
        // Copied after the case has broken its input, so the comparison below sees changes made by
        // the call and not those made by the case.
        const CombineParam contextBefore = in.context;
        const std::uint8_t rc =
            Zelvo_ComposeImage(in.noLeft ? nullptr : &in.left, in.noCentre ? nullptr : &in.centre,
                               in.noRight ? nullptr : &in.right, in.width, in.height,
                               in.noOutput ? nullptr : &in.output, in.firstRow, in.rowCount,
                               in.noContext ? nullptr : &in.context);
        // A non-fatal check, because a fatal one needs a function returning void and this lambda
        // returns a value.
        EXPECT_EQ(std::memcmp(&contextBefore, &in.context, sizeof contextBefore), 0) << "the record changed";
        const bool untouched = FirstDifference(out->AllBytes(), before) == -1;
        return std::make_pair(rc, untouched);
    };
    // The unbroken inputs compose (and NV12 leaves planes[2] unused: null).
    cams.left->Image()->planes[2] = nullptr;
    const auto [okCode, okUntouched] = run(nullptr);
    // The control run: unless the untouched inputs compose and write, a 6 in the cases below could
    // come from a fault common to them and would prove nothing about the broken field.
    ASSERT_EQ(okCode, 0);
    ASSERT_FALSE(okUntouched);
    for (const Case& c : cases) {
        const auto [rc, untouched] = run(&c);
        // Non-fatal, so one wrongly accepted case does not keep the rest of the table from being
        // tried.
        EXPECT_EQ(rc, 6) << c.name;
        EXPECT_TRUE(untouched) << c.name << ": output written";
    }
}

TEST(ComposeImage, EmptyBandsAndWindowsWriteNothing)
{
    std::mt19937 rng(1108);
    Scene s(16, 8);
    s.SetBlend(16, 20, 28, 32);
    s.SetFull(12, 36);
    zelvo_test::RandomFrames(rng, s);
    s.FillEntries(MapEntry{2, 2, 100, 200, 1});
    DescribedCameras cams(s, zelvo_test::PackedLayout(), zelvo_test::PackedLayout(), zelvo_test::PackedLayout(), 0,
                          rng);
    // The window has 8 rows, so a band starting at row 8 holds nothing even with a count of 2. In
    // the last case the full range runs from 12 to 12 and leaves no columns.
    const struct {
        const char* name;
        std::uint16_t first, count;
        int fullEnd;
    } cases[] = {{"no rows", 2, 0, 36}, {"band at the window's end", 8, 2, 36}, {"band past it", 400, 2, 36},
                 {"empty window", 0, kAllRows, 12}};
    for (const auto& c : cases) {
        ImageLayout o;
        o.strides[0] = 40;
        o.strides[1] = 20;
        o.strides[2] = 20;
        // The output must be sized for the real window of 24 columns, so the range is restored
        // before OutputFor and narrowed after it. In the other order the empty case would get a 1
        // x 1 frame, with hardly any bytes to catch a stray write.
        s.SetFull(12, 36);
        const std::unique_ptr<DescribedFrame> out = OutputFor(s, o);
        s.SetFull(12, c.fullEnd);
        const std::vector<std::uint8_t> before = out->AllBytes();
        // An empty band or window counts as success, not as bad input: the code is 0, and the
        // frame, padding included, must stay as it was.
        EXPECT_EQ(ComposeWith(zelvo::compose::SelectRowKernels(), cams, s, *out, c.first, c.count), 0) << c.name;
        EXPECT_EQ(FirstDifference(out->AllBytes(), before), -1) << c.name;
    }
}

}  // namespace
