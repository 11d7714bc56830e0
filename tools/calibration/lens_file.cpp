/*
 * Turns a fitted lens into JSON text and back. On the way out, MakeLensFile gathers the camera,
 * the pictures' errors and the board into a LensFile, and FormatLensFile writes it. On the way in,
 * ReadLensFile loads the bytes and ParseLensFile checks them key by key through Reader, which
 * throws a ToolError at the first fault, so no half-filled LensFile is returned. The key names in
 * the writer and the parser have to stay in step.
 */
#include "calibration/lens_file.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/common.h"

namespace zelvo::tool {

using nlohmann::json;

LensFile MakeLensFile(const BoardPictures& pictures, const LensFit& fit, const Board& board)
{
    LensFile lens;
    lens.camera = fit.camera;
    lens.rms = fit.rms;
    // views and viewRms are parallel, in the same order; the second bound keeps the index inside
    // viewRms should it be shorter.
    for (std::size_t v = 0; v < pictures.views.size() && v < fit.viewRms.size(); ++v) {
        lens.images.push_back({pictures.views[v].name, fit.viewRms[v]});
    }
    lens.withoutBoard = pictures.withoutBoard;
    lens.board = board;
    return lens;
}

std::string FormatLensFile(const LensFile& lens)
{
    const ZelvoCamera& c = lens.camera;
    // ordered_json: the keys in the documented order, for people reading the file.
    nlohmann::ordered_json document;
    document["format"] = kLensFormat;
    document["width"] = c.width;
    document["height"] = c.height;
    document["lens"] = c.lens == ZELVO_LENS_FISHEYE ? "fisheye" : "pinhole";
    document["fx"] = c.fx;
    document["fy"] = c.fy;
    document["cx"] = c.cx;
    document["cy"] = c.cy;
    document["distortion"] = std::vector<double>(std::begin(c.distortion), std::end(c.distortion));
    document["rms"] = lens.rms;
    // Derived from the list, because ParseLensFile refuses a count that differs from the length of
    // images.
    document["image_count"] = lens.images.size();
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const LensFile::Picture& picture : lens.images) {
        nlohmann::ordered_json one;
        one["name"] = picture.name;
        one["rms"] = picture.rms;
        images.push_back(one);
    }
    document["images"] = images;
    document["without_board"] = lens.withoutBoard;
    nlohmann::ordered_json board;
    board["columns"] = lens.board.columns;
    board["rows"] = lens.board.rows;
    board["square"] = lens.board.square;
    document["board"] = board;
    // Names that are not UTF-8 (file names are bytes) are written with
    // replacement characters rather than refused.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Checked access to the parsed document. The where argument is the path of the enclosing object
// with its final dot, such as "board.", or empty at the top level, so that errors name the full
// key, such as "board.rows".
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // Being noreturn, it can end a method such as Whole that has no value to return. An empty key
    // leaves out the quoted part, for a fault of the document as a whole.
    [[noreturn]] void Fail(const std::string& key, const std::string& what) const
    {
        throw ToolError(source_ + ": " + (key.empty() ? "" : "\"" + key + "\" ") + what);
    }

    // The reference points into object, so the document has to outlive it.
    const json& Member(const json& object, const char* key, const std::string& where) const
    {
        const auto found = object.find(key);
        if (found == object.end()) Fail(where + key, "is missing");
        return *found;
    }

    double Number(const json& object, const char* key, const std::string& where) const
    {
        const json& value = Member(object, key, where);
        if (!value.is_number() || !std::isfinite(value.get<double>())) Fail(where + key, "is not a finite number");
        return value.get<double>();
    }

    // Both bounds are inclusive, and high must not be negative because it is cast to unsigned. A
    // number written as 640.0 is refused, since the parser stores it as floating point.
    long long Whole(const json& object, const char* key, const std::string& where, long long low, long long high) const
    {
        const json& value = Member(object, key, where);
        // Non-negative integers are parsed as unsigned. The test against high comes before the
        // cast to long long: 18446744073709551615 fails it here, but cast first it would turn into
        // -1.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
            static_cast<long long>(value.get<std::uint64_t>()) >= low) {
            return static_cast<long long>(value.get<std::uint64_t>());
        }
        // is_number_integer also holds for unsigned values, so they are excluded; this branch
        // takes the negative integers.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= low &&
            value.get<std::int64_t>() <= high) {
            return value.get<std::int64_t>();
        }
        Fail(where + key, "is not a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    }

    std::string Text(const json& value, const std::string& key) const
    {
        if (!value.is_string()) Fail(key, "is not a string");
        return value.get<std::string>();
    }

private:
    std::string source_;
};

// The JSON library's message without its "[json.exception.parse_error.101] " tag.
std::string WithoutTag(std::string what)
{
    const std::size_t detail = what.find("] ");
    // Matching just the start of the tag covers the library's other exception kinds and numbers
    // too; a message of another form stays whole.
    if (what.rfind("[json.exception.", 0) == 0 && detail != std::string::npos) what.erase(0, detail + 2);
    return what;
}

}  // namespace

LensFile ParseLensFile(const std::string& text, const std::string& source)
{
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        throw ToolError(source + " is not JSON: " + WithoutTag(error.what()));
    }
    const Reader r(source);
    if (!document.is_object()) r.Fail("", "is not a lens file (a JSON object)");
    // Checked before the other keys, so that unrelated JSON is reported as a wrong format and not
    // by some missing camera key.
    const json& format = r.Member(document, "format", "");
    if (!format.is_string() || format.get<std::string>() != kLensFormat) {
        r.Fail("format", std::string("is not \"") + kLensFormat + "\": not a lens file of this version");
    }
    LensFile lens;
    ZelvoCamera& c = lens.camera;
    // The range is that of a 16-bit unsigned field, so the cast loses nothing: 65536 is refused
    // instead of wrapping to 0.
    c.width = static_cast<std::uint16_t>(r.Whole(document, "width", "", 1, 65535));
    c.height = static_cast<std::uint16_t>(r.Whole(document, "height", "", 1, 65535));
    const std::string model = r.Text(r.Member(document, "lens", ""), "lens");
    if (model == "pinhole") {
        c.lens = ZELVO_LENS_PINHOLE;
    } else if (model == "fisheye") {
        c.lens = ZELVO_LENS_FISHEYE;
    } else {
        r.Fail("lens", "is \"" + model + "\", not \"pinhole\" or \"fisheye\"");
    }
    c.fx = r.Number(document, "fx", "");
    c.fy = r.Number(document, "fy", "");
    if (!(c.fx > 0)) r.Fail("fx", "is not above 0");
    if (!(c.fy > 0)) r.Fail("fy", "is not above 0");
    c.cx = r.Number(document, "cx", "");
    c.cy = r.Number(document, "cy", "");
    const json& distortion = r.Member(document, "distortion", "");
    if (!distortion.is_array() || distortion.size() != 5) r.Fail("distortion", "is not an array of 5 numbers");
    for (std::size_t i = 0; i < 5; ++i) {
        if (!distortion[i].is_number() || !std::isfinite(distortion[i].get<double>())) {
            r.Fail("distortion", "is not an array of 5 finite numbers");
        }
        c.distortion[i] = distortion[i].get<double>();
    }
    // The file holds no rotation. The other entries are already zero from the initialiser in
    // LensFile, so the diagonal completes the identity.
    c.rotation[0] = c.rotation[4] = c.rotation[8] = 1.0;
    lens.rms = r.Number(document, "rms", "");
    if (lens.rms < 0) r.Fail("rms", "is below 0");

    const json& images = r.Member(document, "images", "");
    if (!images.is_array()) r.Fail("images", "is not an array");
    for (std::size_t i = 0; i < images.size(); ++i) {
        // The final dot suits member keys, as in images[2].name; it is cut off below when the
        // element itself is at fault.
        const std::string where = "images[" + std::to_string(i) + "].";
        if (!images[i].is_object()) r.Fail(where.substr(0, where.size() - 1), "is not an object with name and rms");
        LensFile::Picture picture;
        picture.name = r.Text(r.Member(images[i], "name", where), where + "name");
        picture.rms = r.Number(images[i], "rms", where);
        lens.images.push_back(std::move(picture));
    }
    const long long count = r.Whole(document, "image_count", "", 0, 1LL << 40);
    if (count != static_cast<long long>(lens.images.size())) {
        r.Fail("image_count", "is " + std::to_string(count) + ", but \"images\" lists " +
                                  std::to_string(lens.images.size()));
    }
    // This key may be absent, which leaves the list empty. Testing first also matters because
    // operator[] on a non-const document would insert a null.
    if (document.contains("without_board")) {
        const json& without = document["without_board"];
        if (!without.is_array()) r.Fail("without_board", "is not an array of names");
        for (const json& name : without) lens.withoutBoard.push_back(r.Text(name, "without_board"));
    }
    const json& board = r.Member(document, "board", "");
    if (!board.is_object()) r.Fail("board", "is not an object with columns, rows and square");
    // The same limits as in ParseBoard.
    lens.board.columns = static_cast<int>(r.Whole(board, "columns", "board.", 2, 100));
    lens.board.rows = static_cast<int>(r.Whole(board, "rows", "board.", 2, 100));
    lens.board.square = r.Number(board, "square", "board.");
    if (!(lens.board.square > 0)) r.Fail("board.square", "is not above 0");
    return lens;
}

LensFile ReadLensFile(const std::filesystem::path& path)
{
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return ParseLensFile(std::string(bytes.begin(), bytes.end()), "lens file " + Shown(path));
}

}  // namespace zelvo::tool
