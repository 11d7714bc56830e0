// zelvo stitch: three camera inputs to one panorama. Stills (PNG, JPEG) give
// one image; Y4M streams give one Y4M stream; with --size the inputs and the
// output are raw I420 or NV12 frames. "-" reads standard input or writes
// standard output, so that the command sits in an ffmpeg pipeline. Streams
// are read, composed and written on three threads at once.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli_checks.h"
#include "commands.h"
#include "base/common.h"
#include "composer.h"
#include "base/frames.h"
#include "input/image.h"
#include "output/image.h"
#include "base/output_file.h"
#include "report.h"
#include "input/y4m.h"
#include "output/y4m.h"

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

// A bounded queue between the threads of the stream pipeline. Abort()
// ends it at once for every thread (an error somewhere); Close() lets the
// consumer take what is queued, then ends it.
template <typename T>
class Channel {
public:
    bool Push(T item)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }

    std::optional<T> Pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return aborted_ || closed_ || !items_.empty(); });
        if (aborted_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void Close()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

    void Abort()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        aborted_ = true;
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
    bool aborted_ = false;
};

// Frames in flight between reading, composing and writing: enough that
// each stage finds work while another waits on a slow pipe, few enough
// that 1080p cameras hold less than 100 MB.
constexpr int kFramesInFlight = 3;

// Row pointers of one 4:2:0 frame packed in bytes, as the library reads and
// writes it.
ZelvoImage Describe(std::vector<std::uint8_t>& bytes, int width, int height, PixelFormat format)
{
    ZelvoImage image{};
    std::uint8_t* y = bytes.data();
    std::uint8_t* chroma = y + std::size_t(width) * height;
    image.planes[0] = y;
    image.strides[0] = width;
    if (format == PixelFormat::kNv12) {
        image.format = ZELVO_FORMAT_NV12;
        image.planes[1] = chroma;
        image.strides[1] = width;
    } else {
        image.format = ZELVO_FORMAT_I420;
        image.planes[1] = chroma;
        image.planes[2] = chroma + std::size_t(width / 2) * (height / 2);
        image.strides[1] = width / 2;
        image.strides[2] = width / 2;
    }
    return image;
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

int StitchStreams(const StitchOptions& options, Composer& composer, InputKind kind, OutputFile& output)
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
    if (kind == InputKind::kRaw) {
        ParseSize(options.size, rawWidth, rawHeight);
        if (rawWidth % 2 != 0 || rawHeight % 2 != 0) {
            throw UsageError(std::string("raw ") + PixelFormatName(format) +
                             " frames need an even width and height, not " + options.size);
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
    if (options.enhance) {
        composer.Enhance(Microseconds(options.timeConstant),
                         kind == InputKind::kY4m ? FrameIntervalUs(centreHeader) : 0);
    }
    if (kind == InputKind::kY4m) {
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
    FrameWriter writer(stream, kind == InputKind::kY4m, outHeader, output.Name());

    std::optional<long long> total;
    for (const FrameReader& reader : readers) {
        if (reader.FrameCount()) total = total ? std::min(*total, *reader.FrameCount()) : *reader.FrameCount();
    }
    if (options.maxFrames > 0) total = total ? std::min(*total, options.maxFrames) : options.maxFrames;
    Progress progress(!options.quiet, total);

    // Three stages on three threads, joined by queues of frame buffers: the
    // reader fills the camera frames, this thread composes them (in bands,
    // with the composer's helpers) into a panorama buffer, the writer
    // writes it. Buffers go round: free, filled, back to free.
    const int width = centreHeader.width;
    const int height = centreHeader.height;
    const std::size_t inBytes = I420Bytes(width, height);
    const std::size_t outBytes = I420Bytes(composer.outputWidth(), composer.outputHeight());
    struct Cameras {
        std::vector<std::uint8_t> frame[3];
    };
    std::vector<Cameras> cameraSlots(kFramesInFlight);
    std::vector<std::vector<std::uint8_t>> panoramaSlots(kFramesInFlight, std::vector<std::uint8_t>(outBytes));
    Channel<Cameras*> freeCameras, filledCameras;
    Channel<std::vector<std::uint8_t>*> freePanoramas, filledPanoramas;
    for (Cameras& slot : cameraSlots) {
        for (std::vector<std::uint8_t>& frame : slot.frame) frame.resize(inBytes);
        freeCameras.Push(&slot);
    }
    for (std::vector<std::uint8_t>& slot : panoramaSlots) freePanoramas.Push(&slot);

    std::mutex errorMutex;
    std::exception_ptr error;
    auto fail = [&] {
        {
            const std::lock_guard<std::mutex> lock(errorMutex);
            if (!error) error = std::current_exception();
        }
        freeCameras.Abort();
        filledCameras.Abort();
        freePanoramas.Abort();
        filledPanoramas.Abort();
    };

    // Set by the reader when the inputs do not end together: the roles
    // that ended, and after how many frames.
    std::vector<const char*> endedRoles;
    std::vector<const char*> longerRoles;
    long long read = 0;
    std::thread reader([&] {
        try {
            while (options.maxFrames < 0 || read < options.maxFrames) {
                const std::optional<Cameras*> slot = freeCameras.Pop();
                if (!slot) break;
                // Every input is read, also after one has ended, so that a
                // cut frame is found in whichever input holds it, and so
                // that the inputs that had more are known.
                bool got[3];
                for (int i = 0; i < 3; ++i) got[i] = readers[i].ReadFrame((*slot)->frame[i].data());
                if (!got[0] || !got[1] || !got[2]) {
                    for (int i = 0; i < 3; ++i) (got[i] ? longerRoles : endedRoles).push_back(roles[i]);
                    if (longerRoles.empty()) endedRoles.clear();   // all ended together
                    break;
                }
                ++read;
                if (!filledCameras.Push(*slot)) break;
            }
            filledCameras.Close();
        } catch (...) {
            fail();
        }
    });
    long long written = 0;
    std::thread writerThread([&] {
        try {
            while (const std::optional<std::vector<std::uint8_t>*> slot = filledPanoramas.Pop()) {
                writer.WriteFrame((*slot)->data(), (*slot)->size());
                ++written;
                progress.Update(written);
                if (!freePanoramas.Push(*slot)) break;
            }
        } catch (...) {
            fail();
        }
    });
    try {
        while (const std::optional<Cameras*> cameras = filledCameras.Pop()) {
            const std::optional<std::vector<std::uint8_t>*> panorama = freePanoramas.Pop();
            if (!panorama) break;
            const ZelvoImage left = Describe((*cameras)->frame[0], width, height, format);
            const ZelvoImage centre = Describe((*cameras)->frame[1], width, height, format);
            const ZelvoImage right = Describe((*cameras)->frame[2], width, height, format);
            ZelvoImage out = Describe(**panorama, composer.outputWidth(), composer.outputHeight(), format);
            composer.ComposeInto(left, centre, right, out);
            if (!freeCameras.Push(*cameras) || !filledPanoramas.Push(*panorama)) break;
        }
        filledPanoramas.Close();
    } catch (...) {
        fail();
    }
    // The reader may wait for a free buffer that will not come.
    freeCameras.Abort();
    reader.join();
    writerThread.join();
    if (error) std::rethrow_exception(error);

    const long long count = written;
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
    const InputKind kind = KindOf(options);
    if (ParsePixelFormat(options.pixelFormat) == PixelFormat::kNv12 && kind != InputKind::kRaw) {
        throw UsageError("--pix-fmt nv12 is for raw frames: give their size with --size WxH "
                         "(Y4M streams and stills are read as they are)");
    }
    const OutputMode mode = ParseMode(options.mode);
    const Background background = ParseBackground(options.background);
    Composer composer(options.config, mode, options.threads);
    composer.SetBackground(background);
    if (kind == InputKind::kStill) return StitchStills(options, composer, output);
    return StitchStreams(options, composer, kind, output);
}

}  // namespace zelvo::tool
