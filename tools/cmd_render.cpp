// zelvo render: a picture of the rig that a config file describes: which
// panorama pixels come from which camera, the blend zones, the full-mode
// columns and the cropped rectangle, optionally over a stitched frame. A
// rig file's picture shows each camera's share of every output pixel.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgproc.hpp>

#include "commands.h"
#include "base/common.h"
#include "info/config_reader.h"
#include "base/frames.h"
#include "input/image.h"
#include "output/image.h"
#include "base/output_file.h"
#include "composer.h"
#include "render.h"
#include "rig/rig_names.h"
#include "report.h"

namespace zelvo::tool {

// Draws a config as a picture: a coloured panorama, optionally blended with a stitched frame,
// enlarged, with the output windows outlined and a legend below. RunRender validates the options
// and finds the frame's place by its size, then takes one of two paths. A config with a map table
// goes to RenderRig, which colours each pixel by rules on the header and table; a rig goes through
// RenderRigFile to RenderWideRig, which measures each camera's share by composing test frames.
// Both paths share the legend code, where the order of the items links measuring, layout and
// drawing.
CLI::App* AddRenderCommand(CLI::App& app, RenderOptions& options)
{
    CLI::App* command = app.add_subcommand("render", "Draw a picture of the rig that a config file describes");
    command->footer("Draw the rig of a config file as a PNG: the panorama coloured by the camera each pixel comes\n"
        "from, the blend zones, the full-mode columns and the cropped rectangle. With --frame, over a\n"
        "stitched panorama (of either mode, or the whole 3W x H). A rig file from 'zelvo rig' is drawn\n"
        "by each camera's share of every output pixel, as composition gives it.");
    command->add_option("config", options.config, "config file")->required();
    command->add_option("-o,--output", options.output, "picture to write; the format from the name (.png, .jpg, .tif, .bmp, .webp)")->required()->type_name("FILE");
    command->add_option("--frame", options.frame, "stitched frame to draw over")->type_name("IMAGE");
    // The range keeps 0 and negative numbers out of the user's reach; the drawing functions take
    // those to mean that they choose the scale. Its upper end equals the cap in MaxRenderScale.
    command->add_option("--scale", options.scale, "enlarge by this factor (default: to about 1200 pixels wide)")
        ->check(CLI::Range(1, 64));
    return command;
}

namespace {

// The colours are in OpenCV's usual blue, green, red order, so kLeft is a blue and kRight an
// orange.
const cv::Vec3b kLeft(214, 140, 40);
const cv::Vec3b kCentre(90, 170, 60);
const cv::Vec3b kRight(40, 120, 230);
const cv::Vec3b kUncovered(45, 45, 45);
const cv::Scalar kFullLine(255, 255, 255);
const cv::Scalar kCropLine(0, 230, 255);
const cv::Scalar kFrameLine(160, 160, 160);

cv::Vec3b Mix(const cv::Vec3b& a, const cv::Vec3b& b, double t)
{
    cv::Vec3b out;
    // t = 0 gives a and t = 1 gives b; saturate_cast rounds and keeps the result within 0 to 255.
    // kLeft and kCentre at 0.5 give (152, 155, 50).
    for (int i = 0; i < 3; ++i) out[i] = cv::saturate_cast<uchar>(a[i] * (1.0 - t) + b[i] * t);
    return out;
}

// Colour of panorama pixel (x, y) by the source that composition uses.
cv::Vec3b SourceColour(const ConfigFile& config, int x, int y)
{
    const ConfigHeader& h = config.header;
    const int width = h.frameWidth();
    const MapEntry* entry = config.At(x, y);
    // A missing entry counts the same as an entry marked invalid.
    const bool valid = entry != nullptr && entry->valid != 0;
    // The centre camera fills the middle one of three frame widths, so it needs no table entry to
    // cover a pixel.
    const bool inCentre = x >= width && x < 2 * width;
    // The tests go from left to right and each relies on the earlier ones having taken the lower
    // columns, so their order matters.
    if (x < h.leftBlendStart) return valid ? kLeft : kUncovered;
    if (x < h.leftBlendEnd) {
        // Runs from 0 at the start of the zone to just under 1 at its last column: with a zone
        // from 100 to 140, column 110 gets 0.25. Where the side image has no valid entry the
        // centre colour stands alone.
        const double t = double(x - h.leftBlendStart) / std::max(1, h.leftBlendEnd - h.leftBlendStart);
        return valid ? Mix(kLeft, kCentre, t) : kCentre;
    }
    // Between the blend zones the table is not consulted: only the centre frame counts, and a
    // column outside it shows as uncovered.
    if (x < h.rightBlendStart) return inCentre ? kCentre : kUncovered;
    if (x < h.rightBlendEnd) {
        // The mirror of the left zone: here t is the share of the right camera and grows away from
        // the centre.
        const double t = double(x - h.rightBlendStart) / std::max(1, h.rightBlendEnd - h.rightBlendStart);
        return valid ? Mix(kCentre, kRight, t) : kCentre;
    }
    return valid ? kRight : kUncovered;
}

// One entry of the legend: a filled swatch, a line, or plain text, and its
// label.
struct LegendItem {
    // kText has no mark in front of it, so its colour is not used.
    enum Kind { kSwatch, kLine, kText } kind;
    cv::Scalar colour;
    std::string label;
};

constexpr double kLegendFont = 0.5;
constexpr int kLegendGap = 22;      // after each item
constexpr int kLegendMargin = 10;   // left and right
constexpr int kLegendLine = 24;     // from one line of the legend to the next

int LabelWidth(const std::string& label)
{
    // getTextSize demands a place for the baseline, which is not needed here. Font, size and
    // thickness must match the putText call in DrawItem, or the layout would reserve the wrong
    // width.
    int baseline = 0;
    return cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, kLegendFont, 1, &baseline).width;
}

int ItemWidth(const LegendItem& item)
{
    // The room for the mark and the gap after it: 14 + 6 for a swatch, 22 + 6 for a line. DrawItem
    // shifts its text by the same 20 and 28, so the two have to change together.
    const int mark = item.kind == LegendItem::kSwatch ? 20 : item.kind == LegendItem::kLine ? 28 : 0;
    return mark + LabelWidth(item.label);
}

void DrawItem(cv::Mat& image, int x, int y, const LegendItem& item)
{
    int textX = x;
    if (item.kind == LegendItem::kSwatch) {
        // y is near the baseline of the text, so the 14-pixel square starts 11 above it and
        // reaches slightly below, level with the letters.
        cv::rectangle(image, cv::Rect(x, y - 11, 14, 14), item.colour, cv::FILLED);
        textX = x + 20;
    } else if (item.kind == LegendItem::kLine) {
        cv::line(image, {x, y - 4}, {x + 22, y - 4}, item.colour, 2);
        textX = x + 28;
    }
    cv::putText(image, item.label, {textX, y + 1}, cv::FONT_HERSHEY_SIMPLEX, kLegendFont, cv::Scalar(230, 230, 230),
                1, cv::LINE_AA);
}

// Where each item of the groups goes: each group starts a line, and an item
// that would pass the right margin starts another. Positions are relative
// to the legend's first baseline; returns the number of lines.
int LayOut(const std::vector<std::vector<LegendItem>>& groups, int width, std::vector<cv::Point>& places)
{
    int lines = 0;
    for (const std::vector<LegendItem>& group : groups) {
        // A group begins at the left margin on a new line even if the one before left room.
        int x = kLegendMargin;
        ++lines;
        for (const LegendItem& item : group) {
            const int w = ItemWidth(item);
            // The first test keeps an item that is wider than the whole line from leaving an empty
            // line before it. With a width of 300 and items of 120 and 150, the second would start
            // at 10 + 120 + 22 = 152 and end at 302, past 290, so it moves to the next line.
            if (x > kLegendMargin && x + w > width - kLegendMargin) {
                x = kLegendMargin;
                ++lines;
            }
            // Appends one place for each item, in the order of the groups. The callers pass an
            // empty vector and walk the groups in that same order to match places with items.
            places.emplace_back(x, (lines - 1) * kLegendLine);
            x += w + kLegendGap;
        }
    }
    return lines;
}

}  // namespace

int MaxRenderScale(int mapWidth, int mapHeight)
{
    // Widened before multiplying, so that the area and its product with the squared scale are not
    // computed in int.
    const long long pixels = static_cast<long long>(mapWidth) * mapHeight;
    // Tries the next scale before taking it, since the area grows with its square. If the limit
    // were 40 million, a map of 3 million pixels would stop at 3 (27 million), as 4 needs 48
    // million. The result is at least 1, even for a map that is over the limit by itself.
    int scale = 1;
    while (scale < 64 && pixels * (scale + 1) * (scale + 1) <= kMaxRenderPixels) ++scale;
    return scale;
}

// An empty frame means that there is nothing to draw over. Otherwise the frame must be
// three-channel, 8 bits each, and lie wholly inside the map at (frameX, frameY); RunRender checks
// the place before it calls.
cv::Mat RenderRig(const ConfigFile& config, const cv::Mat& frame, int frameX, int frameY, int scale)
{
    const ConfigHeader& h = config.header;
    // Refused before anything is allocated: resizing an empty image would fail inside OpenCV with
    // a less helpful message.
    if (h.mapWidth == 0 || h.mapHeight == 0) throw ToolError("the config describes an empty panorama");
    cv::Mat map(h.mapHeight, h.mapWidth, CV_8UC3);
    for (int y = 0; y < h.mapHeight; ++y) {
        cv::Vec3b* row = map.ptr<cv::Vec3b>(y);
        for (int x = 0; x < h.mapWidth; ++x) row[x] = SourceColour(config, x, y);
    }
    if (!frame.empty()) {
        // The frame shows through the colours where it lies; the rest of the
        // panorama keeps its plain colours, darkened.
        cv::Mat over = map * 0.45;
        // The frame's rectangle in panorama pixels, used both to read the colours and to write the
        // result.
        const cv::Rect place(frameX, frameY, frame.cols, frame.rows);
        cv::Mat tinted;
        // Reads from map, which still has its full colours, and not from the darkened copy. The
        // weights add up to 1, so the brightness stays in range.
        cv::addWeighted(frame, 0.6, map(place), 0.4, 0.0, tinted);
        // over(place) is a view of the pixels in over. Size and type match, so copyTo writes
        // through it instead of allocating a new image.
        tinted.copyTo(over(place));
        map = over;
    }
    // Integer division: a map 500 wide gets 2, and one wider than 1200 gets 0, which the clamp
    // raises to 1. A scale given by the caller is taken as it is, so its limit has to be enforced
    // before the call.
    if (scale <= 0) scale = std::clamp(1200 / std::max<int>(1, h.mapWidth), 1, MaxRenderScale(h.mapWidth, h.mapHeight));
    cv::Mat big;
    // Nearest neighbour turns each panorama pixel into a plain square; smoothing would invent
    // colours between the cameras that the legend does not explain.
    cv::resize(map, big, cv::Size(), scale, scale, cv::INTER_NEAREST);

    const int width = h.frameWidth();
    const auto colour = [](const cv::Vec3b& c) { return cv::Scalar(c[0], c[1], c[2]); };
    // The difference is cut to 16 bits, so an end before its start wraps round: 5 - 10 becomes
    // 65531. RunRender computes the sizes in the same way, so the legend and its messages agree.
    const std::uint16_t fullWidth = static_cast<std::uint16_t>(h.fullEndX - h.fullStartX);
    const std::uint16_t cropWidth = static_cast<std::uint16_t>(h.cropEndX - h.cropStartX);
    const std::uint16_t cropHeight = static_cast<std::uint16_t>(h.cropEndY - h.cropStartY);
    const std::vector<std::vector<LegendItem>> groups = {
        {{LegendItem::kSwatch, colour(kLeft), "left camera"},
         {LegendItem::kSwatch, colour(kCentre), "centre camera"},
         {LegendItem::kSwatch, colour(kRight), "right camera"},
         {LegendItem::kSwatch, colour(Mix(kLeft, kCentre, 0.5)), "blend zone"},
         {LegendItem::kSwatch, colour(kUncovered), "not covered"}},
        {{LegendItem::kLine, kFullLine, "full mode " + SizeText(fullWidth, h.mapHeight)},
         {LegendItem::kLine, kCropLine, "cropped mode " + SizeText(cropWidth, cropHeight)},
         {LegendItem::kLine, kFrameLine, "centre frame"},
         {LegendItem::kText, cv::Scalar(), "cameras " + SizeText(width, h.mapHeight) + ", panorama " +
                                               SizeText(h.mapWidth, h.mapHeight)}},
    };
    // A picture narrower than the widest item is widened to hold it; items
    // that do not fit beside each other go on lines of their own.
    int canvasWidth = big.cols;
    // Each item plus both margins must fit the canvas. This has to be settled before LayOut, which
    // breaks lines by the canvas width.
    for (const auto& group : groups) {
        for (const LegendItem& item : group) canvasWidth = std::max(canvasWidth, ItemWidth(item) + 2 * kLegendMargin);
    }
    std::vector<cv::Point> places;
    const int lines = LayOut(groups, canvasWidth, places);
    // 20 pixels down to the first baseline, one line step for each further line and 12 below the
    // last: three lines take 20 + 48 + 12 = 80.
    const int legendHeight = 20 + (lines - 1) * kLegendLine + 12;
    cv::Mat canvas(big.rows + legendHeight, canvasWidth, CV_8UC3, cv::Scalar(24, 24, 24));
    // The panorama sits at the top left; any extra width and the legend strip keep the dark
    // background.
    big.copyTo(canvas(cv::Rect(0, 0, big.cols, big.rows)));
    // Turns a panorama coordinate into one of the enlarged picture.
    auto at = [&](int v) { return v * scale; };
    // Centre frame edges, then the two output windows on top.
    for (int x : {width, 2 * width}) {
        // A dashed line, with a new dash every 10 pixels. The min keeps the last dash within the
        // panorama, out of the legend.
        for (int y = 0; y < big.rows; y += 10) cv::line(canvas, {at(x), y}, {at(x), std::min(y + 5, big.rows - 1)}, kFrameLine, 1);
    }
    const int last = big.rows - 1;
    // The window's end is exclusive, while a rectangle's corner is drawn, hence the - 1: columns
    // 100 to 200 at scale 4 are outlined from 400 to 799.
    cv::rectangle(canvas, cv::Point(at(h.fullStartX), 0), cv::Point(at(h.fullEndX) - 1, last), kFullLine, 2);
    // Drawn after the full-mode outline, so it stays visible where the two meet. The min holds the
    // bottom edge at the panorama's last row.
    cv::rectangle(canvas, cv::Point(at(h.cropStartX), at(h.cropStartY)),
                  cv::Point(at(h.cropEndX) - 1, std::min(at(h.cropEndY), big.rows) - 1), kCropLine, 2);

    std::size_t next = 0;
    for (const auto& group : groups) {
        for (const LegendItem& item : group) {
            const cv::Point place = places[next++];
            // The 20 is the same distance to the first baseline that legendHeight allows for.
            DrawItem(canvas, place.x, big.rows + 20 + place.y, item);
        }
    }
    return canvas;
}

namespace {

// One colour a camera, in the order of the rig's model.
const cv::Vec3b kRigColours[8] = {{214, 140, 40}, {90, 170, 60},  {40, 120, 230}, {180, 80, 190},
                                  {60, 200, 220}, {200, 200, 90}, {120, 90, 230}, {150, 150, 150}};

}  // namespace

cv::Mat RenderWideRig(const std::filesystem::path& configPath, const cv::Mat& frame, int frameX, int frameY, int scale)
{
    // In full mode the output is the whole panorama, so the shares cover every pixel that either
    // window can show.
    Composer composer(configPath, OutputMode::kFull);
    const int width = composer.outputWidth();
    const int height = composer.outputHeight();
    const int count = composer.cameraCount();
    // Each camera's share of every output pixel: the rig composed with that
    // camera at luma 235 and the others at 16 gives 16 + 219 x its share.
    std::vector<I420Frame> frames;
    // One frame for each camera in its own size, allocated once and refilled in each round below.
    for (const ZelvoCamera& camera : composer.cameras()) frames.emplace_back(camera.width, camera.height);
    std::vector<std::vector<float>> shares(static_cast<std::size_t>(count));
    I420Frame panorama(width, height);
    // One composition for each camera, so the time grows with the number of cameras. Only the luma
    // plane of the result is read.
    for (int k = 0; k < count; ++k) {
        std::vector<ZelvoImage> images;
        for (int i = 0; i < count; ++i) {
            I420Frame& f = frames[static_cast<std::size_t>(i)];
            // In I420 the first width x height bytes are luma and the rest chroma; 128 leaves the
            // chroma neutral. Every frame is refilled, which also darkens the camera that was lit
            // in the round before.
            std::fill(f.bytes.begin(), f.bytes.begin() + std::ptrdiff_t(f.width) * f.height, i == k ? 235 : 16);
            std::fill(f.bytes.begin() + std::ptrdiff_t(f.width) * f.height, f.bytes.end(), 128);
            images.push_back(DescribeFrame(f.bytes, f.width, f.height, PixelFormat::kI420));
        }
        ZelvoImage out = DescribeFrame(panorama.bytes, width, height, PixelFormat::kI420);
        composer.ComposeCameras(images, out);
        std::vector<float>& share = shares[static_cast<std::size_t>(k)];
        share.resize(std::size_t(width) * height);
        // Undoes the formula above: luma 235 gives 1, and 125 gives 109 / 219, about 0.498. The
        // clamp takes care of values outside 16 to 235.
        for (std::size_t p = 0; p < share.size(); ++p) share[p] = std::clamp((panorama.bytes[p] - 16) / 219.0f, 0.0f, 1.0f);
    }
    cv::Mat map(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        cv::Vec3b* row = map.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            const std::size_t p = std::size_t(y) * width + x;
            float colour[3] = {0, 0, 0};
            float covered = 0;
            for (int k = 0; k < count; ++k) {
                const float share = shares[static_cast<std::size_t>(k)][p];
                covered += share;
                // k indexes kRigColours, whose eight entries bound the number of cameras that can
                // be drawn. Equal shares of cameras 0 and 1 give (152, 155, 50), the colour that
                // the legend shows for a blend zone.
                for (int c = 0; c < 3; ++c) colour[c] += share * kRigColours[k][c];
            }
            // What no camera covers is filled with the uncovered colour, so partly covered pixels
            // fade towards it. Rounding can bring the sum slightly above 1, and the max keeps the
            // rest from going negative.
            const float rest = std::max(0.0f, 1.0f - covered);
            for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uchar>(colour[c] + rest * kUncovered[c]);
        }
    }
    if (!frame.empty()) {
        cv::Mat over = map * 0.45;
        const cv::Rect place(frameX, frameY, frame.cols, frame.rows);
        cv::Mat tinted;
        // The same tint as in RenderRig, taken from the undarkened colours; the two should stay
        // alike.
        cv::addWeighted(frame, 0.6, map(place), 0.4, 0.0, tinted);
        tinted.copyTo(over(place));
        map = over;
    }
    // As in RenderRig, the scale is bounded only when it is chosen here.
    if (scale <= 0) scale = std::clamp(1200 / std::max(1, width), 1, MaxRenderScale(width, height));
    cv::Mat big;
    cv::resize(map, big, cv::Size(), scale, scale, cv::INTER_NEAREST);

    const CombineParam& param = composer.param();
    const std::uint16_t cropWidth = static_cast<std::uint16_t>(param.cropEndX - param.cropStartX);
    const std::uint16_t cropHeight = static_cast<std::uint16_t>(param.cropEndY - param.cropStartY);
    const auto colour = [](const cv::Vec3b& c) { return cv::Scalar(c[0], c[1], c[2]); };
    std::vector<LegendItem> cameras;
    for (int k = 0; k < count; ++k) {
        const ZelvoCamera& c = composer.cameras()[static_cast<std::size_t>(k)];
        cameras.push_back({LegendItem::kSwatch, colour(kRigColours[k]),
                           "camera " + std::to_string(k) + " (" + SizeText(c.width, c.height) + ")"});
    }
    cameras.push_back({LegendItem::kSwatch, colour(Mix(kRigColours[0], kRigColours[1], 0.5)), "blend zone"});
    cameras.push_back({LegendItem::kSwatch, colour(kUncovered), "not covered"});
    // Null for a projection without a name; the legend then says "rig".
    const char* projection = ProjectionName(composer.model().projection);
    const std::vector<std::vector<LegendItem>> groups = {
        cameras,
        {{LegendItem::kLine, kFullLine, "full mode " + SizeText(width, height)},
         {LegendItem::kLine, kCropLine, "cropped mode " + SizeText(cropWidth, cropHeight)},
         {LegendItem::kText, cv::Scalar(),
          std::string(projection != nullptr ? projection : "rig") + " output " + SizeText(width, height)}},
    };
    int canvasWidth = big.cols;
    for (const auto& group : groups) {
        for (const LegendItem& item : group) canvasWidth = std::max(canvasWidth, ItemWidth(item) + 2 * kLegendMargin);
    }
    std::vector<cv::Point> places;
    const int lines = LayOut(groups, canvasWidth, places);
    const int legendHeight = 20 + (lines - 1) * kLegendLine + 12;
    cv::Mat canvas(big.rows + legendHeight, canvasWidth, CV_8UC3, cv::Scalar(24, 24, 24));
    big.copyTo(canvas(cv::Rect(0, 0, big.cols, big.rows)));
    auto at = [&](int v) { return v * scale; };
    // The output of full mode is the whole panorama here, so its outline runs round the entire
    // picture.
    cv::rectangle(canvas, cv::Point(0, 0), cv::Point(big.cols - 1, big.rows - 1), kFullLine, 2);
    // A rig can have an empty cropped window; without this test its corners would cross and still
    // draw a line.
    if (cropWidth > 0 && cropHeight > 0) {
        cv::rectangle(canvas, cv::Point(at(param.cropStartX), at(param.cropStartY)),
                      cv::Point(at(param.cropEndX) - 1, at(param.cropEndY) - 1), kCropLine, 2);
    }
    std::size_t next = 0;
    for (const auto& group : groups) {
        for (const LegendItem& item : group) {
            const cv::Point place = places[next++];
            DrawItem(canvas, place.x, big.rows + 20 + place.y, item);
        }
    }
    return canvas;
}

namespace {

// render on a rig file: its windows are those of the loaded record.
int RenderRigFile(const RenderOptions& options, const std::filesystem::path& path, OutputFile& output)
{
    // Opened in cropped mode so that the output size and the window position are those of the
    // cropped rectangle, while mapWidth and mapHeight give the full panorama.
    Composer composer(path, OutputMode::kCropped);
    const int width = composer.param().mapWidth;
    const int height = composer.param().mapHeight;
    const int largest = MaxRenderScale(width, height);
    // A scale that was not given is below the limit and passes; it is chosen later within the same
    // limit.
    if (options.scale > largest) {
        throw UsageError("--scale " + std::to_string(options.scale) + " would draw a picture of " +
                         std::to_string(static_cast<long long>(width) * options.scale) + " x " +
                         std::to_string(static_cast<long long>(height) * options.scale) + " pixels; at most " +
                         std::to_string(kMaxRenderPixels / 1000000) + " million are drawn, --scale " +
                         std::to_string(largest) + " for this rig");
    }
    cv::Mat frame;
    int frameX = 0, frameY = 0;
    if (!options.frame.empty()) {
        const int cropWidth = composer.outputWidth();
        const int cropHeight = composer.outputHeight();
        auto place = [&](cv::Size size) {
            // Tested first, so where both windows have the same size the frame lies at the origin.
            if (size.width == width && size.height == height) {
                frameX = frameY = 0;
            } else if (size.width == cropWidth && size.height == cropHeight && cropWidth > 0) {
                frameX = composer.windowX();
                frameY = composer.windowY();
            } else {
                throw ToolError("the frame " + Shown(options.frame) + " is " + SizeText(size.width, size.height) +
                                ", the size of neither mode of the rig (full " + SizeText(width, height) +
                                ", cropped " + SizeText(cropWidth, cropHeight) + ")");
            }
        };
        const ImageFile file = ReadImageFile(options.frame, "stitched");
        // Checks the size from the file's header first, so that a picture of the wrong size is
        // refused without being decoded. The call after decoding covers files whose header gave no
        // size and settles the place by the pixels really there.
        if (file.headerSize) place(*file.headerSize);
        frame = DecodeImage(file);
        place(frame.size());
    }
    SaveImage(output, RenderWideRig(path, frame, frameX, frameY, options.scale));
    return kExitOk;
}

}  // namespace

int RunRender(const RenderOptions& options)
{
    OutputFile output(options.output);
    // Comes ahead of all reading, so a refused output costs nothing.
    output.RefuseInputs({{"config", options.config}, {"frame", options.frame}});
    ImageFormat(output);  // a name that says no image format is refused before the work
    const ConfigFile config = ReadConfigFile(options.config);
    if (config.rig) {
        // A rig read from a pipe is loaded from a copy of its bytes.
        if (config.regularFile) return RenderRigFile(options, options.config, output);
        // A pipe cannot be read a second time, but the composer loads by path. The copy is a named
        // local because it must exist until RenderRigFile has returned.
        const ScratchCopy copy(config.rigBytes, "config");
        return RenderRigFile(options, copy.path(), output);
    }
    // Refused here because SourceColour takes a missing entry for an uncovered pixel, and a
    // damaged table would look like a gap in the rig.
    if (!config.tableComplete()) {
        throw ToolError("damaged config " + Shown(options.config) + ": the table holds " +
                        std::to_string(config.table.size()) + " of " + std::to_string(config.expectedEntries) +
                        " entries; 'zelvo info' tells more");
    }
    const ConfigHeader& h = config.header;
    const int largest = MaxRenderScale(h.mapWidth, h.mapHeight);
    // Stated as a usage error with the largest scale that works, before the frame is read or any
    // picture allocated.
    if (options.scale > largest) {
        const long long width = static_cast<long long>(h.mapWidth) * options.scale;
        const long long height = static_cast<long long>(h.mapHeight) * options.scale;
        throw UsageError("--scale " + std::to_string(options.scale) + " would draw a picture of " +
                         std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
                         std::to_string(kMaxRenderPixels / 1000000) + " million are drawn, --scale " +
                         std::to_string(largest) + " for this config");
    }
    cv::Mat frame;
    int frameX = 0;
    int frameY = 0;
    if (!options.frame.empty()) {
        // Placed by its size, which the file's header gives before the picture is decoded.
        const std::uint16_t fullWidth = static_cast<std::uint16_t>(h.fullEndX - h.fullStartX);
        const std::uint16_t cropWidth = static_cast<std::uint16_t>(h.cropEndX - h.cropStartX);
        const std::uint16_t cropHeight = static_cast<std::uint16_t>(h.cropEndY - h.cropStartY);
        // Sizes are compared in a fixed order: whole panorama, full mode, cropped mode. The first
        // match decides, so a full mode as wide as the panorama is placed at column 0.
        auto place = [&](cv::Size size) {
            if (size.width == h.mapWidth && size.height == h.mapHeight) {
                frameX = frameY = 0;
            } else if (size.width == fullWidth && size.height == h.mapHeight) {
                frameX = h.fullStartX;
                frameY = 0;
            } else if (size.width == cropWidth && size.height == cropHeight) {
                frameX = h.cropStartX;
                frameY = h.cropStartY;
            } else {
                throw ToolError("the frame " + Shown(options.frame) + " is " + SizeText(size.width, size.height) +
                                ", the size of neither mode of the config (full " + SizeText(fullWidth, h.mapHeight) +
                                ", cropped " + SizeText(cropWidth, cropHeight) + ")");
            }
            // A size may match although the header puts the window partly outside the map: a start
            // of 500 and a width of 700 reach 1200 in a map of 1000. RenderRig cuts this rectangle
            // out of the map, which OpenCV would refuse.
            if (frameX + size.width > h.mapWidth || frameY + size.height > h.mapHeight) {
                throw ToolError("the window of the frame " + Shown(options.frame) + " does not fit the panorama");
            }
        };
        const ImageFile file = ReadImageFile(options.frame, "stitched");
        // The early check saves decoding a picture that fits no window; the repeat below is what
        // fixes the place for the decoded pixels.
        if (file.headerSize) place(*file.headerSize);
        frame = DecodeImage(file);
        place(frame.size());
    }
    SaveImage(output, RenderRig(config, frame, frameX, frameY, options.scale));
    return kExitOk;
}

}  // namespace zelvo::tool
