// Composition at camera sizes: every kernel set against the same rig, the
// exported (dispatched) entry, the memory bound, and banded composition on
// host threads.
//
// Names: Compose/<kernels>/<W>x<H>/<full|crop>, MemoryBound/<W>x<H>/<mode>
// and Bands/<threads>/1920x1080/full. Counters: frames per second and the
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
#include "rig.h"
#include "zelvo.h"

namespace {

using zelvo_bench::Rig;

struct Size {
    int width;
    int height;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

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

std::uint8_t ComposeWith(const zelvo::compose::RowKernels& kernels, Rig& r)
{
    return zelvo::compose::GetCombineImageWith(kernels, r.leftY.data(), r.leftU.data(), r.leftV.data(),
                                               r.centerY.data(), r.centerU.data(), r.centerV.data(), r.rightY.data(),
                                               r.rightU.data(), r.rightV.data(), static_cast<std::uint16_t>(r.W),
                                               static_cast<std::uint16_t>(r.H), &r.context);
}

void BM_ComposeKernels(benchmark::State& state, Size size, bool cropped, const zelvo::compose::RowKernels* kernels)
{
    Rig& rig = RigFor(size, cropped);
    for (auto _ : state) {
        if (ComposeWith(*kernels, rig) != ZELVO_OK) state.SkipWithError("composition refused the rig");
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

// ---- the memory bound ------------------------------------------------------
//
// The least memory traffic of one composition, moved by memcpy alone:
// every table entry it reads (each window row's entries outside the centre
// strip) and the three camera frames are copied into a scratch block that
// stays in the first-level cache, and the frame's bytes are copied from
// such a block into the output buffer. Main memory thus sees exactly the
// composition's reads and writes, with no computation.

constexpr std::size_t kScratch = 16 * 1024;

void CopyOut(std::uint8_t* scratch, const std::uint8_t* from, std::size_t bytes)
{
    for (std::size_t done = 0; done < bytes; done += kScratch)
        std::memcpy(scratch, from + done, std::min(kScratch, bytes - done));
}

void CopyIn(std::uint8_t* to, const std::uint8_t* scratch, std::size_t bytes)
{
    for (std::size_t done = 0; done < bytes; done += kScratch)
        std::memcpy(to + done, scratch, std::min(kScratch, bytes - done));
}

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

// A pool of threads - 1 workers beside the calling thread, created before
// the timed loop. Each Run() splits the frame into four bands per thread,
// which the threads take from a shared counter (so a thread that the
// machine holds up delays the frame by one small band, not by its share),
// and returns when all are done.
class BandPool {
public:
    BandPool(int threads, std::function<void(int band, int bands)> work)
        : threads_(threads), bands_(4 * threads), work_(std::move(work)), start_(threads), done_(threads)
    {
        for (int t = 1; t < threads_; ++t) workers_.emplace_back([this] { Loop(); });
    }
    ~BandPool()
    {
        stop_.store(true);
        start_.arrive_and_wait();
        for (std::thread& th : workers_) th.join();
    }
    void Run()
    {
        next_.store(0);
        start_.arrive_and_wait();
        Work();
        done_.arrive_and_wait();
    }

private:
    void Work()
    {
        for (int b; (b = next_.fetch_add(1)) < bands_;) work_(b, bands_);
    }
    void Loop()
    {
        for (;;) {
            start_.arrive_and_wait();
            if (stop_.load()) return;
            Work();
            done_.arrive_and_wait();
        }
    }
    int threads_;
    int bands_;
    std::function<void(int, int)> work_;
    std::barrier<> start_;
    std::barrier<> done_;
    std::atomic<int> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// Band b of `bands` over n rows: whole row pairs, the last band takes the
// rest (bands past the end are empty).
void BandOf(int n, int b, int bands, int* first, int* count)
{
    const int pairs = (n + 1) / 2;
    const int per = (pairs + bands - 1) / bands;
    *first = std::min(n, 2 * per * b);
    *count = std::min(n, 2 * per * (b + 1)) - *first;
}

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

std::vector<int> ThreadCounts()
{
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int t : {1, 2, 4, 8})
        if (t < all) counts.push_back(t);
    counts.push_back(all);
    return counts;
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
            benchmark::RegisterBenchmark(("MemoryBound" + tail).c_str(), BM_MemoryBound, s, cropped)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    const Size big{1920, 1080};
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
