// zelvo crop: replaces the cropped-mode rectangle of a config file through
// Zelvo_UpdateConfigFile, and says in words why the library refused one.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "base/common.h"
#include "info/config_check.h"
#include "info/config_reader.h"
#include "calibration/crop.h"
#include "report.h"

namespace zelvo::tool {

// Registers the subcommand and carries it out. Parsing writes straight into the CropOptions passed
// by reference, so that object must outlive the parse; RunCrop reads it afterwards. RunCrop
// settles on one rectangle, typed or fitted, tries it in memory if strict is set, stores it, and
// then reads the file again to judge what was stored. Its own refusals leave as UsageError for bad
// arguments and ToolError for an unsuitable file or rectangle, and they all come before the write.
CLI::App* AddCropCommand(CLI::App& app, CropOptions& options)
{
    CLI::App* command = app.add_subcommand("crop", "Replace the cropped-mode rectangle of a config file");
    command->footer(
        "The new rectangle covers columns [X0, X1) and rows [Y0, Y1) of the panorama. The library accepts\n"
        "any rectangle inside the full-mode columns and the panorama's rows; the tool then warns about\n"
        "bounds that composition cannot use (see 'zelvo info'). With --fit instead of the four bounds it\n"
        "stores the largest rectangle without uncovered pixels that encloses both blend zones.");
    command->add_option("config", options.config, "config file to change")->required();
    // The four bounds come as one group, and the range matches the 16-bit header fields that the
    // strict trial casts them to.
    command->add_option("rectangle", options.rectangle, "the new bounds X0 X1 Y0 Y1 (ends exclusive)")
        ->expected(4)
        ->type_name("X0 X1 Y0 Y1")
        ->check(CLI::Range(0, 65535));
    command->add_flag("--fit", options.fit, "find the largest fully covered rectangle and store it");
    command->add_flag("--strict", options.strict,
                      "refuse a rectangle that composition cannot use, instead of storing it with a warning");
    command->add_flag("-q,--quiet", options.quiet, "print nothing on success");
    return command;
}

namespace {

// The conditions that the rectangle takes part in.
bool AboutCrop(const Condition& c)
{
    // With start position 0, rfind can match only at the front, so this is a prefix test that does
    // not search the rest of the id.
    return c.id.rfind("crop-", 0) == 0;
}

}  // namespace

int RunCrop(const CropOptions& options)
{
    const std::filesystem::path path = options.config;
    // True in both wrong cases: fit set with four bounds given (true == true), and fit unset
    // without four bounds (false == false). Exactly one source of the rectangle gets past here.
    if (options.fit == (options.rectangle.size() == 4)) {
        throw UsageError(options.fit ? "give either the bounds X0 X1 Y0 Y1 or --fit, not both"
                                     : "give the bounds X0 X1 Y0 Y1 or --fit");
    }
    // The crop changes a config file in place; a FIFO or a device is none,
    // and reading one here could wait for ever.
    std::error_code error;
    // A path that does not exist passes this test and is left to the later reads. The error_code
    // overloads keep a failed status query from throwing a filesystem exception.
    if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error)) {
        throw ToolError("cannot update " + Shown(path) + ": the crop changes a config file in place, and this is "
                        "not a regular file");
    }
    // A rig file's windows follow from its model, and the library leaves
    // such a file as it is; say so before anything else is looked at.
    if (LooksLikeRigFile(path)) {
        throw ToolError(Shown(path) + " is a rig file: its cropped window follows from its model (the largest "
                        "rectangle covered all over); 'zelvo info' shows it");
    }
    CropRectangle rectangle;
    if (options.fit) {
        const ConfigFile config = ReadConfigFile(path);
        const std::optional<CropRectangle> fitted = FitCropRectangle(config);
        if (!fitted) {
            throw ToolError("no rectangle of " + Shown(path) +
                            " without uncovered pixels encloses both blend zones; 'zelvo info' tells more");
        }
        rectangle = *fitted;
    } else {
        rectangle = {options.rectangle[0], options.rectangle[1], options.rectangle[2], options.rectangle[3]};
        // The ends are exclusive, so equal bounds such as 100 100 would hold no column; they are
        // refused along with reversed ones.
        if (rectangle.x0 >= rectangle.x1) {
            throw UsageError("X0 " + std::to_string(rectangle.x0) + " must be less than X1 " + std::to_string(rectangle.x1));
        }
        if (rectangle.y0 >= rectangle.y1) {
            throw UsageError("Y0 " + std::to_string(rectangle.y0) + " must be less than Y1 " + std::to_string(rectangle.y1));
        }
    }

    if (options.strict) {
        // The trial changes only this copy in memory. A broken crop condition throws before
        // StoreCropRectangle runs, so a strict refusal leaves the file as it was. The first broken
        // condition is the one reported.
        ConfigFile trial = ReadConfigFile(path);
        trial.header.cropStartX = static_cast<std::uint16_t>(rectangle.x0);
        trial.header.cropEndX = static_cast<std::uint16_t>(rectangle.x1);
        trial.header.cropStartY = static_cast<std::uint16_t>(rectangle.y0);
        trial.header.cropEndY = static_cast<std::uint16_t>(rectangle.y1);
        for (const Condition& c : ExamineConfig(trial, path).conditions) {
            if (AboutCrop(c) && !c.holds) throw ToolError("refusing the rectangle: " + c.text + " (" + c.detail + ")");
        }
    }

    StoreCropRectangle(path, rectangle);

    if (!options.quiet) {
        std::printf("cropped rectangle of %s is now columns %s, rows %s: %s\n", Shown(path).c_str(),
                    RangeText(rectangle.x0, rectangle.x1).c_str(), RangeText(rectangle.y0, rectangle.y1).c_str(),
                    SizeText(rectangle.x1 - rectangle.x0, rectangle.y1 - rectangle.y0).c_str());
    }
    // Read back from disk, so the warnings describe the stored rectangle and not the requested
    // one. They go to stderr and leave the exit code at kExitOk, since the change has been made.
    const ConfigFile after = ReadConfigFile(path);
    for (const Condition& c : ExamineConfig(after, path).conditions) {
        if (AboutCrop(c) && !c.holds) {
            std::fprintf(stderr, "zelvo crop: warning: %s (%s); composition in cropped mode relies on it\n",
                         c.text.c_str(), c.detail.c_str());
        }
    }
    return kExitOk;
}

}  // namespace zelvo::tool
