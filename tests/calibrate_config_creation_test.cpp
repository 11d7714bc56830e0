// Config file creation: the new file's bytes, the one-level directory
// fallback, and an existing config file that survives every failure.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "calibrate/calibrate.h"
#include "common/memory.h"
#include "support/config_fixture.h"
#include "zelvo.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvo_test;

// Cameras of 8 x 6 with left u = X - 4.5, v = Y - 0.25 and right u = X - 14,
// v = Y. Valid: left columns 5..11 on rows 1..5, right columns 15..20 on
// rows 1..4; full-mode columns 8..20. The search (range 8..20) finds rows
// 1..4 over columns 8..20: row 1's downward run, area 36.
void SetExampleTransforms()
{
    zelvo::leftHomography = zelvo::SolverMatrix{};
    zelvo::rightHomography = zelvo::SolverMatrix{};
    zelvo::leftHomography.at(0, 0) = 1;
    zelvo::leftHomography.at(2, 0) = -4.5;
    zelvo::leftHomography.at(4, 0) = 1;
    zelvo::leftHomography.at(5, 0) = -0.25;
    zelvo::rightHomography.at(0, 0) = 1;
    zelvo::rightHomography.at(2, 0) = -14;
    zelvo::rightHomography.at(4, 0) = 1;
}

constexpr std::size_t kExampleBytes = 24 + 10 * 24 * 6;

std::uint8_t CreateExample(const std::string& path)
{
    // -4 and 100000 are stored modulo 65536.
    return zelvo::CreateConfigFile(path.c_str(), 8, 6, -4, 44, 100000, 16);
}

std::vector<std::uint8_t> OldConfig()
{
    std::vector<std::uint8_t> bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

class ConfigCreation : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetExampleTransforms();
        liveBefore = zelvo::LiveAllocations();
    }
    void TearDown() override
    {
        zelvo::FailNthAllocation(0);
        // The working record and the table are released on every path.
        EXPECT_EQ(zelvo::LiveAllocations(), liveBefore);
        zelvo::leftHomography = zelvo::SolverMatrix{};
        zelvo::rightHomography = zelvo::SolverMatrix{};
    }
    long liveBefore = 0;
};

TEST_F(ConfigCreation, WritesHeaderThenTable)
{
    const fs::path dir = ScratchDir("create");
    const std::string path = (dir / "rig.cfg").string();
    ASSERT_EQ(CreateExample(path), ZELVO_OK);
    EXPECT_EQ(Listing(dir), std::set<std::string>{"rig.cfg"}) << "no temporary file is left";

    const std::vector<std::uint8_t> bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), kExampleBytes);
    // mapWidth, mapHeight, the blend bounds modulo 65536, full range 8..20,
    // then the rectangle: columns 8..20 rows 1..4 round to 12, 20, 4, 4
    // (12 < leftBlendStart 65532; 20 > rightBlendEnd 16).
    const std::uint16_t header[12] = {24, 6, 65532, 44, 34464, 16, 8, 20, 12, 20, 4, 4};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(U16At(bytes, 2 * i), header[i]) << "field " << i;
    EXPECT_EQ(bytes[4], 0xFC);
    EXPECT_EQ(bytes[5], 0xFF);

    struct Probe {
        int x, y;
        std::uint16_t fields[5];
    };
    const Probe probes[] = {
        {5, 1, {0, 0, 128, 64, 1}},      // first valid left entry
        {12, 0, {65534, 0, 256, 256, 0}},  // first right column, u = -2, v = 0
        {20, 4, {6, 4, 256, 256, 1}},    // last valid right entry
        {23, 5, {9, 5, 256, 256, 0}},    // last entry
    };
    for (const Probe& p : probes) {
        const std::size_t at = 24 + 10 * static_cast<std::size_t>(p.y * 24 + p.x);
        for (int f = 0; f < 5; ++f) EXPECT_EQ(U16At(bytes, at + 2 * f), p.fields[f]) << p.x << "," << p.y;
    }

    // The file loads as a config file.
    CombineParam loaded{};
    ASSERT_EQ(Zelvo_InitCombineParam(&loaded, path.c_str()), ZELVO_OK);
    EXPECT_EQ(loaded.fullStartX, 8);
    EXPECT_EQ(loaded.cropStartX, 12);
    EXPECT_EQ(loaded.map[1 * 24 + 5].weightY, 64);
    Zelvo_ReleaseRC(&loaded);
}

TEST_F(ConfigCreation, ReplacesAnExistingFileAndKeepsItsMode)
{
    const fs::path dir = ScratchDir("replace");
    const std::string path = (dir / "rig.cfg").string();
    WriteFile(path, OldConfig());  // longer than the new file
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    ASSERT_EQ(CreateExample(path), ZELVO_OK);
    EXPECT_EQ(ReadFile(path).size(), kExampleBytes);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Listing(dir), std::set<std::string>{"rig.cfg"});
}

TEST_F(ConfigCreation, WritesThroughASymbolicLink)
{
    const fs::path dir = ScratchDir("link");
    fs::create_directories(dir / "real");
    const fs::path target = dir / "real" / "rig.cfg";
    WriteFile(target.string(), OldConfig());
    fs::create_symlink(target, dir / "rig.cfg");

    ASSERT_EQ(CreateExample((dir / "rig.cfg").string()), ZELVO_OK);
    EXPECT_TRUE(fs::is_symlink(dir / "rig.cfg"));
    EXPECT_EQ(ReadFile(target.string()).size(), kExampleBytes);
    EXPECT_EQ(Listing(dir / "real"), std::set<std::string>{"rig.cfg"});
}

// Failures before the file stage touch no file; an existing one keeps its
// bytes and no file appears where there was none.
TEST_F(ConfigCreation, EarlyFailuresTouchNoFile)
{
    struct Case {
        const char* name;
        int failAllocation;  // 0: none
        bool zeroTransforms;
        std::uint8_t result;
    };
    const Case cases[] = {
        {"working record not allocated", 1, false, ZELVO_ERR_MEMORY},
        {"table not allocated", 2, false, ZELVO_ERR_MEMORY},
        {"side images do not reach the centre", 0, true, ZELVO_ERR_COVERAGE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.zeroTransforms) {
            zelvo::leftHomography = zelvo::SolverMatrix{};
            zelvo::rightHomography = zelvo::SolverMatrix{};
        } else {
            SetExampleTransforms();
        }
        const fs::path dir = ScratchDir("early");
        const std::string existing = (dir / "old.cfg").string();
        WriteFile(existing, OldConfig());

        for (const fs::path& target : {fs::path(existing), dir / "new.cfg", dir / "sub" / "new.cfg"}) {
            zelvo::FailNthAllocation(k.failAllocation);
            EXPECT_EQ(CreateExample(target.string()), k.result) << target;
        }
        zelvo::FailNthAllocation(0);

        EXPECT_EQ(ReadFile(existing), OldConfig());
        EXPECT_EQ(Listing(dir), std::set<std::string>{"old.cfg"});
    }
}

TEST_F(ConfigCreation, DirectoryFallback)
{
    const fs::path root = ScratchDir("fallback");
    const std::string r = root.string();
    const std::string tooLongName(300, 'n');  // no file of this name can be created
    fs::create_directories(root / "D");

    struct Case {
        const char* name;
        std::string path;
        std::uint8_t result;
        std::vector<std::string> existAfter;     // relative to root
        std::vector<std::string> absentAfter;
    };
    const Case cases[] = {
        {"D/S/F: the missing level S is made", r + "/D/S/F.cfg", ZELVO_OK, {"D/S", "D/S/F.cfg"}, {}},
        {"second level missing too: 2, nothing made", r + "/M/S/F.cfg", ZELVO_ERR_FILE, {}, {"M"}},
        {"directory exists already: 2", r + "/D/" + tooLongName, ZELVO_ERR_FILE, {}, {}},
        // A backslash is an ordinary character of POSIX file names, but the
        // directory part still ends at the last backslash.
        {"last backslash wins over a later slash", r + "/X\\Y/F.cfg", ZELVO_ERR_FILE, {"X"}, {"X\\Y"}},
        {"backslash after slashes: D/T is made and stays", r + "/D/T\\" + tooLongName, ZELVO_ERR_FILE, {"D/T"},
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(CreateExample(k.path), k.result);
        for (const std::string& p : k.existAfter) EXPECT_TRUE(fs::exists(root / p)) << p;
        for (const std::string& p : k.absentAfter) EXPECT_FALSE(fs::exists(root / p)) << p;
    }
    EXPECT_EQ(ReadFile(r + "/D/S/F.cfg").size(), kExampleBytes);
    EXPECT_TRUE(fs::is_empty(root / "D" / "T"));
    EXPECT_EQ(Listing(root), (std::set<std::string>{"D", "X"}));
}

TEST_F(ConfigCreation, BareNameMakesNoDirectory)
{
    const fs::path dir = ScratchDir("bare");
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const std::uint8_t result = zelvo::CreateConfigFile(std::string(300, 'b').c_str(), 8, 6, 0, 48, 0, 48);
    fs::current_path(previous);
    EXPECT_EQ(result, ZELVO_ERR_FILE);
    EXPECT_TRUE(fs::is_empty(dir));

    fs::current_path(dir);
    const std::uint8_t empty = zelvo::CreateConfigFile("", 8, 6, 0, 48, 0, 48);
    fs::current_path(previous);
    EXPECT_EQ(empty, ZELVO_ERR_FILE);
    EXPECT_TRUE(fs::is_empty(dir));
}

// The directory part goes through a buffer of 255 characters and a
// terminator: 255 is made, 256 gives 2 and nothing.
TEST_F(ConfigCreation, LongestDirectoryPart)
{
    const fs::path root = ScratchDir("long");
    const std::string base = root.string() + "/";
    ASSERT_LT(base.size(), 250u);
    const std::string fits = base + std::string(255 - base.size(), 'd');
    const std::string tooLong = base + std::string(256 - base.size(), 'e');
    ASSERT_EQ(fits.size(), 255u);
    ASSERT_EQ(tooLong.size(), 256u);

    EXPECT_EQ(CreateExample(fits + "/F.cfg"), ZELVO_OK);
    EXPECT_EQ(ReadFile(fits + "/F.cfg").size(), kExampleBytes);
    EXPECT_EQ(CreateExample(tooLong + "/F.cfg"), ZELVO_ERR_FILE);
    EXPECT_FALSE(fs::exists(tooLong));
    // Far beyond the buffer, with a backslash as the last separator.
    EXPECT_EQ(CreateExample(base + std::string(5000, 'f') + "\\F.cfg"), ZELVO_ERR_FILE);
    EXPECT_EQ(Listing(root).size(), 1u);
}

// Targets that opening for writing would refuse: 2, and they stay as they were.
TEST_F(ConfigCreation, TargetsThatCannotBeReplaced)
{
    const fs::path root = ScratchDir("refuse");
    WriteFile((root / "plain").string(), OldConfig());
    fs::create_directories(root / "dir");

    EXPECT_EQ(CreateExample((root / "dir").string()), ZELVO_ERR_FILE);
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    EXPECT_TRUE(fs::is_empty(root / "dir"));

    // Through a regular file: its "directory" exists already as a file.
    EXPECT_EQ(CreateExample((root / "plain" / "F.cfg").string()), ZELVO_ERR_FILE);
    EXPECT_EQ(ReadFile((root / "plain").string()), OldConfig());
    EXPECT_EQ(Listing(root), (std::set<std::string>{"dir", "plain"}));
}

TEST_F(ConfigCreation, ReadOnlyTargetStaysUnchanged)
{
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const fs::path dir = ScratchDir("readonly");
    const std::string path = (dir / "rig.cfg").string();
    WriteFile(path, OldConfig());
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(CreateExample(path), ZELVO_ERR_FILE);
    EXPECT_EQ(ReadFile(path), OldConfig());
    EXPECT_EQ(Listing(dir), std::set<std::string>{"rig.cfg"});
}

// A write that falls short (here a file-size limit below the new file's
// size, as a full disk would) gives 2, and the old config is untouched:
// limits inside the stream's buffer fail at the flush, larger tables
// already at the table write.
TEST_F(ConfigCreation, FailedWriteKeepsTheOldFile)
{
    const fs::path dir = ScratchDir("short-write");
    const std::string path = (dir / "rig.cfg").string();
    WriteFile(path, OldConfig());

    struct Case {
        int width, height;
        double leftH2, rightH2;  // u = X + h2 on both sides
        rlim_t limit;
    };
    // 80 x 60: valid left columns 45..119, right 141..218; full range
    // 48..216; 24 + 10 * 240 * 60 = 144024 bytes.
    const rlim_t large = 24 + 10 * 240 * 60;
    const Case cases[] = {
        {8, 6, -4.5, -14, 0},    {8, 6, -4.5, -14, 24},   {8, 6, -4.5, -14, 1000},
        {8, 6, -4.5, -14, kExampleBytes - 1},
        {80, 60, -44.5, -140, 0}, {80, 60, -44.5, -140, 5000}, {80, 60, -44.5, -140, large - 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.width << " x " << k.height << ", limit " << k.limit);
        zelvo::leftHomography.at(2, 0) = k.leftH2;
        zelvo::rightHomography.at(2, 0) = k.rightH2;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit cap{k.limit, k.limit};
            if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(100);
            ::_exit(zelvo::CreateConfigFile(path.c_str(), k.width, k.height, 0, 48, 0, 48));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), ZELVO_ERR_FILE);
        EXPECT_EQ(ReadFile(path), OldConfig());
        EXPECT_EQ(Listing(dir), std::set<std::string>{"rig.cfg"});

        // Without the limit the same call succeeds.
        const std::string fresh = (dir / "fresh.cfg").string();
        EXPECT_EQ(zelvo::CreateConfigFile(fresh.c_str(), k.width, k.height, 0, 48, 0, 48), ZELVO_OK);
        EXPECT_EQ(ReadFile(fresh).size(), 24 + 30 * static_cast<std::size_t>(k.width) * k.height);
        fs::remove(fresh);
    }
}

}  // namespace

namespace {

// A target whose name is as long as a file name may be still gets its
// temporary file beside it (the suffix shortens the name, not the other
// way round), directly and through the directory fallback.
TEST_F(ConfigCreation, LongestFileNameFits)
{
    const fs::path dir = ScratchDir("long-name");
    for (const std::size_t length : {std::size_t{230}, std::size_t{254}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".cfg";
        const std::string path = (dir / name).string();
        EXPECT_EQ(CreateExample(path), ZELVO_OK);
        EXPECT_EQ(ReadFile(path).size(), kExampleBytes);
        // Replacing it again, and in a directory made on the way.
        EXPECT_EQ(CreateExample(path), ZELVO_OK);
        const std::string fresh = (dir / ("sub" + std::to_string(length)) / name).string();
        EXPECT_EQ(CreateExample(fresh), ZELVO_OK);
        EXPECT_EQ(ReadFile(fresh).size(), kExampleBytes);
    }
    EXPECT_EQ(Listing(dir).size(), 6u);
}

// A FIFO or a device in the target's place would be replaced by a regular
// file: 2, and it stays what it was.
TEST_F(ConfigCreation, NonRegularTargetsAreRefused)
{
    const fs::path dir = ScratchDir("fifo-target");
    const std::string fifo = (dir / "rig.cfg").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(CreateExample(fifo), ZELVO_ERR_FILE);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(Listing(dir), std::set<std::string>{"rig.cfg"});
    EXPECT_EQ(CreateExample("/dev/null"), ZELVO_ERR_FILE);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
