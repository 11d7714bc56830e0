/*
 * Supports tests of a command-line tool and the library behind it. It makes scratch directories,
 * runs the tool as a child process while capturing its output, and encodes and decodes its
 * little-endian config format. It also generates synthetic scenes, warps them into camera views
 * and converts them to planar I420 bytes or video clips that can serve as input. Problems inside
 * the helpers are mostly reported as non-fatal gtest failures, so a caller still gets a value back
 * and its test goes on. The same frames can go through the tool or straight through the library
 * calls.
 */
#include "tool_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

extern char** environ;

namespace tooltest {

// Gives the running test an empty directory of its own. It wipes whatever is there, so a second
// call in the same test deletes files written after the first. It needs a running test, because
// current_test_info() is null outside one.
std::filesystem::path TestDir()
{
    const char* root = std::getenv("ZELVO_TEST_TMP");
    std::filesystem::path dir = root != nullptr ? root : std::filesystem::temp_directory_path() / "zelvo-tool-test";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names, which would create nested directories:
    // "Sizes/Crop.Works/0" becomes "Sizes_Crop.Works_0".
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    dir /= "tool";
    dir /= name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs the tool to completion and returns its exit status with everything it wrote to stdout and
// stderr. Output goes to files rather than pipes, so a talkative child can't block on a full pipe
// while the parent waits.
RunResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& stdinPath)
{
    static int counter = 0;
    const char* root = std::getenv("ZELVO_TEST_TMP");
    const std::filesystem::path dir =
        (root != nullptr ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) / "tool-runs";
    std::filesystem::create_directories(dir);
    // The process id separates test binaries running in parallel, and the counter separates
    // successive runs within one process.
    const std::string stem = "zelvo-tool-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const std::filesystem::path outPath = dir / (stem + ".out");
    const std::filesystem::path errPath = dir / (stem + ".err");

    std::vector<std::string> argvStrings = {ZELVO_TOOL_PATH};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so argvStrings must not change until the
    // spawn is done.
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With no input file the child reads end-of-file at once instead of waiting on the terminal of
    // the test run.
    const std::string input = stdinPath.empty() ? std::string("/dev/null") : stdinPath.string();
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    RunResult result;
    const int spawned = posix_spawn(&pid, ZELVO_TOOL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number rather than setting errno. There is no child to wait for
    // here, so the default result goes back.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << ZELVO_TOOL_PATH;
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell convention for signals: a child killed by signal 11 yields 139, which
    // keeps a crash distinct from small exit codes.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns the path so that a call can be used directly as an argument.
std::filesystem::path WriteText(const std::filesystem::path& path, const std::string& text)
{
    WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
    return path;
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int Lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool Has(const std::string& text, const std::string& words)
{
    return text.find(words) != std::string::npos;
}

// Checks the form of an error report: the given status, exactly one newline on stderr, "zelvo" at
// the very start and the expected words somewhere in it.
void ExpectOneLineFailure(const RunResult& run, int status, const std::string& words)
{
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_EQ(run.err.rfind("zelvo", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(words), std::string::npos) << "expected \"" << words << "\" in: " << run.err;
}

// Looks only at the directory itself, not below it, and returns names in whatever order the file
// system gives, so sort before comparing with a list.
std::vector<std::string> FilesStartingWith(const std::filesystem::path& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// ---- config files ----------------------------------------------------------

namespace {

// Low byte first: 0x1234 is stored as 34 12. Get16 must mirror this order.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The caller must ensure that at + 1 is still inside the vector; there is no check here.
std::uint16_t Get16(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::vector<std::uint8_t> EncodeConfig(const Config& config)
{
    std::vector<std::uint8_t> out;
    for (std::uint16_t value : config.header.field) Put16(out, value);
    for (const MapEntry& e : config.table) {
        Put16(out, e.srcX);
        Put16(out, e.srcY);
        Put16(out, e.weightX);
        Put16(out, e.weightY);
        Put16(out, e.valid);
    }
    return out;
}

// Reverses EncodeConfig. A short header gives a default config, and a short table gives the header
// with no entries; both also fail the test. Bytes after the table are ignored.
Config DecodeConfig(const std::vector<std::uint8_t>& bytes)
{
    Config config;
    if (bytes.size() < 24) {
        ADD_FAILURE() << "config shorter than its header";
        return config;
    }
    for (int i = 0; i < 12; ++i) config.header.field[i] = Get16(bytes, 2 * std::size_t(i));
    // Widening first matters, since two 16-bit values multiply as int and 65535 * 65535 would
    // overflow it.
    const std::size_t count = std::size_t(config.header.field[kMapWidth]) * config.header.field[kMapHeight];
    // The header is 12 values of 2 bytes, and each entry is 5 values of 2 bytes. A 48 by 8 table
    // therefore needs 24 + 10 * 384 = 3864 bytes.
    if (bytes.size() < 24 + 10 * count) {
        ADD_FAILURE() << "config table incomplete";
        return config;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 24 + 10 * i;
        config.table.push_back(
            MapEntry{Get16(bytes, at), Get16(bytes, at + 2), Get16(bytes, at + 4), Get16(bytes, at + 6), Get16(bytes, at + 8)});
    }
    return config;
}

Config TinyConfig()
{
    Config config;
    const std::uint16_t fields[12] = {48, 8, 20, 24, 24, 28, 8, 40, 12, 36, 0, 8};
    std::copy(std::begin(fields), std::end(fields), config.header.field);
    // The entry count must match the map size in the header fields, or DecodeConfig would reject
    // or cut the encoded table.
    config.table.assign(48 * 8, MapEntry{1, 1, 128, 128, 1});
    return config;
}

// ---- scenes and views --------------------------------------------------------

cv::Mat MakeScene(int width, int height, std::uint64_t seed)
{
    // Seeding a local generator makes the picture repeatable for the same size and seed. Adding or
    // removing a draw changes all the shapes after it.
    cv::RNG rng(seed);
    cv::Mat noise(height, width, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 40, 215);
    cv::Mat scene;
    cv::GaussianBlur(noise, scene, cv::Size(0, 0), 6.0);
    // Blurring pulls the noise towards its mean, so the contrast is stretched back to the full
    // range.
    cv::normalize(scene, scene, 0, 255, cv::NORM_MINMAX);
    // Shape density stays constant across sizes: 640 by 480 gets 2048 shapes.
    const int shapes = width * height / 150;
    for (int i = 0; i < shapes; ++i) {
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        const cv::Point p(rng.uniform(0, width), rng.uniform(0, height));
        switch (rng.uniform(0, 3)) {
        case 0:
            cv::circle(scene, p, rng.uniform(2, 12), colour, cv::FILLED, cv::LINE_AA);
            break;
        case 1:
            cv::rectangle(scene, cv::Rect(p.x, p.y, rng.uniform(3, 18), rng.uniform(3, 18)), colour, cv::FILLED);
            break;
        default:
            cv::line(scene, p, p + cv::Point(rng.uniform(-20, 20), rng.uniform(-20, 20)), colour, rng.uniform(1, 3),
                     cv::LINE_AA);
            break;
        }
    }
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 0.6);
    return scene;
}

// The matrix maps scene points to view points, as QuadTransform returns it; warpPerspective
// inverts it internally to sample the scene. Areas outside the scene are filled by reflection.
cv::Mat RenderView(const cv::Mat& scene, const cv::Matx33d& panoramaToImage, int width, int height)
{
    cv::Mat view;
    cv::warpPerspective(scene, view, cv::Mat(panoramaToImage), cv::Size(width, height), cv::INTER_CUBIC,
                        cv::BORDER_REFLECT);
    return view;
}

// The corners are fractions of the panorama size, listed top-left, top-right, bottom-right,
// bottom-left to match the image corners below.
cv::Matx33d QuadTransform(const double (&x)[4], const double (&y)[4], int width, int height)
{
    std::vector<cv::Point2f> panorama;
    for (int i = 0; i < 4; ++i) panorama.emplace_back(float(x[i] * width), float(y[i] * height));
    const std::vector<cv::Point2f> image = {{0.f, 0.f}, {float(width), 0.f}, {float(width), float(height)},
                                            {0.f, float(height)}};
    return cv::Matx33d(cv::getPerspectiveTransform(panorama, image));
}

// Maps one point through the homography, including the division by the third coordinate, so tests
// can predict where a scene point lands in a view.
cv::Point2d Apply(const cv::Matx33d& h, double x, double y)
{
    const double d = h(2, 0) * x + h(2, 1) * y + h(2, 2);
    return {(h(0, 0) * x + h(0, 1) * y + h(0, 2)) / d, (h(1, 0) * x + h(1, 1) * y + h(1, 2)) / d};
}

// ---- composing through the library --------------------------------------------

Composed ComposeDirect(const std::filesystem::path& config, int mode, const std::vector<std::uint8_t>& left,
                       const std::vector<std::uint8_t>& centre, const std::vector<std::uint8_t>& right, int width,
                       int height)
{
    Composed composed;
    CombineParam param{};
    EXPECT_EQ(Zelvo_InitCombineParam(&param, config.c_str()), ZELVO_OK);
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    EXPECT_EQ(Zelvo_SetShowMode(static_cast<std::uint8_t>(mode), &param, &w, &h), ZELVO_OK);
    const std::size_t luma = std::size_t(width) * height;
    const std::size_t chroma = luma / 4;
    // I420 stores the full Y plane, then U and V at a quarter of its size. For 640 by 480, U
    // starts at 307200 and V at 384000.
    auto planes = [&](const std::vector<std::uint8_t>& frame, int plane) { return frame.data() + (plane == 0 ? 0 : luma + (plane - 1) * chroma); };
    EXPECT_EQ(Zelvo_GetCombineImage(planes(left, 0), planes(left, 1), planes(left, 2), planes(centre, 0),
                                    planes(centre, 1), planes(centre, 2), planes(right, 0), planes(right, 1),
                                    planes(right, 2), static_cast<std::uint16_t>(width),
                                    static_cast<std::uint16_t>(height), &param),
              ZELVO_OK);
    composed.width = w;
    composed.height = h;
    // The bytes are copied out before Zelvo_ReleaseRC, so the result doesn't depend on param's
    // buffer.
    if (param.output != nullptr) composed.bytes.assign(param.output, param.output + std::size_t(w) * h * 3 / 2);
    Zelvo_ReleaseRC(&param);
    return composed;
}

std::vector<std::uint8_t> ToI420(const cv::Mat& bgr)
{
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    return std::vector<std::uint8_t>(yuv.data, yuv.data + yuv.total());
}

cv::Mat FromI420(const std::vector<std::uint8_t>& bytes, int width, int height)
{
    // This Mat only borrows the caller's bytes. The conversion reads them and writes to a separate
    // image, so the const_cast changes nothing and the result outlives the input.
    cv::Mat yuv(height * 3 / 2, width, CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
    return bgr;
}

// Returns false if the codec can't be opened, leaving the caller to decide what that means. The
// first frame sets the clip size, so the others must match it; an empty list opens a 640 by 480
// clip with no frames.
bool WriteClip(const std::filesystem::path& path, const char* fourcc, const std::vector<cv::Mat>& frames)
{
    const bool mjpeg = std::string(fourcc) == "MJPG";
    const int code = cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    const cv::Size size = frames.empty() ? cv::Size(640, 480) : frames.front().size();
    // MJPG goes through OpenCV's built-in writer and needs no FFmpeg; other codes do.
    cv::VideoWriter writer(path.string(), mjpeg ? cv::CAP_OPENCV_MJPEG : cv::CAP_FFMPEG, code, 10.0, size, true);
    if (!writer.isOpened()) return false;
    if (mjpeg) writer.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
    for (const cv::Mat& frame : frames) writer.write(frame);
    writer.release();
    return true;
}

}  // namespace tooltest
