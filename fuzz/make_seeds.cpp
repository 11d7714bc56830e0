// Writes the hand-made seed inputs of the library's fuzz targets (the
// tool's targets, tool_*, keep their seeds only in fuzz/corpus/):
//   fuzz_make_seeds OUTPUT_DIRECTORY
// creates OUTPUT_DIRECTORY/<target>/seed-<name> for every seed. The bytes
// are built here field by field, independently of the library's writer.
// Each input is a body (config file or coordinates) followed by the
// target's parameters, written so that the target reads them back from the
// end in the order it takes them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Header {
    std::uint16_t f[12];  // mapWidth, mapHeight, lbs, lbe, rbs, rbe, fullStart, fullEnd, crop x0, x1, y0, y1
};

struct Entry {
    std::uint16_t srcX, srcY, weightX, weightY, valid;
};

void Put16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint32_t g_state = 12345;
std::uint32_t Next()
{
    g_state ^= g_state << 13;
    g_state ^= g_state >> 17;
    g_state ^= g_state << 5;
    return g_state;
}

// A header for w x h cameras with aligned blend zones inside the centre
// frame and full and crop windows around them.
Header CameraHeader(int w, int h)
{
    const int q = (w / 4) & ~3;
    return Header{{static_cast<std::uint16_t>(3 * w), static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(w),
                   static_cast<std::uint16_t>(w + q), static_cast<std::uint16_t>(2 * w - q),
                   static_cast<std::uint16_t>(2 * w), static_cast<std::uint16_t>((w / 2) & ~3),
                   static_cast<std::uint16_t>((5 * w / 2) & ~3), static_cast<std::uint16_t>(w),
                   static_cast<std::uint16_t>(2 * w), 0, static_cast<std::uint16_t>(h)}};
}

// Entries inside a w x h side frame, about one in eight not valid.
std::vector<Entry> RandomTable(int w, int h)
{
    std::vector<Entry> t(static_cast<std::size_t>(3 * w) * h);
    for (Entry& e : t) {
        e.srcX = static_cast<std::uint16_t>(Next() % static_cast<unsigned>(w - 1));
        e.srcY = static_cast<std::uint16_t>(Next() % static_cast<unsigned>(h - 1));
        e.weightX = static_cast<std::uint16_t>(Next() % 257);
        e.weightY = static_cast<std::uint16_t>(Next() % 257);
        e.valid = Next() % 8 == 0 ? 0 : 1;
    }
    return t;
}

Bytes ConfigBytes(const Header& h, const std::vector<Entry>& table)
{
    Bytes out;
    for (std::uint16_t v : h.f) Put16(out, v);
    for (const Entry& e : table)
        for (std::uint16_t v : {e.srcX, e.srcY, e.weightX, e.weightY, e.valid}) Put16(out, v);
    return out;
}

// Parameters in the order the target takes them from the end.
class Tail {
public:
    Tail& Byte(std::uint8_t b)
    {
        taken_.push_back(b);
        return *this;
    }
    Tail& U16(std::uint16_t v) { return Byte(static_cast<std::uint8_t>(v & 0xFF)).Byte(static_cast<std::uint8_t>(v >> 8)); }
    Tail& U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v & 0xFFFF)).U16(static_cast<std::uint16_t>(v >> 16)); }
    Bytes After(Bytes body) const
    {
        body.insert(body.end(), taken_.rbegin(), taken_.rend());
        return body;
    }

private:
    Bytes taken_;
};

void Save(const fs::path& dir, const std::string& name, const Bytes& bytes)
{
    fs::create_directories(dir);
    std::ofstream out(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Truncated(Bytes b, std::size_t size)
{
    b.resize(size);
    return b;
}

// ---- config_compose: file, then fail, patch, mode, frame, seed, band -----

// band: 0 no banded composition, else bands of 2 * (1 + (band & 3)) rows,
// backwards with bit 2, reaching to the window's end with bit 3.
Tail ComposeTail(std::uint8_t fail, std::uint8_t patch, std::uint8_t mode, std::uint8_t frame, std::uint32_t seed,
                 std::uint8_t band = 0x11)
{
    Tail t;
    t.Byte(fail).Byte(patch).Byte(mode).Byte(frame).U32(seed).Byte(band);
    return t;
}

void ConfigComposeSeeds(const fs::path& dir)
{
    const Header h16 = CameraHeader(16, 8);
    const Bytes good16 = ConfigBytes(h16, RandomTable(16, 8));
    Header h8 = CameraHeader(8, 4);  // blend zones empty: lbs == lbe, rbs == rbe
    const Bytes good8 = ConfigBytes(h8, RandomTable(8, 4));
    Header h32 = CameraHeader(32, 6);
    h32.f[10] = 2;  // crop rows 2 .. 5: an odd end row
    h32.f[11] = 5;
    const Bytes good32 = ConfigBytes(h32, RandomTable(32, 6));

    auto plain = [](std::uint8_t mode, std::uint8_t frame = 0) { return ComposeTail(0, 0, mode, frame, 0xC0FFEE); };
    Save(dir, "16x8-full", plain(0).After(good16));
    Save(dir, "16x8-crop", plain(1).After(good16));
    Save(dir, "16x8-raw-mode", plain(0x82).After(good16));
    Save(dir, "8x4-no-blend", plain(0).After(good8));
    Save(dir, "32x6-odd-crop-rows", plain(1).After(good32));
    Save(dir, "32x6-odd-crop-rows-bands-backwards", ComposeTail(0, 0, 1, 0, 3, 0x06).After(good32));
    Save(dir, "32x6-odd-crop-rows-bands-to-end", ComposeTail(0, 0, 1, 0, 4, 0x0C).After(good32));
    Save(dir, "16x8-no-bands", ComposeTail(0, 0, 0, 0, 5, 0).After(good16));
    // Frame sizes and arguments that composition must refuse.
    const char* frameNames[] = {"wider", "narrower", "taller", "shorter", "null-plane", "released", "null-context"};
    for (int k = 0; k < 7; ++k) Save(dir, std::string("16x8-") + frameNames[k], plain(0, static_cast<std::uint8_t>(8 + k)).After(good16));
    Save(dir, "16x8-null-plane-5", plain(1, 12 + 5 * 16).After(good16));
    // Allocation failures during the load: the table, then the output.
    Save(dir, "16x8-fail-table", ComposeTail(0xF0, 0, 0, 0, 1).After(good16));
    Save(dir, "16x8-fail-output", ComposeTail(0xF1, 0, 0, 0, 1).After(good16));
    // Rewritten bounds (16 bytes of new values after the file).
    Bytes patchValues;
    for (int i = 0; i < 16; ++i) patchValues.push_back(static_cast<std::uint8_t>(Next()));
    for (std::uint8_t kind = 1; kind <= 3; ++kind) {
        Bytes body = good16;
        body.insert(body.end(), patchValues.begin(), patchValues.end());
        Save(dir, "16x8-patch-" + std::to_string(kind), ComposeTail(0, kind, kind & 1, 0, 7).After(body));
    }

    // Damaged files.
    auto withHeader = [&](int field, std::uint16_t value) {
        Header h = h16;
        h.f[field] = value;
        return ConfigBytes(h, RandomTable(16, 8));
    };
    auto withEntry = [&](std::size_t index, Entry e) {
        std::vector<Entry> t = RandomTable(16, 8);
        t[index] = e;
        return ConfigBytes(h16, t);
    };
    Header huge = h16;
    huge.f[0] = 65535;
    huge.f[1] = 65535;
    Header empty = h16;
    empty.f[1] = 0;
    Bytes trailing = good16;
    trailing.insert(trailing.end(), 100, 0x5A);
    const std::vector<std::pair<std::string, Bytes>> damaged = {
        {"empty", {}},
        {"header-23-bytes", Truncated(good16, 23)},
        {"header-only", Truncated(good16, 24)},
        {"table-one-byte-short", Truncated(good16, good16.size() - 1)},
        {"table-one-entry-short", Truncated(good16, good16.size() - 10)},
        {"huge-dimensions", ConfigBytes(huge, {})},
        {"zero-rows", ConfigBytes(empty, {})},
        {"trailing-bytes", trailing},
        {"srcX-past-frame", withEntry(7, Entry{15, 1, 256, 256, 1})},
        {"srcY-past-frame", withEntry(7, Entry{1, 7, 256, 256, 1})},
        {"weight-257", withEntry(300, Entry{1, 1, 257, 0, 1})},
        {"width-not-three-frames", withHeader(0, 49)},
        {"left-blend-outside-centre", withHeader(2, 12)},
        {"right-blend-outside-centre", withHeader(5, 36)},
        {"unaligned-blend", withHeader(3, 21)},
        {"inverted-blend", withHeader(3, 8)},
        {"full-end-past-table", withHeader(7, 52)},
        {"full-start-past-blend", withHeader(6, 20)},
        {"crop-rows-past-table", withHeader(11, 12)},
        {"crop-odd-first-row", withHeader(10, 3)},
        {"crop-rows-inverted", withHeader(10, 6)},
        {"crop-columns-inverted", withHeader(9, 4)},
    };
    for (const auto& [name, bytes] : damaged) {
        Save(dir, name + "-full", plain(0).After(bytes));
        Save(dir, name + "-crop", plain(1).After(bytes));
    }

    // A smooth table on frames wide enough for the composition-ready form,
    // which loading then builds (the third allocation, made to fail in the
    // last seed). Made without the generator, so the seeds above stay.
    const Header h64 = CameraHeader(64, 12);
    std::vector<Entry> smooth(std::size_t{3 * 64} * 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 3 * 64; ++x)
            smooth[std::size_t(y) * 3 * 64 + std::size_t(x)] =
                Entry{static_cast<std::uint16_t>((x % 64) / 2), static_cast<std::uint16_t>(y * 10 / 12),
                      static_cast<std::uint16_t>((x * 37 + y * 101) % 257),
                      static_cast<std::uint16_t>((x * 11 + y * 53) % 257), static_cast<std::uint16_t>((x + y) % 29 != 0)};
    const Bytes good64 = ConfigBytes(h64, smooth);
    Save(dir, "64x12-smooth-full", plain(0).After(good64));
    Save(dir, "64x12-smooth-crop-bands", ComposeTail(0, 0, 1, 0, 8, 0x01).After(good64));
    Save(dir, "64x12-smooth-fail-ready-form", ComposeTail(0xF2, 0, 0, 0, 9).After(good64));

    // Smooth 32 x 8 rigs, short enough for fuzzing to mutate them whole,
    // whose side frames the composition-ready form and the enhanced mode's
    // chroma steps take, composed in the enhanced mode with true-position
    // chroma (seed 1 << 20 picks it alone): a left blend zone of 31 columns,
    // whose fill columns' chroma step reaches past the zone's ready steps,
    // and the same rig with its bounds rewritten (any column) by the patch.
    Header h32s = CameraHeader(32, 8);
    h32s.f[2] = 32;
    h32s.f[3] = 63;
    h32s.f[4] = 64;
    h32s.f[5] = 64;
    h32s.f[6] = 0;
    h32s.f[7] = 96;
    std::vector<Entry> smooth32(std::size_t{3 * 32} * 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 3 * 32; ++x)
            smooth32[std::size_t(y) * 3 * 32 + std::size_t(x)] =
                Entry{static_cast<std::uint16_t>((x % 32) / 2), static_cast<std::uint16_t>(y * 6 / 8),
                      static_cast<std::uint16_t>((x * 37 + y * 101) % 257),
                      static_cast<std::uint16_t>((x * 11 + y * 53) % 257), 1};
    const Bytes good32s = ConfigBytes(h32s, smooth32);
    Save(dir, "32x8-smooth-enhanced-zone-31", ComposeTail(0, 0, 0x40, 0, 1u << 20).After(good32s));
    Bytes rewritten = good32s;
    // Not from the generator, so that the seeds of the other targets stay.
    for (int i = 0; i < 16; ++i) rewritten.push_back(static_cast<std::uint8_t>(i * 73 + 41));
    Save(dir, "32x8-smooth-enhanced-patched", ComposeTail(0, 2, 0x41, 0, 3u << 20).After(rewritten));
}

// ---- crop_update: file, then fail, raw, rectangle ------------------------

void CropUpdateSeeds(const fs::path& dir)
{
    const Header h = CameraHeader(16, 8);
    const Bytes good = ConfigBytes(h, RandomTable(16, 8));
    Bytes trailing = good;
    trailing.insert(trailing.end(), 100, 0xA7);
    auto near = [](std::uint8_t fail, int dx0, int dx1, int y0, int dy1) {
        // Offsets are read as InRange(-3, 3) of a 16-bit value: 3 + offset.
        Tail t;
        t.Byte(fail).Byte(0).U16(static_cast<std::uint16_t>(dx0 + 3)).U16(static_cast<std::uint16_t>(dx1 + 3));
        t.U16(static_cast<std::uint16_t>(y0)).U16(static_cast<std::uint16_t>(dy1 + 3));
        return t;
    };
    auto raw = [](std::uint8_t fail, std::uint16_t x0, std::uint16_t x1, std::uint16_t y0, std::uint16_t y1) {
        Tail t;
        t.Byte(fail).Byte(1).U16(x0).U16(x1).U16(y0).U16(y1);
        return t;
    };
    Save(dir, "exact-bounds", near(0, 0, 0, 0, 0).After(good));
    Save(dir, "left-of-full", near(0, -1, 0, 0, 0).After(good));
    Save(dir, "right-of-full", near(0, 0, 1, 0, 0).After(good));
    Save(dir, "below-last-row", near(0, 0, 0, 0, 1).After(good));
    Save(dir, "inside", near(0, 2, -2, 3, -2).After(good));
    Save(dir, "trailing-bytes", near(0, 1, -1, 1, -1).After(trailing));
    Save(dir, "fail-table", near(0xF0, 0, 0, 0, 0).After(good));
    Save(dir, "raw-unaligned", raw(0, 9, 35, 1, 2).After(good));
    Save(dir, "raw-empty-columns", raw(0, 20, 20, 0, 8).After(good));
    Save(dir, "raw-empty-rows", raw(0, 8, 40, 5, 5).After(good));
    Save(dir, "short-header", raw(0, 8, 40, 0, 8).After(Truncated(good, 23)));
    Save(dir, "short-table", near(0, 0, 0, 0, 0).After(Truncated(good, good.size() - 10)));
    Save(dir, "short-table-fail", near(0xF0, 0, 0, 0, 0).After(Truncated(good, good.size() - 1)));
    Header huge = h;
    huge.f[0] = huge.f[1] = huge.f[7] = 65535;
    Save(dir, "huge-dimensions", raw(0, 8, 40, 0, 8).After(ConfigBytes(huge, {})));
    Header none = h;
    none.f[0] = 0;
    Save(dir, "empty-table", near(0, 0, 0, 0, 0).After(ConfigBytes(none, {})));
    Save(dir, "empty-table-fail", near(0xF0, 0, 0, 0, 0).After(ConfigBytes(none, {})));
}

// ---- calibrate: nudges, then fail, counts, size, points, path, seed, shift

struct CalibrationSeed {
    const char* name;
    std::uint8_t fail, left, right, width, height, pointMode, path;
    std::uint32_t seed;
    int points;  // body bytes
};

void CalibrateSeeds(const fs::path& dir)
{
    // width byte b < 240 gives 2 * (1 + b % 32); height byte b < 240 gives
    // 1 + b % 64; counts b < 200 give 3 + b % 8; point mode: byte % 8 < 6
    // is the plausible rig; path: byte % 16 picks the kind.
    const CalibrationSeed seeds[] = {
        {"rig-64x32", 0, 1, 1, 31, 31, 0, 0, 1, 0},
        {"rig-64x64-ten-pairs", 0, 7, 7, 31, 63, 0, 0, 2, 0},
        {"rig-48x24-three-pairs", 0, 0, 0, 23, 23, 0, 0, 3, 0},
        {"rig-16x8", 0, 1, 2, 7, 7, 0, 0, 4, 0},
        {"rig-96x16-composable", 0, 3, 3, 249, 15, 0, 0, 40, 0},
        {"rig-128x24-composable", 0, 5, 4, 250, 23, 0, 0, 41, 0},
        {"rig-112x8-composable", 0, 7, 7, 255, 7, 0, 0, 42, 0},
        {"rig-64x32-nudged", 0, 3, 4, 31, 31, 0, 0, 5, 160},
        {"rig-replaces-old", 0, 1, 1, 31, 31, 0, 8, 6, 0},
        {"rig-new-directory", 0, 1, 1, 31, 31, 0, 11, 7, 0},
        {"rig-missing-parent", 0, 1, 1, 31, 31, 0, 12, 8, 0},
        {"rig-null-path", 0, 1, 1, 31, 31, 0, 13, 9, 0},
        {"rig-directory-in-place", 0, 1, 1, 31, 31, 0, 14, 10, 0},
        {"rig-through-file", 0, 1, 1, 31, 31, 0, 15, 11, 0},
        {"two-pairs", 0, 213, 1, 31, 31, 0, 0, 12, 0},        // 213 % 14 - 1 = 2
        {"eleven-pairs", 0, 1, 208, 31, 31, 0, 0, 13, 0},     // 208 % 14 - 1 = 11
        {"negative-count", 0, 210, 1, 31, 31, 0, 0, 14, 0},   // 210 % 14 - 1 = -1
        {"width-21846", 0, 1, 1, 245, 31, 0, 0, 15, 0},
        {"width-65552", 0, 1, 1, 246, 31, 0, 0, 16, 0},
        {"width-zero", 0, 1, 1, 240, 31, 0, 0, 17, 0},
        {"width-odd", 0, 1, 1, 243, 31, 0, 0, 18, 0},
        {"height-zero", 0, 1, 1, 31, 240, 0, 0, 19, 0},
        {"raw-16-bit", 0, 1, 1, 31, 31, 6, 0, 20, 256},
        {"raw-32-bit", 0, 1, 1, 31, 31, 7, 0, 21, 512},
        {"collinear-zero-points", 0, 0, 0, 31, 31, 6, 0, 22, 0},
        {"fail-1", 0xF0, 1, 1, 31, 31, 0, 0, 23, 0},
        {"fail-2", 0xF1, 1, 1, 31, 31, 0, 0, 24, 0},
        {"fail-3", 0xF2, 1, 1, 31, 31, 0, 8, 25, 0},
        {"fail-4", 0xF3, 1, 1, 31, 31, 0, 0, 26, 0},
    };
    for (const CalibrationSeed& s : seeds) {
        Bytes body;
        for (int i = 0; i < s.points; ++i) body.push_back(static_cast<std::uint8_t>(Next()));
        Tail t;
        t.Byte(s.fail).Byte(s.left).Byte(s.right).Byte(s.width).Byte(s.height).Byte(s.pointMode);
        if (s.pointMode % 8 >= 6) t.Byte(s.pointMode == 7 ? 1 : 0);
        t.Byte(s.path).U32(s.seed).U16(2);  // shift offset 0
        Save(dir, s.name, t.After(body));
    }
}

// ---- rig_compose: rig file, then fail, fix, mode, layout, seed, band -------

void Put32(Bytes& out, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void PutDouble(Bytes& out, double d)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Put32(out, static_cast<std::uint32_t>(bits));
    Put32(out, static_cast<std::uint32_t>(bits >> 32));
}

std::uint32_t Crc32(const Bytes& b)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : b) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

struct RigCamera {
    int width, height, lens;
    double f, k1, yaw;  // centred principal point, turned yaw radians about the vertical axis
};

struct RigSeed {
    const char* name;
    int projection, outputWidth, outputHeight, blend;
    double scale;
    std::vector<RigCamera> cameras;
};

// The file as the format lays it out: magic, version, length, count,
// projection, sizes, scale and centre, the cameras, the CRC.
Bytes RigBytes(const RigSeed& r)
{
    Bytes b = {'Z', 'E', 'L', 'V', 'O', 'R', 'I', 'G'};
    Put32(b, 1);
    Put32(b, static_cast<std::uint32_t>(56 + 152 * r.cameras.size() + 4));
    Put32(b, static_cast<std::uint32_t>(r.cameras.size()));
    Put32(b, static_cast<std::uint32_t>(r.projection));
    for (int v : {r.outputWidth, r.outputHeight, r.blend, 0}) Put16(b, static_cast<std::uint16_t>(v));
    PutDouble(b, r.scale);
    PutDouble(b, (r.outputWidth - 1) / 2.0);
    PutDouble(b, (r.outputHeight - 1) / 2.0);
    for (const RigCamera& c : r.cameras) {
        Put16(b, static_cast<std::uint16_t>(c.width));
        Put16(b, static_cast<std::uint16_t>(c.height));
        Put32(b, static_cast<std::uint32_t>(c.lens));
        for (double d : {c.f, c.f, (c.width - 1) / 2.0, (c.height - 1) / 2.0}) PutDouble(b, d);
        for (double d : {c.k1, 0.0, 0.0, 0.0, 0.0}) PutDouble(b, d);
        // R = Ry(-yaw): the camera's axis (sin yaw, 0, cos yaw) maps to (0, 0, 1).
        const double cy = std::cos(c.yaw), sy = std::sin(c.yaw);
        for (double d : {cy, 0.0, -sy, 0.0, 1.0, 0.0, sy, 0.0, cy}) PutDouble(b, d);
    }
    Put32(b, Crc32(b));
    return b;
}

void RigComposeSeeds(const fs::path& dir)
{
    const double pi = 3.14159265358979323846;
    std::vector<RigCamera> ring;
    for (int k = 0; k < 8; ++k) ring.push_back(RigCamera{48, 40, 0, 30.0, -0.05, k * pi / 4});
    // 190 degrees across an image circle of 94 pixels.
    const double fisheye = 47.0 / (95.0 * pi / 180.0);
    const RigSeed rigs[] = {
        {"three-cylindrical", 1, 256, 64, 8, 50.0, {{64, 48, 0, 50.0, -0.1, -0.9}, {64, 48, 0, 50.0, -0.1, 0.0}, {64, 48, 0, 50.0, -0.1, 0.9}}},
        {"fisheye-pair-spherical", 2, 192, 96, 6, 192 / (2 * pi), {{96, 96, 1, fisheye, 0.01, 0.0}, {96, 96, 1, fisheye, 0.01, pi}}},
        {"eight-ring-cylindrical", 1, 190, 40, 10, 190 / (2 * pi), ring},
        {"planar-three", 0, 136, 36, 6, 30.0, {{40, 32, 0, 30.0, 0.0, -0.6}, {40, 32, 0, 30.0, 0.0, 0.0}, {40, 32, 0, 30.0, 0.0, 0.6}}},
    };
    std::uint8_t layout = 0;
    for (const RigSeed& r : rigs) {
        const Bytes file = RigBytes(r);
        // fail, fix, mode, layout, seed, band
        Tail plain;
        plain.Byte(0).Byte(0).Byte(0).Byte(layout).U32(Next()).Byte(0x11);
        Save(dir, r.name, plain.After(file));
        Tail other;
        other.Byte(0).Byte(0).Byte(1).Byte(static_cast<std::uint8_t>(layout + 0x5B)).U32(Next()).Byte(0x26);
        Save(dir, std::string(r.name) + "-nv12-bottom-up", other.After(file));
        layout = static_cast<std::uint8_t>(layout + 0x25);
    }
    const Bytes file = RigBytes(rigs[0]);
    Tail keep;  // the CRC kept as it is
    keep.Byte(0).Byte(0xF0).Byte(0).Byte(0).U32(1).Byte(0);
    Save(dir, "unfixed-crc", keep.After(file));
    Bytes damaged = file;
    damaged[40] ^= 0x10;  // a bit of the scale, CRC left stale
    Save(dir, "stale-crc", keep.After(damaged));
    Tail failing;
    failing.Byte(0xF1).Byte(0).Byte(0).Byte(0).U32(2).Byte(0);
    Save(dir, "failing-allocation", failing.After(file));
    Tail failingLater;
    failingLater.Byte(0xF3).Byte(0).Byte(0).Byte(0).U32(3).Byte(0);
    Save(dir, "failing-later-allocation", failingLater.After(file));
    Save(dir, "truncated", keep.After(Truncated(file, 100)));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    ConfigComposeSeeds(out / "config_compose");
    CropUpdateSeeds(out / "crop_update");
    CalibrateSeeds(out / "calibrate");
    RigComposeSeeds(out / "rig_compose");
    return 0;
}
