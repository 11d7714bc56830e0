#include "rig.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "compose/compose_table.h"
#include "common/record_slots.h"

namespace zelvo_bench {

namespace {

std::vector<std::uint8_t> RandomPlane(std::mt19937& rng, std::size_t size)
{
    std::vector<std::uint8_t> plane(size);
    for (std::uint8_t& b : plane) b = static_cast<std::uint8_t>(rng() >> 24);
    return plane;
}

// The left camera sees panorama columns from about 0.1 W to 1.15 W, the
// right one from about 1.88 W to 2.9 W: scaled by 0.97, turned by about a
// degree and with a little perspective, different for the two.
Transform LeftTransform(int W, int H)
{
    const double w = W, h = H, x0 = 0.1 * w, p = 0.03 / w;
    // u = (0.97 (X - x0) + 0.02 (Y - h/2)) / d
    // v = (0.98 (Y - h/2) - 0.015 (X - x0 - w/2)) / d + h/2
    // d = 1 + p (X - x0 - w/2)
    const double d0 = 1 - p * (x0 + w / 2);
    Transform t{};
    const double n = d0;  // normalise so that the constant of d is 1
    t.h[0] = 0.97 / n;
    t.h[1] = 0.02 / n;
    t.h[2] = (-0.97 * x0 - 0.01 * h) / n;
    t.h[3] = (-0.015 + p * h / 2) / n;
    t.h[4] = 0.98 / n;
    t.h[5] = (-0.49 * h + 0.015 * (x0 + w / 2) + d0 * h / 2) / n;
    t.h[6] = p / n;
    t.h[7] = 0;
    return t;
}

Transform RightTransform(int W, int H)
{
    const double w = W, h = H, x0 = 1.88 * w, p = -0.025 / w, q = 0.01 / h;
    // u = (0.97 (X - x0) - 0.02 (Y - h/2)) / d
    // v = (0.985 (Y - h/2) + 0.012 (X - x0 - w/2)) / d + h/2
    // d = 1 + p (X - x0 - w/2) + q (Y - h/2)
    const double d0 = 1 - p * (x0 + w / 2) - q * h / 2;
    Transform t{};
    t.h[0] = 0.97 / d0;
    t.h[1] = -0.02 / d0;
    t.h[2] = (-0.97 * x0 + 0.01 * h) / d0;
    t.h[3] = (0.012 + p * h / 2) / d0;
    t.h[4] = (0.985 + q * h / 2) / d0;
    t.h[5] = (-0.4925 * h - 0.012 * (x0 + w / 2) + d0 * h / 2) / d0;
    t.h[6] = p / d0;
    t.h[7] = q / d0;
    return t;
}

// The entry of panorama pixel (X, Y) through t: valid when the 2 x 2
// neighbourhood of the source position lies inside the W x H image.
MapEntry EntryOf(const Transform& t, int X, int Y, int W, int H)
{
    const double x = X, y = Y;
    const double d = t.h[6] * x + t.h[7] * y + 1;
    const double u = (t.h[0] * x + t.h[1] * y + t.h[2]) / d;
    const double v = (t.h[3] * x + t.h[4] * y + t.h[5]) / d;
    if (!(u >= 0 && v >= 0 && u < W - 1 && v < H - 1)) return MapEntry{0, 0, 0, 0, 0};
    const int sx = static_cast<int>(u), sy = static_cast<int>(v);
    const int wx = static_cast<int>(256 - (u - sx) * 256), wy = static_cast<int>(256 - (v - sy) * 256);
    return MapEntry{static_cast<std::uint16_t>(sx), static_cast<std::uint16_t>(sy), static_cast<std::uint16_t>(wx),
                    static_cast<std::uint16_t>(wy), 1};
}

}  // namespace

Rig::Rig(int width, int height, bool cropped, bool readyForm) : W(width), H(height)
{
    std::mt19937 rng(static_cast<unsigned>(width * 7919 + height));
    const std::size_t luma = std::size_t(W) * H, chroma = std::size_t(W / 2) * (H / 2);
    leftY = RandomPlane(rng, luma), leftU = RandomPlane(rng, chroma), leftV = RandomPlane(rng, chroma);
    centerY = RandomPlane(rng, luma), centerU = RandomPlane(rng, chroma), centerV = RandomPlane(rng, chroma);
    rightY = RandomPlane(rng, luma), rightU = RandomPlane(rng, chroma), rightV = RandomPlane(rng, chroma);
    left = LeftTransform(W, H);
    right = RightTransform(W, H);

    const int mapWidth = 3 * W;
    const int lbs = W + 16, lbe = W + 64, rbs = 2 * W - 64, rbe = 2 * W - 16;
    map.assign(std::size_t(mapWidth) * H, MapEntry{0, 0, 0, 0, 0});
    std::vector<int> validRows(std::size_t(mapWidth), 0);  // rows with a valid entry, per column
    for (int y = 0; y < H; ++y) {
        MapEntry* row = map.data() + std::size_t(y) * mapWidth;
        for (int x = 0; x < lbe; ++x) row[x] = EntryOf(left, x, y, W, H);
        for (int x = rbs; x < mapWidth; ++x) row[x] = EntryOf(right, x, y, W, H);
        for (int x = 0; x < mapWidth; ++x) validRows[std::size_t(x)] += row[x].valid != 0 || (x >= lbe && x < rbs);
    }
    // Full mode: the columns that any row covers; cropped mode: those that
    // every row of a slightly shorter band covers. Starts rounded down to
    // a multiple of 4 plus 4, ends down to a multiple of 4.
    int anyFirst = 0, anyLast = mapWidth - 1, allFirst = 0, allLast = mapWidth - 1;
    while (anyFirst < mapWidth && validRows[std::size_t(anyFirst)] == 0) ++anyFirst;
    while (anyLast > 0 && validRows[std::size_t(anyLast)] == 0) --anyLast;
    while (allFirst < mapWidth && validRows[std::size_t(allFirst)] < H) ++allFirst;
    while (allLast > 0 && validRows[std::size_t(allLast)] < H) --allLast;
    context.map = map.data();
    context.mapWidth = static_cast<std::uint16_t>(mapWidth);
    context.mapHeight = static_cast<std::uint16_t>(H);
    context.leftBlendStart = static_cast<std::uint16_t>(lbs);
    context.leftBlendEnd = static_cast<std::uint16_t>(lbe);
    context.rightBlendStart = static_cast<std::uint16_t>(rbs);
    context.rightBlendEnd = static_cast<std::uint16_t>(rbe);
    context.fullStartX = static_cast<std::uint16_t>(anyFirst / 4 * 4 + 4);
    context.fullEndX = static_cast<std::uint16_t>((anyLast + 1) / 4 * 4);
    context.cropStartX = static_cast<std::uint16_t>(allFirst / 4 * 4 + 4);
    context.cropEndX = static_cast<std::uint16_t>((allLast + 1) / 4 * 4);
    context.cropStartY = static_cast<std::uint16_t>(H / 16 / 2 * 2);
    context.cropEndY = static_cast<std::uint16_t>(H - H / 16 / 2 * 2);
    context.showMode = cropped ? 1 : 0;
    output.assign(std::size_t(mapWidth) * H * 3 / 2, 0);
    context.output = output.data();

    entriesContext = context;
    if (!readyForm) return;
    MapEntry* table = zelvo::AllocateRecordTable(map.size());
    if (table != nullptr) {
        std::memcpy(table, map.data(), map.size() * sizeof(MapEntry));
        context.map = table;
        zelvo::compose::AttachComposeTable(context);
    }
}

Rig::~Rig()
{
    if (context.map != map.data()) zelvo::FreeRecordTable(context.map);
}

int Rig::WindowX0() const { return context.showMode == 0 ? context.fullStartX : context.cropStartX; }
int Rig::WindowY0() const { return context.showMode == 0 ? 0 : context.cropStartY; }
int Rig::WindowWidth() const
{
    return context.showMode == 0 ? context.fullEndX - context.fullStartX : context.cropEndX - context.cropStartX;
}
int Rig::WindowHeight() const { return context.showMode == 0 ? H : context.cropEndY - context.cropStartY; }
std::size_t Rig::FrameBytes() const { return std::size_t(WindowWidth()) * WindowHeight() * 3 / 2; }

std::size_t Rig::ReadBytes() const
{
    const int x0 = WindowX0(), x1 = x0 + WindowWidth();
    const int sideColumns = std::max(0, std::min<int>(x1, context.leftBlendEnd) - x0) +
                            std::max(0, x1 - std::max<int>(x0, context.rightBlendStart));
    const std::size_t rows = std::size_t(WindowHeight());
    const std::size_t frameRows = rows * std::size_t(W) + 2 * (rows / 2) * std::size_t(W / 2);
    return std::size_t(sideColumns) * rows * sizeof(MapEntry) + 3 * frameRows;
}

}  // namespace zelvo_bench
