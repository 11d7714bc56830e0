/*
 * Turns calibration pairs files into PairsFile values and back, and judges whether the points can
 * serve for a fit. ReadPairsFile parses the JSON and builds the pairs through SideAt and PointAt;
 * the first unusable element ends the read with a ToolError that names it. CheckPairs then holds
 * the values against the frame size and the allowed number of pairs, so it belongs between reading
 * and fitting. DegeneracyOf looks at the geometry and returns a message fragment instead of
 * throwing. FormatPairsFile writes the keys that the reader looks up, and both WritePairsFile
 * overloads go through it.
 */
#include "calibration/pairs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/common.h"
#include "base/output_file.h"

namespace zelvo::tool {

using nlohmann::json;

namespace {

// A value as the file has it, for messages: compact, cut short when long,
// bytes that are not UTF-8 replaced.
std::string Excerpt(const json& value)
{
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // 45 bytes plus three dots make 48, so a shortened text is never longer than one that is left
    // whole.
    if (text.size() > 48) text = text.substr(0, 45) + "...";
    return text;
}

// An integer whose value lies within [low, high]. The JSON library holds
// integers above the signed 64-bit range as unsigned ones, so both kinds
// are compared as they are, never converted first.
bool IntegerWithin(const json& value, std::int64_t low, std::int64_t high)
{
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
    if (!value.is_number_integer()) return false;
    const std::int64_t v = value.get<std::int64_t>();
    return v >= low && v <= high;
}

// Coordinates beyond this lie outside any image the library can take.
constexpr std::int64_t kFarOutside = 100000;

// A whole number written with more digits than 64 bits hold: the JSON
// library reads it as a double.
bool HugeWholeNumber(const json& value)
{
    if (!value.is_number_float()) return false;
    const double v = value.get<double>();
    // 1e20 counts as huge; 120.5 has a fraction and 120.0 is too small, so both are left to the
    // caller's "not an array of two integers" message.
    return std::isfinite(v) && std::fabs(v) > double(kFarOutside) && std::floor(v) == v;
}

// The JSON library's message without its "[json.exception.parse_error.101] " tag.
std::string WithoutTag(std::string what)
{
    // The search for the prefix at position 0 is a starts-with test. The erased part ends two
    // characters after the bracket, taking the space along; a message without the tag comes back
    // unchanged.
    const std::size_t detail = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && detail != std::string::npos) what.erase(0, detail + 2);
    return what;
}

cv::Point PointAt(const json& object, const char* key, const std::string& where)
{
    const auto found = object.find(key);
    if (found == object.end()) throw ToolError(where + " has no \"" + key + "\" point");
    const json& value = *found;
    const std::string named = where + "." + key + " " + Excerpt(value);
    // Tested before the integer check: such numbers arrive as doubles and would otherwise be
    // reported as not being integers, which would puzzle someone who did write whole digits.
    if (value.is_array() && value.size() == 2 && (HugeWholeNumber(value[0]) || HugeWholeNumber(value[1]))) {
        throw ToolError(named + " lies far outside any image");
    }
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() ||
        !value[1].is_number_integer()) {
        throw ToolError(named + " is not an array of two integers, e.g. [120, 45]");
    }
    if (!IntegerWithin(value[0], -kFarOutside, kFarOutside) || !IntegerWithin(value[1], -kFarOutside, kFarOutside)) {
        throw ToolError(named + " lies far outside any image");
    }
    // Both values are within 100000 of zero by now, so the narrowing to int loses nothing.
    return {static_cast<int>(value[0].get<std::int64_t>()), static_cast<int>(value[1].get<std::int64_t>())};
}

// The side's name is used twice: as the key of the array in the document and as the key of the
// side point within each element. An empty array gives an empty list here; the number of pairs is
// CheckPairs' business. When an element has both spellings of the centre key, "centre" is the one
// read.
std::vector<PointPair> SideAt(const json& document, const char* side, const std::string& source)
{
    const auto found = document.find(side);
    if (found == document.end() || !found->is_array()) {
        throw ToolError(source + " has no \"" + side + "\" array of pairs");
    }
    std::vector<PointPair> pairs;
    for (std::size_t i = 0; i < found->size(); ++i) {
        const std::string where = source + ": " + side + "[" + std::to_string(i) + "]";
        const json& element = (*found)[i];
        if (!element.is_object()) throw ToolError(where + " must be an object with two points");
        PointPair pair;
        pair.side = PointAt(element, side, where);
        // Both spellings of the centre image are accepted.
        pair.centre = element.contains("centre") ? PointAt(element, "centre", where)
                                                 : PointAt(element, "center", where);
        pairs.push_back(pair);
    }
    return pairs;
}

// A missing key, a value of another type and a number out of range each get their own message, the
// last two quoting the value found.
int DimensionAt(const json& document, const char* key, const std::string& source)
{
    const auto found = document.find(key);
    if (found == document.end()) {
        throw ToolError(source + " has no integer \"" + key + "\" (the camera frame size)");
    }
    if (!found->is_number_integer()) {
        throw ToolError(source + ": \"" + key + "\" is " + Excerpt(*found) +
                        ", not an integer (the camera frame size)");
    }
    if (!IntegerWithin(*found, 1, 65535)) {
        throw ToolError(source + ": \"" + key + "\" is " + Excerpt(*found) + ", outside 1 to 65535");
    }
    return static_cast<int>(found->get<std::int64_t>());
}

// Twice the signed area of the triangle a, b, c: zero exactly when c lies on the line through a
// and b. For a (0,0), b (2,1), c (4,2) it is 2*2 - 1*4 = 0; with c (4,3) it is 2. The products are
// taken in 64 bits because coordinate differences of up to 200000 would overflow an int when
// multiplied.
long long Cross(cv::Point a, cv::Point b, cv::Point c)
{
    return static_cast<long long>(b.x - a.x) * (c.y - a.y) - static_cast<long long>(b.y - a.y) * (c.x - a.x);
}

std::string PointSetProblem(const std::vector<cv::Point>& points, std::size_t pairCount)
{
    // The set drops repeated points: five pairs that use only three different positions count as
    // three and fail, since any number of pairs but three needs four.
    std::set<std::pair<int, int>> distinct;
    for (const cv::Point& p : points) distinct.insert({p.x, p.y});
    const std::size_t needed = pairCount == 3 ? 3 : 4;
    if (distinct.size() < needed) {
        return "only " + CountText(static_cast<long long>(distinct.size()), "distinct point", "distinct points") +
               " where " + std::to_string(needed) + " are needed";
    }
    // At least three distinct points are left here, so the first two exist and differ, and they
    // define a line. One point off that line is enough to pass.
    const std::vector<std::pair<int, int>> unique(distinct.begin(), distinct.end());
    const cv::Point a(unique[0].first, unique[0].second);
    const cv::Point b(unique[1].first, unique[1].second);
    for (std::size_t i = 2; i < unique.size(); ++i) {
        if (Cross(a, b, cv::Point(unique[i].first, unique[i].second)) != 0) return "";
    }
    return "all points lie on one line";
}

}  // namespace

PairsFile ReadPairsFile(const std::filesystem::path& path)
{
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    const std::string source = "pairs file " + Shown(path);
    json document;
    // The out_of_range handler has to come before the one for json::exception, its base class,
    // which would otherwise catch the oversized number and call the file invalid JSON.
    try {
        document = json::parse(bytes.begin(), bytes.end());
    } catch (const json::out_of_range& error) {
        // A number beyond a double (1e400) is valid JSON that no point can hold.
        throw ToolError(source + ": " + WithoutTag(error.what()) + "; every point is two whole pixels, e.g. [120, 45]");
    } catch (const json::exception& error) {
        throw ToolError(source + " is not valid JSON: " + WithoutTag(error.what()));
    }
    // Checked before any key is looked up, so that an array or a bare number at the top level gets
    // a message of its own. Keys that are not looked up are ignored.
    if (!document.is_object()) throw ToolError(source + " must hold a JSON object");
    PairsFile pairs;
    pairs.width = DimensionAt(document, "width", source);
    pairs.height = DimensionAt(document, "height", source);
    pairs.left = SideAt(document, "left", source);
    pairs.right = SideAt(document, "right", source);
    return pairs;
}

std::string FormatPairsFile(const PairsFile& pairs)
{
    // One pair a line: easier to read and edit by hand than json::dump's layout.
    // std::string("[") rather than "[": GCC 12 warns about a literal plus a
    // temporary string at -O3 (-Wrestrict, a false positive).
    auto point = [](cv::Point p) { return std::string("[") + std::to_string(p.x) + ", " + std::to_string(p.y) + "]"; };
    std::ostringstream out;
    out << "{\n  \"width\": " << pairs.width << ",\n  \"height\": " << pairs.height << ",\n";
    out << "  \"left\": [\n";
    // The comma follows every element but the last, because JSON allows no trailing comma. An
    // empty list still gives a valid, empty array.
    for (std::size_t i = 0; i < pairs.left.size(); ++i) {
        out << "    {\"left\": " << point(pairs.left[i].side) << ", \"centre\": " << point(pairs.left[i].centre)
            << "}" << (i + 1 < pairs.left.size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"right\": [\n";
    for (std::size_t i = 0; i < pairs.right.size(); ++i) {
        out << "    {\"centre\": " << point(pairs.right[i].centre) << ", \"right\": " << point(pairs.right[i].side)
            << "}" << (i + 1 < pairs.right.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
    return out.str();
}

void WritePairsFile(OutputFile& output, const PairsFile& pairs)
{
    // The text is complete before the output is opened, and Commit is reached only when fwrite
    // took every byte; a short write throws first.
    const std::string text = FormatPairsFile(pairs);
    std::FILE* file = output.Open();
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        throw ToolError("cannot write " + output.Name() + ": " + ErrnoText(errno));
    }
    output.Commit();
}

void WritePairsFile(const std::filesystem::path& path, const PairsFile& pairs)
{
    OutputFile output(path);
    WritePairsFile(output, pairs);
}

void CheckPairs(const PairsFile& pairs, const std::string& source)
{
    if (pairs.width <= 0 || pairs.height <= 0) throw ToolError(source + ": the frame size must be positive");
    // Three frame widths must fit 16 bits: 21845 is the widest frame accepted (65535), while 21846
    // would give 65538.
    if (3 * pairs.width > 65535) {
        throw ToolError(source + ": frames " + std::to_string(pairs.width) +
                        " wide give a panorama wider than 65535 pixels");
    }
    // Pointers to the lists avoid copying them, and the names serve both for the side and for its
    // image in the messages below.
    const std::pair<const char*, const std::vector<PointPair>*> sides[] = {{"left", &pairs.left},
                                                                           {"right", &pairs.right}};
    for (const auto& [name, list] : sides) {
        const int count = static_cast<int>(list->size());
        if (count < kMinPairs || count > kMaxPairs) {
            throw ToolError(source + ": the " + name + " side has " + CountText(count, "pair", "pairs") +
                            "; calibration needs 3 to 10 per side");
        }
        for (int i = 0; i < count; ++i) {
            const PointPair& pair = (*list)[i];
            const std::pair<const char*, cv::Point> points[] = {{name, pair.side}, {"centre", pair.centre}};
            for (const auto& [image, p] : points) {
                // The last column and row are width - 1 and height - 1: in a 480 x 320 frame (479,
                // 319) passes and (480, 0) does not. Side and centre images are held to the same
                // size.
                if (p.x < 0 || p.y < 0 || p.x >= pairs.width || p.y >= pairs.height) {
                    throw ToolError(source + ": " + name + " pair " + std::to_string(i) + ": the " + image +
                                    " point (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                                    ") lies outside the " + std::to_string(pairs.width) + " x " +
                                    std::to_string(pairs.height) + " image");
                }
            }
        }
    }
}

std::string DegeneracyOf(const std::vector<PointPair>& pairs)
{
    std::vector<cv::Point> side;
    std::vector<cv::Point> centre;
    for (const PointPair& pair : pairs) {
        side.push_back(pair.side);
        centre.push_back(pair.centre);
    }
    // The centre image is tested first, so it alone is named when both are degenerate. The result
    // is a fragment such as "in the centre image all points lie on one line", for the caller to
    // build into a sentence.
    std::string problem = PointSetProblem(centre, pairs.size());
    if (!problem.empty()) return "in the centre image " + problem;
    problem = PointSetProblem(side, pairs.size());
    if (!problem.empty()) return "in the side image " + problem;
    return "";
}

}  // namespace zelvo::tool
