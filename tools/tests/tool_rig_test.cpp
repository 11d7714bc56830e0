// Tests of the tool on rig files: `zelvo rig` from a JSON model, `zelvo
// stitch` of a rig's cameras against Zelvo_ComposeRig called directly,
// `zelvo info` on good and damaged rig files, and `zelvo render`.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tool_test_support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// R = Ry(-yaw): the camera's axis points yaw radians right of forward.
json Yaw(double yaw)
{
    // The nine values run row by row. Multiplying the matrix by the direction (sin yaw, 0, cos
    // yaw) gives (0, 0, 1), so a world direction turned right by yaw lands on the camera's own
    // axis. A sign slip here would mirror the order of the cameras.
    const double c = std::cos(yaw), s = std::sin(yaw);
    return json::array({c, 0, -s, 0, 1, 0, s, 0, c});
}

// Pinhole cameras of the sizes given, focal length 50, spread `step`
// radians apart around forward, over a cylindrical output.
json RigModel(const std::vector<std::pair<int, int>>& sizes, double step, int outW, int outH)
{
    json cameras = json::array();
    // The count is held as a double so that (n - 1) / 2 keeps its half. Three cameras get yaws of
    // -1, 0 and 1 steps, while two get -0.5 and 0.5; integer division would put the second pair at
    // 0 and 1 and shift the whole rig sideways.
    const double n = static_cast<double>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Only size, fx and rotation are given, so the tests built on this model also lean on the
        // defaults for fy, the principal point, the lens and the distortion.
        cameras.push_back({{"width", sizes[i].first},
                           {"height", sizes[i].second},
                           {"fx", 50},
                           {"rotation", Yaw((static_cast<double>(i) - (n - 1) / 2) * step)}});
    }
    // Scale and centre are left out, so the scale becomes 50, the first camera's fx. The output
    // sizes must be even, and so must the blend.
    return {{"projection", "cylindrical"}, {"output", {{"width", outW}, {"height", outH}}}, {"blend", 8},
            {"cameras", cameras}};
}

// Three cameras of 64 x 48 looking 45 degrees apart.
json ThreeCameras()
{
    // The step is pi / 4, which gives yaws of -45, 0 and 45 degrees. A frame 64 wide at focal
    // length 50 sees about 32.6 degrees to each side, so neighbours overlap by roughly 20 degrees
    // and there is a seam to blend.
    return RigModel({{64, 48}, {64, 48}, {64, 48}}, 0.785398163397448, 192, 48);
}

// Writes the model and runs `zelvo rig` on it; the rig file's path.
fs::path MakeRig(const fs::path& dir, const json& model, const std::string& name = "rig.cfg")
{
    // The model lands beside the rig as name.json, so two rigs made in one directory need
    // different names or the second replaces both files of the first.
    const fs::path modelPath = WriteText(dir / (name + ".json"), model.dump(2));
    const RunResult run = RunTool({"rig", modelPath.string(), "-o", (dir / name).string()});
    // The function returns a value, so the fatal ASSERT macros cannot be used here. After a failed
    // run the path is still returned, and the caller then works with a file that may not exist.
    EXPECT_EQ(run.status, 0) << run.err;
    return dir / name;
}

// The generator comes by reference and moves on with each call, so successive frames differ while
// a fixed seed in the test keeps them the same from run to run.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::mt19937& rng)
{
    // The distribution is over int because the standard does not allow it to be made for 8-bit
    // types. Both bounds are included, so the cast to a byte loses nothing.
    std::uniform_int_distribution<int> any(0, 255);
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(any(rng));
    return bytes;
}

// The image only points into the vector: the bytes must outlive it and must not be resized while
// it is in use. The planes are packed without padding, so w and h have to be even and the vector
// must hold w * h * 3 / 2 bytes.
ZelvoImage Describe(std::vector<std::uint8_t>& bytes, int w, int h, bool nv12)
{
    ZelvoImage image{};
    image.format = nv12 ? ZELVO_FORMAT_NV12 : ZELVO_FORMAT_I420;
    image.planes[0] = bytes.data();
    // For a 64 x 48 frame the luma takes 3072 bytes, the second plane starts at 3072 and the third
    // at 3840, with the end at 4608. The cast to size_t comes first so that the product is not
    // worked out in int.
    image.planes[1] = bytes.data() + std::size_t(w) * h;
    image.planes[2] = image.planes[1] + std::size_t(w / 2) * (h / 2);
    image.strides[0] = w;
    // NV12 keeps U and V interleaved, w / 2 pairs of two bytes, so a chroma row is as long as a
    // luma row. The third plane and its stride have a meaning for I420 only.
    image.strides[1] = nv12 ? w : w / 2;
    image.strides[2] = w / 2;
    return image;
}

// The library's panorama of the camera frames (packed, I420 or NV12) and
// its size, composed directly.
struct Panorama {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
};
// Gives the reference that the tool's output is compared with. The frames and sizes must be in the
// order of the rig's cameras, with one size for each frame. The frames are not const because
// Describe hands out writable pointers.
Panorama ComposeRigDirect(const fs::path& rig, int mode, std::vector<std::vector<std::uint8_t>>& frames,
                          const std::vector<std::pair<int, int>>& sizes, bool nv12)
{
    Panorama out;
    CombineParam param{};
    EXPECT_EQ(Zelvo_InitCombineParam(&param, rig.c_str()), ZELVO_OK);
    std::uint16_t w = 0, h = 0;
    // The mode has to be set before the output buffer is made, since this call reports the size of
    // the panorama: 0 is the full output and 1 the cropped window.
    EXPECT_EQ(Zelvo_SetShowMode(static_cast<std::uint8_t>(mode), &param, &w, &h), ZELVO_OK);
    out.width = w;
    out.height = h;
    // Sized for one packed 4:2:0 frame of the mode's size, so Describe can lay the three planes
    // over it.
    out.bytes.assign(std::size_t(w) * h * 3 / 2, 0);
    std::vector<ZelvoImage> images;
    for (std::size_t i = 0; i < frames.size(); ++i)
        images.push_back(Describe(frames[i], sizes[i].first, sizes[i].second, nv12));
    ZelvoImage image = Describe(out.bytes, w, h, nv12);
    EXPECT_EQ(Zelvo_ComposeRig(images.data(), static_cast<std::uint32_t>(images.size()), &image, 0, 65535, &param),
              ZELVO_OK);
    // The checks above do not stop the function when they fail, so this release is reached either
    // way. The panorama lives in a vector of its own and stays valid afterwards.
    Zelvo_ReleaseRC(&param);
    return out;
}

std::string Y4mHeaderLine(int w, int h)
{
    // A Y4M stream opens with one line of text holding size, frame rate, interlacing and chroma
    // layout. The newline ends it, and the frames follow, each behind its own marker.
    return "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip C420jpeg\n";
}

// The frames of a Y4M stream of w x h frames.
std::vector<std::vector<std::uint8_t>> Y4mFrames(const std::vector<std::uint8_t>& bytes, int w, int h)
{
    // Splits the stream by position alone: it skips the header line, then steps over a marker and
    // a frame of fixed size at a time. For 64 x 48 one step is 6 + 4608 bytes.
    std::vector<std::vector<std::uint8_t>> frames;
    const std::size_t size = std::size_t(w) * h * 3 / 2;
    std::size_t at = 0;
    while (at < bytes.size() && bytes[at] != '\n') ++at;
    // Steps over the newline itself. If there was none, the position ends one past the size and
    // the check at the end fails.
    ++at;
    const std::string marker = "FRAME\n";
    // The sum is compared before anything is read, so a frame cut short at the end is never
    // copied; it is left over for the last check to find.
    while (at + marker.size() + size <= bytes.size()) {
        // The marker must be exactly this text. A frame line with parameters is legal Y4M but
        // would fail here, and the positions after it would be wrong too.
        EXPECT_EQ(std::string(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + marker.size())),
                  marker);
        at += marker.size();
        frames.emplace_back(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + size));
        at += size;
    }
    // Nothing may be left over: a partial last frame or stray bytes leave the position short of
    // the end.
    EXPECT_EQ(at, bytes.size());
    return frames;
}

// ---- zelvo rig ---------------------------------------------------------------

TEST(RigModel, MistakesGiveOneLineNamingTheKey)
{
    const fs::path dir = TestDir();
    const json good = ThreeCameras();
    // Each call changes a fresh copy of the good model, so every case has one mistake only and the
    // order of the cases does not matter.
    auto with = [&](const std::function<void(json&)>& change) {
        json model = good;
        change(model);
        return model.dump();
    };
    // The text is a std::string because it must own what the lambda returns. In the one-camera
    // case index 1 is erased twice: after the first erase the third camera has moved down to index
    // 1, so only the first remains.
    const struct {
        const char* name;
        std::string text;
        const char* words;
    } cases[] = {
        {"not JSON", "{\"projection\": ", "not JSON: parse error"},
        {"not an object", "[1, 2]", "expected a JSON object"},
        {"unknown key", with([](json& m) { m["center"] = {1, 2}; }), "center: unknown key"},
        {"unknown camera key", with([](json& m) { m["cameras"][1]["focal"] = 3; }), "cameras[1].focal: unknown key"},
        {"no projection", with([](json& m) { m.erase("projection"); }), "projection: missing"},
        {"bad projection", with([](json& m) { m["projection"] = "conic"; }), "projection: expected one of"},
        {"odd width", with([](json& m) { m["output"]["width"] = 191; }), "output.width: expected an even number"},
        {"width as text", with([](json& m) { m["output"]["width"] = "192"; }),
         "output.width: expected a whole number, not a string"},
        {"fractional height", with([](json& m) { m["output"]["height"] = 47.5; }), "output.height"},
        {"output too tall", with([](json& m) { m["output"]["height"] = 8194; }), "output.height"},
        {"no output", with([](json& m) { m.erase("output"); }), "output: missing"},
        {"one camera", with([](json& m) { m["cameras"].erase(1); m["cameras"].erase(1); }),
         "cameras: expected 2 to 8 cameras, not 1"},
        {"nine cameras", with([](json& m) { while (m["cameras"].size() < 9) m["cameras"].push_back(m["cameras"][0]); }),
         "cameras: expected 2 to 8 cameras, not 9"},
        {"camera not an object", with([](json& m) { m["cameras"][2] = 5; }), "cameras[2]: expected an object"},
        {"camera without fx", with([](json& m) { m["cameras"][0].erase("fx"); }), "cameras[0].fx: missing"},
        {"negative fx", with([](json& m) { m["cameras"][0]["fx"] = -1; }), "cameras[0].fx: expected a number above 0"},
        {"boolean fy", with([](json& m) { m["cameras"][0]["fy"] = true; }), "cameras[0].fy: expected a number, not true"},
        {"small camera", with([](json& m) { m["cameras"][1]["height"] = 2; }), "cameras[1].height"},
        {"bad lens", with([](json& m) { m["cameras"][2]["lens"] = "fish"; }), "cameras[2].lens: expected one of"},
        {"four coefficients", with([](json& m) { m["cameras"][1]["distortion"] = {0, 0, 0, 0}; }),
         "cameras[1].distortion: expected an array of 5 numbers, not one of 4"},
        {"coefficient as text", with([](json& m) { m["cameras"][1]["distortion"] = {0, 0, "k", 0, 0}; }),
         "cameras[1].distortion[2]: expected a number"},
        {"scaled rotation", with([](json& m) { m["cameras"][0]["rotation"] = {2, 0, 0, 0, 2, 0, 0, 0, 2}; }),
         "cameras[0].rotation: not a rotation"},
        {"reflection", with([](json& m) { m["cameras"][0]["rotation"] = {1, 0, 0, 0, 1, 0, 0, 0, -1}; }),
         "cameras[0].rotation: not a rotation: a reflection"},
        {"odd blend", with([](json& m) { m["blend"] = 7; }), "blend: expected an even number"},
        {"zero scale", with([](json& m) { m["scale"] = 0; }), "scale: expected a number above 0"},
        {"short centre", with([](json& m) { m["centre"] = {1}; }), "centre: expected an array of 2 numbers"},
        // The library's own refusal, in its words: a camera looking backwards.
        {"camera seeing nothing", with([](json& m) { m["cameras"][2]["rotation"] = Yaw(3.14159265358979); }),
         "code 5 (a camera covers no output pixel)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = WriteText(dir / "model.json", c.text);
        const fs::path out = dir / "rig.cfg";
        // Every case reuses the same two paths. A rig file left by one case would therefore also
        // fail the checks of the ones after it, so read the first failure first.
        ExpectOneLineFailure(RunTool({"rig", model.string(), "-o", out.string()}), 1, c.words);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(FilesStartingWith(dir, ".rig.cfg").empty());
    }
    // A number beyond a double's range: the parser's words, without its
    // exception's name.
    std::string text = with([](json& m) { m["cameras"][0]["cx"] = 12345; });
    const std::size_t at = text.find("12345");
    // Without this check a placeholder that was not found would make the replace below throw
    // instead of failing the test plainly.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, "1e999");
    const fs::path model = WriteText(dir / "model.json", text);
    const RunResult overflow = RunTool({"rig", model.string(), "-o", (dir / "rig.cfg").string()});
    ExpectOneLineFailure(overflow, 1, "not JSON: number overflow parsing '1e999'");
    EXPECT_FALSE(Has(overflow.err, "json.exception")) << overflow.err;
}

// The keys left out take the documented defaults: scale the first camera's
// fx, centre the output's centre, blend 32, lens pinhole, fy = fx, the
// principal point the frame's centre, no distortion, no rotation.
TEST(RigModel, LeftOutKeysTakeTheDocumentedDefaults)
{
    const fs::path dir = TestDir();
    // The two cameras differ in size and in fx so that a default taken from the wrong camera
    // shows: a scale of 30 instead of 40, for example, or a principal point worked out from the
    // other frame.
    const json minimal = {{"projection", "planar"},
                          {"output", {{"width", 96}, {"height", 64}}},
                          {"cameras", {{{"width", 64}, {"height", 48}, {"fx", 40}},
                                       {{"width", 32}, {"height", 24}, {"fx", 30}}}}};
    const fs::path written = MakeRig(dir, minimal);

    // The zeroed structs supply the defaults that are zero: no distortion, and the off-diagonal
    // terms of the rotation.
    ZelvoCamera cameras[2] = {};
    const int sizes[2][3] = {{64, 48, 40}, {32, 24, 30}};
    for (int i = 0; i < 2; ++i) {
        cameras[i].width = static_cast<std::uint16_t>(sizes[i][0]);
        cameras[i].height = static_cast<std::uint16_t>(sizes[i][1]);
        cameras[i].lens = ZELVO_LENS_PINHOLE;
        cameras[i].fx = cameras[i].fy = sizes[i][2];
        // Pixel centres lie on whole coordinates, so the middle of 64 columns is 31.5, halfway
        // between columns 31 and 32. Dividing by 2.0 matters: integer division would give 31.
        cameras[i].cx = (sizes[i][0] - 1) / 2.0;
        cameras[i].cy = (sizes[i][1] - 1) / 2.0;
        // Elements 0, 4 and 8 are the diagonal of the 3 x 3 matrix, which makes it the identity.
        cameras[i].rotation[0] = cameras[i].rotation[4] = cameras[i].rotation[8] = 1.0;
    }
    ZelvoRigModel model{};
    model.cameraCount = 2;
    // The model only points at the array, so the cameras must stay alive until Zelvo_CreateRig has
    // returned.
    model.cameras = cameras;
    model.projection = ZELVO_PROJECTION_PLANAR;
    model.outputWidth = 96;
    model.outputHeight = 64;
    model.scale = 40;
    // The output's centre follows the same rule as the principal points: (96 - 1) / 2 is 47.5 and
    // (64 - 1) / 2 is 31.5.
    model.centreX = 47.5;
    model.centreY = 31.5;
    model.blendWidth = 32;
    const fs::path expected = dir / "expected.cfg";
    ASSERT_EQ(Zelvo_CreateRig(&model, expected.c_str()), ZELVO_OK);
    // Comparing whole files covers every stored field at once, so one default that differs between
    // the tool and this test is enough to fail.
    EXPECT_EQ(ReadBytes(written), ReadBytes(expected));
}

// The guide's example is a model the tool takes, and it prints what the
// guide shows.
TEST(RigModel, TheGuidesExampleWorksAsShown)
{
    std::ifstream guide(ZELVO_RIG_MODEL_GUIDE);
    ASSERT_TRUE(guide) << ZELVO_RIG_MODEL_GUIDE;
    std::string line, example, shown;
    bool inJson = false, inShell = false;
    // A small state machine over the guide's lines. The line that opens a JSON block has to be
    // tested before the general fence, because it starts with the same three characters and would
    // otherwise be taken for a closing one.
    while (std::getline(guide, line)) {
        if (line == "```json") {
            // Only the first JSON block is collected; once the example holds text, later blocks
            // are passed over.
            inJson = example.empty();
        } else if (line == "$ zelvo rig wide.json -o wide.cfg") {
            // The command line must match the guide to the letter. The first line with text after
            // it, up to the closing fence, is taken as the output shown.
            inShell = true;
        } else if (line.rfind("```", 0) == 0) {
            inJson = inShell = false;
        } else if (inJson) {
            example += line + "\n";
        } else if (inShell && shown.empty()) {
            shown = line;
        }
    }
    ASSERT_FALSE(example.empty());
    const fs::path dir = TestDir();
    WriteText(dir / "wide.json", example);
    // The command runs inside the test directory with the bare names the guide uses, so anything
    // printed about them can match the guide's text. The quotes keep paths with spaces in one
    // piece.
    const std::string command = "cd '" + dir.string() + "' && '" + ZELVO_TOOL_PATH + "' rig wide.json -o wide.cfg > out.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream printed(dir / "out.txt");
    // Only the first printed line is compared, as only one was taken from the guide.
    std::getline(printed, line);
    EXPECT_EQ(line, shown);
}

TEST(RigModel, OutputsFollowTheToolsRules)
{
    const fs::path dir = TestDir();
    const fs::path model = WriteText(dir / "model.json", ThreeCameras().dump());
    // Kept so that the check after the refused run can prove the model was not overwritten.
    const std::vector<std::uint8_t> text = ReadBytes(model);
    // The model as its own output is refused before it is read.
    ExpectOneLineFailure(RunTool({"rig", model.string(), "-o", model.string()}), 1, "same file as the model");
    EXPECT_EQ(ReadBytes(model), text);
    // A failure leaves what was there.
    const fs::path target = WriteText(dir / "rig.cfg", "what was there");
    const fs::path bad = WriteText(dir / "bad.json", "{}");
    ExpectOneLineFailure(RunTool({"rig", bad.string(), "-o", target.string()}), 1, "projection: missing");
    // The second file with the same text is only a way to get the expected content as bytes.
    EXPECT_EQ(ReadBytes(target), ReadBytes(WriteText(dir / "same.txt", "what was there")));
    // A directory cannot be replaced by a rig file: the run must fail with the path in its
    // message.
    fs::create_directory(dir / "folder");
    ExpectOneLineFailure(RunTool({"rig", model.string(), "-o", (dir / "folder").string()}), 1, "folder");
    // A file, standard output and a model on standard input give the same bytes.
    ASSERT_EQ(RunTool({"rig", model.string(), "-o", target.string()}).status, 0);
    // The first dash reads the model from standard input, which RunTool feeds from the file given
    // as its second argument; the second dash sends the rig to standard output. Any message mixed
    // into that stream would break the comparison below.
    const RunResult piped = RunTool({"rig", "-", "-o", "-"}, model);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::vector<std::uint8_t> file = ReadBytes(target);
    EXPECT_EQ(std::string(file.begin(), file.end()), piped.out);
    // The file opens with eight bytes of magic, which the damaged files of the info test also rely
    // on.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ZELVORIG");
}

// ---- zelvo stitch ------------------------------------------------------------

TEST(RigStitch, EveryInputKindMatchesComposeRig)
{
    // The same random bytes go through each kind of input and are compared with the library's own
    // result. Threads change only how the tool splits the work, so the expected panorama does not
    // depend on them.
    const fs::path dir = TestDir();
    const fs::path rig = MakeRig(dir, ThreeCameras());
    const std::vector<std::pair<int, int>> sizes(3, {64, 48});
    std::mt19937 rng(7);
    const std::size_t frameBytes = 64 * 48 * 3 / 2;
    // Two frames a camera.
    std::vector<std::vector<std::uint8_t>> frames[2];
    // The outer index is the moment in time and the inner one the camera: frames[1][2] is the
    // second frame of the third camera.
    for (auto& set : frames)
        for (int i = 0; i < 3; ++i) set.push_back(RandomBytes(frameBytes, rng));

    const struct {
        const char* name;
        const char* kind;   // raw, nv12, y4m
        int mode;
        int threads;
    } cases[] = {
        {"raw I420, full", "raw", 0, 1},
        {"raw NV12, cropped, in bands", "nv12", 1, 3},
        {"Y4M, full, in bands", "y4m", 0, 4},
        {"Y4M, cropped", "y4m", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kind = c.kind;
        const bool nv12 = kind == "nv12";
        std::vector<std::string> args = {"stitch", rig.string()};
        for (int i = 0; i < 3; ++i) {
            std::vector<std::uint8_t> bytes;
            if (kind == "y4m") {
                const std::string header = Y4mHeaderLine(64, 48);
                bytes.assign(header.begin(), header.end());
            }
            // Turns the table around: a file holds one camera's frames in order of time, while the
            // sets hold all cameras of one moment.
            for (auto& set : frames) {
                if (kind == "y4m") bytes.insert(bytes.end(), {'F', 'R', 'A', 'M', 'E', '\n'});
                bytes.insert(bytes.end(), set[i].begin(), set[i].end());
            }
            const fs::path input = dir / ("cam" + std::to_string(i) + (kind == "y4m" ? ".y4m" : ".yuv"));
            WriteBytes(input, bytes);
            args.push_back(input.string());
        }
        const fs::path out = dir / (kind == "y4m" ? "out.y4m" : "out.yuv");
        args.insert(args.end(), {"-o", out.string(), "-m", c.mode == 0 ? "full" : "cropped", "--threads",
                                 std::to_string(c.threads), "-q"});
        // Raw files carry no description, so size and pixel format must be given. A Y4M input
        // states both in its header.
        if (kind != "y4m") args.insert(args.end(), {"--size", "64x48", "--pix-fmt", nv12 ? "nv12" : "i420"});
        const RunResult run = RunTool(args);
        ASSERT_EQ(run.status, 0) << run.err;

        std::vector<std::vector<std::uint8_t>> expected;
        int w = 0, h = 0;
        for (auto& set : frames) {
            // The NV12 case's inputs hold the same bytes, read as NV12.
            const Panorama p = ComposeRigDirect(rig, c.mode, set, sizes, nv12);
            // The panoramas are collected in order of time, which is the order the output file
            // must have them in.
            expected.push_back(p.bytes);
            w = p.width;
            h = p.height;
        }
        ASSERT_GT(w, 0);
        ASSERT_GT(h, 0);
        const std::vector<std::uint8_t> written = ReadBytes(out);
        if (kind == "y4m") {
            // Twenty bytes are enough for the part compared: for 192 x 48 it is 18 characters. An
            // output with more digits in its size would need a longer piece.
            const std::string header(written.begin(), written.begin() + 20);
            EXPECT_EQ(header.rfind("YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h), 0), 0u) << header;
            EXPECT_EQ(Y4mFrames(written, w, h), expected);
        } else {
            // Raw output has no header and no markers, so the file must be the panoramas end to
            // end and nothing more.
            std::vector<std::uint8_t> joined;
            for (const auto& e : expected) joined.insert(joined.end(), e.begin(), e.end());
            EXPECT_EQ(written, joined);
        }
    }
}

// Cameras of their own sizes: raw frames with one size a camera, stills.
TEST(RigStitch, CamerasOfTheirOwnSizes)
{
    const fs::path dir = TestDir();
    const std::vector<std::pair<int, int>> sizes = {{64, 48}, {48, 40}};
    const fs::path rig = MakeRig(dir, RigModel(sizes, 0.6, 128, 48));
    std::mt19937 rng(11);
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::string> raw;
    for (int i = 0; i < 2; ++i) {
        // The frames hold 4608 and 2880 bytes, so reading both cameras with one size would go
        // wrong at once.
        frames.push_back(RandomBytes(std::size_t(sizes[i].first) * sizes[i].second * 3 / 2, rng));
        raw.push_back((dir / ("cam" + std::to_string(i) + ".yuv")).string());
        WriteBytes(raw.back(), frames.back());
    }
    const Panorama expected = ComposeRigDirect(rig, 0, frames, sizes, false);
    const fs::path out = dir / "out.yuv";
    const RunResult run = RunTool({"stitch", rig.string(), raw[0], raw[1], "--size", "64x48,48x40", "-o", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadBytes(out), expected.bytes);

    // The rig read from a FIFO, which can be read once only.
    const fs::path fifo = dir / "rig.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<std::uint8_t> rigBytes = ReadBytes(rig);
    // Opening a FIFO for writing waits until something opens it for reading, so the write needs
    // its own thread while RunTool runs the reader. The bytes are captured by reference and stay
    // alive until the join.
    std::thread writer([&] { WriteBytes(fifo, rigBytes); });
    const fs::path piped = dir / "piped.yuv";
    const RunResult fromFifo = RunTool({"stitch", fifo.string(), raw[0], raw[1], "--size", "64x48,48x40", "-o", piped.string()});
    // The join comes before the ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that was not joined ends the whole program.
    writer.join();
    ASSERT_EQ(fromFifo.status, 0) << fromFifo.err;
    EXPECT_EQ(ReadBytes(piped), expected.bytes);

    // Stills: the tool's colour conversion, then the library.
    std::vector<std::vector<std::uint8_t>> converted;
    std::vector<std::string> stills;
    for (int i = 0; i < 2; ++i) {
        // cv::Mat takes rows before columns, so the height comes first.
        cv::Mat bgr(sizes[i].second, sizes[i].first, CV_8UC3);
        // The upper bound is left out of the range, so the values run from 0 to 255.
        cv::randu(bgr, 0, 256);
        stills.push_back((dir / ("cam" + std::to_string(i) + ".png")).string());
        // PNG is lossless, so the tool reads exactly the pixels that are converted below; a lossy
        // format would make an exact comparison impossible.
        ASSERT_TRUE(cv::imwrite(stills.back(), bgr));
        converted.push_back(ToI420(bgr));
    }
    const Panorama still = ComposeRigDirect(rig, 1, converted, sizes, false);
    const fs::path picture = dir / "out.png";
    const RunResult stitched = RunTool({"stitch", rig.string(), stills[0], stills[1], "-m", "cropped", "-o",
                                        picture.string()});
    ASSERT_EQ(stitched.status, 0) << stitched.err;
    const cv::Mat got = cv::imread(picture.string(), cv::IMREAD_COLOR);
    const cv::Mat want = FromI420(still.bytes, still.width, still.height);
    // The sizes are checked first and fatally, since cv::norm throws on pictures of different
    // sizes.
    ASSERT_EQ(got.size(), want.size());
    // The infinity norm is the largest difference in any channel of any pixel, so zero means the
    // pictures are identical.
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);

    // A size that is not the camera's is refused by name.
    ExpectOneLineFailure(RunTool({"stitch", rig.string(), raw[0], raw[1], "--size", "64x48", "-o", out.string()}), 1,
                         "camera 1 of the rig");
    ExpectOneLineFailure(RunTool({"stitch", rig.string(), stills[1], stills[0], "-o", picture.string()}), 1,
                         "the camera 0 image is 48 x 40 but camera 0 of the rig");
}

TEST(RigStitch, WrongInputsNameWhatIsExpected)
{
    const fs::path dir = TestDir();
    const fs::path rig = MakeRig(dir, ThreeCameras());
    const fs::path config = dir / "three.cfg";
    // A config of the older kind of input, with three named cameras, so that the same command line
    // can be tried against both kinds and the messages told apart.
    WriteBytes(config, EncodeConfig(TinyConfig()));
    // Exactly one 64 x 48 I420 frame of 4608 bytes, so in the rig cases the input's length gives
    // no other reason to fail.
    const std::string in = WriteText(dir / "in.yuv", std::string(64 * 48 * 3 / 2, '\x50')).string();
    const std::string out = (dir / "out.yuv").string();
    const std::string r = rig.string(), t = config.string();
    // Status 2 is expected where the command line itself does not fit, and 1 for the last case,
    // where the arguments are well formed but the output is also an input.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* words;
    } cases[] = {
        {{"stitch", r, in, in, "--size", "64x48", "-o", out}, 2, "has 3 cameras: give 3 inputs, one per camera"},
        {{"stitch", r, in, in, in, in, "--size", "64x48", "-o", out}, 2, "give 3 inputs, one per camera in the order of its model, not 4"},
        {{"stitch", t, in, in, "--size", "16x8", "-o", out}, 2, "three-camera config: give three inputs, left, centre and right, not 2"},
        {{"stitch", t, in, in, in, in, "--size", "16x8", "-o", out}, 2, "not 4"},
        // Which of the two is missing depends on the config's kind.
        {{"stitch", t, in, in}, 2, "right is required"},
        {{"stitch", r, in, in}, 2, "--output is required"},
        {{"stitch", r, in, in, in, "--size", "64x48", "-o", out, "--enhance"}, 2, "--enhance is for three-camera configs"},
        {{"stitch", r, in, in, in, "--size", "64x48", "-o", out, "--background", "0,128,128"}, 2, "video black"},
        {{"stitch", r, in, in, in, "--size", "64x48,64x48", "-o", out}, 2, "give one size for all cameras or 3"},
        {{"stitch", r, "-", in, "-", "--size", "64x48", "-o", out}, 2, "only one input"},
        {{"stitch", r, in, in, out, "--size", "64x48", "-o", out}, 1, "same file as the camera 2 input"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // Written anew for each case. It proves that a refused run does not truncate the output,
        // and it gives the last case an existing file to name as both input and output.
        WriteText(out, "kept");
        ExpectOneLineFailure(RunTool(c.args), c.status, c.words);
        const std::vector<std::uint8_t> kept = ReadBytes(out);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");
    }
    // Video black is what a rig gives anyway: accepted.
    EXPECT_EQ(RunTool({"stitch", r, in, in, in, "--size", "64x48", "-o", out, "--background", "black"}).status, 0);
}

// ---- zelvo info ----------------------------------------------------------------

std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes, std::size_t length)
{
    // The common reflected CRC-32, worked bit by bit: it starts from all ones, takes the low bit
    // first and is inverted at the end. The text 123456789 gives 0xCBF43926, and a length of 0
    // gives 0. It is computed here so that the damaged files do not depend on the library.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    // Writes the low byte first: 600, which is 0x258, becomes 58 02 00 00. The four bytes must
    // already exist, as the vector is not grown.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The CRC at the end made right again, so that only the change shows.
void Reseal(std::vector<std::uint8_t>& bytes)
{
    // The CRC covers everything before its own four bytes. It must be renewed after the last
    // change, and the file must still have its full length, or other bytes would be overwritten.
    Put32(bytes, bytes.size() - 4, Crc32(bytes, bytes.size() - 4));
}

TEST(RigInfo, DescribesGoodAndDamagedRigFiles)
{
    const fs::path dir = TestDir();
    const json model = ThreeCameras();
    const fs::path rig = MakeRig(dir, model);
    const std::vector<std::uint8_t> good = ReadBytes(rig);
    // A header of 56 bytes, 152 for each of the three cameras and 4 for the CRC make 516. The
    // check is fatal because the cuts and offsets of the damaged files below depend on this
    // layout.
    ASSERT_EQ(good.size(), 56u + 3 * 152 + 4);

    const RunResult run = RunTool({"info", "--json", rig.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const json info = json::parse(run.out);
    EXPECT_EQ(info["kind"], "rig");
    EXPECT_EQ(info["version"], 1);
    EXPECT_EQ(info["crc"]["matches"], true);
    EXPECT_EQ(info["ok"], true);
    EXPECT_EQ(info["model"]["cameras"].size(), 3u);
    // Holds only if the doubles survive the trip through the rig file and back to text unchanged.
    // The whole 0 and 1 in the model still match, as the JSON library compares integers and
    // floating-point numbers by value.
    EXPECT_EQ(info["model"]["cameras"][2]["rotation"], model["cameras"][2]["rotation"]);
    EXPECT_EQ(info["model"]["projection"], "cylindrical");
    EXPECT_EQ(info["modes"]["full"]["width"], 192);
    EXPECT_EQ(info["modes"]["full"]["height"], 48);
    // The cropped window is the library's, as the record reports it.
    CombineParam param{};
    ASSERT_EQ(Zelvo_InitCombineParam(&param, rig.c_str()), ZELVO_OK);
    std::uint16_t w = 0, h = 0;
    ASSERT_EQ(Zelvo_SetShowMode(1, &param, &w, &h), ZELVO_OK);
    EXPECT_EQ(info["modes"]["cropped"]["x0"], param.cropStartX);
    EXPECT_EQ(info["modes"]["cropped"]["y1"], param.cropEndY);
    EXPECT_EQ(info["modes"]["cropped"]["width"], w);
    EXPECT_GT(w, 0);
    Zelvo_ReleaseRC(&param);
    // The document's model, given to `zelvo rig`, makes the same file.
    const fs::path again = MakeRig(dir, info["model"], "again.cfg");
    EXPECT_EQ(ReadBytes(again), good);

    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // The exact set of conditions that must fail. With nine cameras the file should have 1428
        // bytes, so the CRC's place lies beyond the 516 there are and that condition fails too,
        // despite the reseal. With three bytes added at the end the CRC still holds, so it is
        // looked for where the camera count puts it, not at the end of the file.
        std::set<std::string> broken;
    } cases[] = {
        {"cut in a camera", {good.begin(), good.begin() + 300}, {"rig-length", "rig-crc", "library"}},
        {"header only", {good.begin(), good.begin() + 56}, {"rig-length", "rig-crc", "library"}},
        {"shorter than the header", {good.begin(), good.begin() + 20}, {"rig-header", "library"}},
        {"the magic alone", {good.begin(), good.begin() + 8}, {"rig-header", "library"}},
        {"a byte changed", [&] { auto b = good; b[100] ^= 1; return b; }(), {"rig-crc", "library"}},
        {"version 2", [&] { auto b = good; Put32(b, 8, 2); Reseal(b); return b; }(), {"rig-version", "library"}},
        {"length field wrong", [&] { auto b = good; Put32(b, 12, 600); Reseal(b); return b; }(), {"rig-length", "library"}},
        {"nine cameras", [&] { auto b = good; Put32(b, 16, 9); Reseal(b); return b; }(),
         {"rig-cameras", "rig-length", "rig-crc", "library"}},
        {"trailing bytes", [&] { auto b = good; b.insert(b.end(), {1, 2, 3}); return b; }(), {"rig-length", "library"}},
        {"reserved set", [&] { auto b = good; b[30] = 1; Reseal(b); return b; }(), {"rig-reserved", "library"}},
        {"odd output width", [&] { auto b = good; b[24] = 191; Reseal(b); return b; }(), {"library"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path damaged = dir / "damaged.cfg";
        WriteBytes(damaged, c.bytes);
        const RunResult json_run = RunTool({"info", "--json", damaged.string()});
        // Damage gives status 1 and one line on standard error, yet the JSON document must still
        // be complete on standard output.
        EXPECT_EQ(json_run.status, 1) << json_run.err;
        EXPECT_EQ(Lines(json_run.err), 1) << json_run.err;
        const json doc = json::parse(json_run.out);
        // Even the file cut down to its eight bytes of magic must be recognised as a rig.
        EXPECT_EQ(doc["kind"], "rig");
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["fileSize"], c.bytes.size());
        std::set<std::string> broken;
        for (const json& condition : doc["conditions"])
            if (!condition["holds"].get<bool>()) broken.insert(condition["id"].get<std::string>());
        // The sets must be equal, so a condition that fails without being listed is as much an
        // error as a listed one that holds.
        EXPECT_EQ(broken, c.broken);
        // The library refuses each of these files, so there are no windows to report.
        EXPECT_EQ(doc["modes"], nullptr);
        ExpectOneLineFailure(RunTool({"info", damaged.string()}), 1, "damaged.cfg breaks");
        // Nothing loads it: stitch and render say so in one line.
        ExpectOneLineFailure(RunTool({"render", damaged.string(), "-o", (dir / "r.png").string()}), 1, "damaged.cfg");
    }
}

// ---- zelvo render ----------------------------------------------------------------

TEST(RigRender, ColoursEachPixelByItsCameras)
{
    const fs::path dir = TestDir();
    const std::vector<std::pair<int, int>> sizes = {{64, 48}, {64, 48}};
    const fs::path rig = MakeRig(dir, RigModel(sizes, 0.8, 160, 48));
    const fs::path picture = dir / "rig.png";
    // At scale 1 one pixel of the picture stands for one pixel of the output, which lets the loop
    // below use the same x and y for both.
    const RunResult run = RunTool({"render", rig.string(), "-o", picture.string(), "--scale", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Mat drawn = cv::imread(picture.string(), cv::IMREAD_COLOR);
    ASSERT_GE(drawn.cols, 160);
    // The picture is taller than the output of 48 rows; the output itself starts at the top left
    // corner.
    ASSERT_GT(drawn.rows, 48);

    // Where camera 0 alone makes a pixel (its frame white and the other's
    // black gives white there, and the reverse black), the picture shows
    // camera 0's colour; where neither does, the uncovered colour.
    std::vector<std::vector<std::uint8_t>> frames = {std::vector<std::uint8_t>(64 * 48 * 3 / 2, 128),
                                                     std::vector<std::uint8_t>(64 * 48 * 3 / 2, 128)};
    // Only the first 3072 bytes, the luma, are changed. The chroma stays at 128, which is neutral,
    // so the frames are plain white (235) and black (16) in video range.
    std::fill(frames[0].begin(), frames[0].begin() + 64 * 48, 235);
    std::fill(frames[1].begin(), frames[1].begin() + 64 * 48, 16);
    const Panorama zero = ComposeRigDirect(rig, 0, frames, sizes, false);
    // The same with the colours swapped. A pixel that both cameras share is above 16 in at least
    // one of the two panoramas, so 16 in both can only mean that no camera reaches it.
    std::fill(frames[0].begin(), frames[0].begin() + 64 * 48, 16);
    std::fill(frames[1].begin(), frames[1].begin() + 64 * 48, 235);
    const Panorama one = ComposeRigDirect(rig, 0, frames, sizes, false);
    // The windows' lines (2 pixels wide) are drawn over the colours.
    CombineParam param{};
    ASSERT_EQ(Zelvo_InitCombineParam(&param, rig.c_str()), ZELVO_OK);
    // The ends are one past the last pixel, so 1 is taken off to get the last column and row,
    // where the lines are drawn.
    const int crop[4] = {param.cropStartX, param.cropEndX - 1, param.cropStartY, param.cropEndY - 1};
    Zelvo_ReleaseRC(&param);
    auto nearLine = [&](int x, int y) {
        return std::abs(x - crop[0]) <= 2 || std::abs(x - crop[1]) <= 2 || std::abs(y - crop[2]) <= 2 ||
               std::abs(y - crop[3]) <= 2;
    };
    int ownedByZero = 0, uncovered = 0;
    // The loop stays two pixels away from the edge of the 160 x 48 output, where the full window's
    // own line runs; the cropped window's line is left out by nearLine.
    for (int y = 2; y < 46; ++y) {
        for (int x = 2; x < 158; ++x) {
            if (nearLine(x, y)) continue;
            // The index into the luma plane, which comes first and has rows of 160 bytes without
            // padding.
            const std::size_t p = std::size_t(y) * 160 + x;
            const cv::Vec3b colour = drawn.at<cv::Vec3b>(y, x);
            // Exact values pick the pixels that camera 0 makes alone. Blended ones fall in between
            // and match neither branch, so their colour is not checked, and neither is that of
            // camera 1's own pixels.
            if (zero.bytes[p] == 235 && one.bytes[p] == 16) {
                ++ownedByZero;
                // OpenCV keeps pixels as blue, green, red, so this is blue 214, green 140 and red
                // 40.
                EXPECT_EQ(colour, cv::Vec3b(214, 140, 40)) << x << ", " << y;
            } else if (zero.bytes[p] == 16 && one.bytes[p] == 16) {
                ++uncovered;
                EXPECT_EQ(colour, cv::Vec3b(45, 45, 45)) << x << ", " << y;
            }
        }
    }
    // The counts guard against an empty pass: if the rig or the skipped lines left no pixels to
    // compare, the loop would succeed without having checked anything.
    EXPECT_GT(ownedByZero, 100);
    EXPECT_GT(uncovered, 10);

    // Over a stitched frame: one of either window's size, nothing else.
    const fs::path wrong = dir / "wrong.png";
    ASSERT_TRUE(cv::imwrite(wrong.string(), cv::Mat(10, 10, CV_8UC3, cv::Scalar(0, 0, 0))));
    ExpectOneLineFailure(RunTool({"render", rig.string(), "-o", picture.string(), "--frame", wrong.string()}), 1,
                         "the size of neither mode of the rig");
    const fs::path full = dir / "full.png";
    // Rows come first again: 48 high and 160 wide, the size of the full mode.
    ASSERT_TRUE(cv::imwrite(full.string(), cv::Mat(48, 160, CV_8UC3, cv::Scalar(0, 0, 0))));
    EXPECT_EQ(RunTool({"render", rig.string(), "-o", picture.string(), "--frame", full.string()}).status, 0);
}

}  // namespace
}  // namespace tooltest
