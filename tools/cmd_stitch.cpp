// zelvo stitch: three camera inputs to one panorama. Stills (PNG, JPEG) give
// one image; Y4M streams give one Y4M stream; with --size the inputs and the
// output are raw I420 or NV12 frames (input/input.h and output/output.h
// choose them). "-" reads standard input or writes standard output, so that
// the command sits in an ffmpeg pipeline. Streams are read, composed and
// written on three threads at once (pipeline.h).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "base/common.h"
#include "base/frames.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "cli_checks.h"
#include "commands.h"
#include "composer.h"
#include "input/image.h"
#include "input/input.h"
#include "output/image.h"
#include "output/output.h"
#include "pipeline.h"
#include "report.h"

namespace zelvo::tool {

CLI::App* AddStitchCommand(CLI::App& app, StitchOptions& options)
{
    CLI::App* command = app.add_subcommand("stitch", "Compose three camera inputs (stills or video) into one panorama");
    command->footer(
        "Stills (PNG or JPEG) give an image in the format the output's name ends in (.png, .jpg, .tif,\n"
        ".bmp, .webp); progressive Y4M streams (8-bit 4:2:0) give a Y4M stream; with --size WxH the\n"
        "inputs and the output are raw I420 frames, or NV12 frames with --pix-fmt nv12.\n"
        "Inputs that are '-', end in .y4m, start with the Y4M signature or are pipes are read as Y4M.\n"
        "One input and the output may be '-' for standard input and output, e.g.\n"
        "  ffmpeg -i centre.mp4 -f yuv4mpegpipe -pix_fmt yuv420p - |\n"
        "    zelvo stitch rig.cfg left.y4m - right.y4m -o - | ffmpeg -i - panorama.mp4\n"
        "Interlaced Y4M streams are refused; differing frame rates are warned about. Streams are read,\n"
        "composed and written on threads of their own, a few frames apart.\n"
        "On a terminal a progress line shows the frames done and the frames per second.");
    command->add_option("config", options.config, "config file from 'zelvo calibrate'")->required();
    command->add_option("left", options.left, "left camera input")->required();
    command->add_option("centre", options.centre, "centre camera input")->required();
    command->add_option("right", options.right, "right camera input")->required();
    command->add_option("-o,--output", options.output, "panorama to write, '-' for standard output")
        ->required()
        ->type_name("FILE");
    command->add_option("-m,--mode", options.mode,
                        "output window: full (all covered columns) or cropped (the stored rectangle; 'crop' works too)")
        ->capture_default_str();
    command->add_option("--size", options.size,
                        "inputs and output are raw frames (I420, or as --pix-fmt says) of this camera size")
        ->type_name("WxH");
    command->add_option("--pix-fmt", options.pixelFormat,
                        "layout of the raw frames (--size) read and written: i420 or nv12")
        ->capture_default_str()
        ->type_name("FORMAT");
    // (CLI11's PositiveNumber would quote the largest double as its bound.)
    const CLI::Validator atLeastOne(
        [](std::string& text) -> std::string {
            long long value = 0;
            if (CLI::detail::lexical_cast(text, value) && value >= 1) return {};
            return "must be a whole number of 1 or more, not '" + text + "'";
        },
        "", "at least one");
    command->add_option("--frames", options.maxFrames, "stop after this many frames (1 or more)")
        ->type_name("N")
        ->check(atLeastOne);
    command->add_option("--threads", options.threads,
                        "host threads to compose each frame with, in bands of row pairs "
                        "(reading and writing have their own)")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    CLI::Option* enhance = command->add_flag(
        "--enhance", options.enhance,
        "side cameras' exposure and colour matched to the centre's (measured every frame), side chroma at its "
        "true position, uncovered side pixels from the centre camera");
    command->add_option("--time-constant", options.timeConstant,
                        "with --enhance: seconds the exposure correction takes to follow a change of light")
        ->capture_default_str()
        ->check(FiniteRange(0.001, 60.0))
        ->type_name("SECONDS")
        ->needs(enhance);
    command->add_option("--background", options.background,
                        "bytes of pixels no camera covers: exact (Y 0, U and V 128, as the library writes them), "
                        "black (video black, Y 16) or Y,U,V")
        ->capture_default_str()
        ->type_name("exact|black|Y,U,V");
    command->add_flag("-q,--quiet", options.quiet, "no progress bar and no summary");
    return command;
}

namespace {

std::uint32_t Microseconds(double seconds)
{
    return static_cast<std::uint32_t>(std::lround(std::clamp(seconds, 0.0, 4000.0) * 1e6));
}

// The time between frames of a stream, from its frame rate ("30000:1001"),
// or 0 (the library's default) when the rate says none.
std::uint32_t FrameIntervalUs(const Y4mHeader& header)
{
    long long numerator = 0, denominator = 0;
    if (std::sscanf(header.frameRate.c_str(), "%lld:%lld", &numerator, &denominator) != 2) return 0;
    if (numerator <= 0 || denominator <= 0) return 0;
    return Microseconds(double(denominator) / double(numerator));
}

int StitchStills(const StitchOptions& options, Composer& composer, OutputFile& output)
{
    if (options.output == "-" && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("refusing to write an image to a terminal; redirect standard output or give a file");
    }
    ImageFormat(output);  // an output name that says no format is refused before the work
    // The sizes are checked against the config before the pictures are decoded.
    const Stills stills = LoadStills(options.left, options.centre, options.right, [&](cv::Size size) {
        composer.CheckFrameSize(size.width, size.height, "the images are");
    });
    if (options.enhance) composer.Enhance(Microseconds(options.timeConstant), 0);
    const I420Frame l = BgrToI420(stills.left);
    const I420Frame c = BgrToI420(stills.centre);
    const I420Frame r = BgrToI420(stills.right);
    const std::span<const std::uint8_t> out = composer.Compose(l, c, r);
    SaveImage(output, I420ToBgr(out.data(), composer.outputWidth(), composer.outputHeight()));
    if (!options.quiet && options.output != "-") {
        std::printf("wrote %s: %s panorama\n", Shown(options.output).c_str(),
                    SizeText(composer.outputWidth(), composer.outputHeight()).c_str());
    }
    return kExitOk;
}

// "left", "left and centre", "left, centre and right".
std::string RoleList(const std::vector<const char*>& roles)
{
    std::string text;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (i > 0) text += i + 1 == roles.size() ? " and " : ", ";
        text += roles[i];
    }
    return text;
}

int StitchStreams(const StitchOptions& options, Composer& composer, const InputHandler& input, OutputFile& output)
{
    const std::string* paths[3] = {&options.left, &options.centre, &options.right};
    int fromStdin = 0;
    for (const std::string* path : paths) fromStdin += *path == "-" ? 1 : 0;
    if (fromStdin > 1) throw UsageError("only one input can be read from standard input");
    if (output.IsStandardOutput() && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("refusing to write video to a terminal; redirect standard output or give a file");
    }
    const PixelFormat format = ParsePixelFormat(options.pixelFormat);

    int rawWidth = 0;
    int rawHeight = 0;
    if (input.kind == InputKind::kRaw) {
        ParseSize(options.size, rawWidth, rawHeight);
        if (rawWidth % 2 != 0 || rawHeight % 2 != 0) {
            throw UsageError(std::string("raw ") + PixelFormatName(format) +
                             " frames need an even width and height, not " + options.size);
        }
    }
    const char* roles[3] = {"left", "centre", "right"};
    std::vector<FrameReader> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(OpenStreamInput(input, *paths[i], roles[i], rawWidth, rawHeight));
    }
    const Y4mHeader& centreHeader = readers[1].header();
    for (int i : {0, 2}) {
        const Y4mHeader& h = readers[i].header();
        if (h.width != centreHeader.width || h.height != centreHeader.height) {
            throw ToolError(std::string("the ") + roles[i] + " stream is " + SizeText(h.width, h.height) +
                            " but the centre stream is " + SizeText(centreHeader.width, centreHeader.height));
        }
    }
    composer.CheckFrameSize(centreHeader.width, centreHeader.height, "the frames are");
    if (options.enhance) {
        composer.Enhance(Microseconds(options.timeConstant),
                         input.kind == InputKind::kY4m ? FrameIntervalUs(centreHeader) : 0);
    }
    if (input.kind == InputKind::kY4m) {
        for (int i : {0, 2}) {
            const std::string& rate = readers[i].header().frameRate;
            if (!SameFrameRate(rate, centreHeader.frameRate)) {
                std::fprintf(stderr,
                             "zelvo stitch: warning: the %s stream runs at F%s but the centre stream at F%s; "
                             "frames are joined by their order, and the panorama takes the centre's rate\n",
                             roles[i], rate.c_str(), centreHeader.frameRate.c_str());
            }
        }
    }

    Y4mHeader outHeader = centreHeader;
    outHeader.width = composer.outputWidth();
    outHeader.height = composer.outputHeight();
    std::FILE* stream = output.Open();
    FrameWriter writer = OpenStreamOutput(OutputHandlerFor(input.kind), stream, outHeader, output.Name());

    std::optional<long long> total;
    for (const FrameReader& reader : readers) {
        if (reader.FrameCount()) total = total ? std::min(*total, *reader.FrameCount()) : *reader.FrameCount();
    }
    if (options.maxFrames > 0) total = total ? std::min(*total, options.maxFrames) : options.maxFrames;
    Progress progress(!options.quiet, total);

    const PipelineEnd end = RunStreamPipeline(readers, roles, composer, format, writer, options.maxFrames, progress);
    const std::vector<const char*>& endedRoles = end.endedRoles;
    const std::vector<const char*>& longerRoles = end.longerRoles;
    const long long count = end.written;
    output.Commit();
    progress.Update(count, true);

    if (!endedRoles.empty()) {
        // A stream that ends before the others cuts the panorama short; say
        // so, since a dropped camera is easy to miss in a long pipeline.
        std::fprintf(stderr, "zelvo stitch: warning: the %s input%s ended after %s, before the %s input%s\n",
                     RoleList(endedRoles).c_str(), endedRoles.size() > 1 ? "s" : "",
                     CountText(count, "frame", "frames").c_str(), RoleList(longerRoles).c_str(),
                     longerRoles.size() > 1 ? "s" : "");
    }
    if (count == 0) std::fprintf(stderr, "zelvo stitch: warning: the inputs hold no frames\n");
    if (progress.enabled()) {
        const double seconds = progress.Seconds();
        std::fprintf(stderr, "stitched %s of %s in %.2f s (%.1f fps)\n", CountText(count, "frame", "frames").c_str(),
                     SizeText(composer.outputWidth(), composer.outputHeight()).c_str(), seconds,
                     seconds > 0 ? count / seconds : 0.0);
    }
    return kExitOk;
}

}  // namespace

int RunStitch(const StitchOptions& options)
{
    // Before any input is looked at: an output that is one of the inputs.
    OutputFile output(options.output);
    output.RefuseInputs({{"config", options.config},
                         {"left input", options.left},
                         {"centre input", options.centre},
                         {"right input", options.right}});
    const InputHandler& input =
        ChooseInputs({&options.left, &options.centre, &options.right}, !options.size.empty());
    if (ParsePixelFormat(options.pixelFormat) == PixelFormat::kNv12 && input.kind != InputKind::kRaw) {
        throw UsageError("--pix-fmt nv12 is for raw frames: give their size with --size WxH "
                         "(Y4M streams and stills are read as they are)");
    }
    const OutputMode mode = ParseMode(options.mode);
    const Background background = ParseBackground(options.background);
    Composer composer(options.config, mode, options.threads);
    composer.SetBackground(background);
    if (!input.stream) return StitchStills(options, composer, output);
    return StitchStreams(options, composer, input, output);
}

}  // namespace zelvo::tool
