// zelvo._zelvo: the native half of the Python package, a thin layer over the
// public header. It turns NumPy arrays into ZelvoImage descriptors (strides
// as they are, no copies), runs the library's calls with the GIL released,
// and turns result codes into the package's exception classes
// (zelvo._errors). Everything that is not a library call lives in Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "paths.h"
#include "zelvo.h"
#include "zelvo_bands.h"

namespace py = pybind11;

using zelvo_python::PathBytes;
using zelvo_python::Shown;

namespace {

// A non-zero result code on its way to Python as zelvo.Error's subclass.
struct ResultError {
    int code;
    // Holds the whole sentence Fail has put together. The exception translator hands it to Python
    // as it is, next to the library's bare text for the same code.
    std::string message;
};

// Leaves by a C++ exception, so lock guards and local objects unwind before the translator
// registered in the module block builds the Python exception. Fail(code, "compose") gives
// "compose: ", the library's text and then the number in brackets.
[[noreturn]] void Fail(int code, const std::string& what)
{
    throw ResultError{code, what + ": " + Zelvo_ResultText(code) + " (code " + std::to_string(code) + ")"};
}

// Written as Python prints a tuple, so a one-dimensional array shows its trailing comma: (640,)
// against (720, 640).
std::string ShapeText(const py::array& a)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(a.shape(i));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// The counterpart of ShapeText for expected shapes. Its callers pass two or three numbers, so it
// has no case for the one-element comma.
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

// Opening a FIFO or a device for reading would wait for a writer, or read
// without end: only a regular file (or a link to one) is opened. What
// does not exist is left to the library to report.
void RequireRegularFile(const std::string& bytes, const std::string& what)
{
    struct stat status {};
    if (::stat(bytes.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        Fail(ZELVO_ERR_FILE, what + " " + Shown(bytes) + " (not a regular file)");
    }
}

// Tests the range while the value is still 64 bits wide. A plain cast would turn 65536 into 0 and
// -1 into 65535, both of which look like valid bounds.
std::uint16_t U16(const char* name, long long value)
{
    if (value < 0 || value > 0xFFFF) {
        throw py::value_error(std::string(name) + ": expected 0 .. 65535, given " + std::to_string(value));
    }
    return static_cast<std::uint16_t>(value);
}

// The layouts as Python names them. ParseFrame maps them to the ZELVO_FORMAT constants when it
// fills a descriptor.
enum class Format { kI420, kNV12 };

// The argument name goes into the message so that a caller can tell a bad format from a bad
// out_format.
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

// One frame argument, checked and described for Zelvo_ComposeImage, with
// references to the arrays it points into: while the GIL is released
// another thread may replace the items of a list of planes, and only these
// references then keep the planes' memory alive.
struct Frame {
    ZelvoImage image{};
    py::array keep[3];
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
    // Takes one more reference to the caller's own array. A converting cast could make a copy, and
    // then pixels written to `out` would end up in a temporary.
    py::array a = py::reinterpret_borrow<py::array>(object);
    // Compares object identity, not equality. NumPy keeps one descriptor object for its built-in
    // uint8, and ordinary uint8 arrays share it.
    if (!a.dtype().is(py::dtype::of<std::uint8_t>())) {
        throw py::type_error(name + ": expected uint8 pixels, given " + std::string(py::str(a.dtype())));
    }
    // An interleaved chroma plane may come as (rows, cols / 2, 2) pairs.
    const bool asPairs = pairs && a.ndim() == 3;
    // For 540 chroma rows of 1920 bytes, (540, 960, 2) and (540, 1920) both pass when pairs is
    // set. Doubling shape(1), not halving cols, keeps an odd cols from matching by rounding.
    const bool shapeOk = asPairs ? (a.shape(0) == rows && a.shape(1) * 2 == cols && a.shape(2) == 2)
                                 : (a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == cols);
    if (!shapeOk) {
        std::string expected = DimsText({rows, cols});
        if (pairs) expected += " or " + DimsText({rows, cols / 2, 2});
        throw py::value_error(name + ": expected shape " + expected + ", given " + ShapeText(a));
    }
    // Pairs need U and V one byte apart and the next pair two bytes on. For a flat plane the
    // column stride matters from two columns up, since with a single column no step is taken
    // within a row.
    if (asPairs ? (a.strides(2) != 1 || a.strides(1) != 2) : (cols > 1 && a.strides(1) != 1)) {
        std::string strides;
        for (py::ssize_t i = 0; i < a.ndim(); ++i) {
            if (i > 0) strides += ", ";
            strides += std::to_string(a.strides(i));
        }
        throw py::value_error(name + ": the bytes of a row must be adjacent (column stride 1), given strides (" +
                              strides + ")");
    }
    // The absolute value lets flipped rows through: with 640 columns a stride of -640 passes. A
    // stride of 320, or the 0 of a broadcast array, would put two rows on the same bytes and is
    // refused. A single row has no neighbour to overlap.
    if (rows > 1 && std::llabs(static_cast<long long>(a.strides(0))) < cols) {
        throw py::value_error(name + ": rows overlap (row stride " + std::to_string(a.strides(0)) + " for " +
                              std::to_string(cols) + " bytes a row)");
    }
    // Only the output asks for this. Camera frames may be read-only arrays.
    if (writable && !a.writeable()) throw py::value_error(name + ": the array is read-only");
    return a;
}

// Expects an array that Plane has accepted. With one row, NumPy's stride says nothing useful, so
// the width in bytes stands in: shape (1, 320, 2) gives 640. After Plane's overlap check a stride
// of 0 can only come from a zero width, and it is replaced by 1.
std::int32_t RowStride(const std::string& name, const py::array& a)
{
    const py::ssize_t stride = a.shape(0) > 1 ? a.strides(0) : a.shape(1) * (a.ndim() == 3 ? 2 : 1);
    // NumPy strides have pointer width, so a view that skips very far between rows can exceed the
    // descriptor's 32-bit field. The cast below would silently cut it down.
    if (stride > std::numeric_limits<std::int32_t>::max() || stride < std::numeric_limits<std::int32_t>::min()) {
        throw py::value_error(name + ": row stride " + std::to_string(stride) + " does not fit 32 bits");
    }
    // A single-row plane has no row step; any stride at least its width will do.
    return static_cast<std::int32_t>(stride == 0 ? 1 : stride);
}

// One descriptor type serves inputs and outputs, so the const has to go here. For an output, Plane
// has already checked that the array may be written. For flipped rows data() is the first logical
// row, which lies at the highest address and goes with the negative stride.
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
        frame.keep[0] = Plane(name + "[0] (Y)", planes[0], height, width, false, writable);
        image.planes[0] = Bytes(frame.keep[0]);
        image.strides[0] = RowStride(name, frame.keep[0]);
        if (format == Format::kI420) {
            image.format = ZELVO_FORMAT_I420;
            for (int i = 1; i < 3; ++i) {
                frame.keep[i] = Plane(name + "[" + std::to_string(i) + "] (" + (i == 1 ? "U" : "V") + ")",
                                      planes[static_cast<std::size_t>(i)], chromaRows, chromaCols, false, writable);
                image.planes[i] = Bytes(frame.keep[i]);
                image.strides[i] = RowStride(name, frame.keep[i]);
            }
        } else {
            image.format = ZELVO_FORMAT_NV12;
            frame.keep[1] = Plane(name + "[1] (UV)", planes[1], chromaRows, chromaCols * 2, true, writable);
            image.planes[1] = Bytes(frame.keep[1]);
            image.strides[1] = RowStride(name, frame.keep[1]);
        }
        return frame;
    }

    const long long rows = height + chromaRows;
    frame.keep[0] = Plane(name, object, rows, width, false, writable);
    const py::array& a = frame.keep[0];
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

// The rows of one plane in memory: `count` rows of `bytes` bytes, the
// first at `first`, each `stride` bytes after the one before.
struct Rows {
    long long first;
    long long stride;
    long long count;
    long long bytes;
};

void AddRows(std::vector<Rows>& rows, const std::uint8_t* first, std::int32_t stride, long long count,
             long long bytes)
{
    if (count <= 0 || bytes <= 0) return;
    Rows r{static_cast<long long>(reinterpret_cast<std::uintptr_t>(first)), stride, count, bytes};
    if (r.count == 1) r.stride = r.bytes;
    if (r.stride < 0) {  // the same rows, counted from the lowest address
        r.first += (r.count - 1) * r.stride;
        r.stride = -r.stride;
    }
    rows.push_back(r);
}

// The planes of a W x H frame as the library reads or writes them.
std::vector<Rows> RowsOf(const ZelvoImage& image, long long width, long long height)
{
    std::vector<Rows> rows;
    AddRows(rows, image.planes[0], image.strides[0], height, width);
    if (image.format == ZELVO_FORMAT_I420) {
        for (int i = 1; i < 3; ++i) AddRows(rows, image.planes[i], image.strides[i], height / 2, width / 2);
    } else {
        AddRows(rows, image.planes[1], image.strides[1], height / 2, 2 * (width / 2));
    }
    return rows;
}

long long FloorDiv(long long n, long long d)
{
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}

// Whether two planes share a byte. Views that interleave the rows of one
// buffer lie within each other's span without sharing one, so each row of
// one is compared with the rows of the other that could reach it.
bool Overlap(const Rows& a, const Rows& b)
{
    if (a.first >= b.first + (b.count - 1) * b.stride + b.bytes) return false;
    if (b.first >= a.first + (a.count - 1) * a.stride + a.bytes) return false;
    for (long long i = 0; i < a.count; ++i) {
        // Row i of a spans [x, x + a.bytes) counted from b.first; row j of b
        // meets it when j * b.stride lies in (x - b.bytes, x + a.bytes).
        const long long x = a.first + i * a.stride - b.first;
        const long long low = std::max(FloorDiv(x - b.bytes, b.stride) + 1, 0LL);
        const long long high = std::min(-FloorDiv(-(x + a.bytes), b.stride) - 1, b.count - 1);
        if (low <= high) return true;
    }
    return false;
}

bool Overlap(const std::vector<Rows>& a, const std::vector<Rows>& b)
{
    for (const Rows& p : a) {
        for (const Rows& q : b) {
            if (Overlap(p, q)) return true;
        }
    }
    return false;
}

// A readers-writer lock that lets a waiting writer in before new readers:
// with composes on several threads back to back there is nearly always a
// reader, and a lock that prefers readers keeps close() and the setters
// waiting for ever. Plain state, so that the child of a fork can start it
// afresh.
class RigLock {
public:
    void lock_shared()
    {
        std::unique_lock guard(mutex_);
        readable_.wait(guard, [this] { return !writer_ && writersWaiting_ == 0; });
        ++readers_;
    }

    bool try_lock_shared()
    {
        const std::lock_guard guard(mutex_);
        if (writer_ || writersWaiting_ != 0) return false;
        ++readers_;
        return true;
    }

    void unlock_shared()
    {
        const std::lock_guard guard(mutex_);
        if (readers_ > 0) --readers_;  // 0 when the lock was restarted in a fork's child meanwhile
        if (readers_ == 0 && writersWaiting_ != 0) writable_.notify_one();
    }

    void lock()
    {
        std::unique_lock guard(mutex_);
        ++writersWaiting_;
        writable_.wait(guard, [this] { return !writer_ && readers_ == 0; });
        --writersWaiting_;
        writer_ = true;
    }

    void unlock()
    {
        const std::lock_guard guard(mutex_);
        writer_ = false;
        if (writersWaiting_ != 0) {
            writable_.notify_one();
        } else {
            readable_.notify_all();
        }
    }

    // In the child of a fork only the forking thread is left: the readers,
    // writers and waiters of the other threads are gone, and the mutex may
    // have been held by one of them. Returns whether a writer held the lock.
    bool RestartInChild()
    {
        const bool hadWriter = writer_;
        new (&mutex_) std::mutex;
        new (&readable_) std::condition_variable;
        new (&writable_) std::condition_variable;
        readers_ = 0;
        writersWaiting_ = 0;
        writer_ = false;
        return hadWriter;
    }

private:
    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    long readers_ = 0;
    long writersWaiting_ = 0;
    bool writer_ = false;
};

// The seconds of a time setting as the library's microseconds, rounded as
// the tool rounds them, so that the same settings give the same bytes.
std::uint32_t Microseconds(const char* name, double seconds, double low, double high)
{
    if (!std::isfinite(seconds) || seconds < low || seconds > high) {
        std::string text = py::str(py::float_(seconds));
        throw py::value_error(std::string(name) + ": expected " + std::string(py::str(py::float_(low))) + " to " +
                              std::string(py::str(py::float_(high))) + " seconds, given " + text);
    }
    return static_cast<std::uint32_t>(std::lround(seconds * 1e6));
}

constexpr double kMinTimeConstant = 0.001, kMaxTimeConstant = 60.0;
constexpr double kMinInterval = 1e-6, kMaxInterval = 60.0;

// The bytes of output pixels no camera covers: "exact" (the library's,
// luma 0 and chroma 128), "black" (video black) or the owner's (y, u, v).
struct Background {
    enum Kind { kExact, kBlack, kBytes } kind = kExact;
    std::array<std::uint8_t, 3> yuv{0, 128, 128};

    // The exact bytes need no call: the record composes them by default.
    bool Exact() const { return yuv == std::array<std::uint8_t, 3>{0, 128, 128}; }
    bool operator==(const Background&) const = default;
};

Background ParseBackground(const py::handle& value)
{
    const char* expected = "background: expected \"exact\", \"black\" or a (y, u, v) of 0 .. 255, given ";
    if (py::isinstance<py::str>(value)) {
        const std::string name = value.cast<std::string>();
        if (name == "exact") return Background{};
        if (name == "black") return Background{Background::kBlack, {16, 128, 128}};
        throw py::value_error(expected + std::string(py::repr(value)));
    }
    if (!py::isinstance<py::tuple>(value) && !py::isinstance<py::list>(value)) {
        throw py::type_error(expected + std::string(py::repr(value)));
    }
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    if (items.size() != 3) throw py::value_error(expected + std::string(py::repr(value)));
    Background background{Background::kBytes, {}};
    for (std::size_t i = 0; i < 3; ++i) {
        const py::object item = items[i];
        if (!py::isinstance<py::int_>(item) || py::isinstance<py::bool_>(item)) {
            throw py::type_error(expected + std::string(py::repr(value)));
        }
        const long long byte = item.cast<long long>();
        if (byte < 0 || byte > 255) throw py::value_error(expected + std::string(py::repr(value)));
        background.yuv[i] = static_cast<std::uint8_t>(byte);
    }
    return background;
}

// What a rig's owner chose, applied to every record the rig loads.
struct Choices {
    std::uint8_t mode = 0;
    bool enhance = false;   // the enhanced mode is on
    bool state = false;     // the record holds the enhanced mode's state
    std::uint32_t timeConstantUs = 250000;
    std::uint32_t intervalUs = 33333;
    Background background;
    bool operator==(const Choices&) const = default;
};

class Rig;
void Register(Rig* rig);
void Unregister(Rig* rig);

class Rig {
public:
    Rig(const py::object& path, const std::string& showMode, double timeConstant, double frameInterval,
        const py::object& background)
    {
        path_ = PathBytes(path);
        shown_ = Shown(path_);
        choices_.mode = ParseMode(showMode);
        choices_.timeConstantUs = Microseconds("time_constant", timeConstant, kMinTimeConstant, kMaxTimeConstant);
        choices_.intervalUs = Microseconds("frame_interval", frameInterval, kMinInterval, kMaxInterval);
        choices_.background = ParseBackground(background);
        RequireRegularFile(path_, "cannot load config");
        std::uint8_t code;
        {
            py::gil_scoped_release unlocked;
            code = Zelvo_InitCombineParam(&ctx_, path_.c_str());
            if (code != ZELVO_OK) Zelvo_ReleaseRC(&ctx_);
        }
        if (code != ZELVO_OK) Fail(code, "cannot load config " + shown_);
        code = Zelvo_SetShowMode(choices_.mode, &ctx_, &width_, &height_);
        if (code == ZELVO_OK) code = ApplyBackground(ctx_, choices_.background);
        if (code != ZELVO_OK) {
            Zelvo_ReleaseRC(&ctx_);
            Fail(code, "cannot load config " + shown_);
        }
        open_ = true;
        Register(this);
    }

    ~Rig()
    {
        Unregister(this);
        zelvo_bands_free(bands_);
        Zelvo_ReleaseRC(&ctx_);
    }

    // The destructor frees what ctx_ points to, so a copy would lead to the same buffers being
    // freed twice.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void Close()
    {
        py::gil_scoped_release unlocked;
        const std::unique_lock lock(lock_);
        Zelvo_ReleaseRC(&ctx_);  // also frees the enhanced mode's state
        {
            // No compose runs: they hold the lock for reading.
            const std::lock_guard guard(bandsMutex_);
            zelvo_bands_free(bands_);
            bands_ = nullptr;
        }
        open_ = false;
        choices_.enhance = false;
        choices_.state = false;
    }

    bool Closed()
    {
        // The GIL alone does not protect open_, because Close writes it with the GIL released.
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
        const std::uint8_t code = Change([&](CombineParam& record, Choices& choices, std::uint16_t& w,
                                             std::uint16_t& h) {
            const std::uint8_t result = Zelvo_SetShowMode(mode, &record, &w, &h);
            if (result == ZELVO_OK) choices.mode = mode;
            return result;
        });
        if (code != ZELVO_OK) Fail(code, "show_mode");
    }

    // The getters copy what they need under the lock and make Python
    // objects after it: making one may run a finaliser, which may use the rig.
    std::pair<int, int> Size()
    {
        const auto lock = Shared();
        RequireOpen();
        return {width_, height_};
    }

    std::pair<int, int> CameraSize()
    {
        const auto lock = Shared();
        return {ctx_.mapWidth / 3, ctx_.mapHeight};
    }

    py::dict Header()
    {
        CombineParam c{};
        {
            const auto lock = Shared();
            c = ctx_;
        }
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

    py::object Path()
    {
        std::string bytes;
        {
            const auto lock = Shared();
            bytes = path_;
        }
        return py::module_::import("os").attr("fsdecode")(py::bytes(bytes));
    }

    py::object Compose(const py::object& left, const py::object& centre, const py::object& right,
                       const py::object& given, int threads, const std::string& formatName,
                       const py::object& outFormatName)
    {
        const Format format = ParseFormat(formatName, "format");
        const Format outFormat =
            outFormatName.is_none() ? format : ParseFormat(outFormatName.cast<std::string>(), "out_format");
        if (threads < 1) throw py::value_error("threads: expected 1 or more, given " + std::to_string(threads));

        // The frames are looked at without the lock (a list's items, an
        // output array allocated, may run Python code, which may use the
        // rig); under it the output size is checked again, and a show mode
        // or reload that changed it meanwhile has them looked at again.
        for (;;) {
            long long camW = 0, camH = 0, w = 0, h = 0;
            {
                const auto lock = Shared();
                RequireOpen();
                RequireWindow(ctx_, "compose");
                camW = ctx_.mapWidth / 3;
                camH = ctx_.mapHeight;
                w = width_;
                h = height_;
            }
            Frame cams[3];
            const char* names[3] = {"left", "centre", "right"};
            const py::object* frames[3] = {&left, &centre, &right};
            for (int i = 0; i < 3; ++i) cams[i] = ParseFrame(names[i], *frames[i], format, camW, camH, false);
            py::object out = given;
            if (out.is_none()) {
                out = py::array_t<std::uint8_t>({static_cast<py::ssize_t>(h + h / 2), static_cast<py::ssize_t>(w)});
            }
            Frame output = ParseFrame("out", out, outFormat, w, h, true);
            if (w == 0 || h == 0) return out;

            // The library reads the cameras while it writes the output: a
            // byte they share would come out as neither's, and planes of the
            // output that share one would be written by two bands at once.
            const std::vector<Rows> written = RowsOf(output.image, w, h);
            for (std::size_t i = 0; i < written.size(); ++i) {
                for (std::size_t j = i + 1; j < written.size(); ++j) {
                    if (Overlap(written[i], written[j])) Fail(ZELVO_ERR_ARGUMENT, "compose: the planes of out overlap");
                }
            }
            for (int i = 0; i < 3; ++i) {
                if (Overlap(written, RowsOf(cams[i].image, camW, camH))) {
                    Fail(ZELVO_ERR_ARGUMENT, std::string("compose: out overlaps ") + names[i]);
                }
            }

            // Shared: composes on several threads may overlap (each writes
            // only its own output); close(), a reload and the setters wait.
            auto lock = Shared();
            RequireOpen();
            RequireWindow(ctx_, "compose");
            if (width_ != w || height_ != h) continue;
            const ZelvoImage images[3] = {cams[0].image, cams[1].image, cams[2].image};
            std::uint8_t code;
            {
                py::gil_scoped_release unlocked;
                code = zelvo_bands_compose(threads > 1 ? Bands(threads) : nullptr, &images[0], &images[1],
                                           &images[2], static_cast<std::uint16_t>(camW),
                                           static_cast<std::uint16_t>(camH), &output.image,
                                           static_cast<unsigned>(h), static_cast<unsigned>(threads), &ctx_);
                lock.unlock();  // before the GIL is taken again: a writer need not wait for it
            }
            if (code != ZELVO_OK) Fail(code, "compose");
            return out;
        }
    }

    bool Enhance()
    {
        const auto lock = Shared();
        return choices_.enhance;
    }

    // On: every enhancement the library has (exposure and colour
    // corrections, chroma at its true position, fill). Off: the exact bytes
    // again; measured corrections are kept.
    void SetEnhance(bool on)
    {
        const std::uint8_t code = Change([&](CombineParam& record, Choices& choices, std::uint16_t&, std::uint16_t&) {
            if (!on && !choices.state) return std::uint8_t{ZELVO_OK};
            Choices wanted = choices;
            wanted.enhance = on;
            const std::uint8_t result = ApplyEnhance(record, wanted);
            if (result == ZELVO_OK) {
                choices = wanted;
                choices.state = true;
            }
            return result;
        });
        if (code != ZELVO_OK) Fail(code, "enhance");
    }

    py::object GetBackground()
    {
        Background background;
        {
            const auto lock = Shared();
            background = choices_.background;
        }
        if (background.kind == Background::kExact) return py::str("exact");
        if (background.kind == Background::kBlack) return py::str("black");
        return py::make_tuple(background.yuv[0], background.yuv[1], background.yuv[2]);
    }

    void SetBackground(const py::object& value)
    {
        const Background background = ParseBackground(value);
        const std::uint8_t code = Change([&](CombineParam& record, Choices& choices, std::uint16_t&, std::uint16_t&) {
            const std::uint8_t result = Zelvo_SetBackground(&record, background.yuv[0], background.yuv[1],
                                                            background.yuv[2]);
            if (result == ZELVO_OK) choices.background = background;
            return result;
        });
        if (code != ZELVO_OK) Fail(code, "background");
    }

    double TimeConstant()
    {
        const auto lock = Shared();
        return choices_.timeConstantUs / 1e6;
    }

    double FrameInterval()
    {
        const auto lock = Shared();
        return choices_.intervalUs / 1e6;
    }

    // A new time setting takes effect at once when the record has the
    // enhanced state, and keeps its corrections.
    void SetTimes(const char* name, double seconds)
    {
        const bool timeConstant = std::strcmp(name, "time_constant") == 0;
        const std::uint32_t us = timeConstant ? Microseconds(name, seconds, kMinTimeConstant, kMaxTimeConstant)
                                              : Microseconds(name, seconds, kMinInterval, kMaxInterval);
        const std::uint8_t code = Change([&](CombineParam& record, Choices& choices, std::uint16_t&, std::uint16_t&) {
            Choices wanted = choices;
            (timeConstant ? wanted.timeConstantUs : wanted.intervalUs) = us;
            const std::uint8_t result = choices.state ? ApplyEnhance(record, wanted) : std::uint8_t{ZELVO_OK};
            if (result == ZELVO_OK) choices = wanted;
            return result;
        });
        if (code != ZELVO_OK) Fail(code, name);
    }

    py::object Corrections()
    {
        ZelvoCorrections c{};
        {
            const auto lock = Shared();
            RequireOpen();
            if (!choices_.state) return py::none();
            const std::uint8_t code = Zelvo_GetCorrections(&ctx_, &c);
            if (code != ZELVO_OK) Fail(code, "corrections");
        }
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
        Frame cams[3];
        long long camW = 0;
        long long camH = 0;
        {
            const auto lock = Shared();
            RequireOpen();
            camW = ctx_.mapWidth / 3;
            camH = ctx_.mapHeight;
        }
        // Looked at without the lock, as by compose(); a reload keeps the
        // camera size, so the frames fit whatever record is loaded then.
        const char* names[3] = {"left", "centre", "right"};
        const py::object* frames[3] = {&left, &centre, &right};
        for (int i = 0; i < 3; ++i) cams[i] = ParseFrame(names[i], *frames[i], format, camW, camH, false);
        const ZelvoImage images[3] = {cams[0].image, cams[1].image, cams[2].image};
        // A measurement changes the corrections that composes read: it
        // waits for running composes, and they for it.
        bool hadState = false;
        const std::uint8_t code = Change([&](CombineParam& record, Choices& choices, std::uint16_t&, std::uint16_t&) {
            hadState = choices.state;
            return Zelvo_MeasureExposure(&images[0], &images[1], &images[2], static_cast<std::uint16_t>(camW),
                                         static_cast<std::uint16_t>(camH), &record);
        });
        if (code != ZELVO_OK) {
            Fail(code, hadState ? std::string("measure_exposure")
                                : std::string("measure_exposure (the rig has no enhanced state: set rig.enhance = True "
                                              "first)"));
        }
    }

    // Loads another config file for the same cameras and switches to it
    // between two composes. The file is loaded and given the rig's choices
    // off the lock, so that composes go on meanwhile; a file that does not
    // load, is for other cameras or does not take the choices leaves the
    // rig as it was.
    void Reload(const py::object& path)
    {
        const std::string bytes = PathBytes(path);
        const std::string shown = Shown(bytes);
        Choices choices;
        std::uint64_t generation = 0;
        std::uint16_t cameraWidth = 0, cameraHeight = 0;
        {
            const auto lock = Shared();
            RequireOpen();
            choices = choices_;
            generation = generation_;
            cameraWidth = ctx_.mapWidth;
            cameraHeight = ctx_.mapHeight;
        }
        RequireRegularFile(bytes, "reload: cannot load config");
        struct Record {
            CombineParam param{};
            ~Record() { Zelvo_ReleaseRC(&param); }
        } fresh;
        std::uint16_t w = 0, h = 0;
        std::uint8_t code;
        {
            py::gil_scoped_release unlocked;
            code = Zelvo_InitCombineParam(&fresh.param, bytes.c_str());
        }
        if (code != ZELVO_OK) Fail(code, "reload: cannot load config " + shown);
        if (fresh.param.mapWidth != cameraWidth || fresh.param.mapHeight != cameraHeight) {
            Fail(ZELVO_ERR_ARGUMENT, "reload: config " + shown + " is for cameras of " +
                                         std::to_string(fresh.param.mapWidth / 3) + " x " +
                                         std::to_string(fresh.param.mapHeight) + ", the rig's are " +
                                         std::to_string(cameraWidth / 3) + " x " + std::to_string(cameraHeight));
        }
        const std::string refused =
            "reload: config " + shown + " cannot take the rig's show mode, enhanced mode and background";
        const auto prepare = [&](const Choices& c) {
            std::uint8_t result = Zelvo_SetShowMode(c.mode, &fresh.param, &w, &h);
            if (result == ZELVO_OK && c.state) result = ApplyEnhance(fresh.param, c);
            if (result == ZELVO_OK) result = ApplyBackground(fresh.param, c.background);
            return result;
        };
        {
            py::gil_scoped_release unlocked;
            code = prepare(choices);
        }
        if (code != ZELVO_OK) Fail(code, refused);
        RequireWindow(fresh.param, "reload: config " + shown);

        bool closed = false;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock lock(lock_);
            if (!open_) {
                closed = true;
            } else {
                // A setter that ran meanwhile changed the choices: the new
                // record takes them too (quick, as nothing is loaded).
                if (generation_ != generation) {
                    code = prepare(choices_);
                    if (code == ZELVO_OK && !WindowFits(fresh.param)) code = ZELVO_ERR_ARGUMENT;
                }
                if (code == ZELVO_OK) {
                    std::swap(ctx_, fresh.param);  // the old record goes with `fresh`
                    width_ = w;
                    height_ = h;
                    path_ = bytes;
                    shown_ = shown;
                    ++generation_;
                }
            }
            lock.unlock();
            if (code == ZELVO_OK && !closed) Zelvo_ReleaseRC(&fresh.param);
        }
        if (closed) {
            const auto lock = Shared();
            RequireOpen();
        }
        if (code != ZELVO_OK) Fail(code, refused);
    }

    std::string Repr()
    {
        const auto lock = Shared();
        if (!open_) return "<zelvo.Rig " + shown_ + " closed>";
        return "<zelvo.Rig " + shown_ + " cameras " + std::to_string(ctx_.mapWidth / 3) + "x" +
               std::to_string(ctx_.mapHeight) + ", " + (ctx_.showMode == 0 ? "full" : "cropped") + " " +
               std::to_string(width_) + "x" + std::to_string(height_) + (choices_.enhance ? ", enhanced" : "") +
               ">";
    }

    // In the child of a fork. A rig that only composes were using is whole
    // (composing does not write the record) and goes on working; one that
    // another thread was changing may be half changed and is closed, its
    // memory left alone.
    void RestartInChild()
    {
        // The pool's workers are not in the child, and a compose at the
        // fork may have held its lock: the next banded compose starts a
        // new pool. The old one stays reachable and is never freed.
        new (&bandsMutex_) std::mutex;
        if (bands_ != nullptr) orphanedBands_ = bands_;
        bands_ = nullptr;
        if (!lock_.RestartInChild()) return;
        ctx_ = CombineParam{};
        open_ = false;
        lostInFork_ = true;
        choices_ = Choices{};
        new (&path_) std::string;
        new (&shown_) std::string;
    }

    Rig* prev = nullptr;
    Rig* next = nullptr;

private:
    // The rig's pool of band threads, started by its first banded compose
    // and grown to the largest request (at most one thread per core); the
    // bands are as many as asked for whatever the pool's size. Called
    // without the GIL, with the lock held for reading.
    ZelvoBands* Bands(int threads)
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned wanted = std::min(static_cast<unsigned>(threads), cores);
        if (wanted <= 1) return nullptr;
        const std::lock_guard guard(bandsMutex_);
        if (bands_ == nullptr) {
            bands_ = zelvo_bands_new(wanted);
        } else if (zelvo_bands_threads(bands_) < wanted) {
            zelvo_bands_grow(bands_, wanted);
        }
        return bands_;  // NULL without memory: the calling thread composes every band
    }

    // Takes the lock for reading, waiting without the GIL so that a thread
    // holding the lock can always get the GIL back.
    std::shared_lock<RigLock> Shared()
    {
        std::shared_lock lock(lock_, std::defer_lock);
        if (!lock.try_lock()) {
            py::gil_scoped_release unlocked;
            lock.lock();
        }
        return lock;
    }

    // Runs `change` on the record and a copy of the choices under the lock
    // for writing, without the GIL, and keeps what it changed when it
    // returns 0. Returns its result; a closed rig raises.
    template <typename F>
    std::uint8_t Change(F change)
    {
        std::uint8_t code = ZELVO_OK;
        bool closed = false;
        {
            py::gil_scoped_release unlocked;
            const std::unique_lock lock(lock_);
            if (!open_ || lostInFork_) {
                closed = true;
            } else {
                std::uint16_t w = width_, h = height_;
                Choices choices = choices_;
                code = change(ctx_, choices, w, h);
                if (code == ZELVO_OK) {
                    width_ = w;
                    height_ = h;
                    if (!(choices == choices_)) ++generation_;
                    choices_ = choices;
                }
            }
        }
        if (closed) {
            const auto lock = Shared();
            RequireOpen();
        }
        return code;
    }

    static std::uint8_t ApplyEnhance(CombineParam& record, const Choices& choices)
    {
        const ZelvoEnhanceSettings settings{choices.enhance ? std::uint32_t{ZELVO_ENHANCE_ALL} : 0u,
                                            choices.timeConstantUs, choices.intervalUs};
        return Zelvo_SetEnhancedMode(&record, &settings);
    }

    static std::uint8_t ApplyBackground(CombineParam& record, const Background& background)
    {
        if (background.Exact()) return ZELVO_OK;
        return Zelvo_SetBackground(&record, background.yuv[0], background.yuv[1], background.yuv[2]);
    }

    static std::uint8_t ParseMode(const std::string& name)
    {
        if (name == "full") return 0;
        if (name == "cropped" || name == "crop") return 1;  // the tool's --mode crop too
        throw py::value_error("show_mode: expected \"full\" or \"cropped\", given \"" + name + "\"");
    }

    // Called with the lock held.
    void RequireOpen() const
    {
        if (lostInFork_) {
            throw py::value_error("the rig was being changed on another thread when the process forked: it is "
                                  "closed in the child; load the config again");
        }
        if (!open_) throw py::value_error("the rig " + shown_ + " is closed");
    }

    // The library reports sizes as 16-bit differences; a window that does not
    // fit the table would give a huge one. Refuse it before allocating.
    static bool WindowFits(const CombineParam& c)
    {
        const bool full = c.showMode == 0;
        const int x0 = full ? c.fullStartX : c.cropStartX;
        const int x1 = full ? c.fullEndX : c.cropEndX;
        const int y0 = full ? 0 : c.cropStartY;
        const int y1 = full ? c.mapHeight : c.cropEndY;
        return x0 <= x1 && x1 <= c.mapWidth && y0 <= y1 && y1 <= c.mapHeight;
    }

    static void RequireWindow(const CombineParam& c, const std::string& what)
    {
        if (!WindowFits(c)) {
            const bool full = c.showMode == 0;
            const int x0 = full ? c.fullStartX : c.cropStartX;
            const int x1 = full ? c.fullEndX : c.cropEndX;
            const int y0 = full ? 0 : c.cropStartY;
            const int y1 = full ? c.mapHeight : c.cropEndY;
            Fail(ZELVO_ERR_ARGUMENT, what + ": the " + (full ? "full-mode" : "cropped") + " window, columns [" +
                                         std::to_string(x0) + ", " + std::to_string(x1) + ") rows [" +
                                         std::to_string(y0) + ", " + std::to_string(y1) + "), does not fit the " +
                                         std::to_string(c.mapWidth) + " x " + std::to_string(c.mapHeight) + " table");
        }
    }

    CombineParam ctx_{};
    bool open_ = false;
    bool lostInFork_ = false;
    Choices choices_;
    std::uint64_t generation_ = 0;  // counts the changes of the choices and the reloads
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::string path_;
    std::string shown_;  // path_ quoted for messages
    RigLock lock_;
    std::mutex bandsMutex_;  // guards bands_
    ZelvoBands* bands_ = nullptr;
    ZelvoBands* orphanedBands_ = nullptr;  // a pool left by a fork, whose workers are in the parent
};

// Every live rig, for the child of a fork.
std::mutex gRigsMutex;
Rig* gRigs = nullptr;

void Register(Rig* rig)
{
    const std::lock_guard guard(gRigsMutex);
    rig->next = gRigs;
    if (gRigs != nullptr) gRigs->prev = rig;
    gRigs = rig;
}

void Unregister(Rig* rig)
{
    const std::lock_guard guard(gRigsMutex);
    if (rig->prev != nullptr) rig->prev->next = rig->next;
    if (rig->next != nullptr) rig->next->prev = rig->prev;
    if (gRigs == rig) gRigs = rig->next;
    rig->prev = rig->next = nullptr;
}

// pthread_atfork's child handler: no allocation, no lock that another
// thread may have held.
void RestartRigsInChild()
{
    new (&gRigsMutex) std::mutex;
    for (Rig* rig = gRigs; rig != nullptr; rig = rig->next) rig->RestartInChild();
}

std::string Version()
{
    char buffer[40];
    const std::uint8_t code = Zelvo_Get_Ver(buffer);
    if (code != ZELVO_OK) Fail(code, "version");
    // strnlen stops at the end of the buffer, so the text is read within bounds even if it fills
    // all of it without a terminator.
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
    if (code != ZELVO_OK) Fail(code, "update_crop " + Shown(bytes));
}

}  // namespace

// calibrate and find_pairs, over the tool's calibration code.
void AddCalibration(py::module_& m);
// info, over the tool's inspection code.
void AddInfo(py::module_& m);
// calibrate_lens, over the code of `zelvo lens`.
void AddLens(py::module_& m);

PYBIND11_MODULE(_zelvo, m)
{
    m.doc() = "Native part of the zelvo package; use `import zelvo`.";

    // A fork while other threads use a rig leaves its lock in the child as
    // those threads left it; the child has none of them.
    pthread_atfork(nullptr, nullptr, &RestartRigsInChild);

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
    AddInfo(m);         // info.cpp
    AddLens(m);         // lens.cpp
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
the GIL while the library works, and close(), reload(), a change of
show_mode, enhance, background or the time settings, and
measure_exposure() wait for composes that are running, while composes
that have not started wait for them. After os.fork() the child's rigs work as they did, except one that
another thread was changing at that moment, which is closed in the child.)")
        .def(py::init<const py::object&, const std::string&, double, double, const py::object&>(), py::arg("path"),
             py::arg("show_mode") = "full", py::kw_only(), py::arg("time_constant") = 0.25,
             py::arg("frame_interval") = 1.0 / 30.0, py::arg("background") = "exact",
             R"(Rig(path, show_mode="full", *, time_constant=0.25, frame_interval=1/30, background="exact")

Load the config file at `path` (str, bytes or os.PathLike).
time_constant and frame_interval (seconds) are the enhanced mode's: how
long its corrections take to follow a change of light, and the time
between two measure_exposure() calls (1 / frame rate when every frame is
measured), as `zelvo stitch --enhance --time-constant` and the stream's
frame rate set them. background: the bytes of output pixels no camera
covers (see the property).
Raises zelvo.FileError when it cannot be opened or is not a regular file,
zelvo.LoadError when it is damaged, zelvo.OutOfMemoryError when the output
buffer cannot be had, ValueError for a time_constant outside 0.001 .. 60
or a frame_interval outside 0.000001 .. 60.)")
        .def("close", &Rig::Close, "close() -> None\n\nFree the library's buffers (Zelvo_ReleaseRC). Safe to call again.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Rig& rig, const py::args&) { rig.Close(); })
        .def("__repr__", &Rig::Repr)
        .def_property_readonly("closed", &Rig::Closed, "True once close() has been called.")
        .def_property_readonly("path", &Rig::Path, "The config file the rig last loaded, as a str.")
        .def("reload", &Rig::Reload, py::arg("path"),
             R"(reload(path) -> None

Load another config file for the same cameras (a recalibration) and
switch to it between two composes: composes on other threads go on while
it loads, and each gives a frame of the old or of the new table. The
show mode, the enhanced settings and the background carry over; the enhanced mode's
corrections start again from the next measure_exposure().
Raises as Rig() does, zelvo.ArgumentError when the file is for cameras of
another size or its window does not fit its table; the rig then keeps
the config it had.)")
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
        .def_property("background", &Rig::GetBackground, &Rig::SetBackground,
                      R"("exact" (the default: the library's exact bytes, luma 0 and chroma 128),
"black" (video black: luma 16, chroma 128) or a (y, u, v) tuple: the bytes
of the output pixels that no camera covers (Zelvo_SetBackground), in
every mode and band count, exact or enhanced. A reload keeps it.)")
        .def_property(
            "time_constant", &Rig::TimeConstant,
            [](Rig& rig, double seconds) { rig.SetTimes("time_constant", seconds); },
            "Seconds the enhanced mode's corrections take to follow a change of light (0.001 .. 60).")
        .def_property(
            "frame_interval", &Rig::FrameInterval,
            [](Rig& rig, double seconds) { rig.SetTimes("frame_interval", seconds); },
            "Seconds between two measure_exposure() calls, 1 / frame rate when every frame is measured.")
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
threads: the frame is cut into that many bands of rows, composed at once on
the rig's band threads (started by the first such call, at most one per core,
kept until close()); the bytes are the same for every value.
The GIL is released while composing.

Raises TypeError for a frame that is not a uint8 array, ValueError (with
the expected and the given shape) for a wrong shape or stride, and
zelvo.ArgumentError for an `out` that shares memory with a camera frame
(or planes of `out` that share memory), and zelvo.Error's subclasses for
the library's result codes.)");
}
