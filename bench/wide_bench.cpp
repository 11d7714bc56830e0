// Wide rigs: composing the 3 x 1920x1080 cylindrical rig (bench/wide_rig.h)
// with every kernel set and through the export, the memory bound of its
// traffic, banded composition on host threads, and making and loading the
// rig file.
//
// Names: Wide/Compose/<kernels>, Wide/Compose/exported (the dispatched
// set), Wide/Compose/exported-nv12 (the same, NV12 frames in and out),
// Wide/Compose/entries (the same on the rig without its ready form),
// Wide/MemoryBound/<entries|ready> (the table read as the plain kernels
// read it, or through its ready form as the AVX2 and NEON kernels do),
// Wide/Bands/threads:<n>, Wide/MemoryBoundBands/threads:<n>,
// Wide/CreateRig, Wide/Load (Zelvo_InitCombineParam and Zelvo_ReleaseRC),
// Wide/ReadyForm (building the ready form alone). Counters: frames per
// second and the bytes per second of the frames, the entries and the
// output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "band_pool.h"
#include "memory_copy.h"
#include "common/record_slots.h"
#include "common/wide_table.h"
#include "compose/compose.h"
#include "compose/rows.h"
#include "compose/wide_ready.h"
#include "wide_rig.h"
#include "zelvo.h"

namespace {

using zelvo_bench::WideRig;

WideRig& TheRig()
{
    static WideRig rig;
    return rig;
}

void Count(benchmark::State& state, const WideRig& rig)
{
    state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/s"] =
        benchmark::Counter(static_cast<double>(rig.FrameBytes() + rig.EntryBytes() + rig.OutputBytes()),
                           benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
}

void BM_WideKernels(benchmark::State& state, const zelvo::compose::RowKernels* kernels)
{
    WideRig& rig = TheRig();
    for (auto _ : state) {
        if (zelvo::compose::ComposeRigWith(*kernels, rig.images.data(), 3, &rig.outputImage, 0, 0xFFFF,
                                           &rig.context) != ZELVO_OK)
            state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// The kernels' own work: one band of 16 rows from the middle of the output
// composed over and over, its steps and the frames' rows it reads staying
// in the caches. The counter gives the time a whole frame would take at
// that pace.
void BM_WideInCache(benchmark::State& state, const zelvo::compose::RowKernels* kernels)
{
    WideRig& rig = TheRig();
    constexpr int kRows = 16;
    const int first = (rig.Height() / 2) & ~1;
    for (auto _ : state) {
        if (zelvo::compose::ComposeRigWith(*kernels, rig.images.data(), 3, &rig.outputImage,
                                           static_cast<std::uint16_t>(first), kRows, &rig.context) != ZELVO_OK)
            state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    state.counters["frame"] = benchmark::Counter(static_cast<double>(kRows) / rig.Height(),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// The dispatched set on the same rig without its ready form: every kernel
// reads the entries.
void BM_WideEntries(benchmark::State& state)
{
    static WideRig rig;
    static const bool dropped = zelvo::SetRecordSlot(rig.context, zelvo::RecordSlot::kWideReady, nullptr, nullptr);
    if (!dropped || zelvo::compose::WideReadyOf(rig.context) != nullptr) state.SkipWithError("the form stayed");
    for (auto _ : state) {
        if (Zelvo_ComposeRig(rig.images.data(), 3, &rig.outputImage, 0, 0xFFFF, &rig.context) != ZELVO_OK)
            state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

void BM_WideExported(benchmark::State& state)
{
    WideRig& rig = TheRig();
    for (auto _ : state) {
        if (Zelvo_ComposeRig(rig.images.data(), 3, &rig.outputImage, 0, 0xFFFF, &rig.context) != ZELVO_OK)
            state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// The same through the export with NV12 frames in and out: the cameras'
// bytes described as a luma plane and an interleaved chroma plane, as
// hardware decoders give them.
void BM_WideExportedNv12(benchmark::State& state)
{
    WideRig& rig = TheRig();
    std::vector<ZelvoImage> cameras = rig.images;
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        const ZelvoCamera& c = rig.cameras[k];
        cameras[k].format = ZELVO_FORMAT_NV12;
        cameras[k].planes[1] = rig.frames[k].data() + std::size_t(c.width) * c.height;
        cameras[k].planes[2] = nullptr;
        cameras[k].strides[1] = c.width;
        cameras[k].strides[2] = 0;
    }
    ZelvoImage output = rig.outputImage;
    output.format = ZELVO_FORMAT_NV12;
    output.planes[1] = rig.output.data() + std::size_t(rig.Width()) * rig.Height();
    output.planes[2] = nullptr;
    output.strides[1] = rig.Width();
    output.strides[2] = 0;
    for (auto _ : state) {
        if (Zelvo_ComposeRig(cameras.data(), 3, &output, 0, 0xFFFF, &rig.context) != ZELVO_OK)
            state.SkipWithError("composition refused the rig");
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// ---- the memory bound ------------------------------------------------------
//
// The least memory traffic of one composition, moved by memcpy alone, as
// for the three-camera rigs: the entries of every span of the band's rows
// (a blend zone's of both cameras) and the cameras' rows that the band
// reaches are copied into a scratch block that stays in the first-level
// cache, and the band's output bytes are copied from such a block.

using zelvo_bench::CopyIn;
using zelvo_bench::CopyOut;
using zelvo_bench::kScratch;

void CopyRowEntries(const zelvo::WideTable& t, const zelvo::WideRow& row, std::uint8_t* scratch)
{
    for (std::uint32_t i = 0; i < row.spanCount; ++i) {
        const zelvo::WideSpan& span = t.spans[row.firstSpan + i];
        const std::size_t n = std::size_t(span.end - span.begin) * sizeof(zelvo::WideEntry);
        if (span.kind == zelvo::kWideUncovered) continue;
        CopyOut(scratch, reinterpret_cast<const std::uint8_t*>(t.entries + span.entries), n);
        if (span.kind == zelvo::kWideBlend)
            CopyOut(scratch, reinterpret_cast<const std::uint8_t*>(t.entries + span.secondEntries), n);
    }
}

// The same as the AVX2 and NEON kernels read a row through the table's
// ready form: each span's steps (its last step included), the entries of
// the steps without windows, and the entries of spans too short for a step.
void CopyRowReady(const zelvo::WideTable& t, const zelvo::compose::WideReady& ready, const zelvo::WideRow& row,
                  std::uint8_t* scratch)
{
    for (std::uint32_t i = 0; i < row.spanCount; ++i) {
        const std::size_t index = std::size_t{row.firstSpan} + i;
        const zelvo::WideSpan& span = t.spans[index];
        if (span.kind == zelvo::kWideUncovered) continue;
        const int n = span.end - span.begin;
        for (int camera = 0; camera < (span.kind == zelvo::kWideBlend ? 2 : 1); ++camera) {
            const zelvo::WideEntry* entries = t.entries + (camera == 0 ? span.entries : span.secondEntries);
            const zelvo::compose::ComposeStep* steps = zelvo::compose::SpanSteps(&ready, index, camera);
            if (steps == nullptr) {
                CopyOut(scratch, reinterpret_cast<const std::uint8_t*>(entries), std::size_t(n) * sizeof(zelvo::WideEntry));
                continue;
            }
            const int count = zelvo::compose::StepsOfSpan(n);
            CopyOut(scratch, reinterpret_cast<const std::uint8_t*>(steps),
                    std::size_t(count) * sizeof(zelvo::compose::ComposeStep));
            for (int k = 0; k < count; ++k)
                if (steps[k].base[0] == zelvo::compose::kNoWindows)
                    CopyOut(scratch, reinterpret_cast<const std::uint8_t*>(entries + std::min(16 * k, n - 16)),
                            16 * sizeof(zelvo::WideEntry));
        }
    }
}

// Output rows first .. end - 1 (row pairs; the whole window is all rows).
// A band of the output reads about the same rows of every camera: the
// cameras' rows are split among the bands in proportion.
void MoveLikeComposition(WideRig& rig, std::uint8_t* scratch, int first, int end, bool ready)
{
    const zelvo::WideTable& t = *zelvo::WideTableOf(rig.context);
    const zelvo::compose::WideReady* form = ready ? zelvo::compose::WideReadyOf(rig.context) : nullptr;
    for (int r = first; r < end + end / 2 - first / 2; ++r) {
        const zelvo::WideRow& row = r < end ? zelvo::LumaRowOf(t, r) : zelvo::ChromaRowOf(t, first / 2 + (r - end));
        if (form != nullptr) {
            CopyRowReady(t, *form, row, scratch);
        } else {
            CopyRowEntries(t, row, scratch);
        }
    }
    const int n = rig.Height();
    for (std::size_t k = 0; k < rig.frames.size(); ++k) {
        const std::size_t bytes = rig.frames[k].size();
        const std::size_t from = bytes * std::size_t(first) / std::size_t(n), to = bytes * std::size_t(end) / std::size_t(n);
        CopyOut(scratch, rig.frames[k].data() + from, to - from);
    }
    const std::size_t w = std::size_t(rig.Width()), luma = w * std::size_t(n);
    std::uint8_t* out = rig.output.data();
    CopyIn(out + std::size_t(first) * w, scratch, std::size_t(end - first) * w);
    const std::size_t chromaRow = w / 2;
    CopyIn(out + luma + std::size_t(first / 2) * chromaRow, scratch, std::size_t(end / 2 - first / 2) * chromaRow);
    CopyIn(out + luma * 5 / 4 + std::size_t(first / 2) * chromaRow, scratch,
           std::size_t(end / 2 - first / 2) * chromaRow);
}

// ready: the table as the kernels that read its ready form read it, else
// as the plain kernels do (the entries).
void BM_WideMemoryBound(benchmark::State& state, bool ready)
{
    WideRig& rig = TheRig();
    if (ready && zelvo::compose::WideReadyOf(rig.context) == nullptr) state.SkipWithError("no ready form");
    std::vector<std::uint8_t> scratch(kScratch, 1);
    for (auto _ : state) {
        MoveLikeComposition(rig, scratch.data(), 0, rig.Height(), ready);
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// ---- bands on host threads -----------------------------------------------------

void BM_WideBands(benchmark::State& state)
{
    WideRig& rig = TheRig();
    const int threads = static_cast<int>(state.range(0));
    std::atomic<int> failures{0};
    zelvo_bench::BandPool pool(threads, [&rig, &failures](int b, int bands) {
        int first, count;
        zelvo_bench::BandOf(rig.Height(), b, bands, &first, &count);
        if (count == 0) return;
        if (Zelvo_ComposeRig(rig.images.data(), 3, &rig.outputImage, static_cast<std::uint16_t>(first),
                             static_cast<std::uint16_t>(count), &rig.context) != ZELVO_OK)
            failures.fetch_add(1);
    });
    for (auto _ : state) {
        pool.Run();
        benchmark::ClobberMemory();
    }
    if (failures.load() != 0) state.SkipWithError("a band was refused");
    Count(state, rig);
}

void BM_WideMemoryBoundBands(benchmark::State& state)
{
    WideRig& rig = TheRig();
    const int threads = static_cast<int>(state.range(0));
    std::vector<std::vector<std::uint8_t>> scratch(std::size_t(4 * threads), std::vector<std::uint8_t>(kScratch, 1));
    zelvo_bench::BandPool pool(threads, [&rig, &scratch](int b, int bands) {
        int first, count;
        zelvo_bench::BandOf(rig.Height(), b, bands, &first, &count);
        if (count > 0) MoveLikeComposition(rig, scratch[std::size_t(b)].data(), first, first + count, true);
    });
    for (auto _ : state) {
        pool.Run();
        benchmark::ClobberMemory();
    }
    Count(state, rig);
}

// ---- making and loading the rig file ---------------------------------------------

void BM_WideCreateRig(benchmark::State& state)
{
    std::vector<ZelvoCamera> cameras;
    ZelvoRigModel model{};
    zelvo_bench::WideModel(&cameras, &model);
    const std::string dir = zelvo_bench::TemporaryDirectory();
    const std::string path = dir + "/rig.zelvo";
    for (auto _ : state)
        if (Zelvo_CreateRig(&model, path.c_str()) != ZELVO_OK) state.SkipWithError("the rig was refused");
    zelvo_bench::RemoveDirectory(dir);
}

// Building the ready form alone, as loading does after the table.
void BM_WideReadyForm(benchmark::State& state)
{
    WideRig& rig = TheRig();
    const zelvo::WideTable& table = *zelvo::WideTableOf(rig.context);
    double bytes = 0;
    for (auto _ : state) {
        zelvo::compose::WideReady* ready = zelvo::compose::BuildWideReady(table);
        if (ready == nullptr) {
            state.SkipWithError("no ready form");
            break;
        }
        bytes = static_cast<double>(ready->bytes);
        zelvo::compose::ReleaseWideReady(ready);
    }
    state.counters["form bytes"] = bytes;
}

void BM_WideLoad(benchmark::State& state)
{
    std::vector<ZelvoCamera> cameras;
    ZelvoRigModel model{};
    zelvo_bench::WideModel(&cameras, &model);
    const std::string dir = zelvo_bench::TemporaryDirectory();
    const std::string path = dir + "/rig.zelvo";
    if (Zelvo_CreateRig(&model, path.c_str()) != ZELVO_OK) state.SkipWithError("the rig was refused");
    double tableBytes = 0;
    for (auto _ : state) {
        CombineParam context{};
        if (Zelvo_InitCombineParam(&context, path.c_str()) != ZELVO_OK) {
            state.SkipWithError("the rig file did not load");
            break;
        }
        if (const zelvo::WideTable* t = zelvo::WideTableOf(context)) tableBytes = static_cast<double>(t->bytes);
        Zelvo_ReleaseRC(&context);
    }
    zelvo_bench::RemoveDirectory(dir);
    state.counters["table bytes"] = tableBytes;
}

int Register()
{
    for (const zelvo::compose::NamedRowKernels& set : zelvo::compose::AvailableRowKernels())
        benchmark::RegisterBenchmark(("Wide/Compose/" + std::string(set.name)).c_str(), BM_WideKernels, &set.kernels)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (const zelvo::compose::NamedRowKernels& set : zelvo::compose::AvailableRowKernels())
        benchmark::RegisterBenchmark(("Wide/InCache/" + std::string(set.name)).c_str(), BM_WideInCache, &set.kernels)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("Wide/Compose/exported", BM_WideExported)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Wide/Compose/exported-nv12", BM_WideExportedNv12)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Wide/Compose/entries", BM_WideEntries)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Wide/MemoryBound/entries", BM_WideMemoryBound, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Wide/MemoryBound/ready", BM_WideMemoryBound, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    auto* bands = benchmark::RegisterBenchmark("Wide/Bands", BM_WideBands);
    auto* bound = benchmark::RegisterBenchmark("Wide/MemoryBoundBands", BM_WideMemoryBoundBands);
    for (int t : zelvo_bench::ThreadCounts()) {
        bands->Arg(t);
        bound->Arg(t);
    }
    bands->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
    bound->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Wide/CreateRig", BM_WideCreateRig)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Wide/Load", BM_WideLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Wide/ReadyForm", BM_WideReadyForm)->Unit(benchmark::kMillisecond)->UseRealTime();
    return 0;
}

const int registered = Register();

}  // namespace
