// zelvo stitch: the camera inputs of a config to one panorama: left, centre
// and right for a three-camera config, one input per camera in the rig's
// order for a rig file. Stills (PNG, JPEG) give one image; Y4M streams give
// one Y4M stream; with --size the inputs and the output are raw I420 or NV12
// frames (input/input.h and output/output.h choose them). "-" reads standard input or writes standard output, so that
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
#include "info/config_reader.h"
#include "input/image.h"
#include "input/input.h"
#include "output/image.h"
#include "output/output.h"
#include "pipeline.h"
#include "report.h"

namespace zelvo::tool {

// Joins camera inputs into one panorama. The first function binds the command line to an options
// struct; CLI11 fills its fields during parsing, so the struct must outlive that. RunStitch then
// checks the options, picks an input handler, loads the config into a Composer and branches twice:
// rig or three-camera config, stills or streams. The still paths decode, convert to I420, compose
// once and save; the stream path opens one reader per input and hands them all to a threaded
// pipeline. Input sizes are checked against the config before anything is composed.
CLI::App* AddStitchCommand(CLI::App& app, StitchOptions& options)
{
    CLI::App* command =
        app.add_subcommand("stitch", "Compose camera inputs (stills or video) into one panorama: three, or a rig file's");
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
        "On a terminal a progress line shows the frames done and the frames per second.\n"
        "A rig file from 'zelvo rig' takes one input per camera, in the order of its model:\n"
        "  zelvo stitch rig.cfg cam0.y4m cam1.y4m -o panorama.y4m\n"
        "each of its camera's size (raw frames: --size WxH for all, or W0xH0,W1xH1,... one per camera).\n"
        "--enhance and backgrounds other than exact and black are for three-camera configs.");
    command->add_option("config", options.config, "config file from 'zelvo calibrate', or a rig file from 'zelvo rig'")
        ->required();
    command->add_option("left", options.left, "left camera input (a rig's camera 0)")->required();
    command->add_option("centre", options.centre, "centre camera input (a rig's camera 1)")->required();
    // Optional to CLI11 because a two-camera rig has no third input; RunStitch compares the number
    // of inputs with the config's camera count once the config is loaded.
    command->add_option("right", options.right, "right camera input (a rig's camera 2; a two-camera rig has none)");
    command->add_option("more", options.more, "a rig's cameras 3 to 7")->type_name("INPUT");
    // Required, but checked by RunStitch: which of right and --output is
    // missing depends on the config's kind.
    command->add_option("-o,--output", options.output, "panorama to write, '-' for standard output (required)")
        ->type_name("FILE");
    command->add_option("-m,--mode", options.mode,
                        "output window: full (all covered columns) or cropped (the stored rectangle; 'crop' works too)")
        ->capture_default_str();
    // Kept as text: whether one size or a list is right depends on the camera count, which is
    // known only after the config is loaded. RawSizes takes it apart then.
    command->add_option("--size", options.size,
                        "inputs and output are raw frames (I420, or as --pix-fmt says) of this camera size "
                        "(a rig: one size for all cameras, or one per camera, comma-separated)")
        ->type_name("WxH");
    command->add_option("--pix-fmt", options.pixelFormat,
                        "layout of the raw frames (--size) read and written: i420 or nv12")
        ->capture_default_str()
        ->type_name("FORMAT");
    // (CLI11's PositiveNumber would quote the largest double as its bound.)
    const CLI::Validator atLeastOne(
        [](std::string& text) -> std::string {
            // A CLI11 validator accepts by returning an empty string and refuses by returning the
            // message: '5' passes, '0' and 'abc' do not. A limit given on the command line
            // therefore always meets the maxFrames > 0 test in StitchStreams.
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

// Seconds to whole microseconds, rounded to the nearest. The clamp at 4000 s keeps the result
// within 32 unsigned bits: 4000 * 1e6 is 4,000,000,000, below the limit of 4,294,967,295. Negative
// values become 0.
std::uint32_t Microseconds(double seconds)
{
    return static_cast<std::uint32_t>(std::lround(std::clamp(seconds, 0.0, 4000.0) * 1e6));
}

// The time between frames of a stream, from its frame rate ("30000:1001"),
// or 0 (the library's default) when the rate says none.
std::uint32_t FrameIntervalUs(const Y4mHeader& header)
{
    long long numerator = 0, denominator = 0;
    // 30000:1001 parses to 30000 and 1001, giving 1001 / 30000 = 0.0333667 s and so 33367
    // microseconds. A text without two numbers around a colon gives 0, as do zero or negative
    // parts such as 0:0, which also keeps zero out of the divisor.
    if (std::sscanf(header.frameRate.c_str(), "%lld:%lld", &numerator, &denominator) != 2) return 0;
    if (numerator <= 0 || denominator <= 0) return 0;
    return Microseconds(double(denominator) / double(numerator));
}

// The inputs as given: left, centre, then right and the rest when given.
std::vector<std::string> InputPaths(const StitchOptions& options)
{
    std::vector<std::string> paths = {options.left, options.centre};
    if (!options.right.empty()) paths.push_back(options.right);
    paths.insert(paths.end(), options.more.begin(), options.more.end());
    return paths;
}

// The inputs' names in messages: left, centre and right, or a rig's
// "camera 0", "camera 1", ...
std::vector<std::string> InputRoles(bool rig, std::size_t count)
{
    std::vector<std::string> roles;
    for (std::size_t i = 0; i < count; ++i) {
        // Inputs beyond the third get a name even for a three-camera config: with rig false and
        // count 4 the result is left, centre, right, camera 3. RunStitch relies on this because it
        // names the inputs before it has checked their number.
        if (rig || i >= 3) {
            roles.push_back("camera " + std::to_string(i));
        } else {
            roles.push_back(i == 0 ? "left" : i == 1 ? "centre" : "right");
        }
    }
    return roles;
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
    // A still has no frame rate, so the interval is passed as 0, the library's default. This has
    // to precede Compose to affect the picture.
    if (options.enhance) composer.Enhance(Microseconds(options.timeConstant), 0);
    const I420Frame l = BgrToI420(stills.left);
    const I420Frame c = BgrToI420(stills.centre);
    const I420Frame r = BgrToI420(stills.right);
    const std::span<const std::uint8_t> out = composer.Compose(l, c, r);
    SaveImage(output, I420ToBgr(out.data(), composer.outputWidth(), composer.outputHeight()));
    // Nothing is printed when the image itself goes to standard output, since the text would be
    // mixed into it.
    if (!options.quiet && options.output != "-") {
        std::printf("wrote %s: %s panorama\n", Shown(options.output).c_str(),
                    SizeText(composer.outputWidth(), composer.outputHeight()).c_str());
    }
    return kExitOk;
}

// Differs from StitchStills in that each camera may have a size of its own, so the size check
// takes the camera's index, and in that the panorama buffer belongs to this function and is filled
// through a descriptor.
int StitchRigStills(const StitchOptions& options, const std::vector<std::string>& paths,
                    const std::vector<std::string>& roles, Composer& composer, OutputFile& output)
{
    if (options.output == "-" && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("refusing to write an image to a terminal; redirect standard output or give a file");
    }
    ImageFormat(output);
    const std::vector<cv::Mat> stills = LoadRigStills(paths, roles, [&](std::size_t i, cv::Size size) {
        composer.CheckCameraSize(static_cast<int>(i), size.width, size.height, "the " + roles[i] + " image is");
    });
    std::vector<I420Frame> frames;
    std::vector<ZelvoImage> images;
    for (const cv::Mat& still : stills) frames.push_back(BgrToI420(still));
    // A second loop, begun only when frames has stopped growing: push_back may move a vector's
    // elements, so describing a frame while others are still being added could leave its
    // ZelvoImage referring to storage that is gone.
    for (I420Frame& frame : frames) images.push_back(DescribeFrame(frame.bytes, frame.width, frame.height, PixelFormat::kI420));
    I420Frame panorama(composer.outputWidth(), composer.outputHeight());
    ZelvoImage out = DescribeFrame(panorama.bytes, panorama.width, panorama.height, PixelFormat::kI420);
    composer.ComposeCameras(images, out);
    SaveImage(output, I420ToBgr(panorama.bytes.data(), panorama.width, panorama.height));
    if (!options.quiet && options.output != "-") {
        std::printf("wrote %s: %s panorama\n", Shown(options.output).c_str(),
                    SizeText(composer.outputWidth(), composer.outputHeight()).c_str());
    }
    return kExitOk;
}

// "left", "left and centre", "left, centre and right".
std::string RoleList(const std::vector<std::string>& roles)
{
    std::string text;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (i > 0) text += i + 1 == roles.size() ? " and " : ", ";
        text += roles[i];
    }
    return text;
}

// The raw frames' size of every camera: for a three-camera config one
// WxH; for a rig one WxH for all cameras or one per camera, separated by
// commas. Checked against the config afterwards, with the streams.
std::vector<std::pair<int, int>> RawSizes(const StitchOptions& options, PixelFormat format, const Composer& composer)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        // Splits at each comma: in '640x480,1280x720' the first comma is at 7, so the part is
        // characters 0 to 6 and the next search starts at 8. When no comma is left, the rest is
        // added and the loop ends. A trailing comma thus adds an empty part, which counts as a
        // size.
        const std::size_t comma = options.size.find(',', at);
        parts.push_back(options.size.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    const std::size_t count = static_cast<std::size_t>(composer.cameraCount());
    // One size fits either kind of config. A list is only for a rig and must match its camera
    // count, so three sizes are refused for a three-camera config even when they are equal.
    if (parts.size() != 1 && (!composer.rig() || parts.size() != count)) {
        throw UsageError("--size " + options.size + ": give one size" +
                         (composer.rig() ? " for all cameras or " + std::to_string(count) + ", one per camera" : "") +
                         ", not " + std::to_string(parts.size()));
    }
    std::vector<std::pair<int, int>> sizes;
    for (const std::string& part : parts) {
        int width = 0, height = 0;
        ParseSize(part, width, height);
        // In 4:2:0 frames one chroma sample covers two columns and two rows, so an odd width or
        // height would leave an incomplete one.
        if (width % 2 != 0 || height % 2 != 0) {
            throw UsageError(std::string("raw ") + PixelFormatName(format) +
                             " frames need an even width and height, not " + part);
        }
        sizes.emplace_back(width, height);
    }
    // Repeats a single size for every camera: '640x480' with a count of 4 becomes four pairs. A
    // full list already has count entries and stays as it is. sizes.front() exists because the
    // split yields at least one part.
    sizes.resize(count, sizes.front());
    return sizes;
}

// Expects paths and roles to be equally long and to match the composer's camera count, as
// RunStitch has checked; the code below indexes them together. The order is: open the readers,
// check sizes, set up enhancement, open the output, run the pipeline, commit. An exception on the
// way leaves before Commit.
int StitchStreams(const StitchOptions& options, const std::vector<std::string>& paths,
                  const std::vector<std::string>& roles, Composer& composer, const InputHandler& input,
                  OutputFile& output)
{
    int fromStdin = 0;
    for (const std::string& path : paths) fromStdin += path == "-" ? 1 : 0;
    if (fromStdin > 1) throw UsageError("only one input can be read from standard input");
    if (output.IsStandardOutput() && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("refusing to write video to a terminal; redirect standard output or give a file");
    }
    const PixelFormat format = ParsePixelFormat(options.pixelFormat);

    // The {0, 0} entries mean that no size was given on the command line; for Y4M they stay so, as
    // such streams state their size in their header.
    std::vector<std::pair<int, int>> rawSizes(paths.size(), {0, 0});
    if (input.kind == InputKind::kRaw) rawSizes = RawSizes(options, format, composer);
    std::vector<FrameReader> readers;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        readers.push_back(OpenStreamInput(input, paths[i], roles[i], rawSizes[i].first, rawSizes[i].second));
    }
    // The stream whose rate the panorama takes: the centre camera's, or a
    // rig's first.
    const std::size_t reference = composer.rig() ? 0 : 1;
    // References into readers are held from here on, so no reader may be added after this point:
    // growth could move the elements and leave the references dangling.
    const Y4mHeader& referenceHeader = readers[reference].header();
    if (composer.rig()) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const Y4mHeader& h = readers[i].header();
            composer.CheckCameraSize(static_cast<int>(i), h.width, h.height, "the " + roles[i] + " stream is");
        }
    } else {
        // Only the sides are compared with the centre, which is at index 1. Once all three agree,
        // the single check against the config below covers each of them.
        for (int i : {0, 2}) {
            const Y4mHeader& h = readers[i].header();
            if (h.width != referenceHeader.width || h.height != referenceHeader.height) {
                throw ToolError("the " + roles[i] + " stream is " + SizeText(h.width, h.height) +
                                " but the centre stream is " +
                                SizeText(referenceHeader.width, referenceHeader.height));
            }
        }
        composer.CheckFrameSize(referenceHeader.width, referenceHeader.height, "the frames are");
    }
    if (options.enhance) {
        // Raw frames carry no rate, so they pass an interval of 0 as stills do. For Y4M the centre
        // stream's rate counts; a rig does not get here, since RunStitch refuses --enhance for it.
        composer.Enhance(Microseconds(options.timeConstant),
                         input.kind == InputKind::kY4m ? FrameIntervalUs(referenceHeader) : 0);
    }
    // Raw input has no stated rates to compare. A mismatch does not stop the run because frames
    // are paired by their order: the tenth frame of one stream goes with the tenth of the others,
    // whatever their times.
    if (input.kind == InputKind::kY4m) {
        const std::string rateOf = composer.rig() ? roles[reference] + "'s" : "the " + roles[reference] + "'s";
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (i == reference) continue;
            const std::string& rate = readers[i].header().frameRate;
            if (!SameFrameRate(rate, referenceHeader.frameRate)) {
                std::fprintf(stderr,
                             "zelvo stitch: warning: the %s stream runs at F%s but the %s stream at F%s; "
                             "frames are joined by their order, and the panorama takes %s rate\n",
                             roles[i].c_str(), rate.c_str(), roles[reference].c_str(),
                             referenceHeader.frameRate.c_str(), rateOf.c_str());
            }
        }
    }

    Y4mHeader outHeader = referenceHeader;
    outHeader.width = composer.outputWidth();
    outHeader.height = composer.outputHeight();
    std::FILE* stream = output.Open();
    FrameWriter writer = OpenStreamOutput(OutputHandlerFor(input.kind), stream, outHeader, output.Name());

    std::optional<long long> total;
    for (const FrameReader& reader : readers) {
        // The shortest known length is the one to expect: counts of 300, unknown and 250 give 250.
        // Readers that do not know their length are passed over, and if none knows it total stays
        // empty.
        if (reader.FrameCount()) total = total ? std::min(*total, *reader.FrameCount()) : *reader.FrameCount();
    }
    // A limit can only lower the expected total: 250 with --frames 100 gives 100. With no known
    // length the limit itself is the total.
    if (options.maxFrames > 0) total = total ? std::min(*total, options.maxFrames) : options.maxFrames;
    Progress progress(!options.quiet, total);

    const PipelineEnd end = RunStreamPipeline(readers, roles, composer, format, writer, options.maxFrames, progress);
    const std::vector<std::string>& endedRoles = end.endedRoles;
    const std::vector<std::string>& longerRoles = end.longerRoles;
    const long long count = end.written;
    // Reached only if the pipeline returned without throwing. The warnings below come after it, so
    // a panorama cut short by a stream's early end is still kept.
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
    // Empty inputs are not an error: the output is already committed and the exit code is still
    // kExitOk.
    if (count == 0) std::fprintf(stderr, "zelvo stitch: warning: the inputs hold no frames\n");
    // Goes to standard error because standard output may be carrying the panorama. 300 frames in
    // 12 s show as 25.0 fps; a measured time of 0 shows 0.0 instead of dividing by it.
    if (progress.enabled()) {
        const double seconds = progress.Seconds();
        std::fprintf(stderr, "stitched %s of %s in %.2f s (%.1f fps)\n", CountText(count, "frame", "frames").c_str(),
                     SizeText(composer.outputWidth(), composer.outputHeight()).c_str(), seconds,
                     seconds > 0 ? count / seconds : 0.0);
    }
    return kExitOk;
}

// A rig composes every pixel by its model's rules: the options that change
// a three-camera config's bytes do not apply to it.
void RefuseThreeCameraOptions(const StitchOptions& options, const Background& background)
{
    if (options.enhance) {
        throw UsageError("--enhance is for three-camera configs; the rig " + Shown(options.config) +
                         " composes by its model alone");
    }
    // Compared by value, so a Y,U,V of 16, 128 and 128 passes just like 'black'. The exact setting
    // passes too, but has no effect here: RunStitch does not hand the background to the composer
    // for a rig.
    const bool black = background.y == 16 && background.u == 128 && background.v == 128;
    if (!background.exact && !black) {
        throw UsageError("--background " + options.background + ": the uncovered pixels of the rig " +
                         Shown(options.config) + " are video black (Y 16, U and V 128); other bytes are for "
                         "three-camera configs");
    }
}

}  // namespace

int RunStitch(const StitchOptions& options)
{
    const std::vector<std::string> paths = InputPaths(options);
    // A first look at the file, needed before the composer loads it so that early messages can use
    // fitting names. Later decisions go by composer.rig() instead, and the roles are built again
    // from that.
    const bool looksLikeRig = LooksLikeRigFile(options.config);
    if (options.output.empty()) {
        // What CLI11 would say: a three-camera config misses its right
        // input first.
        if (paths.size() < 3 && !looksLikeRig) throw UsageError("right is required; see 'zelvo stitch --help'");
        throw UsageError("--output is required; see 'zelvo stitch --help'");
    }
    const std::vector<std::string> roles = InputRoles(looksLikeRig, paths.size());
    // Before any input is looked at: an output that is one of the inputs.
    OutputFile output(options.output);
    std::vector<NamedInput> named = {{"config", options.config}};
    for (std::size_t i = 0; i < paths.size(); ++i) named.push_back({roles[i] + " input", paths[i]});
    output.RefuseInputs(named);
    const InputHandler& input = ChooseInputs(paths, !options.size.empty());
    if (ParsePixelFormat(options.pixelFormat) == PixelFormat::kNv12 && input.kind != InputKind::kRaw) {
        throw UsageError("--pix-fmt nv12 is for raw frames: give their size with --size WxH "
                         "(Y4M streams and stills are read as they are)");
    }
    const OutputMode mode = ParseMode(options.mode);
    const Background background = ParseBackground(options.background);
    Composer composer(options.config, mode, options.threads);
    const std::size_t cameras = static_cast<std::size_t>(composer.cameraCount());
    // Guards the indexing in the functions called below, which use one index for paths, roles and
    // cameras.
    if (paths.size() != cameras) {
        if (composer.rig()) {
            throw UsageError("the rig " + Shown(options.config) + " has " + std::to_string(cameras) +
                             " cameras: give " + std::to_string(cameras) +
                             " inputs, one per camera in the order of its model, not " + std::to_string(paths.size()));
        }
        throw UsageError("the config " + Shown(options.config) +
                         " is a three-camera config: give three inputs, left, centre and right, not " +
                         std::to_string(paths.size()));
    }
    if (composer.rig()) {
        RefuseThreeCameraOptions(options, background);
        const std::vector<std::string> rigRoles = InputRoles(true, paths.size());
        if (!input.stream) return StitchRigStills(options, paths, rigRoles, composer, output);
        return StitchStreams(options, paths, rigRoles, composer, input, output);
    }
    // Only a three-camera config gets here, as the rig branch has returned. The background is set
    // before either function below starts composing.
    composer.SetBackground(background);
    if (!input.stream) return StitchStills(options, composer, output);
    return StitchStreams(options, paths, InputRoles(false, paths.size()), composer, input, output);
}

}  // namespace zelvo::tool
