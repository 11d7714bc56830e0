// zelvo rig: a rig model in its JSON form (docs/RIG_MODEL.md) to a rig
// file, through Zelvo_CreateRig. The model is read and checked key by key
// (rig/rig_model_json.h) before the library sees it, so that a mistake is
// reported by the key's name.

#include <cstdint>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "base/common.h"
#include "base/output_file.h"
#include "commands.h"
#include "rig/rig_model_json.h"
#include "zelvo.h"

namespace zelvo::tool {

// Turns a JSON camera model into a rig file. One function registers the subcommand and binds its
// flags to an options struct, which must stay alive until parsing is done because CLI11 writes to
// its fields then. The run function reads the text, parses it into the structure the library takes
// and has the library write to a working path, which is committed only once the library reports
// success. Failures leave as ToolError; success returns kExitOk.
CLI::App* AddRigCommand(CLI::App& app, RigOptions& options)
{
    CLI::App* command = app.add_subcommand("rig", "Write a rig file of two to eight cameras from a JSON model");
    command->footer(
        "Write a rig file from a model of its cameras (lenses, rotations) and its panorama (planar,\n"
        "cylindrical or spherical): the JSON form is described in docs/RIG_MODEL.md. The rig file is\n"
        "then used like a config file: 'zelvo stitch rig.cfg CAM0 CAM1 ...', 'zelvo info', 'zelvo render'.");
    command->add_option("model", options.model, "rig model, JSON ('-' for standard input)")->required();
    command->add_option("-o,--output", options.output, "rig file to write, '-' for standard output")
        ->required()
        ->type_name("FILE");
    command->add_flag("-q,--quiet", options.quiet, "no summary");
    return command;
}

namespace {

std::string ReadModelText(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    if (path == "-") {
        std::uint8_t chunk[65536];
        for (;;) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, stdin);
            // A short read ends the loop, whether by end of input or by an error, so ferror has to
            // tell the two apart afterwards. Input of exactly 65536 bytes takes a second read that
            // returns 0.
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (got < sizeof chunk) break;
        }
        if (std::ferror(stdin)) throw ToolError("cannot read the model from standard input: read error");
    } else {
        std::error_code error;
        // The error_code overload does not throw: a path that cannot be examined counts as no
        // directory and goes on to ReadWholeFile.
        if (std::filesystem::is_directory(path, error)) {
            throw ToolError("cannot read model " + Shown(path) + ": it is a directory");
        }
        bytes = ReadWholeFile(path);
    }
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int RunRig(const RigOptions& options)
{
    OutputFile output(options.output);
    output.RefuseInputs({{"model", options.model}});
    const std::string shown = options.model == "-" ? std::string("standard input") : Shown(options.model);
    RigModelInput input;
    try {
        // Reading sits inside the try as well, so read errors get the model's name in front just
        // as parse errors do.
        input = ParseRigModel(ReadModelText(options.model));
    } catch (const ToolError& error) {
        throw ToolError("model " + shown + ": " + error.what());
    }
    const ZelvoRigModel& model = input.Model();
    const std::filesystem::path& writing = output.WritingPath();
    const std::uint8_t created = RunUninterrupted([&] { return Zelvo_CreateRig(&model, writing.c_str()); });
    if (created != ZELVO_OK) {
        // Code 5's text speaks of three-camera calibration; for a rig it
        // means a camera that covers no output pixel.
        const std::string words =
            created == ZELVO_ERR_COVERAGE
                ? "code 5 (a camera covers no output pixel); check each camera's rotation and the output's "
                  "scale and centre (docs/RIG_MODEL.md)"
                : ResultWords(created);
        throw ToolError("cannot write the rig of model " + shown + ": the library refused it with " + words);
    }
    output.Commit();
    // The summary goes to standard output, where it would end up inside the rig file if that is
    // the destination.
    if (!options.quiet && !output.IsStandardOutput()) {
        std::printf("wrote %s: %u cameras, %s output %s\n", output.Name().c_str(), model.cameraCount,
                    ProjectionName(model.projection), SizeText(model.outputWidth, model.outputHeight).c_str());
    }
    return kExitOk;
}

}  // namespace zelvo::tool
