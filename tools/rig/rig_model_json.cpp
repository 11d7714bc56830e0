/*
 * Turns the JSON text of a rig model into a RigModelInput, stopping at the first fault with a
 * ToolError. ParseRigModel parses the text, then walks the document from the top: known keys,
 * projection, output size, cameras, and last the values whose defaults are computed from those.
 * The small readers take a JSON value with its dotted key, check type and range, and hand back a
 * plain number; Fail puts that key in front of the message. Order matters, because a default is
 * worked out from fields filled earlier.
 */
#include "rig/rig_model_json.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "base/common.h"

namespace zelvo::tool {

namespace {

using Json = nlohmann::json;

// The library's own limits (Zelvo_CreateRig), checked here too so that the
// message can name the key.
constexpr int kMaxOutputWidth = 16384;
constexpr int kMaxOutputHeight = 8192;
// The least width and height of a camera. The upper bound in ReadCamera, 65534, is the largest
// even number a 16-bit field holds.
constexpr int kMinCameraSide = 4;
constexpr int kMaxCameras = 8;

// The key as given may hold any character (a decoded "\n"); the message
// is one line.
[[noreturn]] void Fail(const std::string& key, const std::string& what)
{
    std::string shown = key;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    throw ToolError(shown + ": " + what);
}

// A value as it appears in a message, shortened when long.
std::string Quoted(const Json& value)
{
    // No indent keeps arrays and objects on one line, and dump escapes control characters inside
    // strings. The replace handler substitutes invalid UTF-8 instead of throwing.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

const char* TypeName(const Json& value)
{
    if (value.is_number()) return "a number";
    if (value.is_boolean()) return "true or false";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return "null";
}

// Refuses every key of an object but the known ones.
void KnownKeys(const Json& object, const std::string& where, std::initializer_list<const char*> known)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        for (const char* key : known) ok = ok || it.key() == key;
        if (!ok) {
            std::string list;
            for (const char* key : known) list += std::string(list.empty() ? "" : ", ") + key;
            // An empty where means the top level, so the key stands alone there; inside the output
            // object a key "widht" is reported as "output.widht".
            Fail(where.empty() ? it.key() : where + "." + it.key(), "unknown key (known here: " + list + ")");
        }
    }
}

// Returns a reference into the object, not a copy, so it is good only while the parsed document
// lives.
const Json& Member(const Json& object, const char* key, const std::string& where)
{
    if (!object.contains(key)) Fail(where.empty() ? key : where + "." + key, "missing");
    return object.at(key);
}

double Number(const Json& value, const std::string& key)
{
    if (!value.is_number()) Fail(key, std::string("expected a number, not ") + TypeName(value));
    const double x = value.get<double>();
    if (!std::isfinite(x)) Fail(key, "expected a finite number, not " + Quoted(value));
    return x;
}

double Positive(const Json& value, const std::string& key)
{
    const double x = Number(value, key);
    if (!(x > 0.0)) Fail(key, "expected a number above 0, not " + Quoted(value));
    return x;
}

// A whole, even number from low to high.
int EvenWhole(const Json& value, const std::string& key, int low, int high)
{
    // Goes by how the number was written: 640 is an integer, 640.0 is a floating-point value and
    // is refused.
    if (!value.is_number_integer()) {
        Fail(key, std::string("expected a whole number, not ") +
                      (value.is_number() ? Quoted(value) : std::string(TypeName(value))));
    }
    // The parser stores integers without a minus sign as unsigned 64-bit. Capping at 2^40 before
    // the cast stops a huge one from wrapping to a negative: 18446744073709551615 becomes
    // 1099511627776, still far above any high used here, and the message quotes the number as
    // given.
    const long long x = value.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                                         value.get<std::uint64_t>(), 1ULL << 40))
                                                   : value.get<long long>();
    if (x < low || x > high || x % 2 != 0) {
        Fail(key, "expected an even number from " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                      Quoted(value));
    }
    return static_cast<int>(x);
}

// An array of exactly n finite numbers.
template <std::size_t N>
void Numbers(const Json& value, const std::string& key, double (&out)[N])
{
    // N comes from the array passed in, so the length asked for follows the field's own size. A
    // bad element is named by its index, as in "centre[1]".
    if (!value.is_array() || value.size() != N) {
        Fail(key, "expected an array of " + std::to_string(N) + " numbers, not " +
                      (value.is_array() ? "one of " + std::to_string(value.size()) : std::string(TypeName(value))));
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = Number(value[i], key + "[" + std::to_string(i) + "]");
}

// Looks a string up in a table of value and name pairs, matching the exact spelling, case
// included. The list of names is built first because both failures print it.
std::uint32_t Named(const Json& value, const std::string& key, const auto& table)
{
    std::string list;
    for (const auto& entry : table) list += std::string(list.empty() ? "" : ", ") + "\"" + entry.name + "\"";
    if (!value.is_string()) Fail(key, "expected one of " + list + ", not " + TypeName(value));
    for (const auto& entry : table)
        if (value.get<std::string>() == entry.name) return entry.value;
    Fail(key, "expected one of " + list + ", not " + Quoted(value));
}

// R R^T within 1e-6 of the identity, entry by entry, and no reflection: what
// the library asks of a rotation.
void CheckRotation(const double (&r)[9], const std::string& key)
{
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double dot = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
            // Written as a negated <= so that a NaN, which huge entries can produce through
            // overflow, is refused too. A first row of 1.001, 0, 0 gives 1.002001 with itself, off
            // by about 0.002, and fails.
            if (!(std::fabs(dot - (i == j ? 1.0 : 0.0)) <= 1e-6)) {
                char detail[96];
                std::snprintf(detail, sizeof detail, "rows %d and %d give %.9g, not %d", i, j, dot, i == j ? 1 : 0);
                Fail(key, std::string("not a rotation (orthonormal rows, to 1e-6): ") + detail);
            }
        }
    }
    const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                       r[2] * (r[3] * r[7] - r[4] * r[6]);
    // With orthonormal rows the determinant is close to 1 or -1, so its sign is enough. Rows 1 0
    // 0, 0 1 0, 0 0 -1 pass the loop above and are caught here.
    if (!(det > 0.0)) Fail(key, "not a rotation: a reflection (determinant -1)");
}

ZelvoCamera ReadCamera(const Json& value, const std::string& where)
{
    if (!value.is_object()) Fail(where, std::string("expected an object, not ") + TypeName(value));
    KnownKeys(value, where, {"width", "height", "lens", "fx", "fy", "cx", "cy", "distortion", "rotation"});
    // Starts from zeros, so a camera without "distortion" keeps zero coefficients.
    ZelvoCamera camera{};
    camera.width = static_cast<std::uint16_t>(EvenWhole(Member(value, "width", where), where + ".width",
                                                        kMinCameraSide, 65534));
    camera.height = static_cast<std::uint16_t>(EvenWhole(Member(value, "height", where), where + ".height",
                                                         kMinCameraSide, 65534));
    camera.lens = value.contains("lens") ? Named(value["lens"], where + ".lens", kRigLenses) : ZELVO_LENS_PINHOLE;
    camera.fx = Positive(Member(value, "fx", where), where + ".fx");
    // The defaults are given the camera as filled so far, so size, lens and fx have to be read
    // before this line.
    camera.fy = value.contains("fy") ? Positive(value["fy"], where + ".fy") : DefaultFy(camera);
    camera.cx = value.contains("cx") ? Number(value["cx"], where + ".cx") : DefaultCx(camera);
    camera.cy = value.contains("cy") ? Number(value["cy"], where + ".cy") : DefaultCy(camera);
    if (value.contains("distortion")) Numbers(value["distortion"], where + ".distortion", camera.distortion);
    if (value.contains("rotation")) {
        Numbers(value["rotation"], where + ".rotation", camera.rotation);
        CheckRotation(camera.rotation, where + ".rotation");
    } else {
        // The zeros from the initialisation are no rotation, so a missing key needs a matrix set
        // explicitly.
        SetNoRotation(camera);
    }
    return camera;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string SyntaxMessage(const std::string& what)
{
    const std::size_t end = what.find("] ");
    return end == std::string::npos ? what : what.substr(end + 2);
}

}  // namespace

RigModelInput ParseRigModel(const std::string& text)
{
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception& error) {
        // A syntax error, or a number beyond a double's range.
        throw ToolError("not JSON: " + SyntaxMessage(error.what()));
    }
    if (!document.is_object()) {
        throw ToolError(std::string("expected a JSON object with projection, output and cameras, not ") +
                        TypeName(document));
    }
    KnownKeys(document, "", {"projection", "output", "scale", "centre", "blend", "cameras"});
    RigModelInput input;
    ZelvoRigModel& model = input.model;
    model.projection = Named(Member(document, "projection", ""), "projection", kRigProjections);

    const Json& output = Member(document, "output", "");
    if (!output.is_object()) Fail("output", std::string("expected an object with width and height, not ") + TypeName(output));
    KnownKeys(output, "output", {"width", "height"});
    model.outputWidth =
        static_cast<std::uint16_t>(EvenWhole(Member(output, "width", "output"), "output.width", 2, kMaxOutputWidth));
    model.outputHeight = static_cast<std::uint16_t>(
        EvenWhole(Member(output, "height", "output"), "output.height", 2, kMaxOutputHeight));

    const Json& cameras = Member(document, "cameras", "");
    if (!cameras.is_array()) Fail("cameras", std::string("expected an array of cameras, not ") + TypeName(cameras));
    // Must come before the scale below, which reads cameras[0].
    if (cameras.size() < 2 || cameras.size() > static_cast<std::size_t>(kMaxCameras)) {
        Fail("cameras", "expected 2 to " + std::to_string(kMaxCameras) + " cameras, not " +
                            std::to_string(cameras.size()));
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        input.cameras.push_back(ReadCamera(cameras[i], "cameras[" + std::to_string(i) + "]"));
    }

    model.scale = document.contains("scale") ? Positive(document["scale"], "scale") : DefaultScale(input.cameras[0]);
    // Computed from the model as it stands, so output size, projection and scale are set first; a
    // given centre then replaces both values.
    model.centreX = DefaultCentreX(model);
    model.centreY = DefaultCentreY(model);
    if (document.contains("centre")) {
        double centre[2];
        Numbers(document["centre"], "centre", centre);
        model.centreX = centre[0];
        model.centreY = centre[1];
    }
    // A blend of 0 is accepted, unlike a zero size.
    model.blendWidth = static_cast<std::uint16_t>(
        document.contains("blend") ? EvenWhole(document["blend"], "blend", 0, 65534) : kDefaultRigBlend);
    // Sets the camera pointer and count, after the last push_back because growth can move the
    // array. Moving the result keeps the pointer good, but a copy would still point at the first
    // object's cameras until Model() is called on it.
    input.Model();
    return input;
}

}  // namespace zelvo::tool
