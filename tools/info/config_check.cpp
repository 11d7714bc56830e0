/*
 * Judges a config that has already been read and builds a report of named conditions, each with
 * the values behind its verdict. ExamineConfig hands a rig file to ExamineRig, gives a file with
 * an incomplete header a short report, and otherwise checks file size, header fields and table
 * entries in turn. It then asks the library to load the same config and counts the valid entries
 * in the side regions of the full and cropped windows. A broken condition does not stop the
 * examination, so one report can show several problems at once.
 */
#include "info/config_check.h"

#include <algorithm>
#include <string>

#include "base/common.h"
#include "base/output_file.h"
#include "zelvo.h"

namespace zelvo::tool {

int ConfigReport::BrokenCount() const
{
    return static_cast<int>(std::count_if(conditions.begin(), conditions.end(),
                                          [](const Condition& c) { return !c.holds; }));
}

namespace {

std::string Num(long long value)
{
    return std::to_string(value);
}

// "a <= b <= c" with the values, for the bounds-order conditions.
std::string Chain(const std::vector<std::pair<const char*, int>>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The sign is chosen for each neighbouring pair, so the text shows where the order breaks:
        // 8, 4, 12 reads as "a 8 > b 4 <= c 12".
        if (i > 0) text += (items[i - 1].second <= items[i].second) ? " <= " : " > ";
        text += std::string(items[i].first) + " " + Num(items[i].second);
    }
    return text;
}

// Agrees with the signs Chain prints: equal neighbours count as ordered, so a blend zone of zero
// width passes.
bool Ordered(const std::vector<std::pair<const char*, int>>& items)
{
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i - 1].second > items[i].second) return false;
    }
    return true;
}

// Goes on after a failure so that the detail lists the whole set of values, not just the first bad
// one. Zero counts as a multiple of 4.
Condition MultiplesOf4(const char* id, const char* text, const std::vector<std::pair<const char*, int>>& items)
{
    Condition c{id, text, true, ""};
    for (const auto& [name, value] : items) {
        if (!c.detail.empty()) c.detail += ", ";
        c.detail += std::string(name) + " " + Num(value);
        if (value % 4 != 0) c.holds = false;
    }
    return c;
}

// Takes the window's bounds as the header gives them, even if they are reversed or pass the table.
// The window keeps them unchanged; just the regions are clipped to what the table holds.
WindowReport Window(const ConfigFile& config, const std::string& mode, int x0, int x1, int y0, int y1)
{
    const ConfigHeader& h = config.header;
    WindowReport window;
    window.mode = mode;
    window.x0 = x0;
    window.x1 = x1;
    window.y0 = y0;
    window.y1 = y1;
    // The cast wraps when the bounds are reversed: x0 100 and x1 96 give 65532, not -4.
    window.width = static_cast<std::uint16_t>(x1 - x0);
    window.height = static_cast<std::uint16_t>(y1 - y0);
    struct Span {
        const char* name;
        int from;
        int to;
    };
    // The regions that composition takes from the side images, in the
    // order it walks them: the left image up to the left blend zone's end,
    // the right image from the right blend zone's start.
    const Span spans[] = {{"left", x0, std::min<int>(h.leftBlendStart, x1)},
                          {"left blend", std::max<int>(h.leftBlendStart, x0), std::min<int>(h.leftBlendEnd, x1)},
                          {"right blend", std::max<int>(h.rightBlendStart, x0), std::min<int>(h.rightBlendEnd, x1)},
                          {"right", std::max<int>(h.rightBlendEnd, x0), x1}};
    // Rows past a short table have no entries to count.
    const int rowsPresent =
        h.mapWidth == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(h.mapHeight, config.table.size() / h.mapWidth + 1));
    // The + 1 in rowsPresent lets a partly filled last row be counted. With mapWidth 12, mapHeight
    // 8 and 30 entries, 30 / 12 + 1 gives 3 rows, the third holding 6 entries. When the table is
    // complete, the minimum with mapHeight takes the extra row away again.
    const int rowFrom = std::clamp(y0, 0, rowsPresent);
    const int rowTo = std::clamp(y1, 0, rowsPresent);
    for (const Span& span : spans) {
        RegionShare share;
        share.name = span.name;
        // A region that falls outside the window can end up with its start past its end. The loops
        // below then do not run, and the region is still listed, with a total of 0.
        share.x0 = std::clamp(span.from, 0, int(h.mapWidth));
        share.x1 = std::clamp(span.to, 0, int(h.mapWidth));
        share.y0 = rowFrom;
        share.y1 = rowTo;
        for (int y = share.y0; y < share.y1; ++y) {
            for (int x = share.x0; x < share.x1; ++x) {
                const MapEntry* entry = config.At(x, y);
                // Positions past the end of a short table are left out of total as well as valid,
                // so the share describes the entries that were actually read.
                if (entry == nullptr) continue;
                ++share.total;
                if (entry->valid != 0) ++share.valid;
            }
        }
        window.regions.push_back(share);
    }
    return window;
}

}  // namespace

namespace {

// What the library says of the file: Zelvo_InitCombineParam on the path, or
// on a copy of the bytes read when the config could be read only once.
int LibraryCode(const ConfigFile& config, const std::filesystem::path& path)
{
    CombineParam param{};
    int code = 0;
    if (config.regularFile) {
        code = Zelvo_InitCombineParam(&param, path.c_str());
    } else {
        // The copy has to outlive the load call, since the library opens it by path; it stays in
        // scope until the end of this block.
        const ScratchCopy copy(config.streamBytes, "config");
        code = Zelvo_InitCombineParam(&param, copy.path().c_str());
    }
    // Runs whatever the load returned, which is why param is zero-initialised above and the code
    // is kept in a variable of its own.
    Zelvo_ReleaseRC(&param);
    return code;
}

}  // namespace

ConfigReport ExamineConfig(const ConfigFile& config, const std::filesystem::path& path)
{
    const ConfigHeader& h = config.header;
    const int width = h.frameWidth();
    const int height = h.frameHeight();
    ConfigReport report;
    std::vector<Condition>& out = report.conditions;
    // This test must come before the header checks: a rig file leaves the header and the table
    // empty, so the conditions below would judge zeros.
    if (config.rig) {
        ExamineRig(config, path, report);
        return report;
    }
    // Here too the header is all zeros, so the report is cut down to the size condition, the
    // library's answer and two windows that carry just their mode.
    if (!config.headerComplete) {
        out.push_back({"file-size", "the file holds the 24-byte header and the table it promises", false,
                       Num(static_cast<long long>(config.fileSize)) + " bytes, shorter than the 24-byte header"});
        report.libraryCode = LibraryCode(config, path);
        out.push_back({"library", "the library loads the file (Zelvo_InitCombineParam)",
                       report.libraryCode == ZELVO_OK, ResultWords(report.libraryCode)});
        report.full.mode = "full";
        report.cropped.mode = "cropped";
        return report;
    }

    {
        Condition c{"file-size", "the file holds the whole table that the header promises", true, ""};
        // A 12 x 4 table needs 24 + 10 x 48 = 504 bytes. A file of 494 bytes breaks the condition
        // as 10 bytes short, while one of 510 still holds, with 6 extra bytes mentioned in the
        // detail.
        const std::uint64_t expected = config.expectedBytes();
        c.detail = Num(static_cast<long long>(config.fileSize)) + " bytes, 24 + 10 x " + Num(h.mapWidth) + " x " +
                   Num(h.mapHeight) + " = " + Num(static_cast<long long>(expected)) + " expected";
        if (config.fileSize < expected) {
            c.holds = false;
            c.detail += "; the table is " + Num(static_cast<long long>(expected - config.fileSize)) + " bytes short";
        } else if (config.fileSize > expected) {
            c.detail += "; the " + Num(static_cast<long long>(config.fileSize - expected)) +
                        " bytes after the table are ignored";
        }
        out.push_back(c);
    }
    // The remainder test is needed because frameWidth() divides by 3 and drops the rest: 1921
    // would pass for W 640. 1920 holds with W 640, and 1923 fails because W 641 is odd.
    out.push_back({"frame-width", "mapWidth is three times an even camera width",
                   h.mapWidth % 3 == 0 && width % 2 == 0 && width > 0,
                   "mapWidth " + Num(h.mapWidth) + (h.mapWidth % 3 == 0 ? ", W " + Num(width) : ", not a multiple of 3")});
    out.push_back({"frame-height", "the camera height (mapHeight) is even and not zero",
                   height % 2 == 0 && height > 0, "mapHeight " + Num(height)});

    const std::vector<std::pair<const char*, int>> blend = {{"leftBlendStart", h.leftBlendStart},
                                                             {"leftBlendEnd", h.leftBlendEnd},
                                                             {"rightBlendStart", h.rightBlendStart},
                                                             {"rightBlendEnd", h.rightBlendEnd}};
    // Puts a window's start and end around the four blend bounds, so both modes go through the
    // same six-value order check.
    auto chainFor = [&](const char* start, int x0, const char* end, int x1) {
        std::vector<std::pair<const char*, int>> items = {{start, x0}};
        items.insert(items.end(), blend.begin(), blend.end());
        items.push_back({end, x1});
        return items;
    };
    const auto fullChain = chainFor("fullStartX", h.fullStartX, "fullEndX", h.fullEndX);
    const auto cropChain = chainFor("cropStartX", h.cropStartX, "cropEndX", h.cropEndX);
    out.push_back({"full-order", "full mode: the window's columns enclose both blend zones, in order",
                   Ordered(fullChain), Chain(fullChain)});
    // The order check accepts equal values, so a window of no columns could pass it; the strict <
    // here is what rules that out. The bounds are unsigned 16-bit fields, so no test against a
    // negative start is needed.
    out.push_back({"full-window", "full mode: the window is not empty and lies inside the panorama",
                   h.fullStartX < h.fullEndX && h.fullEndX <= h.mapWidth,
                   "columns " + RangeText(h.fullStartX, h.fullEndX) + " of " + Num(h.mapWidth)});
    out.push_back({"crop-order", "cropped mode: the rectangle's columns enclose both blend zones, in order",
                   Ordered(cropChain), Chain(cropChain)});
    out.push_back({"crop-window", "cropped mode: the rectangle is not empty and lies inside the panorama's columns",
                   h.cropStartX < h.cropEndX && h.cropStartY < h.cropEndY && h.cropEndX <= h.mapWidth,
                   "columns " + RangeText(h.cropStartX, h.cropEndX) + ", rows " + RangeText(h.cropStartY, h.cropEndY)});
    out.push_back({"crop-end-y", "cropped mode: cropEndY does not pass the last row", h.cropEndY <= h.mapHeight,
                   "cropEndY " + Num(h.cropEndY) + ", mapHeight " + Num(h.mapHeight)});
    out.push_back({"crop-start-y-even", "cropped mode: cropStartY is even (row pairs share chroma)",
                   h.cropStartY % 2 == 0, "cropStartY " + Num(h.cropStartY)});
    out.push_back(MultiplesOf4("blend-multiple-of-4", "the blend bounds are multiples of 4", blend));
    out.push_back(MultiplesOf4("full-multiple-of-4", "the full-mode columns are multiples of 4",
                               {{"fullStartX", h.fullStartX}, {"fullEndX", h.fullEndX}}));
    out.push_back(MultiplesOf4("crop-multiple-of-4", "the cropped rectangle's columns are multiples of 4",
                               {{"cropStartX", h.cropStartX}, {"cropEndX", h.cropEndX}}));
    // With W 640 the blend zones must stay within columns 640 to 1280. The end is exclusive, so a
    // rightBlendEnd of exactly 1280 holds.
    out.push_back({"blend-in-centre", "both blend zones lie inside the centre frame, columns W to 2W",
                   width <= h.leftBlendStart && h.rightBlendEnd <= 2 * width,
                   "W " + Num(width) + ", leftBlendStart " + Num(h.leftBlendStart) + ", rightBlendEnd " +
                       Num(h.rightBlendEnd) + ", 2W " + Num(2 * width)});

    // Table entries: the 2 x 2 neighbourhood of every valid entry inside the
    // side frame, weights within 256ths.
    std::uint64_t valid = 0;
    std::uint64_t outside = 0;
    std::uint64_t heavy = 0;
    std::string firstOutside;
    std::string firstHeavy;
    for (std::uint64_t i = 0; i < config.table.size(); ++i) {
        const MapEntry& e = config.table[i];
        // Entries not marked valid are skipped, so their positions and weights cannot break a
        // condition.
        if (e.valid == 0) continue;
        ++valid;
        // The table is stored row by row: with mapWidth 12, entry 25 is at column 1 of row 2. The
        // test for zero guards the division.
        const long long x = h.mapWidth ? static_cast<long long>(i % h.mapWidth) : 0;
        const long long y = h.mapWidth ? static_cast<long long>(i / h.mapWidth) : 0;
        // An entry reads its own pixel and the next one in both directions. With W 640, srcX 638
        // reaches columns 638 and 639 and holds, while 639 would need column 640.
        if (e.srcX + 2 > width || e.srcY + 2 > height) {
            // The post-increment counts the entry and is 0 just once, so the detail names the
            // first offender while the count covers them all.
            if (outside++ == 0) {
                firstOutside = "; first at (" + Num(x) + ", " + Num(y) + "): srcX " + Num(e.srcX) + ", srcY " + Num(e.srcY);
            }
        }
        if (e.weightX > 256 || e.weightY > 256) {
            if (heavy++ == 0) {
                firstHeavy = "; first at (" + Num(x) + ", " + Num(y) + "): weightX " + Num(e.weightX) + ", weightY " +
                             Num(e.weightY);
            }
        }
    }
    out.push_back({"entries-inside", "every valid entry samples inside the side frame: srcX <= W-2, srcY <= H-2",
                   outside == 0,
                   Num(static_cast<long long>(outside)) + " of " + Num(static_cast<long long>(valid)) +
                       " valid entries outside" + firstOutside});
    out.push_back({"weights", "every valid entry has weights of at most 256", heavy == 0,
                   Num(static_cast<long long>(heavy)) + " of " + Num(static_cast<long long>(valid)) +
                       " valid entries heavier" + firstHeavy});

    report.libraryCode = LibraryCode(config, path);
    out.push_back({"library", "the library loads the file (Zelvo_InitCombineParam)", report.libraryCode == ZELVO_OK,
                   ResultWords(report.libraryCode)});

    report.full = Window(config, "full", h.fullStartX, h.fullEndX, 0, h.mapHeight);
    report.cropped = Window(config, "cropped", h.cropStartX, h.cropEndX, h.cropStartY, h.cropEndY);
    return report;
}

}  // namespace zelvo::tool
