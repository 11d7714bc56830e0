// Rig files of two to eight cameras: the model checks, the file format,
// loading, the windows, and composition on every kernel set, banding and
// frame layout. The geometry against an independent renderer is in
// wide_render_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compose/compose.h"
#include "compose/rows.h"
#include "support/compose_image.h"
#include "support/config_fixture.h"
#include "support/wide_rig.h"
#include "zelvo.h"

namespace {

using zelvo_test::DescribedFrame;
using zelvo_test::ImageLayout;
using zelvo_test::RigModel;

// The largest 16-bit row count, passed to mean "down to the window's last row" whatever its
// height. It is odd, yet accepted from an even first row, while an odd count that ends inside the
// window is refused.
constexpr std::uint16_t kAllRows = 65535;

// A file that is missing or cannot be opened gives an empty vector, not an error, so the
// comparisons with expected bytes also fail when the file has gone.
std::vector<std::uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// CRC-32 (IEEE), written here from its definition for patching files.
std::uint32_t Crc32(const std::uint8_t* p, std::size_t n)
{
    // The register starts at all ones and is inverted at the end; the bytes go in lowest bit
    // first, which is why the polynomial is in its reflected form. The ASCII digits 1 to 9 give
    // 0xCBF43926, a quick check after any change here.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Recomputes the checksum over everything but the last four bytes and stores it there, low byte
// first. A test calls this after patching a field, so that the checksum matches and the field
// alone is the reason to refuse the file. The buffer must hold at least four bytes, or the
// subtraction wraps round.
void FixCrc(std::vector<std::uint8_t>& bytes)
{
    const std::uint32_t crc = Crc32(bytes.data(), bytes.size() - 4);
    for (int k = 0; k < 4; ++k) bytes[bytes.size() - 4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
}

// Stores v as eight bytes, low byte first, on a host of any byte order. The caller keeps at + 8
// within the buffer and calls FixCrc afterwards, as the stored checksum no longer matches.
void PutDouble(std::vector<std::uint8_t>& bytes, std::size_t at, double v)
{
    std::uint64_t bits;
    // Copying the bytes is the defined way to see a double's bits; reading it through an integer
    // pointer would break the aliasing rules.
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; ++k) bytes[at + k] = static_cast<std::uint8_t>(bits >> (8 * k));
}

// Three 64 x 48 cameras 0.8 radians apart on a cylinder.
RigModel SmallRig() { return zelvo_test::CylindricalRig(3, 64, 48, 50.0, 0.8, 224, 48, 8, -0.05); }

// Holds one load for the length of a scope. The record is zeroed before the load, and the
// destructor releases it whether the load succeeded or not, so a test may return early from a
// failed ASSERT. Do not copy it: both copies would release the same buffers.
struct Loaded {
    CombineParam ctx{};
    std::uint8_t code = 0xFF;
    explicit Loaded(const std::string& path) { code = Zelvo_InitCombineParam(&ctx, path.c_str()); }
    ~Loaded() { Zelvo_ReleaseRC(&ctx); }
};

// ---- model checks ----------------------------------------------------------

TEST(CreateRig, BadModelsGiveTheirCodeAndLeaveTheTargetAsItWas)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each damage is applied to a fresh SmallRig and makes one change, so the expected code can be
    // put down to that change alone.
    struct Case {
        const char* what;
        std::function<void(RigModel&)> damage;
        std::uint8_t code;
    };
    // The two codes divide the cases: a value that is wrong in itself gives the argument code,
    // while well-formed cameras that show nothing within the output give the coverage code.
    const std::vector<Case> cases = {
        {"one camera", [](RigModel& r) { r.cameras.resize(1); }, ZELVO_ERR_ARGUMENT},
        {"nine cameras", [](RigModel& r) { r.cameras.resize(9, r.cameras[0]); }, ZELVO_ERR_ARGUMENT},
        {"odd frame width", [](RigModel& r) { r.cameras[1].width = 63; }, ZELVO_ERR_ARGUMENT},
        {"zero frame height", [](RigModel& r) { r.cameras[2].height = 0; }, ZELVO_ERR_ARGUMENT},
        {"frame of two columns", [](RigModel& r) { r.cameras[0].width = 2; }, ZELVO_ERR_ARGUMENT},
        {"unknown lens", [](RigModel& r) { r.cameras[0].lens = 2; }, ZELVO_ERR_ARGUMENT},
        {"unknown projection", [](RigModel& r) { r.model.projection = 3; }, ZELVO_ERR_ARGUMENT},
        {"NaN focal length", [nan](RigModel& r) { r.cameras[1].fx = nan; }, ZELVO_ERR_ARGUMENT},
        {"infinite distortion", [inf](RigModel& r) { r.cameras[1].distortion[4] = inf; }, ZELVO_ERR_ARGUMENT},
        {"NaN rotation", [nan](RigModel& r) { r.cameras[2].rotation[4] = nan; }, ZELVO_ERR_ARGUMENT},
        {"zero focal length", [](RigModel& r) { r.cameras[0].fy = 0.0; }, ZELVO_ERR_ARGUMENT},
        {"negative scale", [](RigModel& r) { r.model.scale = -50.0; }, ZELVO_ERR_ARGUMENT},
        {"NaN centre", [nan](RigModel& r) { r.model.centreY = nan; }, ZELVO_ERR_ARGUMENT},
        {"rotation scaled by 1.00001",
         [](RigModel& r) {
             // The rows stay at right angles and only their length is off, by one part in 100000,
             // so the check on unit length has to be tighter than that.
             for (double& x : r.cameras[1].rotation) x *= 1.00001;
         },
         ZELVO_ERR_ARGUMENT},
        {"mirrored rotation",
         [](RigModel& r) {
             // Negating one row leaves all rows orthonormal but turns the determinant from 1 to
             // -1. A test of lengths and angles alone would let this matrix through.
             for (int j = 0; j < 3; ++j) r.cameras[1].rotation[j] = -r.cameras[1].rotation[j];
         },
         ZELVO_ERR_ARGUMENT},
        {"output too wide", [](RigModel& r) { r.model.outputWidth = 16386; }, ZELVO_ERR_ARGUMENT},
        {"output too high", [](RigModel& r) { r.model.outputHeight = 8194; }, ZELVO_ERR_ARGUMENT},
        {"odd output width", [](RigModel& r) { r.model.outputWidth = 223; }, ZELVO_ERR_ARGUMENT},
        {"zero output height", [](RigModel& r) { r.model.outputHeight = 0; }, ZELVO_ERR_ARGUMENT},
        {"odd blend width", [](RigModel& r) { r.model.blendWidth = 7; }, ZELVO_ERR_ARGUMENT},
        {"a camera looking backwards",
         [](RigModel& r) { zelvo_test::YawPitchRotation(3.14159265358979, 0.0, r.cameras[2].rotation); },
         ZELVO_ERR_COVERAGE},
        {"a camera above the output",
         [](RigModel& r) { zelvo_test::YawPitchRotation(0.0, 1.5, r.cameras[0].rotation); }, ZELVO_ERR_COVERAGE},
    };
    const auto dir = zelvo_test::ScratchDir("bad-models");
    const std::string target = (dir / "rig.cfg").string();
    // The target exists beforehand with known contents, so a call that truncates or replaces it
    // before finding the error shows up below.
    zelvo_test::WriteFile(target, {'o', 'l', 'd'});
    for (const Case& c : cases) {
        RigModel rig = SmallRig();
        c.damage(rig);
        EXPECT_EQ(Zelvo_CreateRig(rig.Get(), target.c_str()), c.code) << c.what;
        EXPECT_EQ(ReadBytes(target), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << c.what;
        // One name in the directory means the refused call left no temporary file beside the
        // target.
        EXPECT_EQ(zelvo_test::Listing(dir).size(), 1u) << c.what;
    }
    RigModel rig = SmallRig();
    EXPECT_EQ(Zelvo_CreateRig(nullptr, target.c_str()), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_CreateRig(rig.Get(), nullptr), ZELVO_ERR_ARGUMENT);
    // Get is called here only for what it does to the model. The pointer is cleared after it, and
    // the model is then passed directly, with no further Get in between.
    rig.Get();
    rig.model.cameras = nullptr;
    EXPECT_EQ(Zelvo_CreateRig(&rig.model, target.c_str()), ZELVO_ERR_ARGUMENT);
}

TEST(CreateRig, WritesThroughATemporaryFileAndRefusesWhatItMustNotReplace)
{
    const auto dir = zelvo_test::ScratchDir("create-rig");
    RigModel rig = SmallRig();
    const std::string target = (dir / "rig.cfg").string();
    // The old contents are longer than the new file. Writing over them in place without truncating
    // would leave 5000 bytes, which the size check below would catch.
    zelvo_test::WriteFile(target, std::vector<std::uint8_t>(5000, 1));
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), target.c_str()), ZELVO_OK);
    const std::vector<std::uint8_t> bytes = ReadBytes(target);
    // A 56-byte header, 152 bytes for each camera and a 4-byte checksum: 56 + 456 + 4 = 516 bytes
    // for three cameras.
    ASSERT_EQ(bytes.size(), 56u + 3 * 152 + 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "ZELVORIG");
    EXPECT_EQ(zelvo_test::Listing(dir), (std::set<std::string>{"rig.cfg"}));

    // A directory, a FIFO, a path in a missing directory, an empty name.
    std::filesystem::create_directory(dir / "sub");
    // Nobody reads from this FIFO, so a plain blocking open for writing would hang the test. The
    // call has to refuse it without waiting for a reader.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& path : {(dir / "sub").string(), (dir / "fifo").string(),
                                    (dir / "missing" / "rig.cfg").string(), std::string()})
        EXPECT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_ERR_FILE) << path;
    // The three names are still there and nothing was added: the failed calls replaced neither the
    // FIFO nor the directory and cleaned up after themselves.
    EXPECT_EQ(zelvo_test::Listing(dir), (std::set<std::string>{"fifo", "rig.cfg", "sub"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
}

// ---- the file and loading --------------------------------------------------

TEST(RigFile, LoadsWithTheWindowsOfItsModel)
{
    RigModel rig = SmallRig();
    const std::string path = zelvo_test::TempPath("rig.cfg");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
    Loaded l(path);
    ASSERT_EQ(l.code, ZELVO_OK);
    EXPECT_NE(l.ctx.map, nullptr);
    EXPECT_NE(l.ctx.output, nullptr);
    EXPECT_EQ(l.ctx.mapWidth, 224);
    EXPECT_EQ(l.ctx.mapHeight, 48);
    std::uint16_t w = 0, h = 0;
    // Mode 0 is the whole output, so its size is that of the map; mode 1 below is the cropped
    // window.
    ASSERT_EQ(Zelvo_SetShowMode(0, &l.ctx, &w, &h), ZELVO_OK);
    EXPECT_EQ(w, 224);
    EXPECT_EQ(h, 48);
    ASSERT_EQ(Zelvo_SetShowMode(1, &l.ctx, &w, &h), ZELVO_OK);
    // The cylinder bends the cameras' top and bottom rows: the cropped
    // window loses rows and the ends beyond the outer cameras.
    EXPECT_GT(w, 100);
    EXPECT_LT(w, 224);
    EXPECT_GT(h, 20);
    EXPECT_LE(h, 48);
    // A chroma sample covers two columns and two rows, so a window starting on an odd column or
    // row would split one.
    EXPECT_EQ(l.ctx.cropStartX % 2, 0);
    EXPECT_EQ(l.ctx.cropStartY % 2, 0);
    // The destructor of l releases the record a second time at the end of the scope, so this test
    // also needs release to accept a record that is already released.
    EXPECT_EQ(Zelvo_ReleaseRC(&l.ctx), ZELVO_OK);
    EXPECT_EQ(l.ctx.map, nullptr);
    EXPECT_EQ(l.ctx.output, nullptr);
}

TEST(RigFile, DamagedFilesGiveSevenAndLoadNothing)
{
    RigModel rig = SmallRig();
    const std::string good = zelvo_test::TempPath("good.cfg");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), good.c_str()), ZELVO_OK);
    const std::vector<std::uint8_t> bytes = ReadBytes(good);
    const std::size_t camera1 = 56 + 152;  // the second camera's record
    // The damage works on a copy of a good file's bytes. Unlike Zelvo_CreateRig, which has a code
    // for each kind of error, loading answers every case here with the one load code.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // Entries without FixCrc change the length or leave the checksum wrong. Those with it carry a
    // matching checksum, so they get past that test and reach the one on the patched field. FixCrc
    // must come last in each, after the bytes it covers have changed.
    const std::vector<Case> cases = {
        {"empty", [](auto& b) { b.clear(); }},
        {"magic only", [](auto& b) { b.resize(8); }},
        {"header only", [](auto& b) { b.resize(56); }},
        {"last byte missing", [](auto& b) { b.pop_back(); }},
        {"a byte more", [](auto& b) { b.push_back(0); }},
        {"a flipped bit", [](auto& b) { b[100] ^= 0x10; }},
        {"CRC damaged", [](auto& b) { b.back() ^= 1; }},
        {"version 2", [](auto& b) { b[8] = 2; FixCrc(b); }},
        {"length field wrong", [](auto& b) { b[12] = static_cast<std::uint8_t>(b[12] + 1); FixCrc(b); }},
        {"camera count 4 in a file of three", [](auto& b) { b[16] = 4; FixCrc(b); }},
        {"reserved bytes set", [](auto& b) { b[30] = 1; FixCrc(b); }},
        {"NaN focal length", [camera1](auto& b) { PutDouble(b, camera1 + 8, std::nan("")); FixCrc(b); }},
        {"unknown lens", [camera1](auto& b) { b[camera1 + 4] = 7; FixCrc(b); }},
        {"a camera that covers nothing",
         [camera1](auto& b) {
             double r[9];
             zelvo_test::YawPitchRotation(3.14159265358979, 0.0, r);
             // The rotation is the last thing in a camera's record: nine doubles from offset 80
             // fill bytes 80 to 151 of the 152. For the second camera, the first of them is at 56
             // + 152 + 80 = 288.
             for (int k = 0; k < 9; ++k) PutDouble(b, camera1 + 80 + 8 * k, r[k]);
             FixCrc(b);
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> damaged = bytes;
        c.damage(damaged);
        const std::string path = zelvo_test::TempPath("damaged.cfg");
        zelvo_test::WriteFile(path, damaged);
        Loaded l(path);
        EXPECT_EQ(l.code, ZELVO_ERR_LOAD) << c.what;
        EXPECT_EQ(l.ctx.map, nullptr) << c.what;
        EXPECT_EQ(l.ctx.output, nullptr) << c.what;
    }
}

// A file that starts with the rig magic but is longer than any rig file is
// a three-camera file (here an incomplete one), and a rig file is never
// read as one by the crop update.
TEST(RigFile, NeitherKindIsTakenForTheOther)
{
    RigModel rig = SmallRig();
    const std::string path = zelvo_test::TempPath("rig.cfg");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
    std::vector<std::uint8_t> longer = ReadBytes(path);
    // The first 516 bytes remain a complete rig file with a valid checksum; only the zeros after
    // them make it something else. A loader that went by the magic and ignored the length would
    // accept it.
    longer.resize(4096, 0);
    const std::string other = zelvo_test::TempPath("long.cfg");
    zelvo_test::WriteFile(other, longer);
    {
        Loaded l(other);
        EXPECT_EQ(l.code, ZELVO_ERR_LOAD);
        EXPECT_EQ(l.ctx.map, nullptr);
    }
    // Taken before the call, so the comparison shows that the refused crop update did not touch
    // the file.
    const std::vector<std::uint8_t> before = ReadBytes(path);
    EXPECT_EQ(Zelvo_UpdateConfigFile(0, 2, 0, 2, path.c_str()), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(ReadBytes(path), before);
}

// ---- the seed's exports on a rig record --------------------------------------

// The bytes written into a FIFO, by a thread of their own, while the
// library loads from it.
std::uint8_t LoadThroughFifo(const std::vector<std::uint8_t>& bytes, CombineParam* ctx)
{
    // The writer needs its own thread because opening a FIFO blocks until the other end is opened
    // too, and writing blocks once the pipe is full. Both ends on one thread would wait for each
    // other.
    const std::filesystem::path dir = zelvo_test::ScratchDir("stream");
    const std::string fifo = (dir / "config").string();
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that stops early must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&fifo, &bytes] {
        // Returns only when the library opens the FIFO for reading. A library that failed before
        // opening it would leave this thread waiting here and the join below with it.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A pipe may take fewer bytes than offered, so the loop goes on from what was
            // accepted. With SIGPIPE ignored, a reader that has closed its end makes the write
            // return -1, which ends the loop.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    const std::uint8_t code = Zelvo_InitCombineParam(ctx, fifo.c_str());
    // Joined before returning, since the thread holds references to the local path and to the
    // caller's bytes. Its close is what gives the library the end of the stream.
    writer.join();
    return code;
}

TEST(RigFile, LoadsFromAStreamAsFromAFile)
{
    RigModel rig = SmallRig();
    const std::string path = zelvo_test::TempPath("stream.cfg");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
    const std::vector<std::uint8_t> rigBytes = ReadBytes(path);
    Loaded file(path);
    ASSERT_EQ(file.code, ZELVO_OK);
    {
        CombineParam c{};
        ASSERT_EQ(LoadThroughFifo(rigBytes, &c), ZELVO_OK);
        // Compares the fields from mapWidth up to and including cropEndY in one go. This rests on
        // the struct's declaration order; the pointers are left out, since two loads have
        // different buffers.
        EXPECT_EQ(std::memcmp(&c.mapWidth, &file.ctx.mapWidth,
                              offsetof(CombineParam, cropEndY) + sizeof c.cropEndY - offsetof(CombineParam, mapWidth)),
                  0);
        // Room for eight cameras, the largest rig, though this one has three.
        ZelvoCamera cameras[8];
        ZelvoRigModel model{};
        EXPECT_EQ(Zelvo_GetRigModel(&c, &model, cameras, 8), ZELVO_OK);
        EXPECT_EQ(model.cameraCount, 3u);
        Zelvo_ReleaseRC(&c);
    }
    {
        // A three-camera config file: the header, then its table.
        const zelvo_test::Header h = zelvo_test::CameraHeader(32, 2);
        const std::vector<std::uint8_t> bytes = zelvo_test::ConfigBytes(h, zelvo_test::UniformTable(h, 0));
        CombineParam c{};
        ASSERT_EQ(LoadThroughFifo(bytes, &c), ZELVO_OK);
        // Three cameras of 32 columns side by side: 3 * 32 = 96.
        EXPECT_EQ(c.mapWidth, 96);
        EXPECT_EQ(c.mapHeight, 2);
        Zelvo_ReleaseRC(&c);
    }
    std::vector<std::uint8_t> longer = rigBytes;
    // A pipe has no size to ask for beforehand, so the surplus can be noticed only by reading past
    // the end of the rig data.
    longer.resize(rigBytes.size() + 2000, 0);
    const std::vector<std::uint8_t> cut(rigBytes.begin(), rigBytes.end() - 4);
    const std::vector<std::uint8_t> magicOnly(rigBytes.begin(), rigBytes.begin() + 8);
    // These ten bytes do not begin with the rig magic, so they stand for a three-camera header
    // that ends too early.
    const std::vector<std::uint8_t> shortHeader(10, 1);
    // The entries hold references, not copies, so the four vectors have to outlive this array.
    const struct {
        const char* what;
        const std::vector<std::uint8_t>& bytes;
    } damaged[] = {{"more after a rig file", longer}, {"a cut rig file", cut}, {"the magic alone", magicOnly},
                   {"a cut header", shortHeader}};
    for (const auto& d : damaged) {
        CombineParam c{};
        EXPECT_EQ(LoadThroughFifo(d.bytes, &c), ZELVO_ERR_LOAD) << d.what;
        EXPECT_EQ(c.map, nullptr) << d.what;
        EXPECT_EQ(c.output, nullptr) << d.what;
        Zelvo_ReleaseRC(&c);
    }
}

TEST(RigRecord, ThreeCameraExportsRefuseIt)
{
    RigModel rig = SmallRig();
    const std::string path = zelvo_test::TempPath("rig.cfg");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
    Loaded l(path);
    ASSERT_EQ(l.code, ZELVO_OK);
    // Frames that would fit a three-camera table of the same size.
    const int W = 224 / 3 + (224 / 3) % 2;
    // W is 74 here: 224 / 3 gives 74, already even, so nothing is added. A luma plane is 74 x 48
    // and a chroma plane 37 x 24. One buffer of each serves all three cameras, as no call should
    // get as far as using the pixels.
    std::vector<std::uint8_t> y(static_cast<std::size_t>(W) * 48, 7), c(static_cast<std::size_t>(W / 2) * 24, 7);
    // A copy of the record's own output buffer, I420 of 224 * 48 * 3 / 2 = 16128 bytes, to show
    // that the two calls that write there leave it alone.
    std::vector<std::uint8_t> untouched(l.ctx.output, l.ctx.output + 224 * 48 * 3 / 2);
    EXPECT_EQ(Zelvo_GetCombineImage(y.data(), c.data(), c.data(), y.data(), c.data(), c.data(), y.data(), c.data(),
                                    c.data(), static_cast<std::uint16_t>(W), 48, &l.ctx),
              ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_GetCombineImageRows(y.data(), c.data(), c.data(), y.data(), c.data(), c.data(), y.data(),
                                        c.data(), c.data(), static_cast<std::uint16_t>(W), 48, 0, 2, &l.ctx),
              ZELVO_ERR_ARGUMENT);
    EXPECT_TRUE(std::equal(untouched.begin(), untouched.end(), l.ctx.output));
    ZelvoImage frame{};
    frame.planes[0] = y.data();
    frame.planes[1] = frame.planes[2] = c.data();
    frame.strides[0] = W;
    frame.strides[1] = frame.strides[2] = W / 2;
    // Larger than the 16128 bytes of the described image, so the comparison below also covers
    // writes past its end.
    std::vector<std::uint8_t> out(224 * 48 * 2, 0x33);
    ZelvoImage o{};
    o.planes[0] = out.data();
    o.planes[1] = out.data() + 224 * 48;
    o.planes[2] = out.data() + 224 * 48 + 112 * 24;
    o.strides[0] = 224;
    o.strides[1] = o.strides[2] = 112;
    EXPECT_EQ(Zelvo_ComposeImage(&frame, &frame, &frame, static_cast<std::uint16_t>(W), 48, &o, 0, kAllRows, &l.ctx),
              ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(out, std::vector<std::uint8_t>(224 * 48 * 2, 0x33));
    // Beyond composition, the calls that change settings or measure are refused on a rig record
    // too when they are the three-camera ones; rigs have their own calls for exposure.
    ZelvoEnhanceSettings settings{ZELVO_ENHANCE_ALL, 0, 0};
    EXPECT_EQ(Zelvo_SetEnhancedMode(&l.ctx, &settings), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_MeasureExposure(&frame, &frame, &frame, static_cast<std::uint16_t>(W), 48, &l.ctx),
              ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(Zelvo_SetBackground(&l.ctx, 16, 128, 128), ZELVO_ERR_ARGUMENT);
}

// ---- composition -------------------------------------------------------------

// A rig record and its cameras' frames, composed into described outputs.
struct RigScene {
    // Must be initialised before the constructor's body runs, which writes the rig to a file,
    // loads it into ctx and draws one random frame for each camera.
    RigModel rig;
    CombineParam ctx{};
    // Owns the pixel memory that the images returned by Frames point to.
    std::vector<std::unique_ptr<DescribedFrame>> frames;
    std::vector<std::vector<std::uint8_t>> packed;  // each frame as packed I420

    // Uses EXPECT throughout because ASSERT returns from the function, which a constructor does
    // not allow. If a step fails, the scene still exists and the test goes on with an unusable
    // record.
    RigScene(RigModel model, std::mt19937& rng, const std::string& name) : rig(std::move(model))
    {
        const std::string path = zelvo_test::TempPath(name);
        EXPECT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK) << name;
        EXPECT_EQ(Zelvo_InitCombineParam(&ctx, path.c_str()), ZELVO_OK) << name;
        for (const ZelvoCamera& c : rig.cameras) {
            zelvo_test::PlainFrame f(c.width, c.height, rng);
            // Planes are joined in the order Y, U, V. Tests that want flat frames overwrite these
            // bytes later, and Frames picks up the change on its next call.
            std::vector<std::uint8_t> p = f.y;
            p.insert(p.end(), f.u.begin(), f.u.end());
            p.insert(p.end(), f.v.begin(), f.v.end());
            packed.push_back(std::move(p));
        }
    }
    ~RigScene() { Zelvo_ReleaseRC(&ctx); }

    // The frames in the given layouts (one per camera, cycling).
    std::vector<ZelvoImage> Frames(const std::vector<ImageLayout>& layouts, std::mt19937& rng, int guard = 0)
    {
        // Frees the frames of the previous call, so images returned earlier point to freed memory
        // from here on. ComposePacked calls Frames too, and so has the same effect on images a
        // test still holds.
        frames.clear();
        std::vector<ZelvoImage> images;
        for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
            const ZelvoCamera& c = rig.cameras[i];
            auto f = std::make_unique<DescribedFrame>(layouts[i % layouts.size()], c.width, c.height, guard);
            // The plane offsets follow from this: for 64 x 48, luma is 3072 bytes, U starts at
            // 3072, V at 3072 + 768 = 3840, and the frame ends at 4608.
            const std::size_t luma = std::size_t{c.width} * c.height;
            f->Load(packed[i].data(), packed[i].data() + luma, packed[i].data() + luma + luma / 4);
            // Random bytes in the padding make a composition that reads beyond a row's pixels
            // differ from the expected output.
            f->ScramblePadding(rng);
            // Copies the description, not the pixels. Moving the unique_ptr into the list
            // afterwards does not move the frame, so the copied pointers stay valid.
            images.push_back(*f->Image());
            frames.push_back(std::move(f));
        }
        return images;
    }

    // Sets the mode the record is already in, just to have its window's size returned. Tests may
    // therefore assign showMode directly and ask here afterwards.
    void WindowSize(int* w, int* n)
    {
        std::uint16_t ww = 0, nn = 0;
        Zelvo_SetShowMode(ctx.showMode, &ctx, &ww, &nn);
        *w = ww;
        *n = nn;
    }
};

// Composes the whole current window with one kernel set and packed frames, and returns it without
// padding. The result depends on the record's show mode and on whatever s.packed holds at the
// time.
std::vector<std::uint8_t> ComposePacked(const zelvo::compose::RowKernels& kernels, RigScene& s, std::mt19937& rng,
                                        std::uint8_t* code)
{
    int w = 0, n = 0;
    s.WindowSize(&w, &n);
    DescribedFrame out(ImageLayout{}, w, n);
    // A known fill beforehand makes the result the same from run to run even for pixels that
    // composition failed to write.
    out.FillRows(0xC7);
    std::vector<ZelvoImage> frames = s.Frames({ImageLayout{}}, rng);
    *code = zelvo::compose::ComposeRigWith(kernels, frames.data(), static_cast<std::uint32_t>(frames.size()),
                                           out.Image(), 0, kAllRows, &s.ctx);
    return out.Packed();
}

// Two lenses back to back whose outputs close into a full turn. Each sees 95 degrees from its
// axis, 5 more than half a sphere needs, so the two overlap in a narrow ring where the seams lie.
RigModel FisheyePair()
{
    RigModel rig;
    for (int i = 0; i < 2; ++i) {
        ZelvoCamera c{};
        c.width = 96;
        c.height = 96;
        c.lens = ZELVO_LENS_FISHEYE;
        // 190 degrees across the image circle's diameter of 94 pixels.
        c.fx = c.fy = 47.0 / (95.0 * 3.14159265358979 / 180.0);
        // The middle of 96 pixels numbered from 0: (96 - 1) / 2 = 47.5.
        c.cx = c.cy = 47.5;
        c.distortion[0] = 0.01;
        c.distortion[1] = -0.002;
        zelvo_test::YawPitchRotation(i * 3.14159265358979, 0.0, c.rotation);
        rig.cameras.push_back(c);
    }
    rig.model.projection = ZELVO_PROJECTION_SPHERICAL;
    rig.model.outputWidth = 192;
    rig.model.outputHeight = 96;
    // Pixels per radian, chosen so that a whole turn is exactly the 192 columns. The rig then
    // closes on itself at the left and right edges; changing outputWidth without this would open a
    // gap or repeat part of the view.
    rig.model.scale = 192 / (2 * 3.14159265358979323846);
    rig.model.centreX = 96.0;
    rig.model.centreY = 47.5;
    rig.model.blendWidth = 6;
    return rig;
}

// The helper gets a width of 0, as the true width is set below along with a scale that makes 190
// columns one full turn. Each camera has 190 / 6 = 31.67 columns, so the seams do not fall on
// evenly spaced whole columns.
RigModel SixAround()
{
    RigModel rig = zelvo_test::CylindricalRig(6, 48, 40, 30.0, 3.14159265358979323846 / 3, 0, 40, 10, -0.1);
    rig.model.outputWidth = 190;
    rig.model.scale = 190 / (2 * 3.14159265358979323846);
    rig.model.centreX = 95.0;
    return rig;
}

// Takes the cameras of a cylindrical rig and projects them onto a plane instead. Their axes have
// to stay well within 90 degrees of the plane's normal, where a direction no longer meets the
// plane; 0.6 radians is about 34 degrees.
RigModel PlanarTriple()
{
    RigModel rig = zelvo_test::CylindricalRig(3, 40, 32, 30.0, 0.6, 136, 36, 6);
    rig.model.projection = ZELVO_PROJECTION_PLANAR;
    rig.model.scale = 30.0;
    return rig;
}

// Rows of more chroma samples than the walk composes at a time for U,V
// pairs.
RigModel ThreeWide() { return zelvo_test::CylindricalRig(3, 2400, 8, 1000.0, 1.5, 4400, 8, 32); }

// Keeps a function, not a model, so that every test builds a rig of its own and can change it
// freely.
struct NamedRig {
    const char* name;
    RigModel (*make)();
};
// The order matters: the exposure test takes entries 0 and 2 by index, for an odd and an even
// number of cameras. Add new rigs at the end.
const NamedRig kRigs[] = {{"three cylindrical", SmallRig},
                          {"fisheye pair", FisheyePair},
                          {"six around", SixAround},
                          {"planar three", PlanarTriple},
                          {"three wide", ThreeWide}};

// The plain kernels compose each window once in packed form, and that is the reference. Every
// available set then has to reach the same bytes from random layouts and in shuffled bands, so
// neither the kernels, the memory layout nor the order of rows may influence a pixel.
TEST(ComposeRig, EverySetLayoutAndBandGivesThePlainBytes)
{
    std::mt19937 rng(25);
    for (const NamedRig& named : kRigs) {
        RigScene s(named.make(), rng, "rig.cfg");
        for (std::uint8_t mode : {0, 1}) {
            s.ctx.showMode = mode;
            std::uint8_t code = 0xFF;
            // Has to come before the frames of the trials are made, since it replaces the scene's
            // frames.
            const std::vector<std::uint8_t> expected = ComposePacked(zelvo::compose::PlainRowKernels(), s, rng, &code);
            ASSERT_EQ(code, ZELVO_OK) << named.name;
            int w = 0, n = 0;
            s.WindowSize(&w, &n);
            for (const auto& set : zelvo::compose::AvailableRowKernels()) {
                for (int trial = 0; trial < 4; ++trial) {
                    std::vector<ImageLayout> layouts;
                    for (std::size_t i = 0; i < s.rig.cameras.size(); ++i)
                        layouts.push_back(zelvo_test::RandomLayout(rng, s.rig.cameras[i].width));
                    const ImageLayout outLayout = zelvo_test::RandomLayout(rng, w);
                    // The guard runs through 0, 1, 2 and 0 over the four trials and is the same
                    // for the output and the input frames.
                    DescribedFrame out(outLayout, w, n, trial % 3);
                    out.FillRows(0xC7);
                    std::vector<ZelvoImage> frames = s.Frames(layouts, rng, trial % 3);
                    // Bands of random even heights, in a random order.
                    std::vector<int> starts;
                    // Steps of 2 to 16 rows keep each start even, as a chroma row serves two luma
                    // rows and an odd first row is refused.
                    for (int r = 0; r < n;) {
                        starts.push_back(r);
                        r += 2 * zelvo_test::UniformInt(rng, 1, 8);
                    }
                    std::shuffle(starts.begin(), starts.end(), rng);
                    for (std::size_t b = 0; b < starts.size(); ++b) {
                        const int first = starts[b];
                        // No step is longer than 16 rows, so bands of 16 leave no gaps; they may
                        // overlap, and composing a row twice must give the same bytes. Starts of
                        // 0, 6 and 20, for example, give rows 0-15, 6-21 and 20-35. A band may
                        // also reach past the bottom. In trial 0, each runs on to the last row.
                        const int count = trial == 0 ? kAllRows : 16;
                        EXPECT_EQ(zelvo::compose::ComposeRigWith(set.kernels, frames.data(),
                                                                 static_cast<std::uint32_t>(frames.size()), out.Image(),
                                                                 static_cast<std::uint16_t>(first),
                                                                 static_cast<std::uint16_t>(count), &s.ctx),
                                  ZELVO_OK);
                    }
                    const std::string what = std::string(named.name) + " mode " + std::to_string(mode) + " set " +
                                             set.name + " out " + outLayout.Describe();
                    EXPECT_EQ(out.Packed(), expected) << what;
                    // The packed bytes leave out the padding, so writes beyond a row's end have to
                    // be looked for separately.
                    EXPECT_EQ(out.DamagedPadding(), "") << what;
                }
            }
        }
    }
}

// The rig call also accepts a three-camera record, with its frames in the order left, centre,
// right. It must then agree with Zelvo_ComposeImage in both the return code and the output.
TEST(ComposeRig, ThreeCameraRecordGivesComposeImageBytes)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        zelvo_test::Scene s = trial % 2 == 0 ? zelvo_test::RandomScene(rng) : zelvo_test::SmoothScene(rng, 40, 10);
        zelvo_test::DescribedCameras cams(s, zelvo_test::RandomLayout(rng, s.W), zelvo_test::RandomLayout(rng, s.W),
                                          zelvo_test::RandomLayout(rng, s.W), 0, rng);
        int w = 0, n = 0;
        zelvo_test::WindowSize(s, &w, &n);
        // A scene's window can be empty, and an image needs at least one column and row, hence the
        // lower bound of 1 here and below.
        const ImageLayout layout = zelvo_test::RandomLayout(rng, std::max(w, 1));
        DescribedFrame a(layout, std::max(w, 1), std::max(n, 1)), b(layout, std::max(w, 1), std::max(n, 1));
        a.FillRows(0xC7);
        b.FillRows(0xC7);
        // The code is kept rather than expected to be OK: where a scene is refused, the rig call
        // has to refuse it with the same code.
        const std::uint8_t expected = Zelvo_ComposeImage(cams.left->Image(), cams.centre->Image(), cams.right->Image(),
                                                         static_cast<std::uint16_t>(s.W), static_cast<std::uint16_t>(s.H),
                                                         a.Image(), 0, kAllRows, &s.context);
        const ZelvoImage frames[3] = {*cams.left->Image(), *cams.centre->Image(), *cams.right->Image()};
        EXPECT_EQ(Zelvo_ComposeRig(frames, 3, b.Image(), 0, kAllRows, &s.context), expected);
        // Compares the whole buffers, padding included. Both outputs have the same layout and were
        // filled alike.
        EXPECT_EQ(a.AllBytes(), b.AllBytes()) << "trial " << trial;
        EXPECT_EQ(Zelvo_ComposeRig(frames, 2, b.Image(), 0, kAllRows, &s.context), ZELVO_ERR_ARGUMENT);
    }
}

// Each case breaks one condition of a call that would otherwise succeed, and the output's bytes,
// padding included, must stay as they were.
TEST(ComposeRig, BadCallsGiveSixAndWriteNothing)
{
    std::mt19937 rng(9);
    RigScene s(SmallRig(), rng, "rig.cfg");
    std::vector<ZelvoImage> frames = s.Frames({ImageLayout{}}, rng);
    DescribedFrame out(ImageLayout{}, 224, 48);
    out.FillRows(0xC7);
    const std::vector<std::uint8_t> untouched = out.AllBytes();
    // The call receives its own copy of the frame descriptions, so a pointer or stride changed in
    // one case does not carry over to the next. The pixels behind them are shared.
    struct Case {
        const char* what;
        std::function<std::uint8_t(std::vector<ZelvoImage>&, ZelvoImage*, CombineParam*)> call;
    };
    const std::vector<Case> cases = {
        {"no frames", [](auto&, ZelvoImage* o, CombineParam* c) { return Zelvo_ComposeRig(nullptr, 3, o, 0, kAllRows, c); }},
        {"two frames", [](auto& f, ZelvoImage* o, CombineParam* c) { return Zelvo_ComposeRig(f.data(), 2, o, 0, kAllRows, c); }},
        {"no output", [](auto& f, ZelvoImage*, CombineParam* c) { return Zelvo_ComposeRig(f.data(), 3, nullptr, 0, kAllRows, c); }},
        {"no context", [](auto& f, ZelvoImage* o, CombineParam*) { return Zelvo_ComposeRig(f.data(), 3, o, 0, kAllRows, nullptr); }},
        {"odd first row", [](auto& f, ZelvoImage* o, CombineParam* c) { return Zelvo_ComposeRig(f.data(), 3, o, 1, 4, c); }},
        {"band ending inside a pair", [](auto& f, ZelvoImage* o, CombineParam* c) { return Zelvo_ComposeRig(f.data(), 3, o, 0, 3, c); }},
        {"null plane", [](auto& f, ZelvoImage* o, CombineParam* c) {
             f[1].planes[1] = nullptr;
             return Zelvo_ComposeRig(f.data(), 3, o, 0, kAllRows, c);
         }},
        {"stride below the row", [](auto& f, ZelvoImage* o, CombineParam* c) {
             // One byte short of the 64 luma columns of these cameras.
             f[2].strides[0] = 63;
             return Zelvo_ComposeRig(f.data(), 3, o, 0, kAllRows, c);
         }},
        {"unknown format", [](auto& f, ZelvoImage* o, CombineParam* c) {
             f[0].format = 5;
             return Zelvo_ComposeRig(f.data(), 3, o, 0, kAllRows, c);
         }},
        {"output stride below the row", [](auto& f, ZelvoImage* o, CombineParam* c) {
             // The output description is shared by all cases, so this one changes a copy.
             ZelvoImage narrow = *o;
             narrow.strides[0] = 223;
             return Zelvo_ComposeRig(f.data(), 3, &narrow, 0, kAllRows, c);
         }},
        {"width changed in the record", [](auto& f, ZelvoImage* o, CombineParam* c) {
             // A shallow copy: it shares the map and output buffers with the scene's record, which
             // still owns them. It must not be released, and the changed field goes away with it.
             CombineParam changed = *c;
             changed.mapWidth = 222;
             return Zelvo_ComposeRig(f.data(), 3, o, 0, kAllRows, &changed);
         }},
        {"window past the output", [](auto& f, ZelvoImage* o, CombineParam* c) {
             CombineParam changed = *c;
             // Two columns past the 224 the record was built for. The value is even, so being even
             // cannot be what it is refused for.
             changed.fullEndX = 226;
             return Zelvo_ComposeRig(f.data(), 3, o, 0, kAllRows, &changed);
         }},
        {"released record", [](auto& f, ZelvoImage* o, CombineParam* c) {
             CombineParam changed = *c;
             changed.output = nullptr;
             return Zelvo_ComposeRig(f.data(), 3, o, 0, kAllRows, &changed);
         }},
    };
    for (const Case& c : cases) {
        std::vector<ZelvoImage> damaged = frames;
        EXPECT_EQ(c.call(damaged, out.Image(), &s.ctx), ZELVO_ERR_ARGUMENT) << c.what;
        EXPECT_EQ(out.AllBytes(), untouched) << c.what;
    }
}

// ---- the rules on frames of one value each ---------------------------------

// Luma of the window's row y with camera i's frame all value(i): a
// column's value says whose it is, and values between two neighbours'
// are their blend.
int Rising(std::size_t i) { return 20 + 40 * static_cast<int>(i); }
// For rings with an even number of cameras: neighbours always differ, the last and first included.
// Everything between 40 and 200 is a blend, whereas with Rising the blend of 20 and 220 across the
// edge could hit another camera's value, such as 100, and look unblended.
int Alternating(std::size_t i) { return i % 2 == 0 ? 40 : 200; }

// Fills every plane of camera i with value(i), composes the current window and returns luma row y,
// with the U row that goes with it if asked. The scene's random frames are lost. Rows are cut by
// the map's width, so the record must be in mode 0, whose window is the whole output.
std::vector<int> FlatRow(RigScene& s, int y, std::vector<int>* chromaRow = nullptr, int (*value)(std::size_t) = Rising)
{
    for (std::size_t i = 0; i < s.packed.size(); ++i)
        std::fill(s.packed[i].begin(), s.packed[i].end(), static_cast<std::uint8_t>(value(i)));
    std::mt19937 rng(1);
    std::uint8_t code = 0xFF;
    const std::vector<std::uint8_t> out = ComposePacked(zelvo::compose::PlainRowKernels(), s, rng, &code);
    EXPECT_EQ(code, ZELVO_OK);
    const int w = s.ctx.mapWidth, h = s.ctx.mapHeight;
    std::vector<int> row(out.begin() + static_cast<std::ptrdiff_t>(y) * w, out.begin() + static_cast<std::ptrdiff_t>(y + 1) * w);
    if (chromaRow != nullptr) {
        // U follows the luma plane and has half its width and height. For 120 x 20 and y = 10, the
        // row starts at 2400 + 5 * 60 = 2700.
        const auto u = out.begin() + static_cast<std::ptrdiff_t>(w) * h + static_cast<std::ptrdiff_t>(y / 2) * (w / 2);
        chromaRow->assign(u, u + w / 2);
    }
    return row;
}

// The zones of a row: runs of columns whose value is neither camera's.
std::vector<std::pair<int, int>> BlendRuns(const std::vector<int>& row, int cameras, bool ring,
                                           int (*value)(std::size_t) = Rising)
{
    // Black, 16, counts as pure as well, so columns no camera covers do not pass for a zone.
    auto pure = [&](int v) {
        if (v == 16) return true;
        for (int i = 0; i < cameras; ++i)
            if (v == value(static_cast<std::size_t>(i))) return true;
        return false;
    };
    // Each entry is a zone's first column and its length. On a ring, the length may carry the zone
    // past the last column.
    std::vector<std::pair<int, int>> runs;
    const int n = static_cast<int>(row.size());
    int start = 0;
    if (ring)
        while (start < n && !pure(row[static_cast<std::size_t>(start)])) ++start;  // begin outside a zone
    // i counts the columns visited and x is where that lands. With 180 columns and a zone on 174
    // to 5, start is 6, the zone is met at i = 168 with x = (6 + 168) % 180 = 174, and it is
    // reported once with length 12. From column 0, it would come out as two pieces.
    for (int i = 0; i < n;) {
        const int x = (start + i) % n;
        if (pure(row[static_cast<std::size_t>(x)])) {
            ++i;
            continue;
        }
        int length = 0;
        while (i < n && !pure(row[static_cast<std::size_t>((start + i) % n)])) {
            ++length;
            ++i;
        }
        runs.emplace_back(x, length);
    }
    return runs;
}

// Checks the seam's place and the blend weights against values worked out by hand, for no
// blending, a zone narrower than the overlap and one wider than it.
TEST(ComposeRig, SeamsSitInTheOverlapsMiddleWithZonesOfTheBlendWidth)
{
    std::mt19937 rng(5);
    // Two cameras on a plane, overlapping by a known number of columns on
    // the middle row: camera 0 covers u = 0 .. 59, camera 1 u = 40 .. 99.
    RigModel rig;
    for (int i = 0; i < 2; ++i) {
        ZelvoCamera c{};
        c.width = 60;
        c.height = 20;
        c.lens = ZELVO_LENS_PINHOLE;
        c.fx = c.fy = 50.0;
        // Parallel axes, the principal points shifted apart.
        c.cx = i == 0 ? 29.5 + 20.0 : 29.5 - 20.0;
        c.cy = 9.5;
        zelvo_test::YawPitchRotation(0.0, 0.0, c.rotation);
        rig.cameras.push_back(c);
    }
    rig.model.projection = ZELVO_PROJECTION_PLANAR;
    rig.model.outputWidth = 120;
    rig.model.outputHeight = 20;
    // Equal to the focal length, so one output column is one camera pixel and the coverage can be
    // counted in whole columns.
    rig.model.scale = 50.0;
    rig.model.centreX = 59.5;  // camera 0's pixel x is output column x + 10, ...
    rig.model.centreY = 9.5;
    // The overlap is 20 columns: 0 gives a hard seam, 8 fits inside it, and 30 does not fit and
    // has to be limited to the overlap.
    for (std::uint16_t blend : {0, 8, 30}) {
        rig.model.blendWidth = blend;
        RigScene s(rig, rng, "two.cfg");
        std::vector<int> chroma;
        const std::vector<int> row = FlatRow(s, 10, &chroma);
        // Camera 0 covers output columns 10 .. 69, camera 1 50 .. 109: the
        // overlap is 50 .. 69, its middle at 60.
        for (int x = 0; x < 10; ++x) EXPECT_EQ(row[static_cast<std::size_t>(x)], 16) << x;
        for (int x = 110; x < 120; ++x) EXPECT_EQ(row[static_cast<std::size_t>(x)], 16) << x;
        const auto runs = BlendRuns(row, 2, false);
        // Without blending, column 59 is still camera 0's and column 60 already camera 1's.
        if (blend == 0) {
            EXPECT_TRUE(runs.empty());
            for (int x = 10; x < 60; ++x) EXPECT_EQ(row[static_cast<std::size_t>(x)], 20) << x;
            for (int x = 60; x < 110; ++x) EXPECT_EQ(row[static_cast<std::size_t>(x)], 60) << x;
            continue;
        }
        // The zone of n columns from z gives (20 (z + n - x) + 60 (x - z)) / n:
        // its first column may still be 20 (the first weight is n / n).
        const int half = std::min<int>(blend / 2, 10);
        // For a blend width of 8, half is 4 and the zone is columns 56 to 63: 56 gives 20, 57
        // gives (20 * 7 + 60) / 8 = 25, and 63 gives 55. For 30, half is cut from 15 to 10, and
        // the zone is the whole overlap, 50 to 69.
        const int z = 60 - half, n = 2 * half;
        for (int x = z; x < z + n; ++x)
            EXPECT_EQ(row[static_cast<std::size_t>(x)], (20 * (z + n - x) + 60 * (x - z)) / n) << "blend " << blend << " x " << x;
        // The columns on either side of the zone belong to one camera alone, so the zone is no
        // wider than expected.
        EXPECT_EQ(row[static_cast<std::size_t>(z - 1)], 20);
        EXPECT_EQ(row[static_cast<std::size_t>(z + n)], 60);
        // The chroma row: uncovered, and each camera's alone.
        EXPECT_EQ(chroma[4], 128);   // luma columns 8, 9: uncovered
        EXPECT_EQ(chroma[10], 20);   // well inside camera 0
        EXPECT_EQ(chroma[50], 60);   // well inside camera 1
    }
}

// Where the output is a full turn, the last camera and the first are neighbours as well, and their
// zone lies partly at the right end of the row and partly at the left.
TEST(ComposeRig, RingsBlendAcrossTheOutputsEdges)
{
    std::mt19937 rng(6);
    // Six cameras whose seams fall on multiples of 60 degrees, one of them
    // on the output's left and right edges.
    RigModel rig = zelvo_test::CylindricalRig(6, 48, 40, 20.0, 3.14159265358979323846 / 3, 0, 40, 12, 0.0);
    for (int i = 0; i < 6; ++i)
        zelvo_test::YawPitchRotation((i + 0.5) * 3.14159265358979323846 / 3 - 3.14159265358979323846, 0.0,
                                     rig.cameras[static_cast<std::size_t>(i)].rotation);
    // At 180 columns to the turn, 60 degrees are 30 columns. The cameras look along -150, -90,
    // -30, 30, 90 and 150 degrees, which puts the seams at columns 30, 60, 90, 120 and 150 and on
    // the edge itself.
    rig.model.outputWidth = 180;
    rig.model.scale = 180 / (2 * 3.14159265358979323846);
    rig.model.centreX = 90.0;
    RigScene s(rig, rng, "ring.cfg");
    const std::vector<int> row = FlatRow(s, 20, nullptr, Alternating);
    const auto runs = BlendRuns(row, 6, true, Alternating);
    // Six cameras in a ring have six seams; an open row would have five. Later checks index
    // nothing, but they mean little if this fails, so the test stops here.
    ASSERT_EQ(runs.size(), 6u);
    bool acrossTheEdge = false;
    for (const auto& [start, length] : runs) {
        // Twelve columns, the first of which may still show the first camera.
        EXPECT_GE(length, 11) << start;
        EXPECT_LE(length, 12) << start;
        if (start + length > 180) acrossTheEdge = true;
    }
    EXPECT_TRUE(acrossTheEdge);
    // Six cameras cover the full turn at this row, so no column may be black, least of all near
    // the edges.
    for (int v : row) EXPECT_NE(v, 16);
}

// The table is built from the model with the library's own arithmetic:
// these bytes are the same on every platform and compiler.
TEST(ComposeRig, PinnedBytesOfAFixedRig)
{
    RigModel rig = zelvo_test::CylindricalRig(3, 64, 48, 50.0, 0.8, 224, 48, 8, -0.2);
    // Makes the middle camera's lens differ from its neighbours, so that these two coefficients
    // also influence the pinned bytes.
    rig.cameras[1].distortion[2] = 0.001;
    rig.cameras[1].distortion[3] = -0.002;
    const std::string path = zelvo_test::TempPath("pinned.cfg");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
    Loaded l(path);
    ASSERT_EQ(l.code, ZELVO_OK);
    // Frames from a fixed generator.
    std::uint32_t state = 12345;
    // Owns the pixels that the frames' plane pointers refer to, three planes for each of three
    // cameras, and so has to live until the composition is done.
    std::vector<std::vector<std::uint8_t>> planes;
    std::vector<ZelvoImage> frames(3);
    planes.reserve(9);
    for (int i = 0; i < 3; ++i) {
        for (int p = 0; p < 3; ++p) {
            planes.emplace_back(p == 0 ? 64 * 48 : 32 * 24);
            for (auto& b : planes.back()) {
                // The product wraps modulo 2 to the 32, which unsigned arithmetic guarantees
                // everywhere. The top byte is taken because the low bits of such a generator
                // repeat quickly. The first state is 87628868, which gives the byte 5. Drawing the
                // planes in another order would change the hash below.
                state = state * 1664525u + 1013904223u;
                b = static_cast<std::uint8_t>(state >> 24);
            }
            frames[static_cast<std::size_t>(i)].planes[p] = planes.back().data();
            frames[static_cast<std::size_t>(i)].strides[p] = p == 0 ? 64 : 32;
        }
    }
    std::vector<std::uint8_t> out(224 * 48 * 3 / 2);
    ZelvoImage o{};
    o.planes[0] = out.data();
    o.planes[1] = out.data() + 224 * 48;
    o.planes[2] = o.planes[1] + 112 * 24;
    o.strides[0] = 224;
    o.strides[1] = o.strides[2] = 112;
    ASSERT_EQ(Zelvo_ComposeRig(frames.data(), 3, &o, 0, kAllRows, &l.ctx), ZELVO_OK);
    std::uint64_t hash = 1469598103934665603ull;
    // Each byte is mixed in before the multiplication, so the result depends on the order of the
    // bytes as well as their values: Y, then U, then V. On a mismatch, the value found is printed
    // in hexadecimal.
    for (std::uint8_t b : out) hash = (hash ^ b) * 1099511628211ull;
    EXPECT_EQ(hash, 0x2720f8c942f06950ull) << std::hex << hash;
    // The crop window is found from the same model, so its four bounds are pinned too.
    EXPECT_EQ(l.ctx.cropStartX, 42);
    EXPECT_EQ(l.ctx.cropEndX, 182);
    EXPECT_EQ(l.ctx.cropStartY, 2);
    EXPECT_EQ(l.ctx.cropEndY, 46);
}

}  // namespace

namespace {

// What went into the file has to come back from the loaded record unchanged, down to the last bit
// of each number.
TEST(RigRecord, GivesItsModelBack)
{
    RigModel rig = SmallRig();
    const std::string path = zelvo_test::TempPath("rig.cfg");
    ASSERT_EQ(Zelvo_CreateRig(rig.Get(), path.c_str()), ZELVO_OK);
    Loaded l(path);
    ASSERT_EQ(l.code, ZELVO_OK);
    ZelvoRigModel model{};
    ZelvoCamera cameras[8]{};
    // Room for two cameras is too little for three. The call has to refuse it without writing a
    // part of the answer, so the count stays 0.
    EXPECT_EQ(Zelvo_GetRigModel(&l.ctx, &model, cameras, 2), ZELVO_ERR_ARGUMENT);
    EXPECT_EQ(model.cameraCount, 0u);
    ASSERT_EQ(Zelvo_GetRigModel(&l.ctx, &model, cameras, 8), ZELVO_OK);
    EXPECT_EQ(model.cameraCount, 3u);
    // The returned model points to the caller's array, so it is usable only as long as that array
    // is.
    EXPECT_EQ(model.cameras, cameras);
    EXPECT_EQ(model.outputWidth, rig.model.outputWidth);
    EXPECT_EQ(model.scale, rig.model.scale);
    EXPECT_EQ(model.blendWidth, rig.model.blendWidth);
    // Compares the raw bytes, so the doubles must be identical and not merely close.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(&cameras[k], &rig.cameras[static_cast<std::size_t>(k)], sizeof(ZelvoCamera)), 0);
    EXPECT_EQ(Zelvo_GetRigModel(nullptr, &model, cameras, 8), ZELVO_ERR_ARGUMENT);
    // A three-camera record has no rig model.
    zelvo_test::Scene s(8, 4);
    EXPECT_EQ(Zelvo_GetRigModel(&s.context, &model, cameras, 8), ZELVO_ERR_ARGUMENT);
}

}  // namespace

namespace {

// Flat frames whose levels above black differ by a gain per camera, and
// whose chroma differs by that gain and an offset: one measurement brings
// every camera to the middle one's levels.
TEST(RigExposure, MatchesEveryCameraToTheMiddleOne)
{
    std::mt19937 rng(11);
    for (const NamedRig& named : {kRigs[0], kRigs[2]}) {
        RigScene s(named.make(), rng, "exposure.cfg");
        const std::size_t n = s.rig.cameras.size();
        // With an even number, the lower of the two middle cameras is the reference: index 1 of
        // three, index 2 of six.
        const std::size_t middle = (n - 1) / 2;
        std::vector<double> gains;
        // These are the corrections the measurement should find: 0.7, 1.0 and 0.9 for three
        // cameras. A camera's frame is made by dividing by its gain, so multiplying by it restores
        // the middle camera's level.
        for (std::size_t i = 0; i < n; ++i) gains.push_back(i == middle ? 1.0 : 0.7 + 0.1 * static_cast<double>(i));
        // Works above black for luma and around 128 for chroma. A gain of 0.7 gives Y = 16 +
        // 142.9, rounded to 159, U = 157 + 3 = 160 and V = 94; the middle camera has 116, 148 and
        // 104. The extra 3 on U cannot be undone by a gain and needs the offset.
        auto fill = [&](const std::vector<double>& g) {
            for (std::size_t i = 0; i < n; ++i) {
                const ZelvoCamera& c = s.rig.cameras[i];
                const std::size_t luma = std::size_t{c.width} * c.height;
                std::vector<std::uint8_t>& p = s.packed[i];
                std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(luma),
                          static_cast<std::uint8_t>(std::lround(16 + 100 / g[i])));
                std::fill(p.begin() + static_cast<std::ptrdiff_t>(luma),
                          p.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4),
                          static_cast<std::uint8_t>(std::lround(128 + 20 / g[i]) + (i == middle ? 0 : 3)));
                std::fill(p.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4), p.end(),
                          static_cast<std::uint8_t>(std::lround(128 - 24 / g[i])));
            }
        };
        fill(gains);
        ZelvoEnhanceSettings bad{ZELVO_ENHANCE_EXPOSURE | ZELVO_ENHANCE_CHROMA, 0, 0};
        EXPECT_EQ(Zelvo_SetEnhancedMode(&s.ctx, &bad), ZELVO_ERR_ARGUMENT);
        std::vector<ZelvoImage> frames = s.Frames({ImageLayout{}}, rng);
        // The settings just refused must not have switched anything on: measuring still fails
        // because the mode is off.
        EXPECT_EQ(Zelvo_MeasureRigExposure(frames.data(), static_cast<std::uint32_t>(n), &s.ctx), ZELVO_ERR_ARGUMENT);
        ZelvoEnhanceSettings on{ZELVO_ENHANCE_EXPOSURE, 1000000, 33333};
        ASSERT_EQ(Zelvo_SetEnhancedMode(&s.ctx, &on), ZELVO_OK);
        EXPECT_EQ(Zelvo_MeasureRigExposure(frames.data(), static_cast<std::uint32_t>(n - 1), &s.ctx), ZELVO_ERR_ARGUMENT);
        ASSERT_EQ(Zelvo_MeasureRigExposure(frames.data(), static_cast<std::uint32_t>(n), &s.ctx), ZELVO_OK);

        // One correction for each camera, the middle one included; an array one entry too short is
        // refused.
        std::vector<ZelvoSideCorrection> corrections(n);
        EXPECT_EQ(Zelvo_GetRigCorrections(&s.ctx, corrections.data(), static_cast<std::uint32_t>(n - 1)), ZELVO_ERR_ARGUMENT);
        ASSERT_EQ(Zelvo_GetRigCorrections(&s.ctx, corrections.data(), static_cast<std::uint32_t>(n)), ZELVO_OK);
        for (std::size_t i = 0; i < n; ++i) {
            // The tolerance allows for levels rounded to whole numbers: 100 / 143 is 0.6993, not
            // 0.7.
            EXPECT_NEAR(corrections[i].gain, gains[i], 0.02) << named.name << " camera " << i;
            EXPECT_GT(corrections[i].samples, 0u) << named.name << " camera " << i;
        }

        // Every set gives the same bytes, and every covered pixel the
        // middle camera's levels.
        std::uint8_t code = 0xFF;
        // From here on, the images in frames are stale, as ComposePacked has replaced the scene's
        // frames. They are made anew before the next measurement.
        const std::vector<std::uint8_t> plain = ComposePacked(zelvo::compose::PlainRowKernels(), s, rng, &code);
        ASSERT_EQ(code, ZELVO_OK);
        for (const auto& set : zelvo::compose::AvailableRowKernels())
            EXPECT_EQ(ComposePacked(set.kernels, s, rng, &code), plain) << set.name;
        const std::size_t w = s.ctx.mapWidth, h = s.ctx.mapHeight;
        // The middle camera's chroma, 148 and 104, which every covered sample should now show to
        // within 1.
        const int middleU = static_cast<int>(std::lround(128 + 20.0)), middleV = static_cast<int>(std::lround(128 - 24.0));
        for (std::size_t k = 0; k < w * h; ++k)
            if (plain[k] != 16) EXPECT_NEAR(plain[k], 116, 1) << named.name << " pixel " << k;
        for (std::size_t k = 0; k < w * h / 4; ++k) {
            const int u = plain[w * h + k], v = plain[w * h + w * h / 4 + k];
            // Neutral chroma marks samples no camera covers, which carry no level to compare.
            if (u == 128 && v == 128) continue;
            EXPECT_NEAR(u, middleU, 1) << named.name << " chroma " << k;
            EXPECT_NEAR(v, middleV, 1) << named.name << " chroma " << k;
        }

        // A later measurement moves the corrections part of the way.
        std::vector<double> brighter = gains;
        // Camera 0 now needs a gain of 0.7 * 1.3 = 0.91, which makes its luma darker, 126 instead
        // of 159.
        brighter[0] = gains[0] * 1.3;
        fill(brighter);
        // Frames copies the packed bytes, so it has to run after fill for the new levels to be
        // measured.
        frames = s.Frames({ImageLayout{}}, rng);
        ASSERT_EQ(Zelvo_MeasureRigExposure(frames.data(), static_cast<std::uint32_t>(n), &s.ctx), ZELVO_OK);
        ASSERT_EQ(Zelvo_GetRigCorrections(&s.ctx, corrections.data(), static_cast<std::uint32_t>(n)), ZELVO_OK);
        // The gain has to leave 0.7 but not arrive at 0.91: anything between 0.705 and 0.86
        // passes. The first measurement, by contrast, had to land on its values at once.
        EXPECT_GT(corrections[0].gain, gains[0] + 0.005);
        EXPECT_LT(corrections[0].gain, brighter[0] - 0.05);

        // Off again: the exact bytes.
        ZelvoEnhanceSettings off{0, 0, 0};
        ASSERT_EQ(Zelvo_SetEnhancedMode(&s.ctx, &off), ZELVO_OK);
        const std::vector<std::uint8_t> offBytes = ComposePacked(zelvo::compose::PlainRowKernels(), s, rng, &code);
        for (std::size_t k = 0; k < w * h; ++k)
            if (offBytes[k] != 16) EXPECT_NE(offBytes[k], 0) << k;
        // Without the correction, camera 0 shows its own 126 again and not the 116 it was matched
        // to, so the bytes must differ from the corrected ones.
        EXPECT_NE(offBytes, plain);
    }
}

}  // namespace
