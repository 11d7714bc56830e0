// The crop-rectangle update of an existing config file.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/memory.h"
#include "support/config_fixture.h"
#include "zelvo.h"

namespace {

using namespace zelvo_test;

// Cameras of 320 x 240: mapWidth 960, mapHeight 240, full columns 300..660.
Header Header320()
{
    // Overrides the full columns set by CameraHeader, so the crop tests run against 300 and 660,
    // limits that differ from the panorama edges 0 and 960.
    Header h = CameraHeader(320, 240);
    h.fullStartX = 300;
    h.fullEndX = 660;
    return h;
}

// Builds a complete config: 24 header bytes plus 960 * 240 entries of 10 bytes, 2,304,024 bytes in
// all, then any trailing bytes, which lie beyond the table the header describes.
std::vector<std::uint8_t> File320(std::size_t trailing = 0)
{
    const Header h = Header320();
    std::vector<MapEntry> table = UniformTable(h);
    // Neighbouring entries differ, so a table shifted by one entry fails a byte comparison. The
    // range 0..299 stays below W - 2 = 318, the limit the loader sets for valid entries.
    for (std::size_t i = 0; i < table.size(); ++i) table[i].srcX = static_cast<std::uint16_t>(i % 300);
    std::vector<std::uint8_t> bytes = ConfigBytes(h, table);
    for (std::size_t i = 0; i < trailing; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    return bytes;
}

TEST(CropUpdate, ReplacesOnlyTheFourCropFields)
{
    const std::string path = TempPath("update.cfg");
    const std::vector<std::uint8_t> before = File320(100);
    WriteFile(path, before);

    ASSERT_EQ(Zelvo_UpdateConfigFile(320, 640, 8, 232, path.c_str()), ZELVO_OK);
    const std::vector<std::uint8_t> after = ReadFile(path);
    ASSERT_EQ(after.size(), before.size()) << "the file keeps its length";
    // The fields are stored low byte first: 320 is 0x0140 and gives 40 01, 640 is 0x0280 and gives
    // 80 02, then come 8 and 232 (0xE8).
    const std::uint8_t expected[8] = {0x40, 0x01, 0x80, 0x02, 0x08, 0x00, 0xE8, 0x00};
    // Bytes 16..23 hold the crop fields. Elsewhere FAIL ends the test at the first difference, so
    // a damaged file does not print millions of messages.
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (i >= 16 && i < 24)
            EXPECT_EQ(after[i], expected[i - 16]) << "byte " << i;
        else if (after[i] != before[i])
            FAIL() << "byte " << i << " changed";
    }
}

TEST(CropUpdate, RectangleChecks)
{
    // The members follow the argument order of the call, both columns first and then both rows,
    // not corner by corner.
    struct Case { std::uint16_t x0, x1, y0, y1; std::uint8_t result; };
    const Case cases[] = {
        {300, 660, 0, 240, ZELVO_OK},            // equality passes on every side
        {301, 659, 1, 2, ZELVO_OK},              // unaligned and odd, stored as given
        {296, 660, 0, 240, ZELVO_ERR_ARGUMENT},  // left of the full-mode columns
        {300, 664, 0, 240, ZELVO_ERR_ARGUMENT},  // right of them
        {300, 660, 0, 241, ZELVO_ERR_ARGUMENT},  // below the last row
        {400, 400, 0, 240, ZELVO_ERR_ARGUMENT},  // empty columns
        {400, 300, 0, 240, ZELVO_ERR_ARGUMENT},  // inverted columns
        {300, 660, 9, 9, ZELVO_ERR_ARGUMENT},    // empty rows
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.x0 << "," << k.x1 << "," << k.y0 << "," << k.y1);
        const std::string path = TempPath("rect.cfg");
        // The file is written afresh for each case, because an accepted rectangle changes it and
        // the refused cases compare against the original bytes.
        const std::vector<std::uint8_t> before = File320();
        WriteFile(path, before);
        EXPECT_EQ(Zelvo_UpdateConfigFile(k.x0, k.x1, k.y0, k.y1, path.c_str()), k.result);
        const std::vector<std::uint8_t> after = ReadFile(path);
        if (k.result == ZELVO_OK) {
            EXPECT_EQ(U16At(after, 16), k.x0);
            EXPECT_EQ(U16At(after, 18), k.x1);
            EXPECT_EQ(U16At(after, 20), k.y0);
            EXPECT_EQ(U16At(after, 22), k.y1);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST(CropUpdate, ArgumentsAreCheckedBeforeTheFileIsOpened)
{
    // The path names no file, so the result shows which check ran first: the argument error can
    // only appear if the rectangle is judged before the open. The last call passes a good
    // rectangle and so gets as far as the file error.
    const std::string missing = TempPath("missing.cfg");
    EXPECT_EQ(Zelvo_UpdateConfigFile(10, 10, 0, 4, missing.c_str()), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_UpdateConfigFile(0, 10, 4, 4, missing.c_str()), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_UpdateConfigFile(0, 10, 0, 4, nullptr), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_UpdateConfigFile(0, 10, 0, 4, missing.c_str()), ZELVO_ERR_FILE);
}

TEST(CropUpdate, IncompleteFilesGiveEightAndStayUnchanged)
{
    const std::vector<std::uint8_t> good = File320();
    // The header claims 4,294,836,225 entries. That count still fits 32 unsigned bits, but ten
    // times as many bytes do not, so the size has to be computed in a wider type. The large limits
    // also keep 300..660 and 0..240 within the right and bottom bounds, leaving the absent table
    // as the reason for the failure.
    Header huge;
    huge.mapWidth = 65535;
    huge.mapHeight = 65535;
    huge.fullEndX = 65535;
    struct Case { const char* name; std::vector<std::uint8_t> bytes; };
    const std::vector<Case> cases = {
        {"23 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 23)},
        {"table one entry short", std::vector<std::uint8_t>(good.begin(), good.end() - 10)},
        {"table one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"header claims 65535 x 65535", HeaderBytes(huge)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = TempPath("short.cfg");
        WriteFile(path, k.bytes);
        EXPECT_EQ(Zelvo_UpdateConfigFile(300, 660, 0, 240, path.c_str()), ZELVO_ERR_UPDATE_READ);
        EXPECT_EQ(ReadFile(path), k.bytes);
    }
}

TEST(CropUpdate, EmptyTableIsUpdated)
{
    // mapWidth 0: a valid file with no entries; header values are not
    // checked against each other.
    Header h;
    // These two values are the limits the rectangle 4..40, 0..8 is held to. They apply even though
    // a mapWidth of 0 leaves no columns at all.
    h.mapHeight = 8;
    h.fullEndX = 40;
    const std::string path = TempPath("empty.cfg");
    WriteFile(path, HeaderBytes(h));
    EXPECT_EQ(Zelvo_UpdateConfigFile(4, 40, 0, 8, path.c_str()), ZELVO_OK);
    const std::vector<std::uint8_t> after = ReadFile(path);
    ASSERT_EQ(after.size(), 24u);
    EXPECT_EQ(U16At(after, 16), 4);
    EXPECT_EQ(U16At(after, 22), 8);
}

TEST(CropUpdate, AllocationFailureGivesThreeAndLeavesTheFile)
{
    const std::string path = TempPath("alloc.cfg");
    const std::vector<std::uint8_t> before = File320();
    WriteFile(path, before);
    // The count is taken before the failure is set up and compared afterwards, so the test checks
    // that the call frees what it took, whatever was already allocated.
    const long live = zelvo::LiveAllocations();
    zelvo::FailNthAllocation(1);
    EXPECT_EQ(Zelvo_UpdateConfigFile(320, 640, 8, 232, path.c_str()), ZELVO_ERR_MEMORY);
    zelvo::FailNthAllocation(0);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(zelvo::LiveAllocations(), live);
}

// A write that falls short (here: a file-size limit below the file's length,
// set in a child process) gives 9, and every byte outside the crop fields
// keeps its value.
TEST(CropUpdate, ShortWriteGivesNine)
{
    const std::string path = TempPath("limit.cfg");
    const std::vector<std::uint8_t> before = File320();
    WriteFile(path, before);

    // Resource limits and signal settings belong to a process, so a child takes them on and the
    // test runner keeps its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process that exceeds the limit. Ignoring it makes the write
        // fail with an error instead, which the update can then report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Writes past byte 4096 fail while the crop fields at 16..23 lie well below the limit. The
        // expected error therefore depends on the update also writing further into the file.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The result travels to the parent as the exit status, which keeps only eight bits. _exit
        // skips the exit handlers and stdio flushing inherited from the parent.
        _exit(Zelvo_UpdateConfigFile(320, 640, 8, 232, path.c_str()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ZELVO_ERR_UPDATE_WRITE);

    const std::vector<std::uint8_t> after = ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    // Bytes 16..23 are left out because a failed write may leave either the old or the new
    // rectangle there.
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i < 16 || i >= 24) ASSERT_EQ(after[i], before[i]) << "byte " << i;
}

TEST(CropUpdate, ReadOnlyFileGivesTwo)
{
    if (geteuid() == 0) GTEST_SKIP() << "root may write read-only files";
    const std::string path = TempPath("readonly.cfg");
    WriteFile(path, File320());
    // The mode changes only after the content is written, since WriteFile needs write permission
    // too.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(Zelvo_UpdateConfigFile(320, 640, 8, 232, path.c_str()), ZELVO_ERR_FILE);
}

}  // namespace

namespace {

using namespace zelvo_test;

// Only a regular file is a config to update: anything else gives 2 at
// once, before a byte is read (a FIFO without a writer must not block),
// and stays as it was.
TEST(CropUpdate, AnythingButARegularFileGivesTwo)
{
    const std::filesystem::path dir = ScratchDir("not-regular");
    const std::string fifo = (dir / "fifo.cfg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_directories(dir / "dir.cfg");
    // Reading /dev/null yields end of file at once, so an update that went on to read it would see
    // an incomplete header and not give the file error expected here.
    for (const std::string& path : {fifo, (dir / "dir.cfg").string(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        struct stat before{};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        EXPECT_EQ(Zelvo_UpdateConfigFile(320, 640, 8, 232, path.c_str()), ZELVO_ERR_FILE);
        struct stat after{};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // An unchanged mode and inode show that the path was not replaced by a new regular file of
        // the same name.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dir.cfg"));
}

// A link to a config updates the config and stays a link.
TEST(CropUpdate, ThroughASymbolicLink)
{
    const std::filesystem::path dir = ScratchDir("update-link");
    WriteFile((dir / "real.cfg").string(), File320());
    // A relative link target is resolved from the directory of the link, not from the working
    // directory, so the bare name reaches the file next to it.
    std::filesystem::create_symlink("real.cfg", dir / "link.cfg");
    EXPECT_EQ(Zelvo_UpdateConfigFile(320, 640, 8, 232, (dir / "link.cfg").string().c_str()), ZELVO_OK);
    // Renaming a new file over the path would replace the link and leave real.cfg with its old
    // rectangle. This check and the read through the real name below catch that.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.cfg"));
    const std::vector<std::uint8_t> after = ReadFile((dir / "real.cfg").string());
    ASSERT_GE(after.size(), 24u);
    EXPECT_EQ(after[16] | (after[17] << 8), 320);
    EXPECT_EQ(after[22] | (after[23] << 8), 232);
}

}  // namespace
