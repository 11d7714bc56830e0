// zelvo info: what a config file holds and whether composition can rely on
// it, as text for people or JSON for scripts.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "base/common.h"
#include "info/config_check.h"
#include "info/config_reader.h"
#include "info/info.h"
#include "report.h"
#include "rig/rig_names.h"

namespace zelvo::tool {

// Registers the info subcommand and carries it out. RunInfo reads the config once into a
// ConfigFile, derives a ConfigReport from it and hands both to one of three printers: JSON, text
// for a rig, or text for a config with a map table. The printers share the report's condition
// list, and PrintConditions ends both text forms. Broken conditions become an error only after the
// output is printed, so the user gets the full report as well as a failing status.
CLI::App* AddInfoCommand(CLI::App& app, InfoOptions& options)
{
    CLI::App* command = app.add_subcommand("info", "Show a config file and check every condition composition relies on");
    command->footer("Show a config file: its header, the output size of both modes, how much of each region the\n"
        "side images cover, and every condition that composition relies on, each as holding or broken.\n"
        "A rig file shows its model, its cameras and both windows, and what is wrong with a damaged one\n"
        "(length, version, CRC). Exits with 1 when a condition is broken.");
    // The parser keeps references to the members of options and fills them while parsing, so the
    // caller's object has to outlive the app's parse.
    command->add_option("config", options.config, "config file")->required();
    command->add_flag("--json", options.json, "print one JSON object instead of text");
    return command;
}

namespace {

// Declared ahead because PrintText calls it before its definition.
void PrintConditions(const ConfigReport& report);

std::string Percent(const RegionShare& share)
{
    // A region without entries has no share; the dash also avoids 0 / 0, which would print as nan.
    // Otherwise 1 valid entry of 3 gives "33.3%".
    if (share.total == 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(share.valid) / static_cast<double>(share.total));
    return text;
}

// The shared document as JSON, members in their order.
nlohmann::ordered_json ToJson(const InfoValue& value)
{
    // Recurses through arrays and objects. Scalars return directly, and each return converts to
    // the JSON type of the member it reads, so the kind decides which member of the value counts.
    switch (value.kind) {
    case InfoValue::Kind::kNull: return nullptr;
    case InfoValue::Kind::kBool: return value.boolean;
    case InfoValue::Kind::kInteger: return value.integer;
    case InfoValue::Kind::kUnsigned: return value.whole;
    case InfoValue::Kind::kReal: return value.real;
    case InfoValue::Kind::kText: return value.text;
    case InfoValue::Kind::kArray: {
        // Made an array explicitly so that an empty list prints as [] and not as null; the object
        // below is created the same way to give {}.
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const InfoValue& item : value.items) array.push_back(ToJson(item));
        return array;
    }
    // Leaves the switch for the object code below, which is also where a kind outside the
    // enumerators would end up.
    case InfoValue::Kind::kObject: break;
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, member] : value.members) object[key] = ToJson(member);
    return object;
}

// File names need not be UTF-8; JSON text must be, so bytes that are not
// show as U+FFFD instead of failing the whole document.
void PrintDocument(const nlohmann::ordered_json& document)
{
    // Indents by two and leaves non-ASCII letters as they are (the false). The default error
    // handler would throw on a byte that is not UTF-8. A NUL inside a string is escaped by dump,
    // so printing through c_str() cuts nothing off.
    const std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

// Used for a complete config and for one with a damaged header alike, so scripts get a document of
// the same origin in both cases.
void PrintJson(const std::string& path, const ConfigFile& config, const ConfigReport& report)
{
    PrintDocument(ToJson(InfoDocument(path, config, report)));
}

// The first thing to know of a file whose size is not what its header
// implies: most likely it is no config file at all (an image, a pairs
// file), or a damaged one.
void PrintSizeVerdict(const std::string& path, const ConfigFile& config)
{
    const ConfigHeader& h = config.header;
    const unsigned long long size = config.fileSize;
    const unsigned long long expected = config.expectedBytes();
    // Only a mismatch is worth a line; an exact size prints nothing.
    if (size == expected) return;
    // Spells the sum out so that the reader can check it against the map size: a 300 x 100 map
    // reads "24 + 10 x 300 x 100 = 300024 bytes".
    const std::string implied = "24 + 10 x " + std::to_string(h.mapWidth) + " x " + std::to_string(h.mapHeight) +
                                " = " + std::to_string(expected) + " bytes";
    // Too few bytes means that part of the table is missing. Too many still leaves a full table,
    // hence the milder wording there.
    if (size < expected) {
        std::printf("%s is not a config file, or a damaged one: it is %llu bytes, its header implies %s\n",
                    Shown(path).c_str(), size, implied.c_str());
    } else {
        std::printf("%s may not be a config file: it is %llu bytes, more than the %s its header implies; "
                    "the rest is ignored\n",
                    Shown(path).c_str(), size, implied.c_str());
    }
}

void PrintText(const std::string& path, const ConfigFile& config, const ConfigReport& report)
{
    const ConfigHeader& h = config.header;
    // Comes first because the figures that follow mean little if the file is no config at all.
    PrintSizeVerdict(path, config);
    std::printf("config %s, %llu bytes\n", Shown(path).c_str(), static_cast<unsigned long long>(config.fileSize));
    PrintConfigSummary(h, "  ");
    std::printf("header\n");
    // Prints two fields a line, so i + 1 must stay a valid index: the last round takes fields 10
    // and 11. A change to the number of fields has to keep it even or handle the odd one.
    for (int i = 0; i < 12; i += 2) {
        std::printf("  %-16s %5u    %-16s %5u\n", kHeaderFieldNames[i], HeaderField(h, i), kHeaderFieldNames[i + 1],
                    HeaderField(h, i + 1));
    }
    std::printf("valid entries    %8s %11s %12s %8s\n", "left", "left blend", "right blend", "right");
    for (const WindowReport* window : {&report.full, &report.cropped}) {
        std::printf("  %-14s", (window->mode + " mode").c_str());
        // The same widths as in the heading above. The two leading blanks and the 14-character
        // label fill 16 columns and each value adds one blank, which puts the first value at
        // column 17 like "left".
        const int widths[4] = {8, 11, 12, 8};
        // The second bound protects widths, which has four entries; a window with fewer regions
        // just ends its row early.
        for (std::size_t i = 0; i < window->regions.size() && i < 4; ++i) {
            std::printf(" %*s", widths[i], Percent(window->regions[i]).c_str());
        }
        std::printf("\n");
    }
    PrintConditions(report);
}

void PrintConditions(const ConfigReport& report)
{
    std::printf("conditions that composition relies on\n");
    for (const Condition& c : report.conditions) {
        // The detail line is indented by ten, the width of the two blanks, the padded verdict and
        // the blank after it, so it starts under the condition's text.
        std::printf("  %-7s %s\n          %s\n", c.holds ? "holds" : "BROKEN", c.text.c_str(), c.detail.c_str());
    }
    const int broken = report.BrokenCount();
    if (broken == 0) {
        std::printf("all %zu conditions hold\n", report.conditions.size());
    } else {
        std::printf("%d of %zu conditions broken\n", broken, report.conditions.size());
    }
}

void PrintRigText(const std::string& path, const ConfigFile& config, const ConfigReport& report)
{
    const RigReport& rig = report.rig;
    std::printf("rig %s, %llu bytes", Shown(path).c_str(), static_cast<unsigned long long>(config.fileSize));
    // Without a complete header there is nothing to show but the length; the conditions at the end
    // still say what is wrong.
    if (!rig.headerComplete) {
        std::printf(", shorter than the 56-byte header of a rig file\n");
    } else {
        std::printf(", version %u\n", rig.version);
        const char* projection = ProjectionName(rig.projection);
        // An unknown projection is shown by its number. The temporary string behind c_str() lives
        // until the printf call is over, so the pointer is good for the call.
        std::printf("  %s output %s, scale %.9g, centre (%.9g, %.9g), blend %u\n",
                    projection != nullptr ? projection : ("projection " + std::to_string(rig.projection)).c_str(),
                    SizeText(rig.outputWidth, rig.outputHeight).c_str(), rig.scale, rig.centreX, rig.centreY,
                    rig.blendWidth);
        // cameraCount is what the header declares, cameras what was read. With 4 declared and 2
        // read the line says "4 cameras, 2 of them in the file".
        std::printf("  %u cameras%s\n", rig.cameraCount,
                    rig.cameras.size() < rig.cameraCount ? (", " + std::to_string(rig.cameras.size()) +
                                                            " of them in the file").c_str()
                                                         : "");
        // Runs over the cameras that were read, not the declared count, so a file that was cut
        // short still shows those it has.
        for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
            const ZelvoCamera& c = rig.cameras[i];
            const char* lens = LensName(c.lens);
            std::printf("  camera %zu  %-11s %-8s fx %.9g fy %.9g cx %.9g cy %.9g\n", i,
                        SizeText(c.width, c.height).c_str(), lens != nullptr ? lens : "unknown", c.fx, c.fy, c.cx,
                        c.cy);
            std::printf("            distortion %.6g %.6g %.6g %.6g %.6g\n", c.distortion[0], c.distortion[1],
                        c.distortion[2], c.distortion[3], c.distortion[4]);
            std::printf("            rotation   %.6f %.6f %.6f / %.6f %.6f %.6f / %.6f %.6f %.6f\n", c.rotation[0],
                        c.rotation[1], c.rotation[2], c.rotation[3], c.rotation[4], c.rotation[5], c.rotation[6],
                        c.rotation[7], c.rotation[8]);
        }
    }
    // The two windows are shown only for a rig that loaded; a damaged one goes straight to its
    // conditions.
    if (rig.loaded) {
        std::printf("  full mode    %-11s columns %s, rows %s\n", SizeText(rig.full.width, rig.full.height).c_str(),
                    RangeText(rig.full.x0, rig.full.x1).c_str(), RangeText(rig.full.y0, rig.full.y1).c_str());
        std::printf("  cropped mode %-11s columns %s, rows %s%s\n",
                    SizeText(rig.cropped.width, rig.cropped.height).c_str(),
                    RangeText(rig.cropped.x0, rig.cropped.x1).c_str(), RangeText(rig.cropped.y0, rig.cropped.y1).c_str(),
                    rig.cropped.width == 0 || rig.cropped.height == 0 ? " (no rectangle is covered all over)" : "");
    }
    PrintConditions(report);
}

}  // namespace

int RunInfo(const InfoOptions& options)
{
    // Read once: a FIFO or <(cat rig.cfg) works as well as a file.
    ConfigFile config;
    try {
        config = InspectConfigFile(options.config);
    } catch (const ToolError& error) {
        // A script that asked for JSON gets an object even when reading fails. The rethrow passes
        // the same exception on, so the exit status is decided by the caller as without --json.
        if (options.json) PrintDocument(ToJson(InfoErrorDocument(options.config, error.what())));
        throw;
    }
    const ConfigReport report = ExamineConfig(config, options.config);
    // With the header incomplete the text form has no fields to print, so only JSON is written
    // before the error.
    if (!config.headerComplete) {
        if (options.json) PrintJson(options.config, config, report);
        // Pushes buffered output out before the exception leaves, so that the report is not
        // overtaken by a message written elsewhere.
        std::fflush(stdout);
        throw ToolError("damaged config " + Shown(options.config) + ": the file is " + std::to_string(config.fileSize) +
                        " bytes long, shorter than the 24-byte header");
    }
    if (options.json) {
        PrintJson(options.config, config, report);
    } else if (config.rig) {
        PrintRigText(options.config, config, report);
    } else {
        PrintText(options.config, config, report);
    }
    const int broken = report.BrokenCount();
    if (broken > 0) {
        std::string ids;
        for (const Condition& c : report.conditions) {
            // Joins the ids of the broken conditions, with a comma before all but the first.
            if (!c.holds) ids += (ids.empty() ? "" : ", ") + c.id;
        }
        std::fflush(stdout);
        throw ToolError(Shown(options.config) + " breaks " + std::to_string(broken) +
                        (broken == 1 ? " condition" : " conditions") + ": " + ids);
    }
    return kExitOk;
}

}  // namespace zelvo::tool
