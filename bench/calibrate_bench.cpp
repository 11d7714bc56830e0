// Calibration at 1920x1080 with the rig's two transforms: the least-squares
// fit of one side from ten marked pairs, map generation, the valid-rectangle
// search, writing the config file, config file creation as a whole
// (table, rectangle, file) and the whole Zelvo_MarkPoint.
//
// Names: Calibrate/<step>/1920x1080.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "calibrate/calibrate.h"
#include "calibrate/side_system.h"
#include "common/memory.h"
#include "config/config_file.h"
#include "rig.h"
#include "zelvo.h"

namespace {

using zelvo_bench::Rig;
using zelvo_bench::Transform;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// MakeMarks divides by kPairs - 1, so this must stay at 2 or more. The Marks arrays take their
// size from it, and each pair gives the solver two equations.
constexpr int kPairs = 10;

const Rig& CalibrationRig()
{
    // Built on the first call and then shared, so the cost of making the rig falls in a
    // benchmark's setup and not in its timed loop. Callers get a const reference because they all
    // use the same rig.
    static const Rig rig(kWidth, kHeight, false);
    return rig;
}

std::string ConfigPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / name).string();
}

void Use(zelvo::SolverMatrix& h, const Transform& t)
{
    // Clears the whole matrix first, because the loop fills just eight entries of column 0. The
    // ninth term of the transform is not stored in t.h; Project uses it as the constant 1 in its
    // divisor.
    h = zelvo::SolverMatrix{};
    for (int i = 0; i < 8; ++i) h.at(i, 0) = t.h[i];
}

// Ten pairs per side as a user would mark them: centre points spread over
// the overlap with the side camera, side points where the transform puts
// them (rounded to pixels).
struct Marks {
    MarkedPoint left[kPairs], leftCentre[kPairs], rightCentre[kPairs], right[kPairs];
};

MarkedPoint Project(const Transform& t, int X, int Y)
{
    // The perspective divisor. With h[6] and h[7] both 0 it is 1 and the mapping is affine;
    // otherwise it varies over the image, so both coordinates must be divided by it before
    // rounding.
    const double d = t.h[6] * X + t.h[7] * Y + 1;
    return MarkedPoint{static_cast<std::int32_t>(std::lround((t.h[0] * X + t.h[1] * Y + t.h[2]) / d)),
                       static_cast<std::int32_t>(std::lround((t.h[3] * X + t.h[4] * Y + t.h[5]) / d))};
}

Marks MakeMarks(const Rig& rig)
{
    Marks m{};
    for (int i = 0; i < kPairs; ++i) {
        // Multiplying before dividing keeps the integer steps even and lands the last row exactly:
        // i = 0 gives 60, i = 1 gives 60 + 960 / 9 = 166, and i = 9 gives 60 + 960 = 1020, 60 rows
        // above the bottom.
        const int y = 60 + i * (kHeight - 120) / (kPairs - 1);
        // The remainder scatters the columns so that the points do not lie on one line: i = 3
        // gives 20 + 111 = 131, the largest, and i = 4 wraps to 20 + 28 = 48.
        const int leftX = 20 + (i * 37) % 120;              // centre columns inside the left overlap
        // Counts back from column 1890 in the same way; the largest remainder is 127 at i = 7, so
        // the columns run from 1763 to 1890.
        const int rightX = kWidth - 30 - (i * 41) % 160;    // and inside the right one
        m.leftCentre[i] = MarkedPoint{leftX, y};
        // The transform works in panorama columns, where the centre image starts one camera width
        // in, while the stored mark keeps its own image column. The first pair is stored as (20,
        // 60) but projected from X = 1940.
        m.left[i] = Project(rig.left, kWidth + leftX, y);
        m.rightCentre[i] = MarkedPoint{rightX, y};
        m.right[i] = Project(rig.right, kWidth + rightX, y);
    }
    return m;
}

CombineParam WorkingRecord(const Rig& rig)
{
    // Starts from a zeroed record and takes over just the blend columns, so the rig's own table is
    // not shared with a record whose map is later freed.
    CombineParam record{};
    record.leftBlendStart = rig.context.leftBlendStart;
    record.leftBlendEnd = rig.context.leftBlendEnd;
    record.rightBlendStart = rig.context.rightBlendStart;
    record.rightBlendEnd = rig.context.rightBlendEnd;
    return record;
}

void BM_Solver(benchmark::State& state)
{
    const Rig& rig = CalibrationRig();
    Marks marks = MakeMarks(rig);
    // Collecting the pairs and building the system happen once, before the loop, so the timing
    // covers SolveLeastSquares alone.
    const zelvo::SidePairs pairs =
        zelvo::CollectSidePairs(marks.left, marks.leftCentre, kPairs, static_cast<std::uint16_t>(kWidth));
    zelvo::SolverMatrix a, b, out;
    zelvo::BuildSideSystem(pairs, a, b);
    for (auto _ : state) {
        // Ten pairs give 20 equations for the eight unknown coefficients, hence 2 * kPairs rows.
        if (zelvo::SolveLeastSquares(a, b, 2 * kPairs, out) != ZELVO_OK) state.SkipWithError("singular system");
        benchmark::DoNotOptimize(out);
    }
}

void BM_MapGeneration(benchmark::State& state)
{
    const Rig& rig = CalibrationRig();
    // GenerateMap gets no transform as an argument; it works from these two globals. Setting them
    // in each benchmark that needs them keeps its result independent of which benchmarks ran
    // before.
    Use(zelvo::leftHomography, rig.left);
    Use(zelvo::rightHomography, rig.right);
    for (auto _ : state) {
        CombineParam record = WorkingRecord(rig);
        if (zelvo::GenerateMap(kWidth, kHeight, record) != ZELVO_OK) state.SkipWithError("map generation failed");
        benchmark::DoNotOptimize(record.map);
        // Each iteration generates a new table, so it must be freed here or memory would grow with
        // the iteration count. The free is part of the measured time.
        zelvo::FreeBytes(record.map);
    }
}

// A generated table, shared by the steps after map generation.
CombineParam& GeneratedRecord()
{
    // The lambda runs once, on first use. The table then stays for the rest of the process and is
    // shared by reference, so a benchmark must not free it.
    static CombineParam record = [] {
        const Rig& rig = CalibrationRig();
        Use(zelvo::leftHomography, rig.left);
        Use(zelvo::rightHomography, rig.right);
        CombineParam r = WorkingRecord(rig);
        zelvo::GenerateMap(kWidth, kHeight, r);
        return r;
    }();
    return record;
}

void BM_RectangleSearch(benchmark::State& state)
{
    CombineParam& record = GeneratedRecord();
    // An error reported before the loop makes the range-based loop run zero times, so the search
    // is not called without a table.
    if (record.map == nullptr) state.SkipWithError("no table");
    for (auto _ : state) {
        // Writes its result into the crop fields of the shared record, and repeats the same search
        // over the same table in each iteration.
        zelvo::FindValidRectangle(record);
        benchmark::DoNotOptimize(record.cropEndY);
    }
}

void BM_FileWrite(benchmark::State& state)
{
    CombineParam& record = GeneratedRecord();
    const std::string path = ConfigPath("zelvo_bench_write.cfg");
    const std::uint64_t count = zelvo::TableEntryCount(record.mapWidth, record.mapHeight);
    for (auto _ : state) {
        // Mode "wb" truncates, so each iteration writes the complete file again. Opening and
        // closing are timed along with the writes.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            state.SkipWithError("cannot create the file");
            // SkipWithError does not leave a running range-based loop by itself, and without this
            // break the null file would reach the writers.
            break;
        }
        std::uint16_t values[zelvo::kHeaderFieldCount];
        zelvo::CopyHeaderValues(record, values);
        const bool ok = zelvo::WriteHeaderFields(file, values) && zelvo::WriteTable(file, record.map, count) == count;
        // fclose stands first so that the file is closed even when a write failed. It also flushes
        // buffered data, so its own failure counts as a failed write.
        if (std::fclose(file) != 0 || !ok) state.SkipWithError("write failed");
    }
    std::filesystem::remove(path);
    // Counts the table's bytes only; the few header fields are left out of the rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(zelvo::TableByteCount(record.mapWidth, record.mapHeight)));
}

void BM_CreateConfigFile(benchmark::State& state)
{
    const Rig& rig = CalibrationRig();
    Use(zelvo::leftHomography, rig.left);
    Use(zelvo::rightHomography, rig.right);
    const std::string path = ConfigPath("zelvo_bench_create.cfg");
    const CombineParam& c = rig.context;
    for (auto _ : state)
        if (zelvo::CreateConfigFile(path.c_str(), kWidth, kHeight, c.leftBlendStart, c.leftBlendEnd,
                                    c.rightBlendStart, c.rightBlendEnd) != ZELVO_OK)
            state.SkipWithError("config file creation failed");
    // Removed once after the loop, so that deleting the file is not timed.
    std::filesystem::remove(path);
}

void BM_MarkPoint(benchmark::State& state)
{
    const Rig& rig = CalibrationRig();
    const Marks marks = MakeMarks(rig);
    const std::string path = ConfigPath("zelvo_bench_markpoint.cfg");
    for (auto _ : state) {
        // The copy of forty points is timed too, but it is tiny beside the calibration. Without it
        // the second iteration would start from points already shifted.
        Marks m = marks;  // the call shifts the centre points in place
        if (Zelvo_MarkPoint(m.left, m.leftCentre, kPairs, m.rightCentre, m.right, kPairs, kWidth, kHeight,
                            path.c_str()) != ZELVO_OK)
            state.SkipWithError("calibration failed");
    }
    std::filesystem::remove(path);
}

// Real time is used throughout so that waiting for the disk counts in the file benchmarks. The
// solver alone reports in microseconds, as it handles a small matrix and not a whole table.
BENCHMARK(BM_Solver)->Name("Calibrate/Solver/1920x1080")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MapGeneration)->Name("Calibrate/MapGeneration/1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RectangleSearch)
    ->Name("Calibrate/RectangleSearch/1920x1080")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FileWrite)->Name("Calibrate/FileWrite/1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateConfigFile)
    ->Name("Calibrate/CreateConfigFile/1920x1080")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MarkPoint)->Name("Calibrate/MarkPoint/1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
