// zelvo stitch: three camera inputs to one panorama. Stills (PNG, JPEG) give
// one PNG; Y4M streams give one Y4M stream; with --size the inputs and the
// output are raw I420 frames. "-" reads standard input or writes standard
// output, so that the command sits in an ffmpeg pipeline.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "common.h"
#include "composer.h"
#include "frames.h"
#include "output_file.h"
#include "report.h"
#include "y4m.h"

namespace zelvo::tool {

CLI::App* AddStitchCommand(CLI::App& app, StitchOptions& options)
{
    CLI::App* command = app.add_subcommand("stitch", "Compose three camera inputs (stills or video) into one panorama");
    command->footer(
        "Stills (PNG or JPEG) give an image (PNG, or JPEG when the output ends in .jpg); Y4M streams\n"
        "(8-bit 4:2:0) give a Y4M stream; with --size WxH the inputs and the output are raw I420 frames.\n"
        "Inputs that are '-', end in .y4m, start with the Y4M signature or are pipes are read as Y4M.\n"
        "One input and the output may be '-' for standard input and output, e.g.\n"
        "  ffmpeg -i centre.mp4 -f yuv4mpegpipe -pix_fmt yuv420p - |\n"
        "    zelvo stitch rig.cfg left.y4m - right.y4m -o - | ffmpeg -i - panorama.mp4\n"
        "On a terminal a progress line shows the frames done and the frames per second.");
    command->add_option("config", options.config, "config file from 'zelvo calibrate'")->required();
    command->add_option("left", options.left, "left camera input")->required();
    command->add_option("centre", options.centre, "centre camera input")->required();
    command->add_option("right", options.right, "right camera input")->required();
    command->add_option("-o,--output", options.output, "panorama to write, '-' for standard output")
        ->required()
        ->type_name("FILE");
    command->add_option("-m,--mode", options.mode, "output window: full (all covered columns) or crop")
        ->capture_default_str();
    command->add_option("--size", options.size, "inputs are raw I420 frames of this camera size")
        ->type_name("WxH");
    command->add_option("--frames", options.maxFrames, "stop after this many frames")->check(CLI::PositiveNumber);
    command->add_option("--threads", options.threads,
                        "host threads to compose each frame with, in bands of row pairs")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    command->add_flag("-q,--quiet", options.quiet, "no progress bar and no summary");
    return command;
}

namespace {

enum class InputKind { kStill, kY4m, kRaw };

// Standard input, a .y4m name, a file that starts with the Y4M signature,
// or a pipe (which cannot be looked into without consuming it, as from
// process substitution: /dev/fd/63).
bool IsY4m(const std::string& path)
{
    if (path == "-" || LowerExtension(path) == "y4m") return true;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) return true;
    if (!S_ISREG(info.st_mode)) return false;
    char signature[9] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const std::size_t got = std::fread(signature, 1, sizeof signature, file);
    std::fclose(file);
    return got == sizeof signature && std::memcmp(signature, "YUV4MPEG2", sizeof signature) == 0;
}

InputKind KindOf(const StitchOptions& options)
{
    if (!options.size.empty()) return InputKind::kRaw;
    const bool y4m[3] = {IsY4m(options.left), IsY4m(options.centre), IsY4m(options.right)};
    if (y4m[0] && y4m[1] && y4m[2]) return InputKind::kY4m;
    if (!y4m[0] && !y4m[1] && !y4m[2]) return InputKind::kStill;
    throw UsageError("the inputs mix Y4M streams and stills; give three of one kind "
                     "(standard input and pipes are read as Y4M unless --size is given)");
}

// A progress line on standard error, redrawn a few times a second, only
// when standard error is a terminal.
class Progress {
public:
    Progress(bool enabled, std::optional<long long> total)
        : enabled_(enabled && ::isatty(STDERR_FILENO) == 1), total_(total),
          start_(std::chrono::steady_clock::now()), last_(start_) {}

    void Update(long long frames, bool final = false)
    {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!final && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double fps = seconds > 0 ? frames / seconds : 0.0;
        if (total_ && *total_ > 0) {
            const int width = 30;
            const long long shown = std::min(frames, *total_);
            const int filled = static_cast<int>(width * shown / *total_);
            std::fprintf(stderr, "\r%6lld/%lld [%s%s] %3d%% %7.1f fps", frames, *total_,
                         std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                         static_cast<int>(100 * shown / *total_), fps);
        } else {
            std::fprintf(stderr, "\r%6lld frames %7.1f fps", frames, fps);
        }
        if (final) std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }

    bool enabled() const noexcept { return enabled_; }
    double Seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    bool enabled_;
    std::optional<long long> total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

int StitchStills(const StitchOptions& options, Composer& composer, OutputFile& output)
{
    if (options.output == "-" && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("refusing to write an image to a terminal; redirect standard output or give a file");
    }
    const cv::Mat left = LoadImage(options.left, "left");
    const cv::Mat centre = LoadImage(options.centre, "centre");
    const cv::Mat right = LoadImage(options.right, "right");
    if (left.size() != centre.size() || right.size() != centre.size()) {
        throw ToolError("the three images differ in size: left " + SizeText(left.cols, left.rows) + ", centre " +
                        SizeText(centre.cols, centre.rows) + ", right " + SizeText(right.cols, right.rows));
    }
    composer.CheckFrameSize(centre.cols, centre.rows, "the images are");
    const I420Frame l = BgrToI420(left);
    const I420Frame c = BgrToI420(centre);
    const I420Frame r = BgrToI420(right);
    const std::span<const std::uint8_t> out = composer.Compose(l, c, r);
    SaveImage(output, I420ToBgr(out.data(), composer.outputWidth(), composer.outputHeight()));
    if (!options.quiet && options.output != "-") {
        std::printf("wrote %s: %s panorama\n", Shown(options.output).c_str(),
                    SizeText(composer.outputWidth(), composer.outputHeight()).c_str());
    }
    return kExitOk;
}

int StitchStreams(const StitchOptions& options, Composer& composer, InputKind kind, OutputFile& output)
{
    const std::string* paths[3] = {&options.left, &options.centre, &options.right};
    int fromStdin = 0;
    for (const std::string* path : paths) fromStdin += *path == "-" ? 1 : 0;
    if (fromStdin > 1) throw UsageError("only one input can be read from standard input");
    if (options.output == "-" && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("refusing to write video to a terminal; redirect standard output or give a file");
    }

    int rawWidth = 0;
    int rawHeight = 0;
    if (kind == InputKind::kRaw) {
        ParseSize(options.size, rawWidth, rawHeight);
        if (rawWidth % 2 != 0 || rawHeight % 2 != 0) {
            throw UsageError("raw I420 frames need an even width and height, not " + options.size);
        }
    }
    const char* roles[3] = {"left", "centre", "right"};
    std::vector<FrameReader> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(kind == InputKind::kY4m ? FrameReader::OpenY4m(*paths[i], roles[i])
                                                  : FrameReader::OpenRaw(*paths[i], roles[i], rawWidth, rawHeight));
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

    Y4mHeader outHeader = centreHeader;
    outHeader.width = composer.outputWidth();
    outHeader.height = composer.outputHeight();
    std::FILE* stream = output.Open();
    FrameWriter writer(stream, kind == InputKind::kY4m, outHeader, output.Name());

    std::optional<long long> total;
    for (const FrameReader& reader : readers) {
        if (reader.FrameCount()) total = total ? std::min(*total, *reader.FrameCount()) : *reader.FrameCount();
    }
    if (options.maxFrames > 0) total = total ? std::min(*total, options.maxFrames) : options.maxFrames;
    Progress progress(!options.quiet, total);

    I420Frame frames[3] = {I420Frame(centreHeader.width, centreHeader.height),
                           I420Frame(centreHeader.width, centreHeader.height),
                           I420Frame(centreHeader.width, centreHeader.height)};
    long long count = 0;
    int ended = -1;
    while (options.maxFrames < 0 || count < options.maxFrames) {
        for (int i = 0; i < 3 && ended < 0; ++i) {
            if (!readers[i].ReadFrame(frames[i].bytes.data())) ended = i;
        }
        if (ended >= 0) break;
        const std::span<const std::uint8_t> out = composer.Compose(frames[0], frames[1], frames[2]);
        writer.WriteFrame(out.data(), out.size());
        ++count;
        progress.Update(count);
    }
    output.Commit();
    progress.Update(count, true);

    if (ended >= 0) {
        // A stream that ends before the others cuts the panorama short; say
        // so, since a dropped camera is easy to miss in a long pipeline.
        for (int i = 0; i < 3; ++i) {
            if (i == ended) continue;
            bool more = readers[i].framesRead() > count;
            if (!more) {
                try {
                    more = readers[i].ReadFrame(frames[i].bytes.data());
                } catch (const ToolError&) {
                    more = true;  // something is there, if only a cut frame
                }
            }
            if (more) {
                std::fprintf(stderr, "zelvo stitch: warning: the %s input ended after %lld frames, before the %s input\n",
                             roles[ended], count, roles[i]);
                break;
            }
        }
    }
    if (count == 0) std::fprintf(stderr, "zelvo stitch: warning: the inputs hold no frames\n");
    if (progress.enabled()) {
        const double seconds = progress.Seconds();
        std::fprintf(stderr, "stitched %lld frames of %s in %.2f s (%.1f fps)\n", count,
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
    const InputKind kind = KindOf(options);
    const OutputMode mode = ParseMode(options.mode);
    Composer composer(options.config, mode, options.threads);
    if (kind == InputKind::kStill) return StitchStills(options, composer, output);
    return StitchStreams(options, composer, kind, output);
}

}  // namespace zelvo::tool
