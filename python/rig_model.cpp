// Rig models from and to Python dicts (rig_model.h). The form is the one a
// rig model's JSON file has; a reader of those files may take this one's
// place, so all of it is in RigModelFromDict and its helpers.
#include "rig_model.h"

#include <Python.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "rig/rig_defaults.h"

namespace py = pybind11;

namespace zelvo_python {
namespace {

// Gives the bare type name without its module, so a numpy array shows as "ndarray" in a message.
std::string TypeName(const py::handle& value)
{
    return py::str(py::type::of(value).attr("__name__"));
}

// The dict at `name`, with no key but the expected ones (a misspelt key
// would otherwise be a default taken without a word).
py::dict Dict(const std::string& name, const py::handle& value, std::initializer_list<const char*> keys)
{
    // Subclasses of dict pass this check; other mapping types are refused.
    if (!py::isinstance<py::dict>(value)) throw py::type_error(name + ": expected a dict, given " + TypeName(value));
    // Borrowing adds a reference and copies nothing, so the result is the caller's own dict.
    py::dict dict = py::reinterpret_borrow<py::dict>(value);
    for (const auto& item : dict) {
        // A key that is not a str becomes an empty string, which matches no expected name, so it
        // is reported below through its repr instead of failing in the cast.
        const std::string key = py::isinstance<py::str>(item.first) ? item.first.cast<std::string>() : std::string();
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (!known) {
            std::string expected;
            for (const char* k : keys) expected += std::string(expected.empty() ? "" : ", ") + k;
            throw py::value_error(name + ": unknown key " + std::string(py::repr(item.first)) + " (expected " +
                                  expected + ")");
        }
    }
    return dict;
}

// Fetches a key that has no default. A key whose value is None counts as present and is left for
// the reader of that value to refuse.
py::object Item(const std::string& name, const py::dict& dict, const char* key)
{
    if (!dict.contains(key)) throw py::value_error(name + ": missing key \"" + key + "\"");
    return dict[key];
}

// Builds the dotted path shown in messages: "model.cameras[0]" and "fx" give
// "model.cameras[0].fx".
std::string Join(const std::string& name, const char* key)
{
    return name.empty() ? std::string(key) : name + "." + key;
}

// Takes whatever Python can convert to a float, numpy scalars included. NaN and infinities pass,
// since only the type is checked here.
double Number(const std::string& name, const py::handle& value)
{
    // bool is a subclass of int, so without its own test True would be read as 1.0.
    if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        !PyNumber_Check(value.ptr())) {
        throw py::type_error(name + ": expected a number, given " + TypeName(value));
    }
    const double number = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal value; only a pending
    // Python error tells the two apart. That error, such as an OverflowError for a huge int, is
    // passed on unchanged.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// A whole number of 0 .. 65535 (the library checks what else it must be).
std::uint16_t Size(const std::string& name, const py::handle& value)
{
    // The index protocol admits int and numpy integers but no float, so 640.0 is refused rather
    // than truncated.
    if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(name + ": expected a whole number, given " + TypeName(value));
    }
    // PyNumber_Index returns a new reference, which the steal takes over so that it is released
    // here.
    const long long n = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr())).cast<long long>();
    // The range is checked on the wide value, before narrowing: 65536 would otherwise wrap to 0.
    if (n < 0 || n > 0xFFFF) throw py::value_error(name + ": expected 0 .. 65535, given " + std::to_string(n));
    return static_cast<std::uint16_t>(n);
}

py::sequence Sequence(const std::string& name, const py::handle& value)
{
    // str and bytes are sequences to Python too, so they are refused by name before the general
    // check; lists, tuples and numpy arrays pass.
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || py::isinstance<py::dict>(value) ||
        !PySequence_Check(value.ptr())) {
        throw py::type_error(name + ": expected a list of numbers, given " + TypeName(value));
    }
    return py::reinterpret_borrow<py::sequence>(value);
}

// `count` numbers; with rows > 0 also as `rows` lists of count / rows.
void Numbers(const std::string& name, const py::handle& value, double* out, std::size_t count, std::size_t rows = 0)
{
    const py::sequence items = Sequence(name, value);
    // Rows are lists themselves; a list of numbers is the flat form.
    const auto isRow = [](const py::handle& item) {
        // Iterating a two-dimensional numpy array yields one-dimensional arrays, which count as
        // rows; a zero-dimensional array is a single number and does not.
        return py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item) ||
               (py::isinstance<py::array>(item) && py::reinterpret_borrow<py::array>(item).ndim() >= 1);
    };
    // The tests run in this order so that items[0] is read only when there are exactly `rows`
    // items, hence at least one. For a rotation (count 9, rows 3), three lists are nested, while
    // three plain numbers fall through to the size error below.
    const bool nested = rows > 0 && items.size() == rows && items.size() != count && isRow(items[0]);
    if (!nested && items.size() != count) {
        throw py::value_error(name + ": expected " + std::to_string(count) + " numbers" +
                              (rows > 0 ? " (or " + std::to_string(rows) + " rows of " + std::to_string(count / rows) + ")"
                                        : std::string()) +
                              ", given " + std::to_string(items.size()));
    }
    if (!nested) {
        // The values go straight into the caller's array, so a bad element leaves the earlier ones
        // written; the exception then abandons the whole model.
        for (std::size_t i = 0; i < count; ++i) out[i] = Number(name + "[" + std::to_string(i) + "]", items[i]);
        return;
    }
    const std::size_t columns = count / rows;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::string row = name + "[" + std::to_string(r) + "]";
        const py::sequence cells = Sequence(row, items[r]);
        if (cells.size() != columns) {
            throw py::value_error(row + ": expected " + std::to_string(columns) + " numbers, given " +
                                  std::to_string(cells.size()));
        }
        for (std::size_t c = 0; c < columns; ++c) {
            // Rows are stored one after another: with 3 columns, row 1, column 2 lands in out[5],
            // the same place as in the flat form.
            out[r * columns + c] = Number(row + "[" + std::to_string(c) + "]", cells[c]);
        }
    }
}

// Returns the position of the given string in `names`, so each list passed must follow the numeric
// order of its constants. The match is exact, including case.
std::uint32_t Choice(const std::string& name, const py::handle& value, std::initializer_list<const char*> names)
{
    std::string expected;
    // Built before any check because both errors below quote it.
    for (const char* n : names) expected += std::string(expected.empty() ? "" : ", ") + "\"" + n + "\"";
    if (!py::isinstance<py::str>(value)) throw py::type_error(name + ": expected " + expected + ", given " + TypeName(value));
    const std::string given = value.cast<std::string>();
    std::uint32_t index = 0;
    for (const char* n : names) {
        if (given == n) return index;
        ++index;
    }
    throw py::value_error(name + ": expected " + expected + ", given \"" + given + "\"");
}

// The default functions receive the camera as filled so far, so size, lens and fx are read before
// them; keep that order.
ZelvoCamera Camera(const std::string& name, const py::handle& value)
{
    const py::dict d = Dict(name, value, {"width", "height", "lens", "fx", "fy", "cx", "cy", "distortion", "rotation"});
    // Zeroed first, so a camera without "distortion" keeps five zero coefficients.
    ZelvoCamera c{};
    c.width = Size(Join(name, "width"), Item(name, d, "width"));
    c.height = Size(Join(name, "height"), Item(name, d, "height"));
    c.lens = d.contains("lens") ? Choice(Join(name, "lens"), d["lens"], {"pinhole", "fisheye"})
                                : std::uint32_t{ZELVO_LENS_PINHOLE};
    static_assert(ZELVO_LENS_PINHOLE == 0 && ZELVO_LENS_FISHEYE == 1, "lens names in ZELVO_LENS_* order");
    c.fx = Number(Join(name, "fx"), Item(name, d, "fx"));
    // The keys that may be left out stand for what they do in the JSON form.
    c.fy = d.contains("fy") ? Number(Join(name, "fy"), d["fy"]) : zelvo::tool::DefaultFy(c);
    c.cx = d.contains("cx") ? Number(Join(name, "cx"), d["cx"]) : zelvo::tool::DefaultCx(c);
    c.cy = d.contains("cy") ? Number(Join(name, "cy"), d["cy"]) : zelvo::tool::DefaultCy(c);
    if (d.contains("distortion")) Numbers(Join(name, "distortion"), d["distortion"], c.distortion, 5);
    if (d.contains("rotation")) {
        // Accepts nine numbers in a row or three rows of three.
        Numbers(Join(name, "rotation"), d["rotation"], c.rotation, 9, 3);
    } else {
        // Nine zeros are not a rotation matrix, so the zeroed field cannot serve as the default.
        zelvo::tool::SetNoRotation(c);
    }
    return c;
}

}  // namespace

// Reads required keys before the defaults that are computed from the model or its first camera.
// The first problem found raises, and nothing partial is returned.
ParsedRig RigModelFromDict(const py::handle& value)
{
    static_assert(ZELVO_PROJECTION_PLANAR == 0 && ZELVO_PROJECTION_CYLINDRICAL == 1 &&
                      ZELVO_PROJECTION_SPHERICAL == 2,
                  "projection names in ZELVO_PROJECTION_* order");
    const std::string name = "model";
    const py::dict d = Dict(name, value, {"projection", "output", "scale", "centre", "blend", "cameras"});
    ParsedRig rig;
    ZelvoRigModel& m = rig.model;
    m.projection = Choice("model.projection", Item(name, d, "projection"), {"planar", "cylindrical", "spherical"});
    const py::dict output = Dict("model.output", Item(name, d, "output"), {"width", "height"});
    m.outputWidth = Size("model.output.width", Item("model.output", output, "width"));
    m.outputHeight = Size("model.output.height", Item("model.output", output, "height"));
    const py::object cameras = Item(name, d, "cameras");
    if (!py::isinstance<py::list>(cameras) && !py::isinstance<py::tuple>(cameras)) {
        throw py::type_error("model.cameras: expected a list of camera dicts, given " + TypeName(cameras));
    }
    const py::sequence list = py::reinterpret_borrow<py::sequence>(cameras);
    // More than the library takes is its to refuse; a list that long is
    // not read to its end.
    const std::size_t count = std::min<std::size_t>(list.size(), 9);
    for (std::size_t i = 0; i < count; ++i) rig.cameras.push_back(Camera("model.cameras[" + std::to_string(i) + "]", list[i]));
    // Without cameras the library refuses the model; the scale's default
    // needs the first.
    m.scale = d.contains("scale")  ? Number("model.scale", d["scale"])
              : rig.cameras.empty() ? 0.0
                                    : zelvo::tool::DefaultScale(rig.cameras[0]);
    // Computed once projection, output size and scale are set, because the default functions are
    // given the model itself; a "centre" key then replaces both values.
    m.centreX = zelvo::tool::DefaultCentreX(m);
    m.centreY = zelvo::tool::DefaultCentreY(m);
    if (d.contains("centre")) {
        // Numbers fills an array, while the model keeps the two coordinates in separate fields.
        double centre[2] = {0.0, 0.0};
        Numbers("model.centre", d["centre"], centre, 2);
        m.centreX = centre[0];
        m.centreY = centre[1];
    }
    m.blendWidth = d.contains("blend") ? Size("model.blend", d["blend"])
                                       : static_cast<std::uint16_t>(zelvo::tool::kDefaultRigBlend);
    m.cameraCount = static_cast<std::uint32_t>(rig.cameras.size());
    // Taken only after the last push_back, which may move the vector's storage. Moving a ParsedRig
    // keeps this pointer valid; in a copy it would still point at the original's cameras.
    m.cameras = rig.cameras.data();
    return rig;
}

// Writes out every key, including those RigModelFromDict may default. The key names here must
// match the lists its Dict calls accept.
py::dict RigModelToDict(const ZelvoRigModel& m)
{
    // Indexed by the constants' values, in the order asserted in RigModelFromDict.
    static const char* const projections[3] = {"planar", "cylindrical", "spherical"};
    static const char* const lenses[2] = {"pinhole", "fisheye"};
    py::list cameras;
    for (std::uint32_t i = 0; i < m.cameraCount; ++i) {
        const ZelvoCamera& c = m.cameras[i];
        py::dict camera;
        camera["width"] = c.width;
        camera["height"] = c.height;
        // The bound is tested before indexing; "unknown" is not a name that Choice accepts when
        // reading.
        camera["lens"] = c.lens < 2 ? lenses[c.lens] : "unknown";
        camera["fx"] = c.fx;
        camera["fy"] = c.fy;
        camera["cx"] = c.cx;
        camera["cy"] = c.cy;
        // New lists for each camera: the dict stores references, so lists shared across the loop
        // would gather every camera's values.
        py::list distortion, rotation;
        for (double k : c.distortion) distortion.append(k);
        // The rotation is written in the flat form of nine numbers.
        for (double r : c.rotation) rotation.append(r);
        camera["distortion"] = distortion;
        camera["rotation"] = rotation;
        cameras.append(camera);
    }
    py::dict output;
    output["width"] = m.outputWidth;
    output["height"] = m.outputHeight;
    py::dict d;
    d["projection"] = m.projection < 3 ? projections[m.projection] : "unknown";
    d["output"] = output;
    d["scale"] = m.scale;
    py::list centre;
    centre.append(m.centreX);
    centre.append(m.centreY);
    d["centre"] = centre;
    d["blend"] = m.blendWidth;
    d["cameras"] = cameras;
    return d;
}

}  // namespace zelvo_python
