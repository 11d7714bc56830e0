// The cost of the enhanced composition mode at 1920x1080 on one thread:
// exact composition against measuring plus enhanced composition, on one
// loaded record (the mode needs a record the library loaded, so the rig's
// table goes through a config file first).
//
// Names: Enhance/<exact|measure|compose|measure+compose>/1920x1080/full,
// and Enhance/compose-<exposure|chroma|fill>/1920x1080/full for each part
// of the mode alone. The goal is measure+compose within 1.2x of exact in
// the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "config/config_file.h"
#include "rig.h"
#include "zelvo.h"

namespace {

using zelvo_bench::Rig;

// The rig's table loaded back through a config file, with its frames.
struct LoadedRig {
    // Owns the frame buffers that the three images below point into, so it must live as long as
    // they are used. The struct is meant to stay in place as the single instance in Shared().
    Rig rig{1920, 1080, false};
    CombineParam context{};
    ZelvoImage left{}, centre{}, right{};
    // Stays false when the constructor returns early; the benchmarks check it before they touch
    // the record.
    bool ok = false;

    LoadedRig()
    {
        // The process id in the name keeps two runs at the same time from overwriting each other's
        // file.
        const std::string path =
            (std::filesystem::temp_directory_path() / ("zelvo-enhance-bench-" + std::to_string(::getpid()) + ".cfg"))
                .string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return;
        std::uint16_t values[zelvo::kHeaderFieldCount];
        zelvo::CopyHeaderValues(rig.context, values);
        // The header must come before the table, and && skips the table if the header failed.
        // WriteTable returns the number of entries written, so a short write shows up as a
        // mismatch.
        const bool written = zelvo::WriteHeaderFields(file, values) &&
                             zelvo::WriteTable(file, rig.map.data(), rig.map.size()) == rig.map.size();
        // The order matters: fclose runs first, whatever the writes gave, and flushes the data;
        // the record is loaded only if the file was written in full.
        ok = std::fclose(file) == 0 && written && Zelvo_InitCombineParam(&context, path.c_str()) == ZELVO_OK;
        std::filesystem::remove(path);
        std::uint16_t w, h;
        // Mode 0 selects the full window, which the "full" in the benchmark names refers to. It
        // needs a loaded record, hence the check of ok first. The size returned in w and h is not
        // used here.
        ok = ok && Zelvo_SetShowMode(0, &context, &w, &h) == ZELVO_OK;
        // The images describe the rig's buffers without copying them, so Measure reads the same
        // pixels that Compose gets as plain planes.
        left = Image(rig.leftY.data(), rig.leftU.data(), rig.leftV.data());
        centre = Image(rig.centerY.data(), rig.centerU.data(), rig.centerV.data());
        right = Image(rig.rightY.data(), rig.rightU.data(), rig.rightV.data());
    }
    ~LoadedRig() { Zelvo_ReleaseRC(&context); }

    // Describes tightly packed I420: for 1920 columns the luma stride is 1920 and both chroma
    // strides are 960.
    ZelvoImage Image(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) const
    {
        ZelvoImage image{};
        image.format = ZELVO_FORMAT_I420;
        image.planes[0] = y;
        image.planes[1] = u;
        image.planes[2] = v;
        image.strides[0] = rig.W;
        image.strides[1] = image.strides[2] = rig.W / 2;
        return image;
    }
    // Exact and enhanced composition go through this same call; the flags last set on context
    // decide which one runs.
    std::uint8_t Compose()
    {
        return Zelvo_GetCombineImage(rig.leftY.data(), rig.leftU.data(), rig.leftV.data(), rig.centerY.data(),
                                     rig.centerU.data(), rig.centerV.data(), rig.rightY.data(), rig.rightU.data(),
                                     rig.rightV.data(), static_cast<std::uint16_t>(rig.W),
                                     static_cast<std::uint16_t>(rig.H), &context);
    }
    // Returns just a status; the measurement itself is kept in context for later Compose calls.
    std::uint8_t Measure()
    {
        return Zelvo_MeasureExposure(&left, &centre, &right, static_cast<std::uint16_t>(rig.W),
                                     static_cast<std::uint16_t>(rig.H), &context);
    }
    // Replaces the mode on the shared record, where it stays until the next call. Flags of 0 give
    // exact composition.
    bool SetFlags(std::uint32_t flags)
    {
        const ZelvoEnhanceSettings s{flags, 0, 0};
        return Zelvo_SetEnhancedMode(&context, &s) == ZELVO_OK;
    }
};

LoadedRig& Shared()
{
    // Built when the first benchmark runs, not at registration, so the table is written and loaded
    // once for all of them.
    static LoadedRig rig;
    return rig;
}

enum class Work { kExact, kMeasure, kCompose, kBoth };

void BM_Enhance(benchmark::State& state, Work work)
{
    LoadedRig& r = Shared();
    // Flags are set on each entry because the record still carries those of the benchmark that ran
    // before. The exact case must therefore switch the mode off explicitly.
    if (!r.ok || !r.SetFlags(work == Work::kExact ? 0 : ZELVO_ENHANCE_ALL)) {
        state.SkipWithError("the rig did not load");
        return;
    }
    for (auto _ : state) {
        std::uint8_t rc = ZELVO_OK;
        // Measuring comes before composing, so that with kBoth each frame is composed with its own
        // measurement. Combining the codes with OR keeps a failure of the first call visible after
        // the second succeeds.
        if (work == Work::kMeasure || work == Work::kBoth) rc |= r.Measure();
        if (work != Work::kMeasure) rc |= r.Compose();
        if (rc != ZELVO_OK) state.SkipWithError("a call failed");
        benchmark::ClobberMemory();
    }
    // The library multiplies the 1 by the iterations and divides by the time: 100 iterations in
    // 0.5 s show as 200 frames/s.
    state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_Enhance, exact, Work::kExact)->Name("Enhance/exact/1920x1080/full")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Enhance, measure, Work::kMeasure)
    ->Name("Enhance/measure/1920x1080/full")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Enhance, compose, Work::kCompose)
    ->Name("Enhance/compose/1920x1080/full")
    ->Unit(benchmark::kMillisecond);
// The capture label becomes part of a C++ identifier, so it cannot contain the plus sign; Name()
// supplies the reported name.
BENCHMARK_CAPTURE(BM_Enhance, both, Work::kBoth)
    ->Name("Enhance/measure+compose/1920x1080/full")
    ->Unit(benchmark::kMillisecond);

// The enhanced composition with one part of the mode at a time, for
// telling where its cost lies.
void BM_EnhancePart(benchmark::State& state, std::uint32_t flags)
{
    LoadedRig& r = Shared();
    // Measures once before the loop, after the flags are set, so that the timing covers
    // composition alone. The short-circuit order keeps Measure from running on a record that did
    // not load.
    if (!r.ok || !r.SetFlags(flags) || r.Measure() != ZELVO_OK) {
        state.SkipWithError("the rig did not load");
        return;
    }
    for (auto _ : state) {
        if (r.Compose() != ZELVO_OK) state.SkipWithError("a call failed");
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// The braces give the flag the exact parameter type and reject a value that would not fit.
BENCHMARK_CAPTURE(BM_EnhancePart, exposure, std::uint32_t{ZELVO_ENHANCE_EXPOSURE})
    ->Name("Enhance/compose-exposure/1920x1080/full")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnhancePart, chroma, std::uint32_t{ZELVO_ENHANCE_CHROMA})
    ->Name("Enhance/compose-chroma/1920x1080/full")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EnhancePart, fill, std::uint32_t{ZELVO_ENHANCE_FILL})
    ->Name("Enhance/compose-fill/1920x1080/full")
    ->Unit(benchmark::kMillisecond);

}  // namespace
