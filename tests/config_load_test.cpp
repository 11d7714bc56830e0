// Loading a config file into a CombineParam, the show modes, release and
// the version text.
#include <gtest/gtest.h>

#include <cstring>

#include "common/memory.h"
#include "config/config_file.h"
#include "support/config_fixture.h"
#include "zelvo.h"

namespace {

using namespace zelvo_test;

// Non-null addresses that must never be dereferenced or freed. They stand for the leftovers of an
// uninitialised record, so a loader that released old pointers would fail on them.
MapEntry* const kStaleMap = reinterpret_cast<MapEntry*>(std::uintptr_t{0x1000});
uint8_t* const kStaleOutput = reinterpret_cast<uint8_t*>(std::uintptr_t{0x2000});

// Gives a record in which no field is zero by luck, so a null pointer or a right header value
// after a load must come from the load itself. The showMode of 77 is neither of the two accepted
// modes.
CombineParam StaleRecord()
{
    CombineParam c;
    std::memset(&c, 0xAB, sizeof c);
    c.map = kStaleMap;
    c.output = kStaleOutput;
    c.showMode = 77;
    return c;
}

TEST(ConfigFormat, HeaderFieldsAreLittleEndianInFileOrder)
{
    const std::string path = TempPath("header.cfg");
    CombineParam record{};
    record.mapWidth = 960;
    // The two bytes of each value differ, so swapped byte order shows: 960 is 0x03C0 and must
    // appear as C0 03. cropEndY is the last field, at bytes 22 and 23.
    record.mapHeight = 0x1234;
    record.cropEndY = 0xABCD;
    std::uint16_t values[zelvo::kHeaderFieldCount];
    // Writing takes two steps: the record is flattened into an array in file order, then the array
    // is written. A field added to one side must keep its place in the other.
    zelvo::CopyHeaderValues(record, values);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(zelvo::WriteHeaderFields(file, values));
    // Closing flushes the stdio buffer; without it the read below could find an empty file.
    std::fclose(file);

    const auto bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes[0], 0xC0);
    EXPECT_EQ(bytes[1], 0x03);
    EXPECT_EQ(bytes[2], 0x34);
    EXPECT_EQ(bytes[3], 0x12);
    EXPECT_EQ(bytes[22], 0xCD);
    EXPECT_EQ(bytes[23], 0xAB);
}

TEST(ConfigLoad, LoadsHeaderTableAndAllocatesOutput)
{
    // A 96-column panorama (cameras 32 x 2): entry 96 is row 1, column 0,
    // at byte 24 + 960.
    Header h = CameraHeader(32, 2);
    std::vector<MapEntry> table = UniformTable(h, 0);
    // For cameras of 32 x 2 the largest valid source position is 30, 0, so this entry sits exactly
    // on the limit. All others carry the valid flag 0.
    table[96] = MapEntry{30, 0, 17, 200, 1};
    std::vector<std::uint8_t> bytes = ConfigBytes(h, table);
    // Entry 96 starts at 24 + 96 * 10 = 984. srcX and srcY take two bytes each, which puts weightX
    // at 988. These checks confirm the layout of the fixture before the loader is tested.
    ASSERT_EQ(bytes[984], 30);
    ASSERT_EQ(bytes[988], 17);
    const std::string path = TempPath("load.cfg");
    WriteFile(path, bytes);

    CombineParam c = StaleRecord();
    ASSERT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_OK);
    EXPECT_EQ(c.mapWidth, 96);
    EXPECT_EQ(c.mapHeight, 2);
    EXPECT_EQ(c.fullStartX, 16);
    EXPECT_EQ(c.cropEndY, 2);
    EXPECT_EQ(c.showMode, 77) << "loading leaves showMode alone";
    ASSERT_NE(c.map, nullptr);
    ASSERT_NE(c.output, nullptr);
    EXPECT_EQ(c.map[96].srcX, 30);
    EXPECT_EQ(c.map[96].weightX, 17);
    EXPECT_EQ(c.map[96].weightY, 200);
    EXPECT_EQ(c.map[96].valid, 1);
    // The entry just before the changed one is still invalid, which rules out a table read one
    // entry off.
    EXPECT_EQ(c.map[95].valid, 0);
    // The output holds a whole-panorama I420 frame (96 * 2 * 3 / 2 bytes);
    // the sanitizer build catches a smaller buffer here.
    std::memset(c.output, 1, 96 * 2 * 3 / 2);
    EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
}

TEST(ConfigLoad, OutputSizeIsThreeHalvesOfThePanoramaRoundedDown)
{
    struct Case { std::uint16_t mapWidth, mapHeight; std::size_t outputBytes; };
    // The product is taken before halving: 3 * 3 * 3 / 2 is 27 / 2 = 13, while halving 9 first
    // would give 12 and a buffer one byte too small.
    for (const Case& k : {Case{48, 8, 576}, Case{3, 3, 13}}) {
        Header h;
        h.mapWidth = k.mapWidth;
        h.mapHeight = k.mapHeight;
        const std::string path = TempPath("size.cfg");
        // Entries with valid flag 0 are exempt from the range checks, so even a 3 x 3 panorama
        // loads whatever its entries hold.
        WriteFile(path, ConfigBytes(h, UniformTable(h, 0)));
        CombineParam c{};
        ASSERT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_OK);
        // Touching every expected byte reveals a buffer that is too small, under a memory checker.
        // One that is too large goes unnoticed.
        std::memset(c.output, 0, k.outputBytes);
        Zelvo_ReleaseRC(&c);
    }
}

TEST(ConfigLoad, ArgumentAndOpenFailures)
{
    CombineParam c = StaleRecord();
    EXPECT_EQ(Zelvo_InitCombineParam(&c, nullptr), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(c.map, kStaleMap) << "a null path leaves the record untouched";
    EXPECT_EQ(c.output, kStaleOutput);
    EXPECT_EQ(Zelvo_InitCombineParam(nullptr, "x.cfg"), ZELVO_ERR_ARGUMENT);

    // The record still holds the stale pointers here, so the nulls below are set by this call. A
    // failed open therefore differs from a null path: it clears both pointers.
    EXPECT_EQ(Zelvo_InitCombineParam(&c, TempPath("missing.cfg").c_str()), ZELVO_ERR_FILE);
    EXPECT_EQ(c.map, nullptr);
    EXPECT_EQ(c.output, nullptr);
}

// Damaged files: each gives 7 and leaves no table and no output behind.
TEST(ConfigLoad, DamagedFilesGiveSeven)
{
    // Cameras of 16 x 8 give 48 * 8 = 384 entries, with 14 and 6 as the largest valid srcX and
    // srcY. Index 383, used below, is the last entry, so the check has to run to the end of the
    // table.
    const Header h = CameraHeader(16, 8);
    const std::vector<std::uint8_t> good = ConfigBytes(h, UniformTable(h));

    auto withEntry = [&](std::size_t index, MapEntry e) {
        std::vector<MapEntry> t = UniformTable(h);
        t[index] = e;
        return ConfigBytes(h, t);
    };
    Header huge;
    huge.mapWidth = 65535;
    huge.mapHeight = 65535;

    struct Case { const char* name; std::vector<std::uint8_t> bytes; };
    const std::vector<Case> cases = {
        {"empty file", {}},
        {"23-byte header", std::vector<std::uint8_t>(good.begin(), good.begin() + 23)},
        {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 24)},
        {"table one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"header claims 65535 x 65535", HeaderBytes(huge)},
        {"valid entry srcX past W-2", withEntry(5, MapEntry{15, 1, 256, 256, 1})},
        {"valid entry srcY past H-2", withEntry(5, MapEntry{1, 7, 256, 256, 1})},
        {"weightX above 256", withEntry(5, MapEntry{1, 1, 257, 0, 1})},
        {"weightY above 256", withEntry(383, MapEntry{1, 1, 0, 257, 1})},
        {"valid flag other than 1", withEntry(0, MapEntry{14, 7, 0, 0, 2})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = TempPath("damaged.cfg");
        WriteFile(path, k.bytes);
        CombineParam c = StaleRecord();
        EXPECT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_ERR_LOAD);
        EXPECT_EQ(c.map, nullptr);
        EXPECT_EQ(c.output, nullptr);
        // Release is accepted after a failed load, so a caller can clean up without looking at the
        // load result.
        EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    }
}

// Files that look odd but are valid.
TEST(ConfigLoad, OddButValidFilesLoad)
{
    const Header h = CameraHeader(16, 8);

    std::vector<MapEntry> edge = UniformTable(h);
    // The neighbourhood covers the pixel and its right and lower neighbours: 14 and 15 across, 6
    // and 7 down, the last ones in a 16 x 8 camera.
    edge[0] = MapEntry{14, 6, 0, 0, 1};            // the last valid neighbourhood
    edge[1] = MapEntry{60000, 60000, 999, 999, 0};  // invalid entries are never read
    std::vector<std::uint8_t> trailing = ConfigBytes(h, UniformTable(h));
    trailing.insert(trailing.end(), 100, 0x5A);
    Header empty;
    empty.mapWidth = 48;  // zero rows: an empty table

    struct Case { const char* name; std::vector<std::uint8_t> bytes; std::uint16_t mapHeight; };
    const std::vector<Case> cases = {
        {"entries at the edge and invalid garbage", ConfigBytes(h, edge), 8},
        {"100 bytes after the table", trailing, 8},
        {"24-byte file with mapHeight 0", HeaderBytes(empty), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = TempPath("odd.cfg");
        WriteFile(path, k.bytes);
        CombineParam c{};
        ASSERT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_OK);
        EXPECT_EQ(c.mapHeight, k.mapHeight);
        // Both pointers are non-null even for an empty panorama. malloc may return null for a size
        // of 0, so passing a zero size straight to it would make an empty table look like a failed
        // allocation.
        EXPECT_NE(c.map, nullptr);
        EXPECT_NE(c.output, nullptr);
        EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    }
}

TEST(ConfigLoad, AllocationFailuresLeaveTheDescribedStates)
{
    const Header h = CameraHeader(16, 8);
    const std::string path = TempPath("alloc.cfg");
    WriteFile(path, ConfigBytes(h, UniformTable(h)));
    const long live = zelvo::LiveAllocations();

    CombineParam c{};
    // The same cause gives two results: a failed table allocation counts as a load error, a failed
    // output allocation as a memory error. In the first case the header fields are already filled
    // in, so they do not prove that a table exists.
    zelvo::FailNthAllocation(1);  // the table
    EXPECT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_ERR_LOAD);
    EXPECT_EQ(c.map, nullptr);
    EXPECT_EQ(c.output, nullptr);
    EXPECT_EQ(c.mapWidth, 48) << "the header was loaded";

    // Counting starts anew with each setting: in the next call the table is allocation 1 and the
    // output is allocation 2.
    zelvo::FailNthAllocation(2);  // the output buffer
    EXPECT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_ERR_MEMORY);
    // Here the call fails but leaves the loaded table with the record, so the caller must still
    // release it or the table leaks.
    EXPECT_NE(c.map, nullptr);
    EXPECT_EQ(c.output, nullptr);
    EXPECT_EQ(c.map[0].srcX, 1);
    zelvo::FailNthAllocation(0);
    EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    EXPECT_EQ(c.map, nullptr);
    EXPECT_EQ(zelvo::LiveAllocations(), live) << "nothing leaked";
}

TEST(ShowMode, ReportsTheSizeOfEachMode)
{
    CombineParam c{};
    c.fullStartX = 160;
    c.fullEndX = 760;
    c.mapHeight = 480;
    c.cropStartX = 200;
    c.cropEndX = 720;
    c.cropStartY = 8;
    c.cropEndY = 472;
    // Starting from 1 shows that both sizes are really written. Mode 0 gives 760 - 160 = 600 by
    // the map height; mode 1 gives 720 - 200 = 520 by 472 - 8 = 464.
    std::uint16_t w = 1, h = 1;
    EXPECT_EQ(Zelvo_SetShowMode(0, &c, &w, &h), ZELVO_OK);
    EXPECT_EQ(w, 600);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(c.showMode, 0);
    EXPECT_EQ(Zelvo_SetShowMode(1, &c, &w, &h), ZELVO_OK);
    EXPECT_EQ(w, 520);
    EXPECT_EQ(h, 464);
    EXPECT_EQ(c.showMode, 1);

    // An inverted rectangle is reported modulo 65536.
    c.cropStartY = 4;
    // 0 - 4 wraps to 65532 in 16 bits and the call still succeeds, so a good result does not mean
    // that the size is usable.
    c.cropEndY = 0;
    EXPECT_EQ(Zelvo_SetShowMode(1, &c, &w, &h), ZELVO_OK);
    EXPECT_EQ(h, 65532);
}

TEST(ShowMode, BadArguments)
{
    CombineParam c{};
    c.showMode = 1;
    std::uint16_t w = 11, h = 12;
    // The mode is stored before it is judged, so the refusal changes showMode but not the two
    // sizes.
    EXPECT_EQ(Zelvo_SetShowMode(2, &c, &w, &h), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(w, 11);
    EXPECT_EQ(h, 12);
    EXPECT_EQ(c.showMode, 2) << "an unknown mode stays stored";

    c.showMode = 1;
    // Mode 0 is requested while the record holds 1, so the 1 found at the end proves that the
    // pointers are checked before the mode is stored.
    EXPECT_EQ(Zelvo_SetShowMode(0, &c, &w, nullptr), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_SetShowMode(0, &c, nullptr, &h), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_SetShowMode(0, nullptr, &w, &h), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(c.showMode, 1) << "a null pointer changes nothing";
}

TEST(Release, TwiceIsFineAndKeepsTheHeader)
{
    const Header h = CameraHeader(16, 8);
    const std::string path = TempPath("release.cfg");
    WriteFile(path, ConfigBytes(h, UniformTable(h)));
    CombineParam c{};
    ASSERT_EQ(Zelvo_InitCombineParam(&c, path.c_str()), ZELVO_OK);
    c.showMode = 1;
    EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    // The second call works because the first sets both pointers to null. The header and showMode
    // survive, so a non-zero mapWidth says nothing about whether a table is loaded.
    EXPECT_EQ(Zelvo_ReleaseRC(&c), ZELVO_OK);
    EXPECT_EQ(c.map, nullptr);
    EXPECT_EQ(c.output, nullptr);
    EXPECT_EQ(c.mapWidth, 48);
    EXPECT_EQ(c.showMode, 1);
    EXPECT_EQ(Zelvo_ReleaseRC(nullptr), ZELVO_ERR_ARGUMENT);
}

TEST(Version, FillsFortyBytesAndNoMore)
{
    unsigned char buffer[64];
    // Filling with 0xFF tells written zeros from untouched bytes. The text takes 23 bytes and 17
    // zeros follow, so the caller must supply at least 40 bytes however short the text is.
    std::memset(buffer, 0xFF, sizeof buffer);
    EXPECT_EQ(Zelvo_Get_Ver(reinterpret_cast<char*>(buffer)), ZELVO_OK);
    EXPECT_EQ(std::memcmp(buffer, "QXTRV200R002B03D022SP18", 23), 0);
    for (int i = 23; i < 40; ++i) EXPECT_EQ(buffer[i], 0) << i;
    for (int i = 40; i < 64; ++i) EXPECT_EQ(buffer[i], 0xFF) << i;
    EXPECT_EQ(Zelvo_Get_Ver(nullptr), ZELVO_ERR_NO_BUFFER);
}

}  // namespace
