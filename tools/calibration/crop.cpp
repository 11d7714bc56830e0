#include "calibration/crop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/common.h"
#include "base/output_file.h"
#include "zelvo.h"

namespace zelvo::tool {

namespace {

int RoundUp4(int value)
{
    return (value + 3) / 4 * 4;
}

int RoundDown4(int value)
{
    return value / 4 * 4;
}

}  // namespace

namespace {

// The largest rectangle without uncovered pixels, with bounds that are
// multiples of 4, inside columns [from, to), that spans the columns
// [mustFrom, mustTo) (from <= mustFrom < mustTo <= to) and encloses both
// blend zones.
std::optional<CropRectangle> LargestCovering(const ConfigFile& config, int from, int to, int mustFrom, int mustTo,
                                             const std::function<bool(int, int)>& covered)
{
    const ConfigHeader& h = config.header;
    // Row by row, heights[x] counts the covered pixels ending at this row.
    // For each bottom row and each height that the required span allows,
    // the rectangle reaches as far left and right as the heights do.
    std::vector<int> heights(static_cast<std::size_t>(to - from), 0);
    auto heightAt = [&](int x) -> int& { return heights[static_cast<std::size_t>(x - from)]; };
    std::optional<CropRectangle> best;
    long long bestArea = 0;
    for (int bottom = 0; bottom < h.mapHeight; ++bottom) {
        for (int x = from; x < to; ++x) {
            int& run = heightAt(x);
            run = covered(x, bottom) ? run + 1 : 0;
        }
        int tallest = h.mapHeight;
        for (int x = mustFrom; x < mustTo; ++x) tallest = std::min(tallest, heightAt(x));
        int left = mustFrom;
        int right = mustTo;
        for (int height = tallest; height >= 1; --height) {
            while (left > from && heightAt(left - 1) >= height) --left;
            while (right < to && heightAt(right) >= height) ++right;
            const CropRectangle candidate{RoundUp4(left), RoundDown4(right), RoundUp4(bottom + 1 - height),
                                          RoundDown4(bottom + 1)};
            if (candidate.x0 > h.leftBlendStart || candidate.x1 < h.rightBlendEnd) continue;
            if (candidate.x0 >= candidate.x1 || candidate.y0 >= candidate.y1) continue;
            const long long area =
                static_cast<long long>(candidate.x1 - candidate.x0) * (candidate.y1 - candidate.y0);
            if (area > bestArea) {
                bestArea = area;
                best = candidate;
            }
        }
    }
    return best;
}

long long Area(const std::optional<CropRectangle>& r)
{
    return r ? static_cast<long long>(r->x1 - r->x0) * (r->y1 - r->y0) : 0;
}

}  // namespace

std::optional<CropRectangle> FitCropRectangle(const ConfigFile& config)
{
    const ConfigHeader& h = config.header;
    const int width = h.frameWidth();
    const int from = h.fullStartX;
    const int to = std::min<int>(h.fullEndX, h.mapWidth);
    if (!config.tableComplete() || from >= to || h.mapHeight == 0) return std::nullopt;
    if (!(from <= h.leftBlendStart && h.leftBlendStart <= h.leftBlendEnd && h.leftBlendEnd <= h.rightBlendStart &&
          h.rightBlendStart <= h.rightBlendEnd && h.rightBlendEnd <= to)) {
        return std::nullopt;
    }
    // A pixel has a source when composition takes it from the centre frame
    // (between the blend zones) or from a valid entry (everywhere else; in
    // the blend zones an invalid entry would drop the side image abruptly).
    const std::function<bool(int, int)> covered = [&](int x, int y) {
        if (x >= h.leftBlendEnd && x < h.rightBlendStart) return x >= width && x < 2 * width;
        const MapEntry* entry = config.At(x, y);
        return entry != nullptr && entry->valid != 0;
    };
    if (h.leftBlendStart < h.rightBlendEnd) {
        return LargestCovering(config, from, to, h.leftBlendStart, h.rightBlendEnd, covered);
    }
    // Both blend zones are empty and meet at one boundary between columns:
    // the rectangle holds the column left of it or the one right of it
    // (or both), and at the edges of the window only one of them exists.
    const int boundary = h.leftBlendStart;
    std::optional<CropRectangle> best;
    for (const int column : {boundary - 1, boundary}) {
        if (column < from || column >= to) continue;
        const std::optional<CropRectangle> found = LargestCovering(config, from, to, column, column + 1, covered);
        if (Area(found) > Area(best)) best = found;
    }
    return best;
}

namespace {

// Why the library answered 6 for a rectangle that passed its first checks:
// the bounds against the header, told in the header's own numbers.
std::string OutOfRange(const ConfigHeader& h, const CropRectangle& r)
{
    std::string reasons;
    auto add = [&](const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; };
    if (r.x0 < h.fullStartX) {
        add("X0 " + std::to_string(r.x0) + " lies left of the full-mode columns " + RangeText(h.fullStartX, h.fullEndX));
    }
    if (r.x1 > h.fullEndX) {
        add("X1 " + std::to_string(r.x1) + " lies right of the full-mode columns " + RangeText(h.fullStartX, h.fullEndX));
    }
    if (r.y1 > h.mapHeight) {
        add("Y1 " + std::to_string(r.y1) + " passes the last row (the panorama has " + std::to_string(h.mapHeight) +
            " rows)");
    }
    return reasons;
}

}  // namespace

void StoreCropRectangle(const std::filesystem::path& path, const CropRectangle& r)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) throw ToolError("cannot open config " + Shown(path) + ": file not found");
    // Follows a link to the config it names, and refuses a config that the
    // user may not write before anything is copied.
    OutputFile output(path);
    if (!output.ReplacesFile()) {
        throw ToolError("cannot update " + Shown(path) + ": the crop changes a config file in place, and this is "
                        "not a regular file");
    }
    const ConfigFile before = ReadConfigFile(output.target(), false);

    // The update runs on a copy, which replaces the config only once the
    // library has succeeded.
    const std::filesystem::path& copy = output.WritingPath();
    std::filesystem::copy_file(output.target(), copy, error);
    if (error) throw ToolError("cannot copy " + Shown(path) + " for the update: " + error.message());
    const std::uint8_t result = RunUninterrupted([&] {
        return Zelvo_UpdateConfigFile(static_cast<std::uint16_t>(r.x0), static_cast<std::uint16_t>(r.x1),
                                      static_cast<std::uint16_t>(r.y0), static_cast<std::uint16_t>(r.y1),
                                      copy.c_str());
    });
    if (result == ZELVO_ERR_ARGUMENT) {
        const std::string reasons = OutOfRange(before.header, r);
        throw ToolError("the library refused the rectangle with " + ResultWords(result) +
                        (reasons.empty() ? std::string() : ": " + reasons));
    }
    if (result == ZELVO_ERR_UPDATE_READ) {
        throw ToolError("damaged config " + Shown(path) + ": " + ResultWords(result) + "; the file is " +
                        std::to_string(before.fileSize) + " bytes, its header promises " +
                        std::to_string(before.expectedBytes()));
    }
    if (result != ZELVO_OK) throw ToolError("cannot update " + Shown(path) + ": " + ResultWords(result));
    output.Commit();
}

}  // namespace zelvo::tool
