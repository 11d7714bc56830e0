// zelvo.calibrate_lens: a camera's lens from checkerboard pictures, through
// the code of `zelvo lens` (tools/calibration/lens_fit, lens_file), linked
// from the tool's commands library, so that both give the same lens. The
// result goes to Python as the lens file's JSON text, which the package
// turns into a dict. A module built without the tool (no OpenCV) says so.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#if ZELVO_PYTHON_TOOL_CODE
#  include "base/common.h"
#  include "calibration/lens_file.h"
#  include "calibration/lens_fit.h"
#endif
#include "paths.h"

namespace py = pybind11;

namespace {

#if ZELVO_PYTHON_TOOL_CODE
// One picture of the list: a path (a still or a video), or an (H, W)
// grey or (H, W, 3) BGR uint8 array, kept alive here while the GIL is
// released.
struct Item {
    std::string path;   // empty for an array
    // Owns or shares the memory that picture points into, so it has to live as long as picture is
    // used. Moving an Item into the vector moves the reference and leaves the pixels where they
    // are.
    py::array array;
    cv::Mat picture;
};

// Must run with the GIL held, since it inspects Python objects. An array becomes a picture header
// over its pixels, and anything else is taken as a path. The index serves only to name an array in
// error messages.
Item ToItem(const py::handle& value, std::size_t index)
{
    Item item;
    if (py::isinstance<py::array>(value)) {
        const py::array given = py::reinterpret_borrow<py::array>(value);
        const std::string name = "images[" + std::to_string(index) + "]";
        // Checked before the conversion below, whose forcecast would quietly wrap wider pixels: a
        // uint16 value of 300 would become 44.
        if (!given.dtype().is(py::dtype::of<std::uint8_t>())) {
            throw py::type_error(name + ": expected uint8 pixels, given " + std::string(py::str(given.dtype())));
        }
        const bool colour = given.ndim() == 3 && given.shape(2) == 3;
        // The dimension count is tested first, so shape(1) is not asked of a one-dimensional
        // array. An array of shape (480, 640, 4) is refused here, as its last axis is not 3. The
        // upper bound also keeps both sides small enough for the int casts below.
        if (!(given.ndim() == 2 || colour) || given.shape(0) < 1 || given.shape(1) < 1 ||
            given.shape(0) > zelvo::tool::kMaxLensSide || given.shape(1) > zelvo::tool::kMaxLensSide) {
            throw py::value_error(name + ": expected an (H, W) grey or (H, W, 3) BGR image of at most " +
                                  std::to_string(zelvo::tool::kMaxLensSide) + " pixels a side");
        }
        // The cv::Mat below is given no row step and so assumes packed rows. An array already laid
        // out that way is used as it is, while a slice or a flipped view is copied into a packed
        // one.
        item.array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(given);
        if (!item.array) throw py::error_already_set();
        item.picture = cv::Mat(static_cast<int>(item.array.shape(0)), static_cast<int>(item.array.shape(1)),
                               colour ? CV_8UC3 : CV_8UC1, const_cast<void*>(item.array.data()));
        return item;
    }
    item.path = zelvo_python::PathBytes(py::reinterpret_borrow<py::object>(value));
    return item;
}

std::string CalibrateLens(const py::sequence& images, const std::string& boardText, double square, bool fisheye,
                          int every, double maxError, bool force)
{
    zelvo::tool::Board board;
    try {
        board = zelvo::tool::ParseBoard(boardText);
    } catch (const zelvo::tool::ToolError& error) {
        throw py::value_error(std::string("board: ") + error.what());
    }
    // Written as a negation so that NaN, which compares false with everything, is refused too;
    // isfinite then stops infinity.
    if (!(square > 0) || !std::isfinite(square)) throw py::value_error("square: expected a size above 0 (millimetres)");
    if (every < 1) throw py::value_error("every: expected 1 or more, given " + std::to_string(every));
    if (!(maxError >= 0) || !std::isfinite(maxError)) throw py::value_error("max_error: expected 0 or more pixels");
    board.square = square;
    std::vector<Item> items;
    // All work on the Python objects ends here, before the GIL is released.
    for (std::size_t i = 0; i < images.size(); ++i) items.push_back(ToItem(images[i], i));
    if (items.empty()) throw py::value_error("calibrate_lens: no images given");

    std::string text, failure;
    {
        // Nothing in this block may touch a Python object. Failures leave it as text, and the GIL
        // is taken back at its end.
        py::gil_scoped_release unlocked;
        try {
            zelvo::tool::BoardPictures pictures;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].path.empty()) {
                    pictures.Add("images[" + std::to_string(i) + "]", items[i].picture, board);
                } else {
                    zelvo::tool::AddInput(pictures, items[i].path, board, every);
                }
            }
            if (pictures.views.empty()) {
                // The hint covers a common miscount: a board of 10 by 7 squares has 9 by 6 inner
                // corners.
                throw zelvo::tool::ToolError(zelvo::tool::NoBoardFound(pictures, board) +
                                             " (board counts the inner corners, where four squares meet)");
            }
            const zelvo::tool::LensFit fit = zelvo::tool::FitLens(pictures, board, fisheye);
            const std::vector<std::string> problems =
                zelvo::tool::LensProblems(fit, pictures.views.size(), maxError, "max_error");
            // force passes over these problems only; an error thrown by the fit itself still fails
            // the call.
            if (!problems.empty() && !force) {
                std::string message;
                for (std::size_t i = 0; i < problems.size(); ++i) message += (i > 0 ? "; " : "") + problems[i];
                throw zelvo::tool::ToolError(message + "; force=True returns the lens all the same");
            }
            text = zelvo::tool::FormatLensFile(zelvo::tool::MakeLensFile(pictures, fit, board));
        } catch (const zelvo::tool::ToolError& error) {
            failure = error.what();
        } catch (const cv::Exception& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) throw py::value_error("calibrate_lens: " + failure);
    return text;
}
#else
// Keeps the signature of the full build, so AddLens binds either one unchanged and the failure
// comes at the call, not at import.
std::string CalibrateLens(const py::sequence&, const std::string&, double, bool, int, double, bool)
{
    throw std::runtime_error("calibrate_lens: this zelvo module was built without the tool's calibration code (OpenCV)");
}
#endif  // ZELVO_PYTHON_TOOL_CODE

}  // namespace

void AddLens(py::module_& m)
{
    // No argument has a default here, so the Python caller must supply all seven.
    m.def("_calibrate_lens", &CalibrateLens, py::arg("images"), py::arg("board"), py::arg("square"),
          py::arg("fisheye"), py::arg("every"), py::arg("max_error"), py::arg("force"));
}
