// Fuzz target: the lens file of `zelvo lens`, read from any bytes.
//
// Input: the lens file's text, all of it.
//
// Oracle: nothing but ToolError leaves the reader; a file that reads has a
// camera the library's model takes (fx, fy above 0, every number finite,
// the identity rotation), and written out as the tool writes lens files it
// reads back to the same numbers and names.
#include <cmath>
#include <cstdint>
#include <string>

#include "base/common.h"
#include "calibration/lens_file.h"
#include "fuzz_common.h"

using namespace zelvo::tool;
using namespace zelvo_fuzz;

namespace {

bool SameCamera(const ZelvoCamera& a, const ZelvoCamera& b)
{
    bool same = a.width == b.width && a.height == b.height && a.lens == b.lens && a.fx == b.fx && a.fy == b.fy &&
                a.cx == b.cx && a.cy == b.cy;
    for (int i = 0; i < 5; ++i) same = same && a.distortion[i] == b.distortion[i];
    for (int i = 0; i < 9; ++i) same = same && a.rotation[i] == b.rotation[i];
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    LensFile lens;
    try {
        lens = ParseLensFile(text, "lens");
    } catch (const ToolError& error) {
        Trace("read: %s\n", error.what());
        return 0;
    }
    const ZelvoCamera& c = lens.camera;
    ZF_CHECK(c.fx > 0 && c.fy > 0 && std::isfinite(c.fx) && std::isfinite(c.fy) && std::isfinite(c.cx) &&
                 std::isfinite(c.cy) && c.width > 0 && c.height > 0,
             "a camera the library would refuse");
    ZF_CHECK(c.lens == ZELVO_LENS_PINHOLE || c.lens == ZELVO_LENS_FISHEYE, "lens %u", c.lens);
    ZF_CHECK(c.rotation[0] == 1 && c.rotation[4] == 1 && c.rotation[8] == 1, "not the identity rotation");

    const std::string again = FormatLensFile(lens);
    const LensFile back = ParseLensFile(again, "written");
    ZF_CHECK(SameCamera(back.camera, lens.camera) && back.rms == lens.rms && back.board.columns == lens.board.columns &&
                 back.board.rows == lens.board.rows && back.board.square == lens.board.square &&
                 back.withoutBoard == lens.withoutBoard && back.images.size() == lens.images.size(),
             "the lens does not read back:\n%s", again.c_str());
    for (std::size_t i = 0; i < lens.images.size(); ++i) {
        ZF_CHECK(back.images[i].name == lens.images[i].name && back.images[i].rms == lens.images[i].rms,
                 "picture %zu does not read back", i);
    }
    return 0;
}
