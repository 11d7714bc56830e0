// Loading a config file: Zelvo_InitCombineParam (header, table, checks,
// output buffer and the table's composition-ready form) against reading
// the same file into a buffer of the table's size, and building the ready
// form alone; with the memory a loaded context holds.
//
// Names: Load/<read-file|init|ready-form>/<W>x<H>. Counters of init:
// table, ready form and output buffer bytes of one context.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/memory.h"
#include "compose/compose_table.h"
#include "config/config_file.h"
#include "rig.h"
#include "zelvo.h"

namespace {

using zelvo_bench::Rig;

// The rig's config file, written once per size into the temporary
// directory (and so into the page cache, where every read finds it).
struct ConfigFile {
    // The rig is built uncropped and without a ready form, so its context points straight at the
    // rig's own map entries.
    ConfigFile(int width, int height) : rig(width, height, false, false)
    {
        path = (std::filesystem::temp_directory_path() /
                ("zelvo_bench_load_" + std::to_string(width) + "x" + std::to_string(height) + ".cfg"))
                   .string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return;
        std::uint16_t values[zelvo::kHeaderFieldCount];
        zelvo::CopyHeaderValues(rig.context, values);
        const std::uint64_t count = rig.map.size();
        ok = zelvo::WriteHeaderFields(file, values) && zelvo::WriteTable(file, rig.map.data(), count) == count;
        // fclose comes first in the condition so that the file is closed even after a failed
        // write. Its result counts too, because buffered bytes may only reach the file at the
        // close.
        ok = std::fclose(file) == 0 && ok;
    }
    ~ConfigFile() { std::filesystem::remove(path); }
    Rig rig;
    std::string path;
    // True only when the header, every table entry and the close succeeded; it stays false if the
    // file could not be opened.
    bool ok = false;
};

ConfigFile& FileFor(int width, int height)
{
    // Holding pointers keeps returned references valid while the vector grows. The static lifetime
    // leaves each file on disk until the program exits, when the destructors remove them.
    static std::vector<std::unique_ptr<ConfigFile>> files;
    for (auto& f : files)
        if (f->rig.W == width && f->rig.H == height) return *f;
    files.push_back(std::make_unique<ConfigFile>(width, height));
    return *files.back();
}

void BM_ReadFile(benchmark::State& state, int width, int height)
{
    ConfigFile& f = FileFor(width, height);
    // An error set before the loop makes the loop run no iterations.
    if (!f.ok) state.SkipWithError("cannot write the config file");
    const std::size_t bytes = std::size_t{zelvo::kHeaderBytes} + f.rig.map.size() * sizeof(MapEntry);
    for (auto _ : state) {
        std::FILE* file = std::fopen(f.path.c_str(), "rb");
        // Allocated inside the timed loop, so the baseline pays for a new buffer on each pass, not
        // for the read alone.
        void* buffer = std::malloc(bytes);
        if (file == nullptr || buffer == nullptr || std::fread(buffer, 1, bytes, file) != bytes)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
        if (file != nullptr) std::fclose(file);
    }
}

void BM_Init(benchmark::State& state, int width, int height)
{
    ConfigFile& f = FileFor(width, height);
    if (!f.ok) state.SkipWithError("cannot write the config file");
    std::uint64_t readyBytes = 0;
    for (auto _ : state) {
        // Each pass loads into a zeroed context and releases it again, so the release is part of
        // the measured time.
        CombineParam c{};
        if (Zelvo_InitCombineParam(&c, f.path.c_str()) != ZELVO_OK) state.SkipWithError("load failed");
        const zelvo::compose::ComposeTable* ready = zelvo::compose::ComposeTableOf(c);
        readyBytes = ready != nullptr ? ready->bytes : 0;
        Zelvo_ReleaseRC(&c);
    }
    const double entries = static_cast<double>(f.rig.map.size());
    state.counters["table_bytes"] = entries * sizeof(MapEntry);
    state.counters["ready_bytes"] = static_cast<double>(readyBytes);
    // One byte of luma per map entry and half as much chroma: at 1920x1080 the map has 5760 x 1080
    // = 6220800 entries, which gives 9331200 bytes.
    state.counters["output_bytes"] = static_cast<double>(f.rig.map.size() * 3 / 2);
}

void BM_ReadyForm(benchmark::State& state, int width, int height)
{
    // Only the rig's context in memory is used here, so the outcome of writing the file is not
    // checked.
    ConfigFile& f = FileFor(width, height);
    for (auto _ : state) {
        zelvo::compose::ComposeTable* ready = zelvo::compose::BuildComposeTable(f.rig.context);
        if (ready == nullptr) state.SkipWithError("no ready form");
        benchmark::DoNotOptimize(ready);
        zelvo::compose::ReleaseComposeTable(ready);
    }
}

int Register()
{
    // The first pair is spelled out because the list's element type is deduced from it; a bare
    // braced pair gives nothing to deduce from.
    for (const auto& [w, h] : {std::pair<int, int>{1920, 1080}, {3840, 2160}}) {
        const std::string tail = std::string("/") + std::to_string(w) + "x" + std::to_string(h);
        benchmark::RegisterBenchmark(("Load/read-file" + tail).c_str(), BM_ReadFile, w, h)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Load/init" + tail).c_str(), BM_Init, w, h)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Load/ready-form" + tail).c_str(), BM_ReadyForm, w, h)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return 0;
}

// Initialising this constant runs Register() during static initialisation, before main starts.
const int registered = Register();

}  // namespace
