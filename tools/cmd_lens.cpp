// zelvo lens: finds a checkerboard's inner corners in stills or video
// frames, fits the lens with OpenCV's calibration and writes a lens file
// (calibration/lens_file.h). A fit from too few pictures or with too large
// an error is reported and not written, unless --force.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/common.h"
#include "base/output_file.h"
#include "calibration/lens_file.h"
#include "calibration/lens_fit.h"
#include "cli_checks.h"
#include "cmd_lens.h"

namespace zelvo::tool {

// Fits a camera lens from checkerboard pictures and writes it to a lens file. RunLens works in one
// direction: parse the board, settle the output, find the board in the inputs, fit, check the fit,
// then write, print and finally throw if a check failed. The list of problems from LensProblems
// steers the end: with --force it no longer stops the writing, but it still makes the run fail.
// What is printed depends on --quiet and on whether the lens itself goes to standard output.
CLI::App* AddLensCommand(CLI::App& app, LensOptions& options)
{
    CLI::App* command = app.add_subcommand("lens", "Fit a camera's lens from pictures of a checkerboard and write a lens file");
    command->footer(
        "Give 5 or more pictures of one checkerboard taken with the camera at one size, the board tilted\n"
        "and seen in every part of the picture (the corners and edges most of all), or video of it: Y4M,\n"
        "or MP4, MOV, MKV, AVI, ... as FFmpeg reads them (any input that is no still image by its first\n"
        "bytes); of a video, frames 1, 1 + N, 1 + 2N, ... are looked at (--every N). --board counts the\n"
        "inner corners (where four squares meet), e.g. 9x6 for a board of 10 x 7 squares. The fit is\n"
        "OpenCV's: the pinhole model (k1, k2, p1, p2, k3) or with --fisheye the equidistant one\n"
        "(k1 .. k4), as a rig model's cameras take them; positions have (0, 0) at the centre of the\n"
        "top-left pixel. The command reports the rms reprojection error and each picture's own and\n"
        "names the pictures without the board. A fit from fewer than 5 pictures with the board, or\n"
        "above --max-error, is not written and the command exits with 1; --force writes it all the\n"
        "same (the status stays 1).\n"
        "The lens file is described in docs/LENS_FILE.md.");
    command->add_option("inputs", options.inputs, "pictures (PNG, JPEG) and videos (Y4M, MP4, MOV, MKV, AVI, ...) of the board")
        ->required()
        ->type_name("IMAGE");
    command->add_option("--board", options.board, "inner corners of the board, COLUMNSxROWS, e.g. 9x6")
        ->required()
        ->type_name("COLSxROWS");
    // capture_default_str() takes the value that options holds at this moment as the default in
    // the help, so the defaults must be in place before the command is added.
    command->add_option("--square", options.square, "side of a square in millimetres (recorded in the file)")
        ->capture_default_str()
        ->type_name("MM")
        ->check(FiniteRange(1e-6, 1e6));
    command->add_flag("--fisheye", options.fisheye, "fit the fisheye (equidistant) model instead of the pinhole one");
    // The range starts at 1, which looks at every frame; 5 looks at frames 1, 6, 11 and so on.
    command->add_option("--every", options.every, "of a video, look at every Nth frame")
        ->capture_default_str()
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    command->add_option("--max-error", options.maxError, "largest rms reprojection error, in pixels, that passes")
        ->capture_default_str()
        ->type_name("PX")
        ->check(FiniteRange(0.0, 1000.0));
    command->add_flag("--force", options.force, "write the lens file also when the fit fails a check");
    command->add_option("-o,--output", options.output, "lens file to write")->required()->type_name("LENS");
    command->add_flag("-q,--quiet", options.quiet, "print nothing on success");
    return command;
}

namespace {

std::string Names(const std::vector<std::string>& names)
{
    std::string text;
    // The separator goes before each name but the first, so an empty list gives an empty string.
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
    return text;
}

void PrintLens(const LensFile& lens)
{
    const ZelvoCamera& c = lens.camera;
    const bool fisheye = c.lens == ZELVO_LENS_FISHEYE;
    std::printf("lens (%s, %d x %d): fx %.3f, fy %.3f, cx %.3f, cy %.3f\n", fisheye ? "fisheye" : "pinhole", c.width,
                c.height, c.fx, c.fy, c.cx, c.cy);
    // The distortion array means different things by lens: the fisheye model uses the first four
    // numbers as k1 to k4, the pinhole model all five in OpenCV's order, with the tangential p1
    // and p2 between k2 and k3.
    if (fisheye) {
        std::printf("  distortion k1 %.6g, k2 %.6g, k3 %.6g, k4 %.6g\n", c.distortion[0], c.distortion[1],
                    c.distortion[2], c.distortion[3]);
    } else {
        std::printf("  distortion k1 %.6g, k2 %.6g, p1 %.6g, p2 %.6g, k3 %.6g\n", c.distortion[0], c.distortion[1],
                    c.distortion[2], c.distortion[3], c.distortion[4]);
    }
    // The overall error stands beside each picture's own, so that a single bad picture can be
    // spotted and left out.
    std::printf("  rms reprojection error %.3f px over %s; each picture's:\n", lens.rms,
                CountText(static_cast<long long>(lens.images.size()), "picture", "pictures").c_str());
    for (const LensFile::Picture& picture : lens.images) {
        std::printf("    %.3f px  %s\n", picture.rms, picture.name.c_str());
    }
}

}  // namespace

int RunLens(const LensOptions& options)
{
    Board board = ParseBoard(options.board);
    // The side of a square comes from its own option, not from the COLUMNSxROWS text, and has to
    // be set before the board is passed to the search and the fit.
    board.square = options.square;
    OutputFile output(options.output);
    std::vector<NamedInput> inputs;
    for (const std::string& input : options.inputs) inputs.push_back({"input", input});
    // Done before any picture is read: a refusal then costs no work, and the output has not been
    // opened yet.
    output.RefuseInputs(inputs);

    // With the lens on standard output, the report would be mixed into it.
    const bool toStandardOutput = output.IsStandardOutput();
    // Covers the ordinary report only. The conditions below add cases in which something is
    // printed in spite of --quiet.
    const bool report = !options.quiet && !toStandardOutput;

    const BoardPictures pictures = FindBoards(options.inputs, board, options.every);
    // Tells having no pictures at all apart from having pictures without the board, which is
    // handled further down with other advice.
    if (pictures.pictures == 0) throw ToolError("no pictures: every video given is empty; " + output.Name() + " not written");
    // When no picture shows the board, the count is printed even with --quiet, since it explains
    // the error that follows. It is still held back when standard output is the lens file's place.
    if (report || (pictures.views.empty() && !toStandardOutput)) {
        std::printf("board of %s inner corners found in %lld of %s (%s)\n", BoardText(board).c_str(),
                    static_cast<long long>(pictures.views.size()),
                    CountText(pictures.pictures, "picture", "pictures").c_str(),
                    SizeText(pictures.size.width, pictures.size.height).c_str());
        if (!pictures.withoutBoard.empty()) std::printf("no board found in: %s\n", Names(pictures.withoutBoard).c_str());
        std::fflush(stdout);
    }
    // The fit needs at least one view, so this must stay ahead of FitLens.
    if (pictures.views.empty()) {
        throw ToolError(NoBoardFound(pictures, board) + "; " + output.Name() +
                        " not written (--board counts the inner corners, where four squares meet)");
    }

    const LensFit fit = FitLens(pictures, board, options.fisheye);
    const LensFile lens = MakeLensFile(pictures, fit, board);
    const std::vector<std::string> problems = LensProblems(fit, pictures.views.size(), options.maxError, "--max-error");
    // A fit is kept when no check failed or when --force overrides the checks; problems stays
    // filled in the second case and is used again below.
    const bool keep = problems.empty() || options.force;
    // The output is opened only for a lens that is kept, so a rejected fit never gets as far as
    // Open. Commit comes after the whole text has been handed over.
    if (keep) {
        const std::string text = FormatLensFile(lens);
        std::FILE* file = output.Open();
        std::fwrite(text.data(), 1, text.size(), file);
        output.Commit();
    }
    // --quiet silences success only: a failed check prints the lens with each picture's error,
    // unless standard output is taken by the lens file.
    if (report || (!problems.empty() && !toStandardOutput)) {
        PrintLens(lens);
        if (keep) {
            // Both format strings take exactly one %s, the output's name; a change to one must
            // keep that.
            std::printf(problems.empty() ? "lens written to %s\n" : "lens written to %s although the checks failed (--force)\n",
                        output.Name().c_str());
        }
        std::fflush(stdout);
    }
    // Reached after a forced write too, which is how the status stays 1 although the file exists.
    if (!problems.empty()) {
        std::string message = output.Name() + (keep ? " written anyway (--force)" : " not written") + ": ";
        // Joins the problems with semicolons, giving for example "NAME not written: first; second;
        // --force writes the lens all the same".
        for (std::size_t i = 0; i < problems.size(); ++i) message += (i > 0 ? "; " : "") + problems[i];
        if (!keep) message += "; --force writes the lens all the same";
        throw ToolError(message);
    }
    return kExitOk;
}

}  // namespace zelvo::tool
