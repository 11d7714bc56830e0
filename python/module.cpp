// zelvo._zelvo: the native half of the Python package, a thin layer over the
// public header. It turns NumPy arrays into ZelvoImage descriptors (strides
// as they are, no copies), runs the library's calls with the GIL released,
// and turns result codes into the package's exception classes
// (zelvo._errors). Everything that is not a library call lives in Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zelvo.h"

namespace py = pybind11;

namespace {

// A non-zero result code on its way to Python as zelvo.Error's subclass.
struct ResultError {
    int code;
    std::string message;
};

[[noreturn]] void Fail(int code, const std::string& what)
{
    throw ResultError{code, what + ": " + Zelvo_ResultText(code) + " (code " + std::to_string(code) + ")"};
}

std::string ShapeText(const py::array& a)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(a.shape(i));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

std::string DimsText(std::initializer_list<long long> dims)
{
    std::string text = "(";
    bool first = true;
    for (long long d : dims) {
        if (!first) text += ", ";
        text += std::to_string(d);
        first = false;
    }
    return text + ")";
}

// The file system encoding of a str, bytes or os.PathLike path.
std::string PathBytes(const py::object& path)
{
    const py::object encoded = py::module_::import("os").attr("fsencode")(path);
    std::string bytes = encoded.cast<std::string>();
    if (bytes.find('\0') != std::string::npos) throw py::value_error("path: embedded null byte");
    return bytes;
}

std::uint16_t U16(const char* name, long long value)
{
    if (value < 0 || value > 0xFFFF) {
        throw py::value_error(std::string(name) + ": expected 0 .. 65535, given " + std::to_string(value));
    }
    return static_cast<std::uint16_t>(value);
}

enum class Format { kI420, kNV12 };

Format ParseFormat(const std::string& name, const char* argument)
{
    if (name == "i420") return Format::kI420;
    if (name == "nv12") return Format::kNV12;
    throw py::value_error(std::string(argument) + ": expected \"i420\" or \"nv12\", given \"" + name + "\"");
}

const char* FormatName(Format f)
{
    return f == Format::kI420 ? "i420" : "nv12";
}

// One frame argument, checked and described for Zelvo_ComposeImage. The
// arrays it points into are kept alive by the caller's references.
struct Frame {
    ZelvoImage image{};
};

// A uint8 array of one of the given shapes, pixels adjacent within a row.
// Returns the array; rows may be any distance apart (also negative).
py::array Plane(const std::string& name, const py::handle& object, long long rows, long long cols, bool pairs,
                bool writable)
{
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error(name + ": expected a numpy.ndarray of uint8, given " +
                             std::string(py::str(py::type::of(object).attr("__name__"))));
    }
    py::array a = py::reinterpret_borrow<py::array>(object);
    if (!a.dtype().is(py::dtype::of<std::uint8_t>())) {
        throw py::type_error(name + ": expected uint8 pixels, given " + std::string(py::str(a.dtype())));
    }
    // An interleaved chroma plane may come as (rows, cols / 2, 2) pairs.
    const bool asPairs = pairs && a.ndim() == 3;
    const bool shapeOk = asPairs ? (a.shape(0) == rows && a.shape(1) * 2 == cols && a.shape(2) == 2)
                                 : (a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == cols);
    if (!shapeOk) {
        std::string expected = DimsText({rows, cols});
        if (pairs) expected += " or " + DimsText({rows, cols / 2, 2});
        throw py::value_error(name + ": expected shape " + expected + ", given " + ShapeText(a));
    }
    if (asPairs ? (a.strides(2) != 1 || a.strides(1) != 2) : (cols > 1 && a.strides(1) != 1)) {
        std::string strides;
        for (py::ssize_t i = 0; i < a.ndim(); ++i) {
            if (i > 0) strides += ", ";
            strides += std::to_string(a.strides(i));
        }
        throw py::value_error(name + ": the bytes of a row must be adjacent (column stride 1), given strides (" +
                              strides + ")");
    }
    if (rows > 1 && std::llabs(static_cast<long long>(a.strides(0))) < cols) {
        throw py::value_error(name + ": rows overlap (row stride " + std::to_string(a.strides(0)) + " for " +
                              std::to_string(cols) + " bytes a row)");
    }
    if (writable && !a.writeable()) throw py::value_error(name + ": the array is read-only");
    return a;
}

std::int32_t RowStride(const std::string& name, const py::array& a)
{
    const py::ssize_t stride = a.shape(0) > 1 ? a.strides(0) : a.shape(1) * (a.ndim() == 3 ? 2 : 1);
    if (stride > std::numeric_limits<std::int32_t>::max() || stride < std::numeric_limits<std::int32_t>::min()) {
        throw py::value_error(name + ": row stride " + std::to_string(stride) + " does not fit 32 bits");
    }
    // A single-row plane has no row step; any stride at least its width will do.
    return static_cast<std::int32_t>(stride == 0 ? 1 : stride);
}

std::uint8_t* Bytes(const py::array& a)
{
    return static_cast<std::uint8_t*>(const_cast<void*>(a.data()));
}

// The frame in one array of H*3//2 rows of W bytes, or as a tuple of planes,
// for a W x H frame. I420 in one array is packed (rows of exactly W bytes):
// Y, then U (H/2 rows of W/2), then V right after U, as OpenCV's
// COLOR_BGR2YUV_I420 gives it. NV12 in one array may have any row stride:
// Y rows, then H/2 rows of W bytes of U,V pairs.
Frame ParseFrame(const std::string& name, const py::handle& object, Format format, long long width,
                 long long height, bool writable)
{
    Frame frame;
    ZelvoImage& image = frame.image;
    const long long chromaRows = height / 2;
    const long long chromaCols = width / 2;
    if (py::isinstance<py::tuple>(object) || py::isinstance<py::list>(object)) {
        const py::sequence planes = py::reinterpret_borrow<py::sequence>(object);
        const std::size_t count = format == Format::kI420 ? 3 : 2;
        if (planes.size() != count) {
            throw py::value_error(name + ": expected " + std::to_string(count) + " planes (" +
                                  (format == Format::kI420 ? "Y, U, V" : "Y, UV") + ") for " + FormatName(format) +
                                  ", given " + std::to_string(planes.size()));
        }
        const py::array y = Plane(name + "[0] (Y)", planes[0], height, width, false, writable);
        image.planes[0] = Bytes(y);
        image.strides[0] = RowStride(name, y);
        if (format == Format::kI420) {
            image.format = ZELVO_FORMAT_I420;
            for (int i = 1; i < 3; ++i) {
                const py::array c = Plane(name + "[" + std::to_string(i) + "] (" + (i == 1 ? "U" : "V") + ")",
                                          planes[static_cast<std::size_t>(i)], chromaRows, chromaCols, false,
                                          writable);
                image.planes[i] = Bytes(c);
                image.strides[i] = RowStride(name, c);
            }
        } else {
            image.format = ZELVO_FORMAT_NV12;
            const py::array uv = Plane(name + "[1] (UV)", planes[1], chromaRows, chromaCols * 2, true, writable);
            image.planes[1] = Bytes(uv);
            image.strides[1] = RowStride(name, uv);
        }
        return frame;
    }

    const long long rows = height + chromaRows;
    const py::array a = Plane(name, object, rows, width, false, writable);
    std::uint8_t* base = Bytes(a);
    const std::int32_t stride = RowStride(name, a);
    if (format == Format::kI420) {
        if (rows > 1 && a.strides(0) != width) {
            throw py::value_error(name + ": an I420 frame in one array needs rows of exactly " + std::to_string(width) +
                                  " bytes (its chroma rows are packed two to an array row), given row stride " +
                                  std::to_string(a.strides(0)) + "; pass a tuple (Y, U, V) of strided planes instead");
        }
        const std::size_t luma = static_cast<std::size_t>(width * height);
        const std::size_t chroma = static_cast<std::size_t>(chromaCols * chromaRows);
        image.format = ZELVO_FORMAT_I420;
        image.planes[0] = base;
        image.planes[1] = base + luma;
        image.planes[2] = base + luma + chroma;
        image.strides[0] = static_cast<std::int32_t>(std::max<long long>(width, 1));
        image.strides[1] = image.strides[2] = static_cast<std::int32_t>(std::max<long long>(chromaCols, 1));
    } else {
        image.format = ZELVO_FORMAT_NV12;
        image.planes[0] = base;
        image.planes[1] = base + static_cast<std::ptrdiff_t>(height) * stride;
        image.strides[0] = image.strides[1] = stride;
    }
    return frame;
}

// Composes the window's row pairs in `bands` bands, all but the first on
// threads of their own. Called without the GIL. Returns the first non-zero
// result code, or 0.
std::uint8_t ComposeBands(const ZelvoImage* cams, std::uint16_t width, std::uint16_t height, ZelvoImage* out,
                          int rows, int bands, CombineParam* ctx)
{
    if (bands <= 1) {
        return Zelvo_ComposeImage(&cams[0], &cams[1], &cams[2], width, height, out, 0, 0xFFFF, ctx);
    }
    const int pairs = (rows + 1) / 2;
    bands = std::min(bands, std::max(pairs, 1));
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(bands), 0);
    auto run = [&](int band) {
        const int first = 2 * static_cast<int>(static_cast<long long>(pairs) * band / bands);
        const int end = 2 * static_cast<int>(static_cast<long long>(pairs) * (band + 1) / bands);
        codes[static_cast<std::size_t>(band)] =
            Zelvo_ComposeImage(&cams[0], &cams[1], &cams[2], width, height, out, static_cast<std::uint16_t>(first),
                               static_cast<std::uint16_t>(end - first), ctx);
    };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(bands - 1));
    int band = 1;
    try {
        for (; band < bands; ++band) workers.emplace_back(run, band);
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread takes the remaining bands.
    }
    for (int rest = band; rest < bands; ++rest) run(rest);
    run(0);
    for (std::thread& worker : workers) worker.join();
    for (std::uint8_t code : codes) {
        if (code != ZELVO_OK) return code;
    }
    return ZELVO_OK;
}

class Rig {
public:
    Rig(const py::object& path, const std::string& showMode)
    {
        path_ = PathBytes(path);
        const std::uint8_t mode = ParseMode(showMode);
        std::uint8_t code;
        {
            py::gil_scoped_release unlocked;
            code = Zelvo_InitCombineParam(&ctx_, path_.c_str());
            if (code != ZELVO_OK) Zelvo_ReleaseRC(&ctx_);
        }
        if (code != ZELVO_OK) Fail(code, "cannot load config " + Quoted());
        open_ = true;
        SetMode(mode);
    }

    ~Rig() { Zelvo_ReleaseRC(&ctx_); }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void Close()
    {
        py::gil_scoped_release unlocked;
        std::unique_lock lock(mutex_);
        Zelvo_ReleaseRC(&ctx_);  // also frees the enhanced mode's state
        open_ = false;
        enhance_ = false;
        enhancedState_ = false;
    }

    bool Closed()
    {
        const auto lock = Shared();
        return !open_;
    }

    std::string ShowMode()
    {
        const auto lock = Shared();
        return ctx_.showMode == 0 ? "full" : "cropped";
    }

    void SetShowMode(const std::string& name)
    {
        const std::uint8_t mode = ParseMode(name);
        {
            const auto lock = Shared();
            RequireOpen();
        }
        SetMode(mode);
    }

    py::tuple Size()
    {
        const auto lock = Shared();
        RequireOpen();
        return py::make_tuple(width_, height_);
    }

    py::tuple CameraSize()
    {
        const auto lock = Shared();
        return py::make_tuple(ctx_.mapWidth / 3, ctx_.mapHeight);
    }

    py::dict Header()
    {
        const auto lock = Shared();
        const CombineParam& c = ctx_;
        const std::pair<const char*, std::uint16_t> fields[12] = {
            {"mapWidth", c.mapWidth},           {"mapHeight", c.mapHeight},
            {"leftBlendStart", c.leftBlendStart}, {"leftBlendEnd", c.leftBlendEnd},
            {"rightBlendStart", c.rightBlendStart}, {"rightBlendEnd", c.rightBlendEnd},
            {"fullStartX", c.fullStartX},       {"fullEndX", c.fullEndX},
            {"cropStartX", c.cropStartX},       {"cropEndX", c.cropEndX},
            {"cropStartY", c.cropStartY},       {"cropEndY", c.cropEndY}};
        py::dict header;
        for (const auto& [name, value] : fields) header[name] = value;
        return header;
    }

    py::object Compose(const py::object& left, const py::object& centre, const py::object& right, py::object out,
                       int threads, const std::string& formatName, const py::object& outFormatName)
    {
        const Format format = ParseFormat(formatName, "format");
        const Format outFormat =
            outFormatName.is_none() ? format : ParseFormat(outFormatName.cast<std::string>(), "out_format");
        if (threads < 1) throw py::value_error("threads: expected 1 or more, given " + std::to_string(threads));

        // Shared: composes on several threads may overlap (each writes only
        // its own output); close() and a mode change wait for them.
        const auto lock = Shared();
        RequireOpen();
        const long long camW = ctx_.mapWidth / 3;
        const long long camH = ctx_.mapHeight;
        RequireWindow();
        const long long w = width_;
        const long long h = height_;

        ZelvoImage cams[3];
        const char* names[3] = {"left", "centre", "right"};
        const py::object* frames[3] = {&left, &centre, &right};
        for (int i = 0; i < 3; ++i) cams[i] = ParseFrame(names[i], *frames[i], format, camW, camH, false).image;

        if (out.is_none()) {
            out = py::array_t<std::uint8_t>({static_cast<py::ssize_t>(h + h / 2), static_cast<py::ssize_t>(w)});
        }
        ZelvoImage output = ParseFrame("out", out, outFormat, w, h, true).image;
        if (w == 0 || h == 0) return out;

        std::uint8_t code;
        {
            py::gil_scoped_release unlocked;
            code = ComposeBands(cams, static_cast<std::uint16_t>(camW), static_cast<std::uint16_t>(camH), &output,
                                static_cast<int>(h), threads, &ctx_);
        }
        if (code != ZELVO_OK) Fail(code, "compose");
        return out;
    }

    bool Enhance()
    {
        const auto lock = Shared();
        return enhance_;
    }

    // On: every enhancement the library has (exposure and colour
    // corrections, chroma at its true position, fill), default smoothing.
    // Off: the exact bytes again; measured corrections are kept.
    void SetEnhance(bool on)
    {
        {
            const auto lock = Shared();
            RequireOpen();
        }
        std::uint8_t code = ZELVO_OK;
        bool closed = false;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock lock(mutex_);  // no compose or measurement meanwhile
            if (!open_) {
                closed = true;
            } else if (on || enhancedState_) {
                const ZelvoEnhanceSettings settings{on ? std::uint32_t{ZELVO_ENHANCE_ALL} : 0u, 0u, 0u};
                code = Zelvo_SetEnhancedMode(&ctx_, &settings);
                if (code == ZELVO_OK) {
                    enhance_ = on;
                    enhancedState_ = true;
                }
            }
        }
        if (closed) RequireOpen();
        if (code != ZELVO_OK) Fail(code, "enhance");
    }

    py::object Corrections()
    {
        const auto lock = Shared();
        RequireOpen();
        if (!enhancedState_) return py::none();
        ZelvoCorrections c{};
        const std::uint8_t code = Zelvo_GetCorrections(&ctx_, &c);
        if (code != ZELVO_OK) Fail(code, "corrections");
        auto side = [](const ZelvoSideCorrection& s) {
            py::dict d;
            d["gain"] = s.gain;
            d["offsetU"] = s.offsetU;
            d["offsetV"] = s.offsetV;
            d["samples"] = s.samples;
            return d;
        };
        py::dict result;
        result["left"] = side(c.left);
        result["right"] = side(c.right);
        result["measurements"] = c.measurements;
        return result;
    }

    void MeasureExposure(const py::object& left, const py::object& centre, const py::object& right,
                         const std::string& formatName)
    {
        const Format format = ParseFormat(formatName, "format");
        ZelvoImage cams[3];
        long long camW = 0;
        long long camH = 0;
        {
            const auto lock = Shared();
            RequireOpen();
            camW = ctx_.mapWidth / 3;
            camH = ctx_.mapHeight;
            const char* names[3] = {"left", "centre", "right"};
            const py::object* frames[3] = {&left, &centre, &right};
            for (int i = 0; i < 3; ++i) cams[i] = ParseFrame(names[i], *frames[i], format, camW, camH, false).image;
        }
        std::uint8_t code = ZELVO_OK;
        bool closed = false;
        bool hadState = false;
        {
            // A measurement changes the corrections that composes read:
            // it waits for running composes, and they for it.
            py::gil_scoped_release unlocked;
            std::unique_lock lock(mutex_);
            hadState = enhancedState_;
            if (!open_) {
                closed = true;
            } else {
                code = Zelvo_MeasureExposure(&cams[0], &cams[1], &cams[2], static_cast<std::uint16_t>(camW),
                                             static_cast<std::uint16_t>(camH), &ctx_);
            }
        }
        if (closed) RequireOpen();
        if (code != ZELVO_OK) {
            Fail(code, hadState ? std::string("measure_exposure")
                                : std::string("measure_exposure (the rig has no enhanced state: set rig.enhance = True "
                                              "first)"));
        }
    }

    std::string Repr()
    {
        const auto lock = Shared();
        if (!open_) return "<zelvo.Rig " + Quoted() + " closed>";
        return "<zelvo.Rig " + Quoted() + " cameras " + std::to_string(ctx_.mapWidth / 3) + "x" +
               std::to_string(ctx_.mapHeight) + ", " + (ctx_.showMode == 0 ? "full" : "cropped") + " " +
               std::to_string(width_) + "x" + std::to_string(height_) + (enhance_ ? ", enhanced" : "") + ">";
    }

private:
    // Takes the record's lock for reading, waiting without the GIL so that a
    // thread holding the lock can always get the GIL back.
    std::shared_lock<std::shared_mutex> Shared()
    {
        std::shared_lock lock(mutex_, std::defer_lock);
        if (!lock.try_lock()) {
            py::gil_scoped_release unlocked;
            lock.lock();
        }
        return lock;
    }

    static std::uint8_t ParseMode(const std::string& name)
    {
        if (name == "full") return 0;
        if (name == "cropped" || name == "crop") return 1;  // the tool's --mode crop too
        throw py::value_error("show_mode: expected \"full\" or \"cropped\", given \"" + name + "\"");
    }

    void SetMode(std::uint8_t mode)
    {
        std::uint8_t code;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock lock(mutex_);
            code = open_ ? Zelvo_SetShowMode(mode, &ctx_, &width_, &height_) : std::uint8_t{ZELVO_ERR_ARGUMENT};
        }
        if (code != ZELVO_OK) Fail(code, "show_mode");
    }

    void RequireOpen() const
    {
        if (!open_) throw py::value_error("the rig " + Quoted() + " is closed");
    }

    // The library reports sizes as 16-bit differences; a window that does not
    // fit the table would give a huge one. Refuse it before allocating.
    void RequireWindow() const
    {
        const CombineParam& c = ctx_;
        const bool full = c.showMode == 0;
        const int x0 = full ? c.fullStartX : c.cropStartX;
        const int x1 = full ? c.fullEndX : c.cropEndX;
        const int y0 = full ? 0 : c.cropStartY;
        const int y1 = full ? c.mapHeight : c.cropEndY;
        if (x0 > x1 || x1 > c.mapWidth || y0 > y1 || y1 > c.mapHeight) {
            Fail(ZELVO_ERR_ARGUMENT, std::string("compose: the ") + (full ? "full-mode" : "cropped") + " window, columns [" +
                                         std::to_string(x0) + ", " + std::to_string(x1) + ") rows [" +
                                         std::to_string(y0) + ", " + std::to_string(y1) + "), does not fit the " +
                                         std::to_string(c.mapWidth) + " x " + std::to_string(c.mapHeight) + " table");
        }
    }

    std::string Quoted() const { return "'" + path_ + "'"; }

    CombineParam ctx_{};
    bool open_ = false;
    bool enhance_ = false;        // the enhanced mode is on
    bool enhancedState_ = false;  // the library holds corrections for the record
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::string path_;
    std::shared_mutex mutex_;
};

std::string Version()
{
    char buffer[40];
    const std::uint8_t code = Zelvo_Get_Ver(buffer);
    if (code != ZELVO_OK) Fail(code, "version");
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

void UpdateCrop(const py::object& path, long long x0, long long x1, long long y0, long long y1)
{
    const std::string bytes = PathBytes(path);
    const std::uint16_t a = U16("x0", x0), b = U16("x1", x1), c = U16("y0", y0), d = U16("y1", y1);
    std::uint8_t code;
    {
        py::gil_scoped_release unlocked;
        code = Zelvo_UpdateConfigFile(a, b, c, d, bytes.c_str());
    }
    if (code != ZELVO_OK) Fail(code, "update_crop '" + bytes + "'");
}

// Zelvo_InitCombineParam's result for a file, for zelvo.info().
int LoadCode(const py::object& path)
{
    const std::string bytes = PathBytes(path);
    py::gil_scoped_release unlocked;
    CombineParam param{};
    const int code = Zelvo_InitCombineParam(&param, bytes.c_str());
    Zelvo_ReleaseRC(&param);
    return code;
}

}  // namespace

// calibrate and find_pairs, over the tool's calibration code.
void AddCalibration(py::module_& m);

PYBIND11_MODULE(_zelvo, m)
{
    m.doc() = "Native part of the zelvo package; use `import zelvo`.";

    py::register_exception_translator([](std::exception_ptr pointer) {
        try {
            if (pointer) std::rethrow_exception(pointer);
        } catch (const ResultError& error) {
            const py::object make = py::module_::import("zelvo._errors").attr("_from_code");
            const py::object exception = make(error.code, Zelvo_ResultText(error.code), error.message);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        }
    });

    m.def("version", &Version, "version() -> str\n\nThe library's version text (Zelvo_Get_Ver).");
    m.def("result_text", [](int code) { return std::string(Zelvo_ResultText(code)); }, py::arg("code"),
          "result_text(code) -> str\n\nThe library's words for a result code (Zelvo_ResultText).");
    m.def("update_crop", &UpdateCrop, py::arg("path"), py::arg("x0"), py::arg("x1"), py::arg("y0"), py::arg("y1"),
          R"(update_crop(path, x0, x1, y0, y1) -> None

Replace the cropped-mode rectangle stored in the config file at `path`:
columns [x0, x1), rows [y0, y1). Every other byte of the file stays as it
was; a Rig already loaded from the file keeps its old rectangle.
Raises zelvo.ArgumentError when the rectangle is empty or does not lie in
the full-mode columns and the rows, zelvo.FileError when the file cannot be
opened, zelvo.UpdateReadError / UpdateWriteError when it cannot be read or
written completely, ValueError for a bound outside 0 .. 65535.)");
    AddCalibration(m);  // calibration.cpp
    m.def("_load_code", &LoadCode, py::arg("path"));
    // For the tests: the exception a result code becomes, raised the way
    // every library failure is.
    m.def("_raise_result", [](int code) { Fail(code, "_raise_result"); }, py::arg("code"));

    py::class_<Rig>(m, "Rig", R"(A rig loaded from a config file: the lookup table and the output mode.

Rig(path, show_mode="full") loads the config file that calibration wrote
(Zelvo_InitCombineParam). A Rig is a context manager; close() or leaving
the `with` block frees the library's buffers, as does the object going
away. Using a closed Rig raises ValueError.

compose() gives the library's exact composition; `enhance = True` opts in
to its enhanced mode, whose exposure corrections measure_exposure() keeps
up to date.

One Rig may compose on several Python threads at once: compose() releases
the GIL while the library works, and close(), a change of show_mode or
enhance, and measure_exposure() wait for composes that are running.)")
        .def(py::init<const py::object&, const std::string&>(), py::arg("path"), py::arg("show_mode") = "full",
             R"(Rig(path, show_mode="full")

Load the config file at `path` (str, bytes or os.PathLike).
Raises zelvo.FileError when it cannot be opened, zelvo.LoadError when it
is damaged, zelvo.OutOfMemoryError when the output buffer cannot be had.)")
        .def("close", &Rig::Close, "close() -> None\n\nFree the library's buffers (Zelvo_ReleaseRC). Safe to call again.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Rig& rig, const py::args&) { rig.Close(); })
        .def("__repr__", &Rig::Repr)
        .def_property_readonly("closed", &Rig::Closed, "True once close() has been called.")
        .def_property("show_mode", &Rig::ShowMode, &Rig::SetShowMode,
                      R"("full" (every column a side camera reaches, over all rows) or "cropped"
(the rectangle stored in the config file). Setting it changes `size`.)")
        .def_property_readonly("size", &Rig::Size, "(width, height) of the composed frame in the current mode.")
        .def_property_readonly("camera_size", &Rig::CameraSize,
                               "(W, H) of each camera frame: a third of the panorama's width, its height.")
        .def_property_readonly("header", &Rig::Header,
                               "The config file's twelve header fields as a dict, in file order (mapWidth, ...).")
        .def_property("enhance", &Rig::Enhance, &Rig::SetEnhance,
                      R"(False (the default): compose() gives the exact bytes of the library's
composition. True: the enhanced mode (Zelvo_SetEnhancedMode with every
enhancement): the side cameras' exposure and colour corrected towards the
centre camera's as measure_exposure() measured them, side chroma taken at
its true position, and side pixels no side camera covers filled from the
centre frame. Turning it off again keeps the measured corrections.)")
        .def_property_readonly("corrections", &Rig::Corrections,
                               R"(The corrections the enhanced mode applies (Zelvo_GetCorrections), as a dict:
{"left": {"gain", "offsetU", "offsetV", "samples"}, "right": {...},
"measurements": n}; None until enhance has been turned on.)")
        .def("measure_exposure", &Rig::MeasureExposure, py::arg("left"), py::arg("centre"), py::arg("right"),
             py::kw_only(), py::arg("format") = "i420",
             R"(measure_exposure(left, centre, right, *, format="i420") -> None

Compare each side camera with the centre camera over its blend zone and
move the rig's corrections towards what was measured
(Zelvo_MeasureExposure); call it with the camera frames, every frame or
every few, before composing them. The frames are taken as by compose().
The GIL is released; composes on other threads wait for the measurement.

Raises zelvo.ArgumentError when the enhanced mode was never turned on
(set enhance = True first), TypeError / ValueError for frames of the
wrong type or shape, ValueError on a closed rig.)")
        .def("compose", &Rig::Compose, py::arg("left"), py::arg("centre"), py::arg("right"), py::kw_only(),
             py::arg("out") = py::none(), py::arg("threads") = 1, py::arg("format") = "i420",
             py::arg("out_format") = py::none(),
             R"(compose(left, centre, right, *, out=None, threads=1, format="i420", out_format=None) -> numpy.ndarray

Compose one panoramic frame from the three camera frames
(Zelvo_ComposeImage) and return it: a uint8 array of shape (h*3//2, w)
for rig.size == (w, h), or `out` filled in place when given.

Each camera frame, of camera_size (W, H), is one of
  * a uint8 array of shape (H*3//2, W): with format="i420" packed as
    OpenCV's COLOR_BGR2YUV_I420 gives it (Y, then U and V of H/2 rows of
    W/2 bytes); with format="nv12" Y, then H/2 rows of U,V pairs, and any
    row stride;
  * a tuple of planes: (Y, U, V) for "i420", shapes (H, W), (H/2, W/2),
    (H/2, W/2); (Y, UV) for "nv12", UV of shape (H/2, W) or (H/2, W/2, 2).
Planes may be strided views (slices of larger arrays, flipped rows): they
are read where they are, never copied. Bytes within a row must be adjacent.

out: an array or tuple of planes of the same kinds for the output size, in
out_format (default: format); it is written in place and returned.
threads: the frame is cut into that many bands of rows, composed on as many
threads at once; the bytes are the same for every value.
The GIL is released while composing.

Raises TypeError for a frame that is not a uint8 array, ValueError (with
the expected and the given shape) for a wrong shape or stride, and
zelvo.Error's subclasses for the library's result codes.)");
}
