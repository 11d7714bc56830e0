// How the tool writes and reads files a user already has: what every output
// does to a regular file, a link, a FIFO, a device or a descriptor; outputs
// that are inputs; interrupts; names as long as a file name may be; configs
// that can be read only once; files that are no config at all.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_test_support.h"

extern char** environ;

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Material made once by `zelvo demo`: three views, their pairs and a config.
const fs::path& Demo()
{
    static const fs::path dir = [] {
        const char* root = std::getenv("ZELVO_TEST_TMP");
        const fs::path path = (root != nullptr ? fs::path(root) : fs::temp_directory_path()) /
                              ("output-demo-" + std::to_string(::getpid()));
        fs::remove_all(path);
        const RunResult run = RunTool({"demo", "-q", "--output-dir", path.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        return path;
    }();
    return dir;
}

struct Stat {
    bool exists = false;
    mode_t mode = 0;
    ino_t inode = 0;
};

Stat StatOf(const fs::path& path, bool followLinks = true)
{
    struct stat info{};
    const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result != 0) return {};
    return {true, info.st_mode, info.st_ino};
}

// Names in dir other than the given ones: leftover temporary files.
std::set<std::string> Others(const fs::path& dir, const std::set<std::string>& expected)
{
    std::set<std::string> others;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (expected.count(name) == 0) others.insert(name);
    }
    return others;
}

bool StartsWith(const std::vector<std::uint8_t>& bytes, const std::string& prefix)
{
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

const std::string kPng = "\x89PNG";

// The outputs of every command, each made to write over `target`, and the
// first bytes that show it wrote what it should. Targets that are files end
// in .png, which every writer takes (stitch and render choose the image
// format by the name).
struct Writer {
    const char* name;
    // The command line that writes target; other outputs go to dir.
    std::vector<std::string> (*args)(const fs::path& target, const fs::path& dir);
    std::string signature;
};

const Writer kWriters[] = {
    {"stitch -o",
     [](const fs::path& t, const fs::path&) {
         return std::vector<std::string>{"stitch", (Demo() / "rig.cfg").string(), (Demo() / "left.png").string(),
                                         (Demo() / "centre.png").string(), (Demo() / "right.png").string(), "-o",
                                         t.string(), "-q"};
     },
     kPng},
    {"render -o",
     [](const fs::path& t, const fs::path&) {
         return std::vector<std::string>{"render", (Demo() / "rig.cfg").string(), "-o", t.string(), "--scale", "1"};
     },
     kPng},
    {"calibrate -o",
     [](const fs::path& t, const fs::path&) {
         return std::vector<std::string>{"calibrate", (Demo() / "pairs.json").string(), "-o", t.string(), "-q"};
     },
     std::string("\xa0\x05\x40\x01", 4)},  // mapWidth 1440, mapHeight 320
    {"calibrate --write-pairs",
     [](const fs::path& t, const fs::path& dir) {
         return std::vector<std::string>{"calibrate",
                                         "--auto",
                                         (Demo() / "left.png").string(),
                                         (Demo() / "centre.png").string(),
                                         (Demo() / "right.png").string(),
                                         "-o",
                                         (dir / "auto.cfg").string(),
                                         "--write-pairs",
                                         t.string(),
                                         "-q"};
     },
     "{"},
};

// A regular file is replaced in one step (a new inode), keeps its mode,
// and no temporary file stays; through a symbolic link the file it names
// is replaced and the link stays a link.
TEST(Outputs, RegularFilesAreReplacedWithTheirModeAndLinksFollowed)
{
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        const fs::path dir = TestDir();
        const fs::path real = WriteText(dir / "real.png", "old contents");
        ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
        fs::create_symlink("real.png", dir / "link.png");

        for (const fs::path& target : {real, dir / "link.png"}) {
            SCOPED_TRACE(target.filename().string());
            const Stat before = StatOf(real);
            const RunResult run = RunTool(w.args(target, dir));
            ASSERT_EQ(run.status, 0) << run.err;
            const Stat after = StatOf(real);
            EXPECT_TRUE(StartsWith(ReadBytes(real), w.signature));
            EXPECT_EQ(after.mode & 07777, 0640u);
            EXPECT_NE(after.inode, before.inode);
            EXPECT_TRUE(S_ISLNK(StatOf(dir / "link.png", false).mode));
            EXPECT_EQ(Others(dir, {"real.png", "link.png", "auto.cfg"}), std::set<std::string>{});
        }
    }
}

// crop changes the config a link names, and the demo writes through a link
// in its directory: the link stays a link, the file it names keeps its mode.
TEST(Outputs, CropAndDemoFollowLinks)
{
    const fs::path dir = TestDir();
    fs::copy_file(Demo() / "rig.cfg", dir / "real.cfg");
    fs::copy_file(Demo() / "rig.cfg", dir / "copy.cfg");
    ASSERT_EQ(::chmod((dir / "real.cfg").c_str(), 0600), 0);
    fs::create_symlink("real.cfg", dir / "link.cfg");
    const RunResult direct = RunTool({"crop", (dir / "copy.cfg").string(), "108", "1328", "16", "308", "-q"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_NE(ReadBytes(dir / "copy.cfg"), ReadBytes(Demo() / "rig.cfg"));
    const RunResult linked = RunTool({"crop", (dir / "link.cfg").string(), "108", "1328", "16", "308", "-q"});
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(ReadBytes(dir / "real.cfg") == ReadBytes(dir / "copy.cfg"));
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "link.cfg", false).mode));
    EXPECT_EQ(StatOf(dir / "real.cfg").mode & 07777, 0600u);

    const fs::path out = dir / "demo";
    fs::create_directory(out);
    const fs::path kept = WriteText(dir / "kept.png", "old contents");
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    fs::create_symlink("../kept.png", out / "rig.png");
    const RunResult demo = RunTool({"demo", "-q", "--output-dir", out.string()});
    ASSERT_EQ(demo.status, 0) << demo.err;
    EXPECT_TRUE(S_ISLNK(StatOf(out / "rig.png", false).mode));
    EXPECT_TRUE(StartsWith(ReadBytes(kept), kPng));
    EXPECT_EQ(StatOf(kept).mode & 07777, 0600u);
    EXPECT_EQ(Others(dir, {"real.cfg", "copy.cfg", "link.cfg", "demo", "kept.png"}), std::set<std::string>{});
}

// A FIFO is written into for a reader at its other end, a device straight
// into, /dev/stdout into the descriptor the tool was given: each stays
// what it was.
TEST(Outputs, FifosDevicesAndDescriptorsAreWrittenInto)
{
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        const fs::path dir = TestDir();
        const fs::path fifo = dir / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        std::vector<std::uint8_t> received;
        std::thread reader([&] { received = ReadBytes(fifo); });
        const RunResult run = RunTool(w.args(fifo, dir));
        reader.join();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(StartsWith(received, w.signature)) << received.size() << " bytes";
        EXPECT_TRUE(S_ISFIFO(StatOf(fifo).mode));

        const RunResult null = RunTool(w.args("/dev/null", dir));
        EXPECT_EQ(null.status, 0) << null.err;
        EXPECT_TRUE(S_ISCHR(StatOf("/dev/null").mode));

        const RunResult out = RunTool(w.args("/dev/stdout", dir));
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_TRUE(StartsWith(std::vector<std::uint8_t>(out.out.begin(), out.out.end()), w.signature));

        // A link to a descriptor path writes into the descriptor as well.
        fs::create_symlink("/dev/stdout", dir / "to-stdout");
        const RunResult linked = RunTool(w.args(dir / "to-stdout", dir));
        EXPECT_EQ(linked.status, 0) << linked.err;
        EXPECT_TRUE(StartsWith(std::vector<std::uint8_t>(linked.out.begin(), linked.out.end()), w.signature));
        EXPECT_TRUE(S_ISLNK(StatOf(dir / "to-stdout", false).mode));
        EXPECT_EQ(Others(dir, {"fifo", "to-stdout", "auto.cfg"}), std::set<std::string>{});
    }
}

int Shell(const std::string& command)
{
    const int status = std::system(("bash -c '" + command + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every write and close is checked, standard output's too.
TEST(Outputs, AFullDeviceFails)
{
    const std::string tool = ZELVO_TOOL_PATH;
    const std::string config = (Demo() / "rig.cfg").string();
    EXPECT_EQ(Shell(tool + " info " + config + " > /dev/null"), 0);
    EXPECT_EQ(Shell(tool + " info " + config + " > /dev/full 2>/dev/null"), 1);
    EXPECT_EQ(Shell(tool + " info --json " + config + " > /dev/full 2>/dev/null"), 1);
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        const fs::path dir = TestDir();
        ExpectOneLineFailure(RunTool(w.args("/dev/full", dir)), 1, "No space left on device");
        EXPECT_EQ(Others(dir, {}), std::set<std::string>{});
    }
}

// A file the user may not write is refused, not replaced (run as an
// unprivileged user by the tool_unprivileged test when the suite is root).
TEST(Outputs, ReadOnlyTargetsAreRefused)
{
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        const fs::path dir = TestDir();
        const fs::path target = WriteText(dir / "kept.png", "old contents");
        ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
        ExpectOneLineFailure(RunTool(w.args(target, dir)), 1, "Permission denied");
        EXPECT_EQ(ReadBytes(target), std::vector<std::uint8_t>({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'}));
        EXPECT_EQ(StatOf(target).mode & 07777, 0444u);
        EXPECT_EQ(Others(dir, {"kept.png"}), std::set<std::string>{});
    }
    const fs::path dir = TestDir();
    const fs::path config = dir / "rig.cfg";
    fs::copy_file(Demo() / "rig.cfg", config);
    ASSERT_EQ(::chmod(config.c_str(), 0444), 0);
    const std::vector<std::uint8_t> before = ReadBytes(config);
    ExpectOneLineFailure(RunTool({"crop", config.string(), "--fit"}), 1, "Permission denied");
    EXPECT_EQ(ReadBytes(config), before);
}

// An output that is one of the inputs (by name, through a link or a hard
// link) is refused before anything is read or written, naming both.
TEST(Outputs, AnOutputThatIsAnInputIsRefused)
{
    const fs::path dir = TestDir();
    for (const char* name : {"rig.cfg", "left.png", "centre.png", "right.png", "pairs.json"}) {
        fs::copy_file(Demo() / name, dir / name);
    }
    fs::create_symlink("left.png", dir / "link.png");
    fs::create_hard_link(dir / "right.png", dir / "hard.png");
    const std::string cfg = (dir / "rig.cfg").string();
    const std::string l = (dir / "left.png").string();
    const std::string c = (dir / "centre.png").string();
    const std::string r = (dir / "right.png").string();
    struct Case {
        std::vector<std::string> args;
        std::string input;   // the input named in the message
        fs::path file;       // that must stay byte for byte
    };
    const Case cases[] = {
        {{"stitch", cfg, l, c, r, "-o", l}, "left input", dir / "left.png"},
        {{"stitch", cfg, l, c, r, "-o", cfg}, "config", dir / "rig.cfg"},
        {{"stitch", cfg, l, c, r, "-o", (dir / "link.png").string()}, "left input", dir / "left.png"},
        {{"stitch", cfg, l, c, r, "-o", (dir / "hard.png").string()}, "right input", dir / "right.png"},
        {{"calibrate", (dir / "pairs.json").string(), "-o", (dir / "pairs.json").string()}, "pairs file",
         dir / "pairs.json"},
        {{"calibrate", "--auto", l, c, r, "-o", (dir / "new.cfg").string(), "--write-pairs", l}, "left image",
         dir / "left.png"},
        {{"calibrate", "--auto", l, c, r, "-o", c}, "centre image", dir / "centre.png"},
        {{"render", cfg, "-o", cfg}, "config", dir / "rig.cfg"},
        {{"render", cfg, "--frame", l, "-o", (dir / "link.png").string()}, "frame", dir / "left.png"},
    };
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0] + " " + k.args.back());
        const std::vector<std::uint8_t> before = ReadBytes(k.file);
        const RunResult run = RunTool(k.args);
        ExpectOneLineFailure(run, 1, "same file as the " + k.input);
        EXPECT_NE(run.err.find(k.file.string()), std::string::npos) << run.err;
        EXPECT_TRUE(ReadBytes(k.file) == before);
        EXPECT_EQ(Others(dir, names), std::set<std::string>{});
    }
    // Both outputs of calibrate --auto the same file.
    ExpectOneLineFailure(RunTool({"calibrate", "--auto", l, c, r, "-o", (dir / "x.cfg").string(), "--write-pairs",
                                  (dir / "x.cfg").string()}),
                         2, "same file");
    EXPECT_EQ(Others(dir, names), std::set<std::string>{});
}

// ---- interrupts ---------------------------------------------------------------------

// The demo's pairs scaled up, for a calibration that takes a while.
fs::path LargePairs(const fs::path& dir, int factor)
{
    json pairs = json::parse(ReadBytes(Demo() / "pairs.json"));
    pairs["width"] = pairs["width"].get<int>() * factor;
    pairs["height"] = pairs["height"].get<int>() * factor;
    for (const char* side : {"left", "right"}) {
        for (json& pair : pairs[side]) {
            for (auto& [key, point] : pair.items()) {
                point[0] = point[0].get<int>() * factor;
                point[1] = point[1].get<int>() * factor;
            }
        }
    }
    return WriteText(dir / "large.json", pairs.dump());
}

struct Interrupted {
    int status = -1;   // exit status, or 128 + signal
    double seconds = 0;
};

// Runs the tool and sends it SIGINT after `delay` seconds (never when
// negative).
Interrupted RunAndInterrupt(const std::vector<std::string>& args, double delay)
{
    std::vector<std::string> strings = {ZELVO_TOOL_PATH};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, ZELVO_TOOL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Interrupted result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start the tool";
        return result;
    }
    if (delay >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        ::kill(pid, SIGINT);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Ctrl-C at any moment of a calibration leaves either the old config as it
// was or, when the signal came after the new one was in place (while the
// errors were measured), the complete new one; and no temporary file of
// the tool's or the library's.
TEST(Interrupts, CalibrationLeavesNothingBehind)
{
    const fs::path dir = TestDir();
    const fs::path pairs = LargePairs(dir, 5);
    const std::string old = "the old config";
    const std::vector<std::uint8_t> oldBytes(old.begin(), old.end());
    const fs::path config = WriteText(dir / "rig.cfg", old);
    const std::vector<std::string> args = {"calibrate", pairs.string(), "-o", config.string(), "-q"};
    const Interrupted whole = RunAndInterrupt(args, -1);
    ASSERT_EQ(whole.status, 0);
    const std::vector<std::uint8_t> newBytes = ReadBytes(config);
    int interrupted = 0;
    for (const double share : {0.05, 0.2, 0.4, 0.6, 0.8, 0.95}) {
        SCOPED_TRACE(share);
        WriteText(config, old);
        const Interrupted run = RunAndInterrupt(args, share * whole.seconds);
        const std::vector<std::uint8_t> after = ReadBytes(config);
        if (run.status == 128 + SIGINT) {
            ++interrupted;
            EXPECT_TRUE(after == oldBytes || after == newBytes) << after.size() << " bytes";
        } else {
            EXPECT_EQ(run.status, 0);  // finished before the signal came
            EXPECT_TRUE(after == newBytes);
        }
        EXPECT_EQ(Others(dir, {"large.json", "rig.cfg"}), std::set<std::string>{});
    }
    EXPECT_GT(interrupted, 0);
}

// Starts the tool with standard output and error in files of dir; a file
// size limit (bytes, 0: none) applies to it alone.
pid_t StartTool(const std::vector<std::string>& args, const fs::path& dir, rlim_t fileSizeLimit = 0)
{
    std::vector<std::string> strings = {ZELVO_TOOL_PATH};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string out = (dir / "tool.out").string(), err = (dir / "tool.err").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        if (fileSizeLimit != 0) {
            const struct rlimit limit{fileSizeLimit, fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Past a file size limit (ulimit -f) every output fails with one line and
// leaves the file that was there and no temporary file.
TEST(Outputs, AFileSizeLimitFailsTheWrite)
{
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        const fs::path dir = TestDir();
        const fs::path target = WriteText(dir / "kept.png", "what was there");
        const std::vector<std::string> args = w.args(target, dir);
        const int status = WaitFor(StartTool(args, dir, 512));
        RunResult run;
        run.status = status;
        const std::vector<std::uint8_t> err = ReadBytes(dir / "tool.err");
        run.err.assign(err.begin(), err.end());
        // The tool's own writes say why; the library's config writer gives its code.
        ExpectOneLineFailure(run, 1, w.name == std::string("calibrate -o") ? "code 2" : "File too large");
        const std::vector<std::uint8_t> kept = ReadBytes(target);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "what was there");
        EXPECT_EQ(Others(dir, {"kept.png", "tool.out", "tool.err"}), std::set<std::string>{});
    }
}

// A stitch of streams that is stopped by any signal that ends a process
// leaves what was there and no temporary file. The streams come through
// FIFOs that the test keeps open, so the tool waits for the next frame with
// its output half written when the signal comes.
TEST(Interrupts, TerminatingSignalsLeaveNothingBehind)
{
    const int kW = 16, kH = 8;
    const std::string frame = "FRAME\n" + std::string(kW * kH * 3 / 2, '\x60');
    const std::string stream = "YUV4MPEG2 W16 H8 F30:1 C420jpeg\n" + frame + frame;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        const fs::path dir = TestDir();
        const fs::path config = dir / "rig.cfg";
        WriteBytes(config, EncodeConfig(TinyConfig()));
        const fs::path target = WriteText(dir / "out.y4m", "what was there");
        std::vector<int> writers;
        std::vector<std::string> args = {"stitch", config.string()};
        for (const char* name : {"l.fifo", "c.fifo", "r.fifo"}) {
            ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
            // Open for reading and writing: no wait for the tool, and no end
            // of stream until the test closes it.
            const int fd = ::open((dir / name).c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, stream.data(), stream.size()), ssize_t(stream.size()));
            writers.push_back(fd);
            args.push_back((dir / name).string());
        }
        args.insert(args.end(), {"-o", target.string(), "-q"});
        const pid_t pid = StartTool(args, dir);
        // Until the tool has its temporary output: that is when it matters.
        const std::set<std::string> known = {"rig.cfg", "out.y4m", "l.fifo", "c.fifo", "r.fifo", "tool.out",
                                             "tool.err"};
        for (int i = 0; i < 2000 && Others(dir, known).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(Others(dir, known).empty()) << "no temporary output appeared";
        ::kill(pid, signalNumber);
        EXPECT_EQ(WaitFor(pid), 128 + signalNumber);
        for (const int fd : writers) ::close(fd);
        const std::vector<std::uint8_t> kept = ReadBytes(target);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "what was there");
        EXPECT_EQ(Others(dir, known), std::set<std::string>{});
    }
}

// ---- long names -----------------------------------------------------------------------

// A name as long as a file name may be (255 bytes) works for every output,
// although the temporary name beside it is longer than the name itself.
TEST(Outputs, NamesOfTheLongestLengthWork)
{
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        const fs::path dir = TestDir();
        const std::string name = std::string(251, 'n') + ".png";
        ASSERT_EQ(name.size(), 255u);
        const RunResult fresh = RunTool(w.args(dir / name, dir));
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        const RunResult again = RunTool(w.args(dir / name, dir));
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(StartsWith(ReadBytes(dir / name), w.signature));
        EXPECT_EQ(Others(dir, {name, "auto.cfg"}), std::set<std::string>{});
    }
    const fs::path dir = TestDir();
    const fs::path config = dir / (std::string(251, 'c') + ".cfg");
    fs::copy_file(Demo() / "rig.cfg", config);
    const RunResult crop = RunTool({"crop", config.string(), "--fit", "-q"});
    EXPECT_EQ(crop.status, 0) << crop.err;
    EXPECT_EQ(Others(dir, {config.filename().string()}), std::set<std::string>{});
}

// ---- configs read once, files that are no config --------------------------------------

TEST(Info, ReadsAConfigOnceFromAFifoOrAPipe)
{
    const fs::path dir = TestDir();
    const fs::path fifo = dir / "rig.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<std::uint8_t> bytes = ReadBytes(Demo() / "rig.cfg");
    std::thread writer([&] { WriteBytes(fifo, bytes); });
    const RunResult run = RunTool({"info", fifo.string()});
    writer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::to_string(bytes.size()) + " bytes"), std::string::npos) << run.out;

    const std::string tool = ZELVO_TOOL_PATH;
    EXPECT_EQ(Shell(tool + " info <(cat " + (Demo() / "rig.cfg").string() + ") > /dev/null"), 0);

    // crop changes a file in place: a FIFO (here without a writer, which
    // an open for reading would wait for) is refused at once.
    ExpectOneLineFailure(RunTool({"crop", fifo.string(), "--fit"}), 1, "not a regular file");
    EXPECT_TRUE(S_ISFIFO(StatOf(fifo).mode));
}

TEST(Info, SaysFirstWhenAFileIsNoConfig)
{
    const RunResult png = RunTool({"info", (Demo() / "left.png").string()});
    EXPECT_EQ(png.status, 1);
    const std::string first = png.out.substr(0, png.out.find('\n'));
    EXPECT_NE(first.find("is not a config file"), std::string::npos) << first;
    EXPECT_NE(first.find("its header implies"), std::string::npos) << first;

    // --json always prints a document: short files, missing files, names
    // that are not UTF-8.
    const fs::path dir = TestDir();
    WriteText(dir / "tiny", "abc");
    fs::copy_file(Demo() / "rig.cfg", dir / "bad\xff.cfg");
    struct Case {
        fs::path path;
        int status;
        bool ok;
    };
    for (const Case& k : {Case{dir / "tiny", 1, false}, Case{dir / "missing", 1, false},
                          Case{dir / "bad\xff.cfg", 0, true}, Case{Demo() / "left.png", 1, false}}) {
        SCOPED_TRACE(k.path.filename().string());
        const RunResult run = RunTool({"info", "--json", k.path.string()});
        EXPECT_EQ(run.status, k.status) << run.err;
        json document;
        ASSERT_NO_THROW(document = json::parse(run.out)) << run.out;
        EXPECT_EQ(document["ok"].get<bool>(), k.ok);
    }
}

// ---- crop --fit at the edges -----------------------------------------------------------

TEST(Crop, FitWithEmptyBlendZones)
{
    struct Case {
        const char* name;
        Config config;
        int status;
        int x0, x1, y0, y1;   // the stored rectangle when status is 0
    };
    auto edge = [](int height) {
        // Cameras of 4 x height; every blend bound at the right edge.
        Config c;
        const std::uint16_t fields[12] = {12, static_cast<std::uint16_t>(height), 12, 12, 12, 12, 0, 12, 0, 12, 0,
                                          static_cast<std::uint16_t>(height)};
        std::copy(std::begin(fields), std::end(fields), c.header.field);
        c.table.assign(12 * height, MapEntry{1, 1, 128, 128, 1});
        return c;
    };
    Config inside = TinyConfig();
    for (int i = kLeftBlendStart; i <= kRightBlendEnd; ++i) inside.header.field[i] = 24;
    for (int y = 0; y < 8; ++y) {
        for (int x = 24; x < 48; ++x) inside.at(x, y).valid = 0;
    }
    const Case cases[] = {
        {"12 x 2, zones at the right edge: too low for a rectangle", edge(2), 1, 0, 0, 0, 0},
        {"12 x 8, zones at the right edge", edge(8), 0, 0, 12, 0, 8},
        {"zones meet at 24, nothing covered right of it", inside, 0, 8, 24, 0, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path dir = TestDir();
        const fs::path path = dir / "edge.cfg";
        WriteBytes(path, EncodeConfig(k.config));
        const RunResult run = RunTool({"crop", path.string(), "--fit", "-q"});
        EXPECT_EQ(run.status, k.status) << run.err;
        if (k.status != 0) continue;
        const Config stored = DecodeConfig(ReadBytes(path));
        const std::uint16_t* f = stored.header.field;
        EXPECT_EQ(f[kCropStartX], k.x0);
        EXPECT_EQ(f[kCropEndX], k.x1);
        EXPECT_EQ(f[kCropStartY], k.y0);
        EXPECT_EQ(f[kCropEndY], k.y1);
    }
}

}  // namespace
}  // namespace tooltest
