// Fault injection through the public interface: each allocation of a load,
// a crop update and a calibration failing in turn, and the file faults of
// a full disk (a file-size limit) or a path that cannot be a file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/memory.h"
#include "support/config_fixture.h"
#include "zelvo.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvo_test;

// Every allocation an operation makes is made to fail in turn (n = 1, 2,
// ...) until a run with no failure injected succeeds; checkFailure judges
// each run that had one, checkSuccess the last. Returns how many
// allocations the last run made.
int FailEachAllocation(const std::function<std::uint8_t()>& operation,
                       const std::function<void(std::uint8_t result, int failedAt)>& checkFailure,
                       const std::function<void(std::uint8_t result)>& checkSuccess)
{
    for (int n = 1; n <= 64; ++n) {
        const long live = zelvo::LiveAllocations();
        zelvo::FailNthAllocation(n);
        const std::uint8_t result = operation();
        const bool injected = zelvo::AllocationsSinceReset() >= n;
        zelvo::FailNthAllocation(0);
        if (injected) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n << " failed");
            checkFailure(result, n);
            EXPECT_EQ(zelvo::LiveAllocations(), live) << "leak after failing allocation " << n;
        } else {
            checkSuccess(result);
            return n - 1;
        }
    }
    ADD_FAILURE() << "no run without an injected failure";
    return 0;
}

// A config file for 16 x 8 cameras whose entries differ from one another,
// so that a table copied in the wrong place shows.
std::vector<std::uint8_t> SmallConfig(std::vector<MapEntry>* tableOut = nullptr)
{
    const Header h = CameraHeader(16, 8);
    std::vector<MapEntry> table = UniformTable(h);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = MapEntry{static_cast<std::uint16_t>(i % 15), static_cast<std::uint16_t>(i % 7),
                            static_cast<std::uint16_t>(i % 257), static_cast<std::uint16_t>((i * 7) % 257), 1};
    if (tableOut != nullptr) *tableOut = table;
    return ConfigBytes(h, table);
}

// Cameras of 64 x 16: the left image sees panorama column X at u = X - 32,
// the right image at u = X - 96, rows unchanged; exact marks.
struct Rig {
    static constexpr int kWidth = 64, kHeight = 16;
    std::vector<MarkedPoint> left, leftCentre, rightCentre, right;

    Rig()
    {
        for (const MarkedPoint c : {MarkedPoint{2, 2}, {12, 13}, {20, 4}, {28, 11}}) {
            leftCentre.push_back(c);
            left.push_back({c.x + 32, c.y});
        }
        for (const MarkedPoint c : {MarkedPoint{36, 3}, {44, 12}, {52, 5}, {60, 10}}) {
            rightCentre.push_back(c);
            right.push_back({c.x - 32, c.y});
        }
    }
    // The centre arrays are shifted in place, so each call works on a copy.
    std::uint8_t Calibrate(const std::string& path) const
    {
        std::vector<MarkedPoint> lc = leftCentre, rc = rightCentre;
        return Zelvo_MarkPoint(left.data(), lc.data(), static_cast<int32_t>(left.size()), rc.data(), right.data(),
                               static_cast<int32_t>(right.size()), kWidth, kHeight, path.c_str());
    }
    static constexpr std::size_t kFileBytes = 24 + 30 * kWidth * kHeight;
};

std::vector<std::uint8_t> OldBytes()
{
    std::vector<std::uint8_t> bytes(500);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 3);
    return bytes;
}

// Runs operation in a child process whose files may not grow beyond limit
// bytes (writes past it fail instead of raising SIGXFSZ); returns its result.
int UnderFileSizeLimit(rlim_t limit, const std::function<std::uint8_t()>& operation)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(100);
        ::_exit(operation());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// ---- allocation failures --------------------------------------------------

TEST(AllocationFaults, LoadFailsCleanlyAtEachAllocation)
{
    std::vector<MapEntry> table;
    const std::string path = TempPath("load.cfg");
    WriteFile(path, SmallConfig(&table));
    CombineParam c{};

    const int allocations = FailEachAllocation(
        [&] { return Zelvo_InitCombineParam(&c, path.c_str()); },
        [&](std::uint8_t result, int) {
            // The table (7: nothing kept) or the output buffer (3: the
            // loaded table kept); the header is in place either way.
            EXPECT_EQ(c.mapWidth, 48);
            EXPECT_EQ(c.output, nullptr);
            if (result == ZELVO_ERR_LOAD) {
                EXPECT_EQ(c.map, nullptr);
            } else {
                EXPECT_EQ(result, ZELVO_ERR_MEMORY);
                ASSERT_NE(c.map, nullptr);
                EXPECT_EQ(std::memcmp(c.map, table.data(), table.size() * sizeof(MapEntry)), 0);
            }
            EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
        },
        [&](std::uint8_t result) {
            EXPECT_EQ(result, ZELVO_OK);
            EXPECT_NE(c.map, nullptr);
            EXPECT_NE(c.output, nullptr);
        });
    EXPECT_GE(allocations, 2) << "the table and the output buffer";

    // Composition allocates nothing: with every allocation failing it still
    // composes.
    std::vector<std::uint8_t> luma(16 * 8, 50), chroma(8 * 4, 60);
    std::uint16_t w, h;
    ASSERT_EQ(Zelvo_SetShowMode(0, &c, &w, &h), ZELVO_OK);
    zelvo::FailNthAllocation(1);
    EXPECT_EQ(Zelvo_GetCombineImage(luma.data(), chroma.data(), chroma.data(), luma.data(), chroma.data(),
                                    chroma.data(), luma.data(), chroma.data(), chroma.data(), 16, 8, &c),
              ZELVO_OK);
    EXPECT_EQ(zelvo::AllocationsSinceReset(), 0);
    zelvo::FailNthAllocation(0);
    EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
}

TEST(AllocationFaults, UpdateFailsCleanlyAtEachAllocation)
{
    const std::string path = TempPath("update.cfg");
    const std::vector<std::uint8_t> before = SmallConfig();
    WriteFile(path, before);

    const int allocations = FailEachAllocation(
        [&] { return Zelvo_UpdateConfigFile(12, 36, 2, 6, path.c_str()); },
        [&](std::uint8_t result, int) {
            EXPECT_EQ(result, ZELVO_ERR_MEMORY);
            EXPECT_EQ(ReadFile(path), before);
        },
        [&](std::uint8_t result) {
            EXPECT_EQ(result, ZELVO_OK);
            std::vector<std::uint8_t> expected = before;
            const std::uint8_t crop[8] = {12, 0, 36, 0, 2, 0, 6, 0};
            std::memcpy(expected.data() + 16, crop, sizeof crop);
            EXPECT_EQ(ReadFile(path), expected);
        });
    EXPECT_GE(allocations, 1);
}

// A failed allocation gives 3 and keeps the previous config file, or, where
// the calibration can do without the memory (a cache), the very file a
// run without failures writes.
TEST(AllocationFaults, CalibrationFailsCleanlyAtEachAllocation)
{
    const fs::path dir = ScratchDir("calibrate-alloc");
    const std::string path = (dir / "rig.cfg").string();
    const Rig rig;
    ASSERT_EQ(rig.Calibrate(path), ZELVO_OK);
    const std::vector<std::uint8_t> calibrated = ReadFile(path);
    ASSERT_EQ(calibrated.size(), Rig::kFileBytes);
    WriteFile(path, OldBytes());

    int fatal = 0;
    FailEachAllocation(
        [&] { return rig.Calibrate(path); },
        [&](std::uint8_t result, int) {
            if (result == ZELVO_OK) {
                EXPECT_EQ(ReadFile(path), calibrated) << "a failure the calibration absorbs changes nothing";
                WriteFile(path, OldBytes());
            } else {
                ++fatal;
                EXPECT_EQ(result, ZELVO_ERR_MEMORY);
                EXPECT_EQ(ReadFile(path), OldBytes()) << "the old config file is kept";
            }
            EXPECT_EQ(Listing(dir), std::set<std::string>{"rig.cfg"}) << "nothing else is left behind";
        },
        [&](std::uint8_t result) {
            EXPECT_EQ(result, ZELVO_OK);
            EXPECT_EQ(ReadFile(path), calibrated);
        });
    EXPECT_GE(fatal, 2) << "the working record and the table";
}

// ---- file faults ----------------------------------------------------------

// A calibration whose new file cannot be written completely gives 2 and
// leaves the previous config file byte for byte, with no temporary file
// beside it: limits before the header, inside it, inside the table, one
// byte short of the whole file.
TEST(FileFaults, CalibrationThatCannotWriteKeepsThePreviousFile)
{
    const fs::path dir = ScratchDir("calibrate-limit");
    const std::string path = (dir / "rig.cfg").string();
    WriteFile(path, OldBytes());
    const Rig rig;
    for (const rlim_t limit : {rlim_t{0}, rlim_t{13}, rlim_t{24}, rlim_t{4096}, rlim_t{Rig::kFileBytes - 1}}) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit);
        EXPECT_EQ(UnderFileSizeLimit(limit, [&] { return rig.Calibrate(path); }), ZELVO_ERR_FILE);
        EXPECT_EQ(ReadFile(path), OldBytes());
        EXPECT_EQ(Listing(dir), std::set<std::string>{"rig.cfg"});
    }
    EXPECT_EQ(UnderFileSizeLimit(Rig::kFileBytes, [&] { return rig.Calibrate(path); }), ZELVO_OK)
        << "the whole file fits exactly";
    EXPECT_EQ(ReadFile(path).size(), Rig::kFileBytes);
}

// An update whose write falls short gives 9. The limit may end a write in
// the middle of a 2-byte field, so each byte of the crop fields holds its
// old or its new value, and at field boundaries each field does; every
// byte outside them keeps its value.
TEST(FileFaults, UpdateThatCannotWriteChangesOnlyCropBytes)
{
    const std::vector<std::uint8_t> original = [] {
        std::vector<std::uint8_t> b = SmallConfig();
        const std::uint8_t crop[8] = {0x08, 0x01, 0x28, 0x01, 0x00, 0x01, 0x08, 0x01};  // high bytes differ
        std::memcpy(b.data() + 16, crop, sizeof crop);
        return b;
    }();
    const std::uint8_t updated[8] = {12, 0, 36, 0, 2, 0, 6, 0};
    std::vector<rlim_t> limits;
    for (rlim_t limit = 0; limit <= 26; ++limit) limits.push_back(limit);
    limits.push_back(original.size() / 2);
    limits.push_back(original.size() - 1);

    for (const rlim_t limit : limits) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit);
        const std::string path = TempPath("update-limit.cfg");
        WriteFile(path, original);
        EXPECT_EQ(UnderFileSizeLimit(limit, [&] { return Zelvo_UpdateConfigFile(12, 36, 2, 6, path.c_str()); }),
                  ZELVO_ERR_UPDATE_WRITE);
        const std::vector<std::uint8_t> after = ReadFile(path);
        ASSERT_EQ(after.size(), original.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (i < 16 || i >= 24)
                ASSERT_EQ(after[i], original[i]) << "byte " << i;
            else
                EXPECT_TRUE(after[i] == original[i] || after[i] == updated[i - 16]) << "byte " << i;
        }
        if (limit % 2 == 0)
            for (std::size_t f = 16; f < 24; f += 2) {
                const bool old = after[f] == original[f] && after[f + 1] == original[f + 1];
                const bool fresh = after[f] == updated[f - 16] && after[f + 1] == updated[f - 15];
                EXPECT_TRUE(old || fresh) << "field at byte " << f;
            }
    }
}

// Paths that cannot be the file: a directory in the file's place, and a
// path through a regular file. Each entry point answers 2, leaves what is
// there as it was and holds nothing afterwards.
TEST(FileFaults, PathsThatCannotBeAFile)
{
    const fs::path dir = ScratchDir("paths");
    fs::create_directories(dir / "cfg");
    WriteFile((dir / "plain").string(), OldBytes());
    const std::string directory = (dir / "cfg").string();
    const std::string throughFile = (dir / "plain" / "rig.cfg").string();
    const long live = zelvo::LiveAllocations();
    const Rig rig;

    for (const std::string& path : {directory, throughFile}) {
        SCOPED_TRACE(path);
        CombineParam c{};
        const std::uint8_t loaded = Zelvo_InitCombineParam(&c, path.c_str());
        EXPECT_EQ(loaded, ZELVO_ERR_FILE);
        EXPECT_EQ(c.map, nullptr);
        EXPECT_EQ(c.output, nullptr);

        EXPECT_EQ(Zelvo_UpdateConfigFile(12, 36, 2, 6, path.c_str()), ZELVO_ERR_FILE);
        EXPECT_EQ(rig.Calibrate(path), ZELVO_ERR_FILE);
    }
    EXPECT_TRUE(fs::is_empty(dir / "cfg"));
    EXPECT_EQ(ReadFile((dir / "plain").string()), OldBytes());
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"cfg", "plain"}));
    EXPECT_EQ(zelvo::LiveAllocations(), live);
}

}  // namespace
