// zelvo: the command-line host of the zelvo library. Subcommands live in
// cmd_*.cpp; this file parses the command line, runs the chosen one and
// turns every failure into one line on standard error and a non-zero status.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "cmd_lens.h"
#include "base/common.h"
#include "base/output_file.h"
#include "zelvo.h"

namespace {

// Messages from libraries may span lines. Each newline, carriage return and tab becomes one space,
// runs are kept as they are, and trailing spaces go: "bad\nvalue\n" becomes "bad value", and blank
// text ends up empty.
std::string OneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string VersionText()
{
    char library[40] = {};
    // No size is passed, so 40 bytes must hold whatever the library writes. The zero fill and
    // strnlen() keep the read inside the array even if no terminator is written.
    Zelvo_Get_Ver(library);
    return std::string("zelvo tool " ZELVO_TOOL_VERSION ", library ") + std::string(library, strnlen(library, sizeof library));
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace zelvo::tool;
    InstallSignalHandlers();

    CLI::App app("zelvo: three side-by-side camera frames, or the frames of a rig of two to eight cameras,\n"
                 "into one panorama. Calibrate a rig from point pairs or write one from a model, stitch stills\n"
                 "or video, inspect and adjust config files.",
                 "zelvo");
    // VersionText is handed over as a function, so the library is asked for its version only when
    // --version is given.
    app.set_version_flag("--version", VersionText, "print the tool's and the library's version");
    app.require_subcommand(1);
    app.footer("Run 'zelvo COMMAND --help' for the options of a command; 'zelvo demo' shows it all at work.");

    CalibrateOptions calibrate;
    StitchOptions stitch;
    InfoOptions info;
    CropOptions crop;
    RenderOptions render;
    DemoOptions demo;
    LensOptions lens;
    RigOptions rig;
    // A new command needs an entry here, for chosen() and the unknown-word check, and also a
    // branch with the same name in the dispatch below.
    CLI::App* commands[] = {AddCalibrateCommand(app, calibrate), AddStitchCommand(app, stitch),
                            AddInfoCommand(app, info),           AddCropCommand(app, crop),
                            AddLensCommand(app, lens),
                            AddRenderCommand(app, render),       AddDemoCommand(app, demo),
                            AddRigCommand(app, rig)};

    auto chosen = [&]() -> std::string {
        for (CLI::App* command : commands) {
            if (command->parsed()) return command->get_name();
        }
        return "";
    };
    // Evaluated at each call, so a message starts with "zelvo stitch" once that command is parsed
    // and with plain "zelvo" before.
    auto prefix = [&]() {
        const std::string name = chosen();
        return name.empty() ? std::string("zelvo") : "zelvo " + name;
    };

    // CLI11 would call an unknown first word a missing subcommand.
    if (argc >= 2 && argv[1][0] != '-') {
        // Only a first word without a leading '-' is checked here, so "zelvo stich" ends with the
        // usage status while "zelvo --help" goes on to CLI11.
        bool known = false;
        for (CLI::App* command : commands) known = known || command->get_name() == argv[1];
        if (!known) {
            std::fprintf(stderr, "zelvo: unknown command '%s'; see 'zelvo --help'\n", argv[1]);
            return kExitUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for help and version requests, with exit code 0; app.exit() prints
        // their text and returns that code.
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        std::fprintf(stderr, "%s: %s; see '%s --help'\n", prefix().c_str(), OneLine(error.what()).c_str(),
                     prefix().c_str());
        return kExitUsage;
    }

    try {
        const std::string name = chosen();
        int status = kExitUsage;
        if (name == "calibrate") status = RunCalibrate(calibrate);
        else if (name == "stitch") status = RunStitch(stitch);
        else if (name == "info") status = RunInfo(info);
        else if (name == "crop") status = RunCrop(crop);
        else if (name == "render") status = RunRender(render);
        else if (name == "demo") status = RunDemo(demo);
        else if (name == "lens") status = RunLens(lens);
        else if (name == "rig") status = RunRig(rig);
        else {
            std::fprintf(stderr, "zelvo: no command given; see 'zelvo --help'\n");
            return kExitUsage;
        }
        // What the command printed must have arrived, like any output.
        std::string error;
        // Buffered output may fail only when it is flushed, for example on a full disk, so this
        // comes before the return and a failure replaces the command's own status.
        if (!CloseStandardOutput(error)) {
            std::fprintf(stderr, "%s: cannot write standard output: %s\n", prefix().c_str(), error.c_str());
            return kExitFailure;
        }
        return status;
    } catch (const ToolError& error) {
        // Flushing first puts what the command already printed ahead of the error when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", prefix().c_str(), OneLine(error.what()).c_str());
        return error.status();
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the one for std::exception, its base class, which would
        // otherwise catch it.
        std::fprintf(stderr, "%s: out of memory\n", prefix().c_str());
        return kExitFailure;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", prefix().c_str(), OneLine(error.what()).c_str());
        return kExitFailure;
    }
}
