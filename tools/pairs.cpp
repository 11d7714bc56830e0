/*
 * Reads, writes and judges the point pairs a rig is calibrated from. Reading checks the JSON's
 * structure and turns it into a PairsFile, while the number of pairs and their place within the
 * frame are left to CheckPairs(), which the caller runs separately. DegeneracyOf() is a further
 * test, on the geometry of one side's points, and returns its finding as text instead of throwing.
 * Formatting produces the same keys the reader looks up, so a written file can be read back.
 */
#include "pairs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common.h"
#include "output_file.h"

namespace zelvo::tool {

using nlohmann::json;

namespace {

cv::Point PointAt(const json& object, const char* key, const std::string& where)
{
    const auto found = object.find(key);
    if (found == object.end()) throw ToolError(where + " has no \"" + key + "\" point");
    const json& value = *found;
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() ||
        !value[1].is_number_integer()) {
        throw ToolError(where + "." + key + " must be an array of two integers, e.g. [120, 45]");
    }
    const std::int64_t x = value[0].get<std::int64_t>();
    const std::int64_t y = value[1].get<std::int64_t>();
    // Bounding the 64-bit values first keeps the casts to int lossless and the differences taken
    // in Cross() small. Negative points pass here; CheckPairs() compares them with the real frame
    // size.
    if (x < -100000 || x > 100000 || y < -100000 || y > 100000) {
        throw ToolError(where + "." + key + " is far outside any image");
    }
    return {static_cast<int>(x), static_cast<int>(y)};
}

// An empty array gives an empty list, as the count is judged later. Messages number the pairs from
// 0, as in "left[2]".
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
        // The point in the side image has the same key as its array: "left" inside "left", "right"
        // inside "right".
        pair.side = PointAt(element, side, where);
        // Both spellings of the centre image are accepted.
        pair.centre = element.contains("centre") ? PointAt(element, "centre", where)
                                                 : PointAt(element, "center", where);
        pairs.push_back(pair);
    }
    return pairs;
}

int DimensionAt(const json& document, const char* key, const std::string& source)
{
    const auto found = document.find(key);
    if (found == document.end() || !found->is_number_integer()) {
        throw ToolError(source + " has no integer \"" + key + "\" (the camera frame size)");
    }
    const std::int64_t value = found->get<std::int64_t>();
    if (value <= 0 || value > 65535) throw ToolError(source + ": \"" + key + "\" is out of range");
    return static_cast<int>(value);
}

// Twice the signed area of the triangle a, b, c, which is 0 exactly when the three lie on one
// line. For (0,0), (2,0), (1,3) it is 2 * 3 - 0 * 1 = 6. With differences up to 200000 a product
// can reach 40000000000, hence the widening before each multiplication.
long long Cross(cv::Point a, cv::Point b, cv::Point c)
{
    return static_cast<long long>(b.x - a.x) * (c.y - a.y) - static_cast<long long>(b.y - a.y) * (c.x - a.x);
}

// Returns an empty string when the points can be used, otherwise the end of a sentence that
// DegeneracyOf() starts with the image's name.
std::string PointSetProblem(const std::vector<cv::Point>& points, std::size_t pairCount)
{
    std::set<std::pair<int, int>> distinct;
    for (const cv::Point& p : points) distinct.insert({p.x, p.y});
    // Three pairs must all differ, while a longer list needs four distinct points: five pairs on
    // the points A, A, A, B, C have three and are refused.
    const std::size_t needed = pairCount == 3 ? 3 : 4;
    if (distinct.size() < needed) {
        return "only " + std::to_string(distinct.size()) + " distinct points where " + std::to_string(needed) +
               " are needed";
    }
    // The check above guarantees at least three entries, and the set made them distinct, so the
    // first two always define a line. A single point off that line is enough to pass.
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
    try {
        document = json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error& error) {
        std::string what = error.what();
        // The library puts its own exception tag in front of the text; cutting at "parse error"
        // keeps the position and the reason. Without that phrase the whole text is shown.
        const std::size_t detail = what.find("parse error");
        throw ToolError(source + " is not valid JSON: " + (detail != std::string::npos ? what.substr(detail) : what));
    }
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
    auto point = [](cv::Point p) { return "[" + std::to_string(p.x) + ", " + std::to_string(p.y) + "]"; };
    std::ostringstream out;
    out << "{\n  \"width\": " << pairs.width << ",\n  \"height\": " << pairs.height << ",\n";
    out << "  \"left\": [\n";
    for (std::size_t i = 0; i < pairs.left.size(); ++i) {
        // Left pairs list the side point first and right pairs the centre point first, following
        // the cameras from left to right. The reader goes by key, so the order is for people only.
        // The last pair gets no comma, as JSON forbids one there.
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
    const std::string text = FormatPairsFile(pairs);
    std::FILE* file = output.Open();
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        throw ToolError("cannot write " + output.Name() + ": " + ErrnoText(errno));
    }
    // Reached only after a complete write; a short one throws above and leaves the output
    // uncommitted.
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
    // The panorama is taken as three frames wide: 21845 gives 65535 and passes, 21846 gives 65538
    // and is refused.
    if (3 * pairs.width > 65535) {
        throw ToolError(source + ": frames " + std::to_string(pairs.width) +
                        " wide give a panorama wider than 65535 pixels");
    }
    const std::pair<const char*, const std::vector<PointPair>*> sides[] = {{"left", &pairs.left},
                                                                           {"right", &pairs.right}};
    // The name serves twice, for the side in the messages and for the image that holds the pair's
    // side point.
    for (const auto& [name, list] : sides) {
        const int count = static_cast<int>(list->size());
        if (count < kMinPairs || count > kMaxPairs) {
            throw ToolError(source + ": the " + name + " side has " + std::to_string(count) +
                            " pairs; calibration needs 3 to 10 per side");
        }
        for (int i = 0; i < count; ++i) {
            const PointPair& pair = (*list)[i];
            const std::pair<const char*, cv::Point> points[] = {{name, pair.side}, {"centre", pair.centre}};
            for (const auto& [image, p] : points) {
                // Valid coordinates run from 0 to the size less one, so in a 640 wide frame x =
                // 639 passes and x = 640 does not.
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

// Each image is tested on its own, since points well spread in one may coincide or line up in the
// other. The centre image goes first, so its problem is the one reported when both have one.
std::string DegeneracyOf(const std::vector<PointPair>& pairs)
{
    std::vector<cv::Point> side;
    std::vector<cv::Point> centre;
    for (const PointPair& pair : pairs) {
        side.push_back(pair.side);
        centre.push_back(pair.centre);
    }
    std::string problem = PointSetProblem(centre, pairs.size());
    if (!problem.empty()) return "in the centre image " + problem;
    problem = PointSetProblem(side, pairs.size());
    if (!problem.empty()) return "in the side image " + problem;
    return "";
}

}  // namespace zelvo::tool
