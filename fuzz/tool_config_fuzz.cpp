// Fuzz target: the tool's own reading and checking of config files, on
// arbitrary bytes: `zelvo info` (text and --json), `zelvo crop --fit` and
// the picture of `zelvo render`.
//
// Input: the config file, all of it.
//
// Oracle: nothing but ToolError leaves a command; --json prints one JSON
// document whatever the bytes are; the fitted rectangle is as large as the
// largest one that a brute-force search over every rectangle with bounds
// that are multiples of 4 finds, and is itself such a rectangle; crop
// --fit either changes exactly the four rectangle fields to the fitted
// rectangle or leaves the file byte for byte, and leaves no other file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "base/common.h"
#include "info/config_reader.h"
#include "calibration/crop.h"
#include "fuzz_common.h"
#include "render.h"

namespace fs = std::filesystem;
using namespace zelvo::tool;
using namespace zelvo_fuzz;

namespace {

// What a command prints goes to a scratch file, so that the JSON can be
// read back (and nothing floods the terminal); standard output is back in
// place between commands.
class CapturedOutput {
public:
    void Begin()
    {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int capture = ::open(file_.path(), O_WRONLY | O_TRUNC);
        ZF_CHECK(saved_ >= 0 && capture >= 0 && ::dup2(capture, 1) == 1, "cannot capture standard output");
        ::close(capture);
    }

    std::string End()
    {
        std::fflush(stdout);
        ZF_CHECK(::dup2(saved_, 1) == 1, "cannot restore standard output");
        ::close(saved_);
        const std::vector<std::uint8_t> bytes = file_.Read();
        return std::string(bytes.begin(), bytes.end());
    }

private:
    ScratchFile file_;
    int saved_ = -1;
};

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ZF_CHECK(file != nullptr, "cannot read %s", path.c_str());
    std::uint8_t chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

void WriteBytes(const fs::path& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ZF_CHECK(file != nullptr, "cannot write %s", path.c_str());
    ZF_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size, "short write");
    ZF_CHECK(std::fclose(file) == 0, "close");
}

// Runs a command; only ToolError may end it early.
template <typename Command>
bool Survives(const char* what, Command&& command)
{
    try {
        command();
        return true;
    } catch (const ToolError& error) {
        Trace("%s: %s\n", what, error.what());
        return false;
    }
}

// A pixel that composition fills: the centre frame between the blend
// zones, a valid table entry everywhere else.
bool Covered(const ConfigFile& config, int x, int y)
{
    const ConfigHeader& h = config.header;
    const int width = h.mapWidth / 3;
    if (x >= h.leftBlendEnd && x < h.rightBlendStart) return x >= width && x < 2 * width;
    const std::size_t index = std::size_t(y) * h.mapWidth + std::size_t(x);
    return index < config.table.size() && config.table[index].valid != 0;
}

bool Acceptable(const ConfigFile& config, const CropRectangle& r, const std::vector<int>& uncovered)
{
    const ConfigHeader& h = config.header;
    const int to = std::min<int>(h.fullEndX, h.mapWidth);
    if (r.x0 % 4 != 0 || r.x1 % 4 != 0 || r.y0 % 4 != 0 || r.y1 % 4 != 0) return false;
    if (r.x0 < h.fullStartX || r.x1 > to || r.y0 < 0 || r.y1 > h.mapHeight) return false;
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return false;
    if (r.x0 > h.leftBlendStart || r.x1 < h.rightBlendEnd) return false;
    // uncovered: prefix sums over (mapWidth + 1) x (mapHeight + 1).
    const std::size_t stride = std::size_t(h.mapWidth) + 1;
    auto at = [&](int x, int y) { return uncovered[std::size_t(y) * stride + std::size_t(x)]; };
    return at(r.x1, r.y1) - at(r.x0, r.y1) - at(r.x1, r.y0) + at(r.x0, r.y0) == 0;
}

long long Area(const CropRectangle& r)
{
    return static_cast<long long>(r.x1 - r.x0) * (r.y1 - r.y0);
}

// Every rectangle with bounds that are multiples of 4, the largest one
// without uncovered pixels that encloses both blend zones.
void CheckFit(const ConfigFile& config, const std::optional<CropRectangle>& fitted)
{
    const ConfigHeader& h = config.header;
    const int from = h.fullStartX;
    const int to = std::min<int>(h.fullEndX, h.mapWidth);
    const bool ordered = from < to && h.mapHeight > 0 && from <= h.leftBlendStart &&
                         h.leftBlendStart <= h.leftBlendEnd && h.leftBlendEnd <= h.rightBlendStart &&
                         h.rightBlendStart <= h.rightBlendEnd && h.rightBlendEnd <= to;
    if (!config.tableComplete() || !ordered) {
        ZF_CHECK(!fitted, "a rectangle for a config without one");
        return;
    }
    const std::size_t stride = std::size_t(h.mapWidth) + 1;
    std::vector<int> uncovered(stride * (std::size_t(h.mapHeight) + 1), 0);
    for (int y = 0; y < h.mapHeight; ++y) {
        for (int x = 0; x < h.mapWidth; ++x) {
            uncovered[std::size_t(y + 1) * stride + std::size_t(x + 1)] =
                (Covered(config, x, y) ? 0 : 1) + uncovered[std::size_t(y) * stride + std::size_t(x + 1)] +
                uncovered[std::size_t(y + 1) * stride + std::size_t(x)] -
                uncovered[std::size_t(y) * stride + std::size_t(x)];
        }
    }
    long long best = 0;
    for (int x0 = (from + 3) / 4 * 4; x0 <= h.leftBlendStart; x0 += 4) {
        for (int x1 = x0 + 4; x1 <= to; x1 += 4) {
            for (int y0 = 0; y0 < h.mapHeight; y0 += 4) {
                for (int y1 = y0 + 4; y1 <= h.mapHeight; y1 += 4) {
                    const CropRectangle r{x0, x1, y0, y1};
                    if (Area(r) > best && Acceptable(config, r, uncovered)) best = Area(r);
                }
            }
        }
    }
    if (best == 0) {
        ZF_CHECK(!fitted, "a rectangle [%d, %d) x [%d, %d) where none exists", fitted->x0, fitted->x1, fitted->y0,
                 fitted->y1);
        return;
    }
    ZF_CHECK(fitted, "no rectangle where one of area %lld exists", best);
    ZF_CHECK(Acceptable(config, *fitted, uncovered), "the rectangle [%d, %d) x [%d, %d) is not acceptable",
             fitted->x0, fitted->x1, fitted->y0, fitted->y1);
    ZF_CHECK(Area(*fitted) == best, "the rectangle has area %lld, the largest %lld", Area(*fitted), best);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static CapturedOutput output;
    static ScratchFile input;
    static ScratchDirectory directory("zelvo-tool-config");
    input.Write(data, size);

    // zelvo info, text and JSON.
    for (const bool json : {false, true}) {
        output.Begin();
        InfoOptions options;
        options.config = input.path();
        options.json = json;
        Survives("info", [&] { RunInfo(options); });
        const std::string text = output.End();
        if (json) ZF_CHECK(nlohmann::json::accept(text), "info --json printed no JSON: %.200s", text.c_str());
    }

    // The fitted rectangle and the rig picture.
    ConfigFile config;
    if (Survives("read", [&] { config = ReadConfigFile(input.path()); })) {
        const std::optional<CropRectangle> fitted = FitCropRectangle(config);
        CheckFit(config, fitted);
        if (config.tableComplete()) {
            Survives("render", [&] {
                const cv::Mat picture = RenderRig(config, cv::Mat(), 0, 0, 0);
                ZF_CHECK(!picture.empty(), "an empty picture");
            });
        }
    }

    // zelvo crop --fit on a copy in a directory of its own.
    const fs::path path = directory.path() / "rig.cfg";
    WriteBytes(path, data, size);
    CropOptions crop;
    crop.config = path.string();
    crop.fit = true;
    crop.quiet = true;
    const bool cropped = Survives("crop", [&] { RunCrop(crop); });
    const std::vector<std::uint8_t> after = ReadBytes(path);
    ZF_CHECK(after.size() == size, "crop changed the size from %zu to %zu", size, after.size());
    for (std::size_t i = 0; i < size; ++i) {
        if (cropped && i >= 16 && i < 24) continue;
        ZF_CHECK(after[i] == data[i], "crop changed byte %zu", i);
    }
    if (cropped) {
        const std::optional<CropRectangle> fitted = FitCropRectangle(config);
        ZF_CHECK(fitted, "crop succeeded without a fitted rectangle");
        const int stored[4] = {after[16] | after[17] << 8, after[18] | after[19] << 8, after[20] | after[21] << 8,
                               after[22] | after[23] << 8};
        ZF_CHECK(stored[0] == fitted->x0 && stored[1] == fitted->x1 && stored[2] == fitted->y0 &&
                     stored[3] == fitted->y1,
                 "crop stored [%d, %d) x [%d, %d), not the fitted rectangle", stored[0], stored[1], stored[2],
                 stored[3]);
    }
    const std::vector<std::string> names = directory.Names();
    ZF_CHECK(names.size() == 1, "crop left %zu files behind", names.size() - 1);
    return 0;
}
