// Tests of the limits the tool checks before it allocates (image sizes read
// from the files' headers, the size of a rig picture) and of the messages
// about pairs files, result codes and arguments.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/frames.h"
#include "input/image.h"
#include "render.h"
#include "tool_test_support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

void Append(Bytes& bytes, std::initializer_list<unsigned> values)
{
    for (unsigned v : values) bytes.push_back(static_cast<std::uint8_t>(v));
}

void AppendBig32(Bytes& bytes, std::uint32_t v)
{
    Append(bytes, {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF});
}

// A PNG whose header claims width x height and that holds no picture: the
// decoder fails on it, so a message about its size shows that the size came
// from the header, without a picture of that size in memory.
Bytes PngHeaderOnly(std::uint32_t width, std::uint32_t height)
{
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    AppendBig32(png, 13);
    Append(png, {'I', 'H', 'D', 'R'});
    AppendBig32(png, width);
    AppendBig32(png, height);
    Append(png, {8, 2, 0, 0, 0, 0, 0, 0, 0});  // 8-bit RGB; a CRC nobody checks
    AppendBig32(png, 0);
    Append(png, {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
    return png;
}

Bytes Encode(const char* format, const cv::Mat& image)
{
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(format, image, bytes));
    return bytes;
}

// An APP1 block with an Exif IFD0 that holds only the orientation tag.
Bytes ExifSegment(unsigned orientation, bool little)
{
    Bytes tiff;
    auto u16 = [&](unsigned v) { little ? Append(tiff, {v & 0xFF, v >> 8}) : Append(tiff, {v >> 8, v & 0xFF}); };
    auto u32 = [&](std::uint32_t v) {
        little ? (u16(v & 0xFFFF), u16(v >> 16)) : (u16(v >> 16), u16(v & 0xFFFF));
    };
    Append(tiff, little ? std::initializer_list<unsigned>{'I', 'I'} : std::initializer_list<unsigned>{'M', 'M'});
    u16(42);
    u32(8);
    u16(1);                                       // one entry
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
    u32(0);                                       // no next IFD
    Bytes segment = {0xFF, 0xE1};
    const std::size_t length = 2 + 6 + tiff.size();
    Append(segment, {unsigned(length >> 8), unsigned(length & 0xFF), 'E', 'x', 'i', 'f', 0, 0});
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    return segment;
}

Bytes InsertAt(Bytes bytes, std::size_t at, const Bytes& block)
{
    bytes.insert(bytes.begin() + std::ptrdiff_t(at), block.begin(), block.end());
    return bytes;
}

std::size_t MarkerAt(const Bytes& jpeg, std::uint8_t marker)
{
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return i;
    }
    ADD_FAILURE() << "no marker " << int(marker);
    return 2;
}

// ---- image sizes from headers ----------------------------------------------------------

// The size read from a header must be the size the decoder then gives, or
// none at all: a wrong one would refuse good images before decoding them.
TEST(ImageHeaders, GiveTheSizeThatDecodingGives)
{
    const cv::Mat wide = MakeScene(16, 8, 3);   // 16 columns, 8 rows
    const Bytes jpeg = Encode(".jpg", wide);
    const Bytes xmp = [] {
        const std::string text = "http://ns.adobe.com/xap/1.0/";
        Bytes b = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(2 + text.size() + 1)};
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
        return b;
    }();
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"png", Encode(".png", wide)},
        {"jpeg", jpeg},
        {"jpeg, Exif upright", InsertAt(jpeg, 2, ExifSegment(1, true))},
        {"jpeg, Exif turned half", InsertAt(jpeg, 2, ExifSegment(3, false))},
        {"jpeg, Exif turned right (II)", InsertAt(jpeg, 2, ExifSegment(6, true))},
        {"jpeg, Exif turned right (MM)", InsertAt(jpeg, 2, ExifSegment(6, false))},
        {"jpeg, Exif turned left", InsertAt(jpeg, 2, ExifSegment(8, false))},
        {"jpeg, Exif transposed", InsertAt(jpeg, 2, ExifSegment(5, true))},
        {"jpeg, Exif after the frame header", InsertAt(jpeg, MarkerAt(jpeg, 0xC4), ExifSegment(6, true))},
        {"jpeg, Exif behind an XMP block", InsertAt(InsertAt(jpeg, 2, ExifSegment(6, true)), 2, xmp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<cv::Size> header = zelvo::tool::ImageHeaderSize(c.bytes);
        const cv::Mat decoded = cv::imdecode(c.bytes, cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty());
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(*header, decoded.size());
    }

    EXPECT_EQ(zelvo::tool::ImageHeaderSize(PngHeaderOnly(16384, 16384)), cv::Size(16384, 16384));
    const Bytes none[] = {{}, Encode(".bmp", wide), PngHeaderOnly(0x80000000u, 8), Bytes(jpeg.begin(), jpeg.begin() + 4),
                          Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}};
    for (const Bytes& bytes : none) EXPECT_FALSE(zelvo::tool::ImageHeaderSize(bytes).has_value());

    // Every prefix of a file is read within its bounds (the sanitizer
    // build catches a byte too far).
    const Bytes exif = InsertAt(jpeg, 2, ExifSegment(6, false));
    const Bytes png = Encode(".png", wide);
    for (const Bytes* whole : {&exif, &png}) {
        for (std::size_t n = 0; n <= whole->size(); ++n) {
            const Bytes prefix(whole->begin(), whole->begin() + std::ptrdiff_t(n));
            (void)zelvo::tool::ImageHeaderSize(prefix);
        }
    }
}

// Sizes that cannot go on are refused from the headers, before decoding:
// the files below hold no picture, so decoding them would fail with "not
// a PNG or JPEG image" instead.
TEST(ImageHeaders, SizesAreCheckedBeforeDecoding)
{
    const fs::path dir = TestDir();
    const fs::path config = dir / "tiny.cfg";
    WriteBytes(config, EncodeConfig(TinyConfig()));   // cameras of 16 x 8
    const fs::path huge = dir / "huge.png";
    WriteBytes(huge, PngHeaderOnly(16384, 16384));
    const fs::path tooWide = dir / "wide.png";
    WriteBytes(tooWide, PngHeaderOnly(30000, 8));
    const fs::path small = dir / "small.png";
    cv::imwrite(small.string(), MakeScene(16, 8, 5));
    const fs::path out = dir / "out.png";

    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* words;
    } cases[] = {
        {"stitch, one image larger", {"stitch", config, huge, small, small, "-o", out}, 1,
         "differ in size: left 16384 x 16384, centre 16 x 8"},
        {"stitch, all larger than the config", {"stitch", config, huge, huge, huge, "-o", out}, 1,
         "the images are 16384 x 16384 but the config"},
        {"calibrate, one image larger", {"calibrate", "--auto", small, small, huge, "-o", dir / "a.cfg"}, 1,
         "differ in size"},
        {"calibrate, beyond a panorama", {"calibrate", "--auto", tooWide, tooWide, tooWide, "-o", dir / "a.cfg"}, 1,
         "exceed the panorama's 65535 x 65535 pixels"},
        {"render over a frame", {"render", config, "-o", out, "--frame", huge}, 1,
         "is 16384 x 16384, the size of neither mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectOneLineFailure(RunTool(c.args), c.status, c.words);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(dir / "a.cfg"));
    }

    // A JPEG stored 8 wide and 16 high that its Exif turns a quarter is a
    // 16 x 8 still, and stitches with 16 x 8 ones.
    const Bytes upright = Encode(".jpg", MakeScene(8, 16, 6));
    WriteBytes(dir / "turned.jpg", InsertAt(upright, 2, ExifSegment(6, true)));
    const RunResult run = RunTool({"stitch", config, dir / "turned.jpg", small, small, "-o", out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(cv::imread(out.string()).rows, 8);
}

// Damaged stills give the tool's one line, whatever the image libraries
// beneath would print; a JPEG cut short is refused, not filled with grey.
TEST(ImageHeaders, DamagedStillsGiveOneLine)
{
    const fs::path dir = TestDir();
    const fs::path config = dir / "tiny.cfg";
    WriteBytes(config, EncodeConfig(TinyConfig()));
    const cv::Mat scene = MakeScene(16, 8, 7);
    const fs::path good = dir / "good.png";
    cv::imwrite(good.string(), scene);
    const Bytes png = Encode(".png", scene);
    const Bytes jpeg = Encode(".jpg", scene);
    Bytes padded = jpeg;
    padded.insert(padded.end(), 64, 0);   // bytes after the end marker, as some cameras write
    const struct {
        const char* name;
        Bytes bytes;
        const char* words;   // nullptr: stitches
    } cases[] = {
        {"png cut short", Bytes(png.begin(), png.end() - 20), "a damaged PNG image"},
        {"png without a picture", PngHeaderOnly(16, 8), "a damaged PNG image"},
        {"jpeg cut short", Bytes(jpeg.begin(), jpeg.end() - 40), "the JPEG is cut short"},
        {"jpeg cut in its header", Bytes(jpeg.begin(), jpeg.begin() + 30), "the JPEG is cut short"},
        {"jpeg with bytes after its end", padded, nullptr},
    };
    const fs::path out = dir / "out.png";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path still = dir / (std::string("still") + (c.bytes[1] == 'P' ? ".png" : ".jpg"));
        WriteBytes(still, c.bytes);
        const RunResult run = RunTool({"stitch", config, good, still, good, "-o", out});
        if (c.words == nullptr) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        } else {
            ExpectOneLineFailure(run, 1, std::string("centre image ") + still.string() + ": " + c.words);
            EXPECT_FALSE(fs::exists(out));
        }
        fs::remove(out);
    }
}

// ---- the size of a rig picture ---------------------------------------------------------

TEST(RenderLimits, AScaleBeyondThePictureLimitIsRefusedBeforeDrawing)
{
    // A 240 x 160 rig: the panorama has 720 x 160 pixels, so a factor of
    // 23 stays within 64 million pixels and 24 does not.
    const fs::path dir = TestDir();
    json left = json::array();
    json right = json::array();
    const int centres[5][2] = {{10, 20}, {150, 30}, {20, 140}, {140, 130}, {80, 80}};
    for (const auto& c : centres) {
        left.push_back({{"left", {c[0] + 60, c[1] - 2}}, {"centre", {c[0], c[1]}}});
        right.push_back({{"centre", {c[0] + 80, c[1]}}, {"right", {c[0] + 20, c[1] + 3}}});
    }
    const fs::path pairs =
        WriteText(dir / "pairs.json", json{{"width", 240}, {"height", 160}, {"left", left}, {"right", right}}.dump());
    const fs::path config = dir / "rig.cfg";
    const RunResult calibrated = RunTool({"calibrate", pairs, "-o", config, "--force"});
    ASSERT_TRUE(fs::exists(config)) << calibrated.err;

    const fs::path out = dir / "rig.png";
    for (const char* scale : {"24", "64"}) {
        SCOPED_TRACE(scale);
        const RunResult run = RunTool({"render", config, "-o", out, "--scale", scale});
        ExpectOneLineFailure(run, 2, "--scale 23 for this config");
        EXPECT_TRUE(Has(run.err, "at most 64 million")) << run.err;
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(zelvo::tool::MaxRenderScale(720, 160), 23);
    EXPECT_EQ(zelvo::tool::MaxRenderScale(16, 8), 64);
    EXPECT_EQ(zelvo::tool::MaxRenderScale(65535, 65535), 1);

    // Unasked, the factor makes the picture about 1200 pixels wide.
    EXPECT_EQ(RunTool({"render", config, "-o", out}).status, 0);
    EXPECT_EQ(cv::imread(out.string()).cols, 720);
}

// A picture narrower than its legend's lines (a rig of few, wide rows,
// drawn at factor 1) puts the legend's items on more lines instead of
// cutting them off at the right edge.
TEST(RenderLimits, TheLegendFitsNarrowPictures)
{
    const fs::path dir = TestDir();
    for (const int w : {212, 240, 320}) {
        SCOPED_TRACE(w);
        Config config;
        const std::uint16_t fields[12] = {std::uint16_t(3 * w), 4, std::uint16_t(w + 20), std::uint16_t(w + 40),
                                          std::uint16_t(2 * w - 40), std::uint16_t(2 * w - 20), 8,
                                          std::uint16_t(3 * w - 8), 12, std::uint16_t(3 * w - 12), 0, 4};
        std::copy(std::begin(fields), std::end(fields), config.header.field);
        config.table.assign(std::size_t(3 * w) * 4, MapEntry{1, 1, 128, 128, 1});
        const fs::path path = dir / "wide.cfg";
        WriteBytes(path, EncodeConfig(config));
        const fs::path out = dir / "rig.png";
        ASSERT_EQ(RunTool({"render", path.string(), "-o", out.string()}).status, 0);
        const cv::Mat picture = cv::imread(out.string());
        ASSERT_EQ(picture.cols, 3 * w);
        // Below the 4 rows of the panorama: the legend. Its last columns
        // hold nothing but the background.
        const cv::Mat legend = picture(cv::Rect(0, 4, picture.cols, picture.rows - 4));
        cv::Mat edge;
        cv::absdiff(legend(cv::Rect(legend.cols - 8, 0, 8, legend.rows)), cv::Scalar(24, 24, 24), edge);
        EXPECT_EQ(cv::countNonZero(edge.reshape(1)), 0);
        cv::Mat all;
        cv::absdiff(legend, cv::Scalar(24, 24, 24), all);
        EXPECT_GT(cv::countNonZero(all.reshape(1)), 1000);
    }
}

// ---- messages --------------------------------------------------------------------------

std::string Pairs(const std::string& leftPoint, const std::string& width = "240")
{
    std::ostringstream text;
    text << "{\"width\": " << width << ", \"height\": 160, \"left\": [{\"left\": " << leftPoint
         << ", \"centre\": [10, 20]}, {\"left\": [210, 28], \"centre\": [150, 30]}, {\"left\": [80, 138], "
            "\"centre\": [20, 140]}], \"right\": [{\"centre\": [100, 20], \"right\": [40, 23]}, {\"centre\": [230, "
            "25], \"right\": [170, 28]}, {\"centre\": [110, 150], \"right\": [50, 153]}]}";
    return text.str();
}

TEST(Messages, PairsFilesWithNumbersNoPointCanHoldNameTheFileAndTheValue)
{
    const struct {
        const char* name;
        std::string json;
        const char* words;
    } cases[] = {
        {"beyond a double", Pairs("[1e400, 10]"), "number overflow parsing '1e400'"},
        {"a 20-digit coordinate", Pairs("[12345678901234567890, 10]"), "[12345678901234567890,10] lies far outside"},
        // 2^64 - 100 wraps to -100 in 64 signed bits.
        {"a coordinate that wraps", Pairs("[18446744073709551516, 10]"), "lies far outside any image"},
        {"beyond 64 bits", Pairs("[99999999999999999999, 10]"), "lies far outside any image"},
        {"below 64 bits", Pairs("[-99999999999999999999, 10]"), "lies far outside any image"},
        {"a width beyond a double", Pairs("[70, 18]", "1e400"), "number overflow"},
        {"a width beyond 64 bits", Pairs("[70, 18]", "18446744073709551615"),
         "\"width\" is 18446744073709551615, outside 1 to 65535"},
        {"a fraction", Pairs("[70.5, 18]"), "is not an array of two integers"},
    };
    const fs::path dir = TestDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pairs = WriteText(dir / "marked.json", c.json);
        const RunResult run = RunTool({"calibrate", pairs, "-o", dir / "rig.cfg"});
        ExpectOneLineFailure(run, 1, c.words);
        EXPECT_TRUE(Has(run.err, "pairs file " + pairs.string())) << run.err;
        EXPECT_FALSE(Has(run.err, "json.exception")) << run.err;
        EXPECT_FALSE(Has(run.err, "-100")) << run.err;
        EXPECT_FALSE(fs::exists(dir / "rig.cfg"));
    }
}

TEST(Messages, SayCountsAndCodesOnce)
{
    const fs::path dir = TestDir();
    const json base = json::parse(Pairs("[70, 18]"));
    json one = base;
    one["left"] = json::array({base["left"][0]});
    // Left and right swapped: each side's pairs given as the other's.
    json swapped = base;
    swapped["left"] = json::array();
    swapped["right"] = json::array();
    for (const json& p : base["right"]) swapped["left"].push_back({{"left", p["right"]}, {"centre", p["centre"]}});
    for (const json& p : base["left"]) swapped["right"].push_back({{"centre", p["centre"]}, {"right", p["left"]}});
    const struct {
        const char* name;
        json pairs;
        const char* words;
        int code;   // the library code the message gives, 0 for none
    } cases[] = {
        {"one pair", one, "the left side has 1 pair; calibration needs 3 to 10", 0},
        {"sides that do not reach the centre", swapped, "do not reach the edges of the centre image (library code 5)", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = RunTool({"calibrate", WriteText(dir / "p.json", c.pairs.dump()), "-o", dir / "r.cfg"});
        ExpectOneLineFailure(run, 1, c.words);
        // The message already says what the code means, so not its text again.
        if (c.code != 0) {
            EXPECT_FALSE(Has(run.err, Zelvo_ResultText(c.code))) << run.err;
        }
        EXPECT_FALSE(Has(run.err, "((")) << run.err;
    }

    // --frames names the values it takes, not a bound hundreds of digits long.
    for (const char* frames : {"0", "-3", "1.5"}) {
        SCOPED_TRACE(frames);
        const RunResult run = RunTool({"stitch", "a.cfg", "l.y4m", "c.y4m", "r.y4m", "-o", "-", "--frames", frames});
        ExpectOneLineFailure(run, 2, std::string("--frames: must be a whole number of 1 or more, not '") + frames + "'");
        EXPECT_LT(run.err.size(), 120u) << run.err;
    }

    // Numbers of seconds and pixels: not a number, infinite or out of range
    // is refused with the range, before anything is read.
    const struct {
        std::vector<std::string> command;
        const char* option;
        const char* range;
    } numbers[] = {
        {{"stitch", "a.cfg", "l.y4m", "c.y4m", "r.y4m", "-o", "-", "--enhance"}, "--time-constant", "0.001 to 60"},
        {{"calibrate", "p.json", "-o", "r.cfg"}, "--max-error", "0 to 1000"},
        {{"calibrate", "--auto", "l.png", "c.png", "r.png", "-o", "r.cfg"}, "--ransac-threshold", "0.1 to 50"},
    };
    for (const auto& n : numbers) {
        for (const char* value : {"nan", "NaN", "inf", "1e300", "-1"}) {
            SCOPED_TRACE(std::string(n.option) + " " + value);
            std::vector<std::string> args = n.command;
            args.insert(args.end(), {n.option, value});
            const RunResult run = RunTool(args);
            ExpectOneLineFailure(run, 2, std::string(n.option) + ": must be a number from " + n.range + ", not '" +
                                             value + "'");
        }
    }
}

// The way out that the automatic search offers is one a person can follow:
// it says how a pairs file looks and names a section the guide has.
TEST(Messages, AFailedSearchSaysHowToMarkPairsByHand)
{
    const fs::path dir = TestDir();
    const fs::path flat = dir / "flat.png";
    cv::imwrite(flat.string(), cv::Mat(160, 240, CV_8UC3, cv::Scalar(90, 90, 90)));
    const RunResult run = RunTool({"calibrate", "--auto", flat, flat, flat, "-o", dir / "rig.cfg"});
    ExpectOneLineFailure(run, 1, "too few features");
    EXPECT_TRUE(Has(run.err, "\"left\": [{\"left\": [x, y], \"centre\": [x, y]}")) << run.err;
    EXPECT_TRUE(Has(run.err, "see \"Marking pairs by hand\" in docs/USER_GUIDE.md")) << run.err;

    std::ifstream guide(ZELVO_USER_GUIDE);
    ASSERT_TRUE(guide) << ZELVO_USER_GUIDE;
    std::string line;
    bool found = false;
    while (std::getline(guide, line)) found = found || line == "### Marking pairs by hand";
    EXPECT_TRUE(found);
    const RunResult help = RunTool({"calibrate", "--help"});
    EXPECT_TRUE(Has(help.out, "\"Marking pairs by hand\" in docs/USER_GUIDE.md")) << help.out;
}

// The guide shows what `zelvo demo` prints, word for word but for the
// times, which depend on the machine.
TEST(Guide, ShowsWhatTheDemoPrints)
{
    std::ifstream guide(ZELVO_USER_GUIDE);
    ASSERT_TRUE(guide) << ZELVO_USER_GUIDE;
    const auto timed = [](const std::string& line) { return line.find(" ms") != std::string::npos; };
    std::vector<std::string> shown;
    std::string line;
    bool inside = false;
    while (std::getline(guide, line)) {
        if (line == "$ zelvo demo") {
            inside = true;
        } else if (inside && line == "```") {
            break;
        } else if (inside && !timed(line)) {
            shown.push_back(line);
        }
    }
    ASSERT_FALSE(shown.empty());

    const fs::path dir = TestDir();
    const fs::path out = dir / "demo.txt";
    const std::string command = "cd '" + dir.string() + "' && '" + ZELVO_TOOL_PATH + "' demo > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream printed(out);
    std::vector<std::string> real;
    while (std::getline(printed, line)) {
        if (!timed(line)) real.push_back(line);
    }
    EXPECT_EQ(shown, real);
}

}  // namespace
}  // namespace tooltest
