// Composition at camera sizes: every kernel set against the same rig, the
// exported (dispatched) entry, the memory bound, and banded composition on
// host threads.
//
// Names: Compose/<kernels>/<W>x<H>/<full|crop>, MemoryBound/<W>x<H>/<mode>,
// Image/<layout>/1920x1080/<mode> (Zelvo_ComposeImage on frames laid out as
// hosts get them, and the copy-compose-convert a host does without it) and
// Bands/<threads>/1920x1080/full. Counters: frames per second and the
// bytes that the composition must move (read + written) per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compose/compose.h"
#include "compose/rows.h"
#include "band_pool.h"
#include "memory_copy.h"
#include "rig.h"
#include "zelvo.h"

namespace {

using zelvo_bench::Rig;

struct Size {
    int width;
    int height;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};

std::string SizeName(Size s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Rigs are built once per size and mode and shared by all benchmarks.
Rig& RigFor(Size s, bool cropped)
{
    static std::vector<std::unique_ptr<Rig>> rigs;
    for (auto& r : rigs)
        if (r->W == s.width && r->H == s.height && (r->context.showMode != 0) == cropped) return *r;
    rigs.push_back(std::make_unique<Rig>(s.width, s.height, cropped));
    return *rigs.back();
}

void Count(benchmark::State& state, const Rig& rig)
{
    state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/s"] =
        benchmark::Counter(static_cast<double>(rig.ReadBytes() + rig.FrameBytes()),
                           benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
}

std::uint8_t ComposeWith(const zelvo::compose::RowKernels& kernels, Rig& r, const CombineParam& context)
{
    return zelvo::compose::GetCombineImageWith(kernels, r.leftY.data(), r.leftU.data(), r.leftV.data(),
                                               r.centerY.data(), r.centerU.data(), r.centerV.data(), r.rightY.data(),
                                               r.rightU.data(), r.rightV.data(), static_cast<std::uint16_t>(r.W),
                                               static_cast<std::uint16_t>(r.H), &context);
}

void BM_ComposeKernels(benchmark::State& state, Size size, bool cropped, const zelvo::compose::RowKernels* kernels)
{
    Rig& rig = RigFor(size, cropped);
    for (auto _ : state) {
        if (ComposeWith(*kernels, rig, rig.context) != ZELVO_OK) state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// The kernels the exported call takes, reading the table's entries as
// they did before the ready form.
void BM_ComposeEntries(benchmark::State& state, Size size, bool cropped)
{
    Rig& rig = RigFor(size, cropped);
    for (auto _ : state) {
        if (ComposeWith(zelvo::compose::SelectRowKernels(), rig, rig.entriesContext) != ZELVO_OK)
            state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

void BM_ComposeExported(benchmark::State& state, Size size, bool cropped)
{
    Rig& rig = RigFor(size, cropped);
    for (auto _ : state) {
        const std::uint8_t rc = Zelvo_GetCombineImage(
            rig.leftY.data(), rig.leftU.data(), rig.leftV.data(), rig.centerY.data(), rig.centerU.data(),
            rig.centerV.data(), rig.rightY.data(), rig.rightU.data(), rig.rightV.data(),
            static_cast<std::uint16_t>(rig.W), static_cast<std::uint16_t>(rig.H), &rig.context);
        if (rc != ZELVO_OK) state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// ---- frames as hosts get them ----------------------------------------------
//
// Zelvo_ComposeImage on the rig's frames laid out as capture and decode
// interfaces hand them over, and what a host does without it. The padded
// layouts round each row up to a multiple of 64 bytes and add 64 more
// (2048 bytes for 1920 columns), as hardware decoders tend to.

enum class Layout { kPackedI420, kPaddedI420, kNv12, kNv12BottomUp };

int PaddedStride(int rowBytes)
{
    return (rowBytes + 63) / 64 * 64 + 64;
}

// One frame of width x rows in a layout, in a buffer of its own.
struct HostFrame {
    HostFrame(Layout layout, int frameWidth, int frameRows) : width(frameWidth), rows(frameRows)
    {
        const bool nv12 = layout == Layout::kNv12 || layout == Layout::kNv12BottomUp;
        const bool packed = layout == Layout::kPackedI420;
        const int lumaStride = packed ? width : PaddedStride(width);
        const int chromaBytes = nv12 ? 2 * (width / 2) : width / 2;
        const int chromaStride = packed ? chromaBytes : PaddedStride(chromaBytes);
        const std::size_t luma = std::size_t(lumaStride) * std::size_t(rows);
        const std::size_t chroma = std::size_t(chromaStride) * std::size_t(rows / 2);
        bytes.assign(luma + (nv12 ? chroma : 2 * chroma), 0);
        image.format = nv12 ? ZELVO_FORMAT_NV12 : ZELVO_FORMAT_I420;
        image.planes[0] = bytes.data();
        image.planes[1] = bytes.data() + luma;
        image.planes[2] = nv12 ? nullptr : bytes.data() + luma + chroma;
        image.strides[0] = lumaStride;
        image.strides[1] = chromaStride;
        image.strides[2] = nv12 ? 0 : chromaStride;
        if (layout == Layout::kNv12BottomUp) {
            // The same buffer walked from its last row up.
            for (int i = 0; i < 2; ++i) {
                const int planeRows = i == 0 ? rows : rows / 2;
                image.planes[i] += std::ptrdiff_t(planeRows - 1) * image.strides[i];
                image.strides[i] = -image.strides[i];
            }
        }
    }
    std::uint8_t* Row(int plane, int r) { return image.planes[plane] + std::ptrdiff_t(r) * image.strides[plane]; }

    // Packed I420 planes into the described rows.
    void Load(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v)
    {
        const std::size_t w = std::size_t(width), cw = w / 2;
        for (int r = 0; r < rows; ++r) std::memcpy(Row(0, r), y + r * w, w);
        for (int r = 0; r < rows / 2; ++r) {
            if (image.format == ZELVO_FORMAT_NV12) {
                for (std::size_t k = 0; k < cw; ++k) {
                    Row(1, r)[2 * k] = u[r * cw + k];
                    Row(1, r)[2 * k + 1] = v[r * cw + k];
                }
            } else {
                std::memcpy(Row(1, r), u + r * cw, cw);
                std::memcpy(Row(2, r), v + r * cw, cw);
            }
        }
    }

    int width;
    int rows;
    std::vector<std::uint8_t> bytes;
    ZelvoImage image{};
};

struct HostFrames {
    HostFrames(Rig& rig, Layout layout)
        : left(layout, rig.W, rig.H), centre(layout, rig.W, rig.H), right(layout, rig.W, rig.H),
          output(layout, rig.WindowWidth(), rig.WindowHeight())
    {
        left.Load(rig.leftY.data(), rig.leftU.data(), rig.leftV.data());
        centre.Load(rig.centerY.data(), rig.centerU.data(), rig.centerV.data());
        right.Load(rig.rightY.data(), rig.rightU.data(), rig.rightV.data());
    }
    HostFrame left, centre, right, output;
};

HostFrames& FramesFor(Rig& rig, Layout layout)
{
    static std::vector<std::pair<std::pair<const Rig*, Layout>, std::unique_ptr<HostFrames>>> frames;
    for (auto& f : frames)
        if (f.first.first == &rig && f.first.second == layout) return *f.second;
    frames.emplace_back(std::make_pair(&rig, layout), std::make_unique<HostFrames>(rig, layout));
    return *frames.back().second;
}

void BM_ComposeImage(benchmark::State& state, Size size, bool cropped, Layout layout)
{
    Rig& rig = RigFor(size, cropped);
    HostFrames& f = FramesFor(rig, layout);
    for (auto _ : state) {
        const std::uint8_t rc = Zelvo_ComposeImage(&f.left.image, &f.centre.image, &f.right.image,
                                                   static_cast<std::uint16_t>(rig.W), static_cast<std::uint16_t>(rig.H),
                                                   &f.output.image, 0, 65535, &rig.context);
        if (rc != ZELVO_OK) state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// What a host does today with padded NV12 frames: copy each camera frame
// into packed I420 (luma rows, chroma pairs split into two planes),
// compose with Zelvo_GetCombineImage, and convert the panorama into the
// padded NV12 output frame.
void SplitPairs(const std::uint8_t* pairs, std::uint8_t* u, std::uint8_t* v, std::size_t samples)
{
    for (std::size_t k = 0; k < samples; ++k) {
        u[k] = pairs[2 * k];
        v[k] = pairs[2 * k + 1];
    }
}

void JoinPairs(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* pairs, std::size_t samples)
{
    for (std::size_t k = 0; k < samples; ++k) {
        pairs[2 * k] = u[k];
        pairs[2 * k + 1] = v[k];
    }
}

struct PackedCopy {
    explicit PackedCopy(int width, int rows)
        : y(std::size_t(width) * std::size_t(rows)), u(std::size_t(width / 2) * std::size_t(rows / 2)), v(u.size())
    {
    }
    void From(HostFrame& f)
    {
        const std::size_t w = std::size_t(f.width), cw = w / 2;
        for (int r = 0; r < f.rows; ++r) std::memcpy(y.data() + r * w, f.Row(0, r), w);
        for (int r = 0; r < f.rows / 2; ++r) SplitPairs(f.Row(1, r), u.data() + r * cw, v.data() + r * cw, cw);
    }
    std::vector<std::uint8_t> y, u, v;
};

void BM_HostCopyConvert(benchmark::State& state, Size size, bool cropped)
{
    Rig& rig = RigFor(size, cropped);
    HostFrames& f = FramesFor(rig, Layout::kNv12);
    PackedCopy left(rig.W, rig.H), centre(rig.W, rig.H), right(rig.W, rig.H);
    const int w = rig.WindowWidth(), n = rig.WindowHeight();
    const std::size_t luma = std::size_t(w) * std::size_t(n), cw = std::size_t(w / 2);
    for (auto _ : state) {
        left.From(f.left);
        centre.From(f.centre);
        right.From(f.right);
        const std::uint8_t rc = Zelvo_GetCombineImage(
            left.y.data(), left.u.data(), left.v.data(), centre.y.data(), centre.u.data(), centre.v.data(),
            right.y.data(), right.u.data(), right.v.data(), static_cast<std::uint16_t>(rig.W),
            static_cast<std::uint16_t>(rig.H), &rig.context);
        if (rc != ZELVO_OK) state.SkipWithError("composition refused the rig");
        const std::uint8_t* out = rig.output.data();
        for (int r = 0; r < n; ++r) std::memcpy(f.output.Row(0, r), out + std::size_t(r) * std::size_t(w), std::size_t(w));
        for (int r = 0; r < n / 2; ++r)
            JoinPairs(out + luma + std::size_t(r) * cw, out + luma * 5 / 4 + std::size_t(r) * cw, f.output.Row(1, r), cw);
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// ---- the memory bound ------------------------------------------------------
//
// The least memory traffic of one composition, moved by memcpy alone:
// every table entry it reads (each window row's entries outside the centre
// strip) and the three camera frames are copied into a scratch block that
// stays in the first-level cache, and the frame's bytes are copied from
// such a block into the output buffer. Main memory thus sees exactly the
// composition's reads and writes, with no computation.

using zelvo_bench::CopyIn;
using zelvo_bench::CopyOut;
using zelvo_bench::kScratch;

// The memory traffic of output rows first .. end - 1 of the rig's window.
void MoveLikeComposition(Rig& rig, std::uint8_t* scratch, int first, int end)
{
    const CombineParam& c = rig.context;
    const int x0 = rig.WindowX0(), x1 = x0 + rig.WindowWidth(), y0 = rig.WindowY0();
    const int n = rig.WindowHeight(), w = rig.WindowWidth();
    const int leftEnd = std::min<int>(x1, c.leftBlendEnd), rightBegin = std::max<int>(x0, c.rightBlendStart);
    for (int row = first; row < end; ++row) {
        const MapEntry* entries = c.map + std::size_t(y0 + row) * c.mapWidth;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(entries);
        if (leftEnd > x0)
            CopyOut(scratch, bytes + std::size_t(x0) * sizeof(MapEntry), std::size_t(leftEnd - x0) * sizeof(MapEntry));
        if (x1 > rightBegin)
            CopyOut(scratch, bytes + std::size_t(rightBegin) * sizeof(MapEntry),
                    std::size_t(x1 - rightBegin) * sizeof(MapEntry));
    }
    // The frames' rows of the band (all of every frame for the whole window).
    const std::size_t W = std::size_t(rig.W);
    const std::size_t lumaFirst = std::size_t(y0 + first) * W, lumaEnd = std::size_t(y0 + end) * W;
    const std::size_t chromaFirst = std::size_t((y0 + first) / 2) * (W / 2),
                      chromaEnd = std::size_t((y0 + end) / 2) * (W / 2);
    for (const auto* plane : {&rig.leftY, &rig.centerY, &rig.rightY})
        CopyOut(scratch, plane->data() + lumaFirst, lumaEnd - lumaFirst);
    for (const auto* plane : {&rig.leftU, &rig.leftV, &rig.centerU, &rig.centerV, &rig.rightU, &rig.rightV})
        CopyOut(scratch, plane->data() + chromaFirst, chromaEnd - chromaFirst);
    std::uint8_t* out = rig.output.data();
    const std::size_t lumaBytes = std::size_t(w) * n;
    CopyIn(out + std::size_t(first) * w, scratch, std::size_t(end - first) * w);
    const std::size_t chromaRow = std::size_t(w / 2);
    CopyIn(out + lumaBytes + std::size_t(first / 2) * chromaRow, scratch, std::size_t(end / 2 - first / 2) * chromaRow);
    CopyIn(out + lumaBytes * 5 / 4 + std::size_t(first / 2) * chromaRow, scratch,
           std::size_t(end / 2 - first / 2) * chromaRow);
}

void BM_MemoryBound(benchmark::State& state, Size size, bool cropped)
{
    Rig& rig = RigFor(size, cropped);
    std::vector<std::uint8_t> scratch(kScratch, 1);
    for (auto _ : state) {
        MoveLikeComposition(rig, scratch.data(), 0, rig.WindowHeight());
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// ---- banded composition on host threads ----------------------------------------

using zelvo_bench::BandOf;
using zelvo_bench::BandPool;
using zelvo_bench::ThreadCounts;

void BM_Bands(benchmark::State& state, Size size, bool cropped)
{
    Rig& rig = RigFor(size, cropped);
    const int threads = static_cast<int>(state.range(0));
    std::atomic<int> failures{0};
    BandPool pool(threads, [&rig, &failures](int b, int bands) {
        int first, count;
        BandOf(rig.WindowHeight(), b, bands, &first, &count);
        if (count == 0) return;
        const std::uint8_t rc = Zelvo_GetCombineImageRows(
            rig.leftY.data(), rig.leftU.data(), rig.leftV.data(), rig.centerY.data(), rig.centerU.data(),
            rig.centerV.data(), rig.rightY.data(), rig.rightU.data(), rig.rightV.data(),
            static_cast<std::uint16_t>(rig.W), static_cast<std::uint16_t>(rig.H), static_cast<std::uint16_t>(first),
            static_cast<std::uint16_t>(count), &rig.context);
        if (rc != ZELVO_OK) failures.fetch_add(1);
    });
    for (auto _ : state) {
        pool.Run();
        benchmark::ClobberMemory();
    }
    if (failures.load() != 0) state.SkipWithError("a band was refused");
    Count(state, rig);
}

void BM_MemoryBoundBands(benchmark::State& state, Size size, bool cropped)
{
    Rig& rig = RigFor(size, cropped);
    const int threads = static_cast<int>(state.range(0));
    // One scratch block per band: a band's thread is not known in advance.
    std::vector<std::vector<std::uint8_t>> scratch(std::size_t(4 * threads), std::vector<std::uint8_t>(kScratch, 1));
    BandPool pool(threads, [&rig, &scratch](int b, int bands) {
        int first, count;
        BandOf(rig.WindowHeight(), b, bands, &first, &count);
        if (count > 0) MoveLikeComposition(rig, scratch[std::size_t(b)].data(), first, first + count);
    });
    for (auto _ : state) {
        pool.Run();
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

int Register()
{
    for (bool cropped : {false, true}) {
        const char* mode = cropped ? "crop" : "full";
        for (Size s : kSizes) {
            // Appended piece by piece: GCC 12 -O3 takes "/" + std::string for
            // an overlapping copy (-Wrestrict, a false positive).
            std::string tail = "/";
            tail += SizeName(s);
            tail += "/";
            tail += mode;
            for (const zelvo::compose::NamedRowKernels& set : zelvo::compose::AvailableRowKernels())
                benchmark::RegisterBenchmark(("Compose/" + std::string(set.name) + tail).c_str(), BM_ComposeKernels, s,
                                             cropped, &set.kernels)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            benchmark::RegisterBenchmark(("Compose/exported" + tail).c_str(), BM_ComposeExported, s, cropped)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("Compose/entries" + tail).c_str(), BM_ComposeEntries, s, cropped)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("MemoryBound" + tail).c_str(), BM_MemoryBound, s, cropped)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    const Size big{1920, 1080};
    const std::pair<const char*, Layout> layouts[] = {{"packed-i420", Layout::kPackedI420},
                                                      {"padded-i420", Layout::kPaddedI420},
                                                      {"padded-nv12", Layout::kNv12},
                                                      {"bottom-up-nv12", Layout::kNv12BottomUp}};
    for (bool cropped : {false, true}) {
        // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of a
        // sum of two temporary strings here.
        std::string tail = "/";
        tail += SizeName(big);
        tail += cropped ? "/crop" : "/full";
        for (const auto& [name, layout] : layouts)
            benchmark::RegisterBenchmark(("Image/" + std::string(name) + tail).c_str(), BM_ComposeImage, big, cropped,
                                         layout)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark(("Image/host-copy-convert-nv12" + tail).c_str(), BM_HostCopyConvert, big, cropped)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    auto* bands = benchmark::RegisterBenchmark("Bands/1920x1080/full", BM_Bands, big, false);
    auto* bound = benchmark::RegisterBenchmark("MemoryBoundBands/1920x1080/full", BM_MemoryBoundBands, big, false);
    for (int t : ThreadCounts()) {
        bands->Arg(t);
        bound->Arg(t);
    }
    bands->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
    bound->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
    return 0;
}

const int registered = Register();

}  // namespace
