// Calibration for the Python module: the library's Zelvo_MarkPoint with the
// tool's checks of the pairs and its cropped rectangle fit, and the tool's
// automatic search for pairs in three frames. The rules are the tool's own
// code (tools/calibration/: pairs, crop, calibration), linked in, so that
// `zelvo.calibrate` and `zelvo calibrate` write the same file. A module
// built without the tool (no OpenCV) has only the library's calibration,
// and says so when asked for more (ZELVO_PYTHON_TOOL_CODE 0).

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#if ZELVO_PYTHON_TOOL_CODE
#  include "calibration/calibration.h"
#  include "base/common.h"
#  include "info/config_reader.h"
#  include "calibration/crop.h"
#  include "base/output_file.h"
#  include "calibration/pairs.h"
#  include "calibration/rig_fit.h"
#  include "input/camera_frame.h"
#endif
#include "paths.h"
#include "zelvo.h"

namespace py = pybind11;
namespace fs = std::filesystem;

using zelvo_python::PathBytes;
using zelvo_python::Shown;

namespace {

using Pairs = py::array_t<std::int32_t, py::array::c_style>;

// The exception of zelvo._errors for a result code, with the message as given.
[[noreturn]] void RaiseCoded(int code, const std::string& message)
{
    // Needs the GIL, since it imports a module and calls into Python. The Python factory picks the
    // exception class from the code, so no class is named here.
    const py::object make = py::module_::import("zelvo._errors").attr("_from_code");
    const py::object exception = make(code, Zelvo_ResultText(code), message);
    // The type is read back from the instance, so whatever class the factory chose is the one
    // Python sees. This must come before the throw below: error_already_set picks up the pending
    // Python error when it is constructed.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// A library failure, in the words of every failure of the module:
// "what: words (code N)".
[[noreturn]] void RaiseResult(int code, const std::string& what)
{
    RaiseCoded(code, what + ": " + Zelvo_ResultText(code) + " (code " + std::to_string(code) + ")");
}

// One side's pairs as Zelvo_MarkPoint takes them.
struct Side {
    // The two vectors run in step: side[i] and centre[i] are the same spot seen by the side camera
    // and by the centre camera. ToSide appends to both in each pass, which is why MarkPoint can
    // hand over side.size() as the length of both.
    std::vector<MarkedPoint> side;
    std::vector<MarkedPoint> centre;
};

// The whole input of a calibration in plain C++ values. It holds no Python object, so it can be
// read while the GIL is released.
struct Marked {
    std::int32_t width = 0;
    std::int32_t height = 0;
    Side left;
    Side right;
};

// Unpacks an (n, 2, 2) array, where sideFirst tells which point of each row belongs to the side
// camera. Left rows are (side, centre) and right rows (centre, side). With sideFirst false, the
// row [[10, 20], [300, 40]] gives the centre point (10, 20) and the side point (300, 40). Pairs is
// declared without forcecast, so a float64 array is refused at the call instead of being
// truncated.
Side ToSide(const Pairs& pairs, bool sideFirst)
{
    // The number of dimensions is tested first, because asking for shape(1) or shape(2) of an
    // array with fewer dimensions throws an error of its own. An array with n = 0 passes here and
    // gives two empty vectors.
    if (pairs.ndim() != 3 || pairs.shape(1) != 2 || pairs.shape(2) != 2) {
        throw py::value_error("pairs: expected shape (n, 2, 2)");
    }
    Side result;
    const int side = sideFirst ? 0 : 1;
    for (py::ssize_t i = 0; i < pairs.shape(0); ++i) {
        result.side.push_back({pairs.at(i, side, 0), pairs.at(i, side, 1)});
        result.centre.push_back({pairs.at(i, 1 - side, 0), pairs.at(i, 1 - side, 1)});
    }
    return result;
}

// Takes a long long so that a value too large for 32 bits still arrives whole and gets a message
// with its name: 2147483647 passes, 2147483648 is refused. Negative values within the range pass.
std::int32_t Fit32(const char* name, long long v)
{
    if (v < INT32_MIN || v > INT32_MAX) {
        throw py::value_error(std::string(name) + ": " + std::to_string(v) + " does not fit 32 bits");
    }
    return static_cast<std::int32_t>(v);
}

// What went wrong while the GIL was released, raised once it is back.
struct Outcome {
    // The default is success, so `return {}` reports that all went well. On a failure, `what` is
    // only the front half of the message; RaiseResult adds the words of the code and its number.
    int code = ZELVO_OK;
    std::string what;
};

// Zelvo_MarkPoint on the pairs, writing the file at path.
std::uint8_t MarkPoint(const Marked& pairs, const fs::path& path)
{
    // The library shifts the centre points in place: copies.
    std::vector<MarkedPoint> leftCentre = pairs.left.centre, rightCentre = pairs.right.centre;
    // Calibrations share the library's two fitted transforms: one at a
    // time, whichever Python thread asks.
    static std::mutex calibrating;
    // Held through the whole library call, including the writing of the file. The callers come
    // here with the GIL released, so a thread waiting for its turn does not hold up other Python
    // threads.
    const std::lock_guard lock(calibrating);
    // The point arguments are not symmetric: the left side goes as side then centre, the right
    // side as centre then side. All four have the same element type, so the compiler would not
    // notice a swap.
    return Zelvo_MarkPoint(pairs.left.side.data(), leftCentre.data(), static_cast<std::int32_t>(pairs.left.side.size()),
                           rightCentre.data(), pairs.right.side.data(),
                           static_cast<std::int32_t>(pairs.right.side.size()), pairs.width, pairs.height, path.c_str());
}

#if ZELVO_PYTHON_TOOL_CODE
using zelvo::tool::PairsFile;
using zelvo::tool::PointPair;
using zelvo::tool::ToolError;

// Regroups the parallel vectors into the tool's pair structs, so that CheckPairs can judge pairs
// that came from Python.
PairsFile ToPairsFile(const Marked& marked)
{
    PairsFile pairs;
    pairs.width = marked.width;
    pairs.height = marked.height;
    // The list holds pointers, so the one loop body reads from `marked` and appends to the `pairs`
    // being returned, not to copies.
    for (const auto& [from, to] : {std::pair{&marked.left, &pairs.left}, std::pair{&marked.right, &pairs.right}}) {
        for (std::size_t i = 0; i < from->side.size(); ++i) {
            to->push_back({{from->side[i].x, from->side[i].y}, {from->centre[i].x, from->centre[i].y}});
        }
    }
    return pairs;
}

// Writes the config through a temporary file beside the target: the
// library's file there, its rectangle replaced by the fitted one (as
// `zelvo calibrate` and `zelvo crop --fit` do), renamed over the target at
// the end, so that a failure leaves what was there.
Outcome CalibrateFitted(const Marked& pairs, const fs::path& path, const std::string& what)
{
    // Atomic because several threads can be here at once with the GIL released. The process id
    // keeps processes apart and the counter keeps calls apart: process 4211 gets the suffix
    // .tmp-4211-py0, then .tmp-4211-py1.
    static std::atomic<unsigned> counter{0};
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-py" + std::to_string(counter++);
    // It has to be in the target's own directory, since a rename cannot move a file from one file
    // system to another.
    const fs::path temp = path.parent_path() / zelvo::tool::TemporaryName(path.filename().string(), suffix);
    std::uint8_t code = MarkPoint(pairs, temp);
    // Receives the errors of the clean-up, so that a failed removal neither throws nor replaces
    // the failure being reported.
    std::error_code ignored;
    if (code != ZELVO_OK) {
        fs::remove(temp, ignored);
        return {code, what};
    }
    try {
        // The fit works from the configuration the library has just written, so the file is read
        // back before its rectangle can be replaced.
        const zelvo::tool::ConfigFile config = zelvo::tool::ReadConfigFile(temp);
        // When no rectangle can be fitted, the library's own stays in the file and the calibration
        // still succeeds.
        if (const std::optional<zelvo::tool::CropRectangle> r = zelvo::tool::FitCropRectangle(config)) {
            code = Zelvo_UpdateConfigFile(static_cast<std::uint16_t>(r->x0), static_cast<std::uint16_t>(r->x1),
                                          static_cast<std::uint16_t>(r->y0), static_cast<std::uint16_t>(r->y1),
                                          temp.c_str());
            if (code != ZELVO_OK) {
                fs::remove(temp, ignored);
                return {code, what + ": storing the fitted cropped rectangle"};
            }
        }
    } catch (const ToolError& error) {
        fs::remove(temp, ignored);
        return {ZELVO_ERR_FILE, what + ": " + error.what()};
    }
    // On POSIX the rename replaces an existing target in one step, so a reader of the path finds
    // either the old file or the finished new one.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved before the removal, whose own system calls may overwrite errno.
        const int error = errno;
        fs::remove(temp, ignored);
        return {ZELVO_ERR_FILE, what + ": " + zelvo::tool::ErrnoText(error)};
    }
    return {};
}

#endif  // ZELVO_PYTHON_TOOL_CODE

// Everything that touches Python objects is done first: path, sizes and pairs are turned into C++
// values and checked. Only then is the GIL released for the calibration, and a failure is raised
// after it has been taken back.
void Calibrate(const Pairs& left, const Pairs& right, long long width, long long height, const py::object& path,
               bool libraryCrop)
{
    const std::string bytes = PathBytes(path);
    const std::string what = "calibrate " + Shown(bytes);
    Marked pairs;
    pairs.width = Fit32("width", width);
    pairs.height = Fit32("height", height);
    pairs.left = ToSide(left, true);
    pairs.right = ToSide(right, false);
#if ZELVO_PYTHON_TOOL_CODE
    // The tool's rules in the tool's words ("the left side has 2 pairs;
    // calibration needs 3 to 10 per side"), as the library's code for an
    // argument out of range.
    try {
        // Runs for both kinds of crop, before anything is written.
        zelvo::tool::CheckPairs(ToPairsFile(pairs), what);
    } catch (const ToolError& error) {
        // RaiseCoded and not RaiseResult: the tool's message is already complete, and only the
        // code number is added in the module's usual form.
        RaiseCoded(ZELVO_ERR_ARGUMENT, std::string(error.what()) + " (code " + std::to_string(ZELVO_ERR_ARGUMENT) + ")");
    }
#else
    // Refused before the library is called, so no file is written. It also means that the branch
    // left empty below in such a build is not reached.
    if (!libraryCrop) {
        throw std::runtime_error("calibrate: this zelvo module was built without the tool's calibration code "
                                 "(OpenCV), which fits the cropped rectangle; library_crop=True keeps the library's");
    }
#endif
    Outcome outcome;
    {
        // The inner block ends before RaiseResult is called, because building the exception needs
        // the GIL again.
        py::gil_scoped_release unlocked;
        // The library's rectangle needs no second step, so this path writes straight to the
        // target, without a temporary file or a rename.
        if (libraryCrop) {
            const std::uint8_t code = MarkPoint(pairs, bytes);
            if (code != ZELVO_OK) outcome = {code, what};
        } else {
#if ZELVO_PYTHON_TOOL_CODE
            outcome = CalibrateFitted(pairs, bytes, what);
#endif
        }
    }
    if (outcome.code != ZELVO_OK) RaiseResult(outcome.code, outcome.what);
}

#if ZELVO_PYTHON_TOOL_CODE
// A frame as the search takes it: (H, W) grey or (H, W, 3) BGR, uint8.
cv::Mat ToImage(const char* name, const py::array& frame, py::array& keep)
{
    // Other pixel types are refused, not converted: the right scaling of a float or 16-bit image
    // to 8 bits cannot be known here.
    if (!frame.dtype().is(py::dtype::of<std::uint8_t>())) {
        throw py::type_error(std::string(name) + ": expected uint8 pixels, given " +
                             std::string(py::str(frame.dtype())));
    }
    // shape(2) is looked at only when there are three dimensions. Images of shape (H, W, 1) or (H,
    // W, 4) are refused by the test below.
    const bool colour = frame.ndim() == 3 && frame.shape(2) == 3;
    if (!(frame.ndim() == 2 || colour) || frame.shape(0) < 1 || frame.shape(1) < 1) {
        throw py::value_error(std::string(name) + ": expected an (H, W) grey or (H, W, 3) BGR image");
    }
    // A view with gaps or reversed rows, such as a slice or a flipped image, is copied into one
    // contiguous block; the cv::Mat below is given no row step and so assumes tightly packed rows.
    keep = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(frame);
    if (!keep) throw py::error_already_set();
    // The Mat only points at the pixels, which `keep` owns, so the caller must hold `keep` for as
    // long as it uses the image. The const_cast is there because this constructor takes a plain
    // void*.
    return cv::Mat(static_cast<int>(keep.shape(0)), static_cast<int>(keep.shape(1)), colour ? CV_8UC3 : CV_8UC1,
                   const_cast<void*>(keep.data()));
}

// The reverse of ToSide, with the same meaning of sideFirst, so that the arrays found can be given
// to the calibration unchanged. No pairs give an array of shape (0, 2, 2).
py::array_t<std::int32_t> PairsArray(const std::vector<PointPair>& pairs, bool sideFirst)
{
    py::array_t<std::int32_t> result({static_cast<py::ssize_t>(pairs.size()), py::ssize_t{2}, py::ssize_t{2}});
    // This accessor does not check indices; the loop stays inside the shape allocated just above.
    auto r = result.mutable_unchecked<3>();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const cv::Point first = sideFirst ? pairs[i].side : pairs[i].centre;
        const cv::Point second = sideFirst ? pairs[i].centre : pairs[i].side;
        const auto n = static_cast<py::ssize_t>(i);
        r(n, 0, 0) = first.x, r(n, 0, 1) = first.y, r(n, 1, 0) = second.x, r(n, 1, 1) = second.y;
    }
    return result;
}

// Checks the options and the three frames with the GIL held, then searches each side frame against
// the centre frame with it released.
py::tuple FindPairs(const py::array& left, const py::array& centre, const py::array& right,
                    const std::string& detector, int maxPairs, double ransacThreshold)
{
    zelvo::tool::AutoPairOptions options;
    try {
        options.detector = zelvo::tool::ParseDetector(detector);
    } catch (const ToolError&) {
        throw py::value_error("detector: expected \"sift\" or \"orb\", given \"" + detector + "\"");
    }
    if (maxPairs < 4 || maxPairs > zelvo::tool::kMaxPairs) {
        throw py::value_error("max_pairs: expected 4 .. 10, given " + std::to_string(maxPairs));
    }
    // NaN compares false with both bounds and would slip through them, hence the isfinite test.
    if (!std::isfinite(ransacThreshold) || ransacThreshold < 0.1 || ransacThreshold > 50.0) {
        throw py::value_error("ransac_threshold: expected 0.1 .. 50 pixels, given " + std::to_string(ransacThreshold));
    }
    options.maxPairs = maxPairs;
    options.ransacThreshold = ransacThreshold;
    // Declared before the images so that it is destroyed after them: the images point into these
    // arrays.
    py::array keep[3];
    const cv::Mat images[3] = {ToImage("left", left, keep[0]), ToImage("centre", centre, keep[1]),
                               ToImage("right", right, keep[2])};
    for (const cv::Mat& image : images) {
        // Every frame is compared with the centre one, images[1], which is enough to show that all
        // three are equal.
        if (image.size() != images[1].size()) {
            throw py::value_error("find_pairs: the frames differ in size (" + std::to_string(images[0].cols) + " x " +
                                  std::to_string(images[0].rows) + ", " + std::to_string(images[1].cols) + " x " +
                                  std::to_string(images[1].rows) + ", " + std::to_string(images[2].cols) + " x " +
                                  std::to_string(images[2].rows) + ")");
        }
    }
    // The limit is on three frame widths side by side: 21845 gives 65535 and passes, 21846 gives
    // 65538 and is refused.
    if (3LL * images[1].cols > 65535) {
        throw py::value_error("find_pairs: frames " + std::to_string(images[1].cols) +
                              " wide give a panorama wider than 65535 pixels");
    }
    std::vector<PointPair> found[2];
    std::string failure;
    {
        py::gil_scoped_release unlocked;
        try {
            // Both searches put the side frame first and the centre frame second. A ToolError on
            // the left skips the right.
            found[0] = zelvo::tool::FindSidePairs(images[0], images[1], "left", options).pairs;
            found[1] = zelvo::tool::FindSidePairs(images[2], images[1], "right", options).pairs;
        } catch (const ToolError& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) {
        // The tool's way out names its own command line; here the pairs go
        // to zelvo.calibrate.
        const std::size_t hint = failure.find(std::string("; ") + zelvo::tool::kMarkByHand);
        if (hint != std::string::npos) failure.resize(hint);
        throw py::value_error("find_pairs: " + failure +
                              "; mark the pairs by hand and give them to zelvo.calibrate (see \"Marking pairs by "
                              "hand\" in docs/USER_GUIDE.md)");
    }
    // Each array lists its points in camera order from left to right: (left, centre) and (centre,
    // right). This is the layout Calibrate expects.
    return py::make_tuple(PairsArray(found[0], true), PairsArray(found[1], false));
}
// A wide rig from one frame per camera through the tool's own fit and
// checks. lensTexts[i] is the text of camera i's lens file, or None.
// Returns (model JSON text, pairs, ring, focal, k1, problems); the rig file
// the checks write goes to a temporary file that is removed.
py::tuple CalibrateRig(const py::list& frames, const py::list& lensTexts, const std::string& projection, int blend,
                       double maxError, const std::string& lensModel, const std::string& detector)
{
    using namespace zelvo::tool;
    RigFitOptions options;
    if (projection == "cylindrical") options.projection = ZELVO_PROJECTION_CYLINDRICAL;
    else if (projection == "spherical") options.projection = ZELVO_PROJECTION_SPHERICAL;
    else if (projection == "planar") options.projection = ZELVO_PROJECTION_PLANAR;
    else throw py::value_error("projection: expected \"cylindrical\", \"spherical\" or \"planar\", given \"" + projection + "\"");
    if (lensModel == "pinhole") options.freeLens = ZELVO_LENS_PINHOLE;
    else if (lensModel == "fisheye") options.freeLens = ZELVO_LENS_FISHEYE;
    else throw py::value_error("lens_model: expected \"pinhole\" or \"fisheye\", given \"" + lensModel + "\"");
    try {
        options.detector = ParseDetector(detector);
    } catch (const ToolError&) {
        throw py::value_error("detector: expected \"sift\" or \"orb\", given \"" + detector + "\"");
    }
    if (blend < 0 || blend > 512 || blend % 2 != 0) throw py::value_error("blend: expected an even 0 .. 512");
    if (!std::isfinite(maxError) || maxError <= 0) throw py::value_error("max_error: expected pixels above 0");
    options.blend = blend;
    options.maxError = maxError;
    if (frames.size() < 2 || frames.size() > 8) throw py::value_error("frames: expected 2 to 8 frames, one a camera");
    if (lensTexts.size() != frames.size()) throw py::value_error("lenses: expected one (or None) a camera");
    // Given its full size at once, with one slot per camera; the images made by ToImage point into
    // these arrays, so they have to live until the fit is done.
    std::vector<py::array> keep(frames.size());
    std::vector<cv::Mat> images;
    std::vector<std::string> paths(frames.size());   // a frame given by its file, read below
    std::vector<std::optional<RigLens>> lenses(frames.size());
    const py::object pathLike = py::module_::import("os").attr("PathLike");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string name = "frames[" + std::to_string(i) + "]";
        const py::handle frame = frames[i];
        // Text, bytes and os.PathLike objects count as file names; anything else has to convert to
        // a numpy array.
        if (py::isinstance<py::str>(frame) || py::isinstance<py::bytes>(frame) || py::isinstance(frame, pathLike)) {
            paths[i] = zelvo_python::PathBytes(py::reinterpret_borrow<py::object>(frame));
            // An empty placeholder keeps images[i] in step with camera i until the file is loaded.
            images.emplace_back();
        } else {
            images.push_back(ToImage(name.c_str(), frame.cast<py::array>(), keep[i]));
        }
        // None leaves the optional empty, which is how FitRig is told that no lens was given for
        // this camera.
        if (!lensTexts[i].is_none()) {
            try {
                lenses[i] = ParseRigLens(lensTexts[i].cast<std::string>(), "lenses[" + std::to_string(i) + "]");
            } catch (const ToolError& error) {
                throw py::value_error(error.what());
            }
        }
    }
    RigFit fit;
    std::string failure;
    {
        py::gil_scoped_release unlocked;
        try {
            // Files are read here, not in the loop above, so that loading them does not hold the
            // GIL. An empty path marks a frame that came as an array and is already in place.
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (!paths[i].empty()) images[i] = LoadCameraFrame(paths[i], "frames[" + std::to_string(i) + "]");
            }
            fit = FitRig(images, lenses, options);
            // The address of `fit` tells apart calls running at the same time in one process,
            // since their fits exist side by side; the process id does the same between processes.
            const fs::path temporary = fs::temp_directory_path() /
                                       ("zelvo-rig-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(&fit)) + ".cfg");
            CheckRigFile(fit, temporary);
            std::error_code ignored;
            fs::remove(temporary, ignored);
        } catch (const ToolError& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) throw py::value_error("calibrate_rig: " + failure);
    py::list pairs;
    // The figures of each camera pair become a plain dict, so these key names are part of what the
    // Python side relies on.
    for (const RigPairFigures& p : fit.pairs) {
        py::dict d;
        d["cameras"] = py::make_tuple(p.a, p.b);
        d["matches"] = p.matches;
        d["kept"] = p.kept;
        d["rms"] = p.rms;
        d["worst"] = p.worst;
        d["leave_one_out"] = p.leaveOneOut;
        d["spread"] = p.spread;
        pairs.append(d);
    }
    py::list problems;
    for (const std::string& problem : fit.problems) problems.append(problem);
    // Python receives these by position, so their order must not change without the caller.
    return py::make_tuple(FormatRigModelJson(fit.Model()), pairs, fit.ring, fit.focal, fit.k1, problems);
}
#else
// Has the same signature as the full version, so AddCalibration registers the same names in both
// builds. The module still imports, and the error comes only when the function is called.
py::tuple FindPairs(const py::array&, const py::array&, const py::array&, const std::string&, int, double)
{
    throw std::runtime_error("find_pairs: this zelvo module was built without the tool's calibration code (OpenCV)");
}
py::tuple CalibrateRig(const py::list&, const py::list&, const std::string&, int, double, const std::string&,
                       const std::string&)
{
    throw std::runtime_error("calibrate_rig: this zelvo module was built without the tool's calibration code (OpenCV)");
}
#endif  // ZELVO_PYTHON_TOOL_CODE

}  // namespace

// Registers the entry points under names with a leading underscore.
void AddCalibration(py::module_& m)
{
    // pybind11 matches py::arg names to parameters by position, so this list must follow the order
    // of the C++ signature; the same holds for the two below.
    m.def("_calibrate", &Calibrate, py::arg("left_pairs"), py::arg("right_pairs"), py::arg("width"),
          py::arg("height"), py::arg("path"), py::arg("library_crop"));
    m.def("_find_pairs", &FindPairs, py::arg("left"), py::arg("centre"), py::arg("right"), py::arg("detector"),
          py::arg("max_pairs"), py::arg("ransac_threshold"));
    m.def("_calibrate_rig", &CalibrateRig, py::arg("frames"), py::arg("lenses"), py::arg("projection"),
          py::arg("blend"), py::arg("max_error"), py::arg("lens_model"), py::arg("detector"));
}
