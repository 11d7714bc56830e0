// zelvo info: what a config file holds and whether composition can rely on
// it, as text for people or JSON for scripts.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "config_check.h"
#include "config_reader.h"
#include "report.h"

namespace zelvo::tool {

// Binds the info subcommand to an InfoOptions and carries it out. RunInfo reads the config once
// into a ConfigFile, has it examined into a ConfigReport, and hands both to either the text or the
// JSON printer, so the two forms rest on the same findings. The report is printed first and
// failure is signalled afterwards by throwing, so a broken config still gets its full output. The
// options are bound by reference and filled during parsing, so the object passed in must outlive
// the parse.
CLI::App* AddInfoCommand(CLI::App& app, InfoOptions& options)
{
    CLI::App* command = app.add_subcommand("info", "Show a config file and check every condition composition relies on");
    command->footer("Show a config file: its header, the output size of both modes, how much of each region the\n"
        "side images cover, and every condition that composition relies on, each as holding or broken.\n"
        "Exits with 1 when a condition is broken.");
    command->add_option("config", options.config, "config file")->required();
    command->add_flag("--json", options.json, "print one JSON object instead of text");
    return command;
}

namespace {

// Share of valid entries with one decimal: 3 of 8 gives "37.5%". An empty region gives "-", which
// avoids dividing by zero. Rounding can hide small gaps: 9999 of 10000 prints as "100.0%", while
// the JSON form carries the exact counts.
std::string Percent(const RegionShare& share)
{
    if (share.total == 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(share.valid) / static_cast<double>(share.total));
    return text;
}

// Regions become an object keyed by name, in the order of the report because ordered_json keeps
// insertion order. Names must differ within a window, since a repeated one would overwrite the
// earlier entry.
nlohmann::ordered_json WindowJson(const WindowReport& window)
{
    nlohmann::ordered_json regions = nlohmann::ordered_json::object();
    for (const RegionShare& share : window.regions) {
        // "share" is a fraction, not a percentage: 3 of 8 gives 0.375. An empty region gets null,
        // the counterpart of the "-" in the text form.
        regions[share.name] = {{"x0", share.x0},
                               {"x1", share.x1},
                               {"y0", share.y0},
                               {"y1", share.y1},
                               {"valid", share.valid},
                               {"entries", share.total},
                               {"share", share.total ? nlohmann::ordered_json(static_cast<double>(share.valid) /
                                                                      static_cast<double>(share.total))
                                                     : nlohmann::ordered_json(nullptr)}};
    }
    return {{"x0", window.x0},       {"x1", window.x1},         {"y0", window.y0},
            {"y1", window.y1},       {"width", window.width},   {"height", window.height},
            {"regions", regions}};
}

// File names need not be UTF-8; JSON text must be, so bytes that are not
// show as U+FFFD instead of failing the whole document.
void PrintDocument(const nlohmann::ordered_json& document)
{
    // The false turns off ASCII escaping, so valid non-ASCII characters in names are printed as
    // they are.
    const std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

// The document for a file that could not be read at all.
void PrintErrorJson(const std::string& path, const std::string& error)
{
    // Carries "file" and "ok" under the same keys as the full document, so a script can test "ok"
    // whichever of the two it receives.
    PrintDocument({{"file", path}, {"error", error}, {"ok", false}});
}

// Also called when the header is cut short: "header" and "expectedSize" are then null and
// "sizeMatches" is false, while the other keys are still present.
void PrintJson(const std::string& path, const ConfigFile& config, const ConfigReport& report)
{
    nlohmann::ordered_json header = nullptr;
    if (config.headerComplete) {
        header = nlohmann::ordered_json::object();
        // One index selects both the name and the value, so kHeaderFieldNames and HeaderField must
        // keep the same order.
        for (int i = 0; i < 12; ++i) header[kHeaderFieldNames[i]] = HeaderField(config.header, i);
    }
    // Made an array explicitly, so that an empty list prints as [] and not as null.
    nlohmann::ordered_json conditions = nlohmann::ordered_json::array();
    for (const Condition& c : report.conditions) {
        conditions.push_back({{"id", c.id}, {"text", c.text}, {"holds", c.holds}, {"detail", c.detail}});
    }
    // "ok" follows from the count of broken conditions alone; "sizeMatches" is reported beside it
    // and does not enter into it here.
    const nlohmann::ordered_json document = {
        {"file", path},
        {"fileSize", config.fileSize},
        {"expectedSize", config.headerComplete ? nlohmann::ordered_json(config.expectedBytes()) : nullptr},
        {"sizeMatches", config.headerComplete && config.fileSize == config.expectedBytes()},
        {"header", header},
        {"camera", {{"width", config.header.frameWidth()}, {"height", config.header.frameHeight()}}},
        {"modes", {{"full", WindowJson(report.full)}, {"cropped", WindowJson(report.cropped)}}},
        {"conditions", conditions},
        {"library", {{"code", report.libraryCode}, {"text", Zelvo_ResultText(report.libraryCode)}}},
        {"broken", report.BrokenCount()},
        {"ok", report.BrokenCount() == 0}};
    PrintDocument(document);
}

// The first thing to know of a file whose size is not what its header
// implies: most likely it is no config file at all (an image, a pairs
// file), or a damaged one.
void PrintSizeVerdict(const std::string& path, const ConfigFile& config)
{
    const ConfigHeader& h = config.header;
    const unsigned long long size = config.fileSize;
    const unsigned long long expected = config.expectedBytes();
    if (size == expected) return;
    // Spells out the sum behind the expected size: a 4 x 2 map implies 24 + 10 x 4 x 2 = 104
    // bytes.
    const std::string implied = "24 + 10 x " + std::to_string(h.mapWidth) + " x " + std::to_string(h.mapHeight) +
                                " = " + std::to_string(expected) + " bytes";
    // Too short means that part of what the header implies is missing. A longer file can still
    // hold all of it, hence the milder wording below.
    if (size < expected) {
        std::printf("%s is not a config file, or a damaged one: it is %llu bytes, its header implies %s\n",
                    Shown(path).c_str(), size, implied.c_str());
    } else {
        std::printf("%s may not be a config file: it is %llu bytes, more than the %s its header implies; "
                    "the rest is ignored\n",
                    Shown(path).c_str(), size, implied.c_str());
    }
}

// Needs a complete header, since it prints header fields without checking; RunInfo throws before
// this call when the header is cut short.
void PrintText(const std::string& path, const ConfigFile& config, const ConfigReport& report)
{
    const ConfigHeader& h = config.header;
    PrintSizeVerdict(path, config);
    std::printf("config %s, %llu bytes\n", Shown(path).c_str(), static_cast<unsigned long long>(config.fileSize));
    PrintConfigSummary(h, "  ");
    std::printf("header\n");
    // Two fields to a row; i + 1 stays in range because the count of twelve is even.
    for (int i = 0; i < 12; i += 2) {
        std::printf("  %-16s %5u    %-16s %5u\n", kHeaderFieldNames[i], HeaderField(h, i), kHeaderFieldNames[i + 1],
                    HeaderField(h, i + 1));
    }
    std::printf("valid entries    %8s %11s %12s %8s\n", "left", "left blend", "right blend", "right");
    for (const WindowReport* window : {&report.full, &report.cropped}) {
        std::printf("  %-14s", (window->mode + " mode").c_str());
        // These widths repeat those of the heading above. The indent, the 14-character name and
        // the space before the first value add up to the 17 characters of its label. Values are
        // placed by position, so the regions must come in the heading's order.
        const int widths[4] = {8, 11, 12, 8};
        for (std::size_t i = 0; i < window->regions.size() && i < 4; ++i) {
            std::printf(" %*s", widths[i], Percent(window->regions[i]).c_str());
        }
        std::printf("\n");
    }
    std::printf("conditions that composition relies on\n");
    for (const Condition& c : report.conditions) {
        std::printf("  %-7s %s\n          %s\n", c.holds ? "holds" : "BROKEN", c.text.c_str(), c.detail.c_str());
    }
    const int broken = report.BrokenCount();
    if (broken == 0) {
        std::printf("all %zu conditions hold\n", report.conditions.size());
    } else {
        std::printf("%d of %zu conditions broken\n", broken, report.conditions.size());
    }
}

}  // namespace

// Returns normally when no condition is broken; a failed read, a short header or a broken
// condition leaves by exception.
int RunInfo(const InfoOptions& options)
{
    // Read once: a FIFO or <(cat rig.cfg) works as well as a file.
    ConfigFile config;
    try {
        config = InspectConfigFile(options.config);
    } catch (const ToolError& error) {
        // Scripts get a JSON document on standard output even when reading fails; the bare throw
        // then passes the original exception on unchanged.
        if (options.json) PrintErrorJson(options.config, error.what());
        throw;
    }
    const ConfigReport report = ExamineConfig(config, options.config);
    // In text mode a cut header prints no report, just the error; in JSON mode the document comes
    // first.
    if (!config.headerComplete) {
        if (options.json) PrintJson(options.config, config, report);
        std::fflush(stdout);
        throw ToolError("damaged config " + Shown(options.config) + ": the file is " + std::to_string(config.fileSize) +
                        " bytes long, shorter than the 24-byte header");
    }
    if (options.json) {
        PrintJson(options.config, config, report);
    } else {
        PrintText(options.config, config, report);
    }
    const int broken = report.BrokenCount();
    if (broken > 0) {
        std::string ids;
        for (const Condition& c : report.conditions) {
            if (!c.holds) ids += (ids.empty() ? "" : ", ") + c.id;
        }
        // Pushes the buffered report out before the exception leaves, so that a message printed
        // for it later does not overtake the report.
        std::fflush(stdout);
        throw ToolError(Shown(options.config) + " breaks " + std::to_string(broken) +
                        (broken == 1 ? " condition" : " conditions") + ": " + ids);
    }
    return kExitOk;
}

}  // namespace zelvo::tool
