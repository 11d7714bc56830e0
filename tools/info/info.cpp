/*
 * Builds the answer about a config file as a tree of InfoValue nodes; the facts arrive in a
 * ConfigFile and a ConfigReport that were filled beforehand. InfoDocument picks one of two layouts
 * by config.rig, and small helpers turn the parts of the report into subtrees. A subtree is
 * finished first and then moved into its parent, so no node is shared. Members keep the order of
 * the Add calls, so moving a call changes the order of the output. Parts such as the header or the
 * CRC become null when they are unknown, but their top-level keys stay.
 */
#include "info/info.h"

#include <utility>

#include "rig/rig_names.h"
#include "zelvo.h"

namespace zelvo::tool {

// A default-built node already has the kind kNull, so nothing needs to be set.
InfoValue InfoValue::Null()
{
    return InfoValue();
}

// Sets the kind and the one field that goes with it, as the other scalar factories do. The
// remaining fields keep their defaults, so a reader has to test kind before taking a value.
InfoValue InfoValue::Bool(bool value)
{
    InfoValue v;
    v.kind = Kind::kBool;
    v.boolean = value;
    return v;
}

InfoValue InfoValue::Integer(long long value)
{
    InfoValue v;
    v.kind = Kind::kInteger;
    v.integer = value;
    return v;
}

// Kept apart from Integer because the upper half of the unsigned range, such as
// 18446744073709551615, does not fit a long long.
InfoValue InfoValue::Unsigned(unsigned long long value)
{
    InfoValue v;
    v.kind = Kind::kUnsigned;
    v.whole = value;
    return v;
}

InfoValue InfoValue::Real(double value)
{
    InfoValue v;
    v.kind = Kind::kReal;
    v.real = value;
    return v;
}

InfoValue InfoValue::Text(std::string value)
{
    InfoValue v;
    v.kind = Kind::kText;
    v.text = std::move(value);
    return v;
}

// An empty array, which is not the same as null. Callers push onto items themselves; Add writes to
// members and so suits objects only.
InfoValue InfoValue::Array()
{
    InfoValue v;
    v.kind = Kind::kArray;
    return v;
}

InfoValue InfoValue::Object()
{
    InfoValue v;
    v.kind = Kind::kObject;
    return v;
}

// Neither the kind nor the key is checked: a key added twice is stored twice. The returned
// reference is to this node, not to the new member, so a chain adds siblings and not nested
// values.
InfoValue& InfoValue::Add(std::string key, InfoValue value)
{
    members.push_back(InfoMember{std::move(key), std::move(value)});
    return *this;
}

namespace {

InfoValue WindowValue(const WindowReport& window)
{
    // A window without regions gives an empty object here, not null.
    InfoValue regions = InfoValue::Object();
    for (const RegionShare& share : window.regions) {
        InfoValue region = InfoValue::Object();
        // The casts make this a real division: 3 valid of 4 entries give 0.75, where whole numbers
        // would give 0. A region with no entries has no share, so it gets null and the division by
        // zero is never reached.
        region.Add("x0", InfoValue::Integer(share.x0))
            .Add("x1", InfoValue::Integer(share.x1))
            .Add("y0", InfoValue::Integer(share.y0))
            .Add("y1", InfoValue::Integer(share.y1))
            .Add("valid", InfoValue::Unsigned(share.valid))
            .Add("entries", InfoValue::Unsigned(share.total))
            .Add("share", share.total ? InfoValue::Real(static_cast<double>(share.valid) /
                                                        static_cast<double>(share.total))
                                      : InfoValue::Null());
        regions.Add(share.name, std::move(region));
    }
    InfoValue value = InfoValue::Object();
    value.Add("x0", InfoValue::Integer(window.x0))
        .Add("x1", InfoValue::Integer(window.x1))
        .Add("y0", InfoValue::Integer(window.y0))
        .Add("y1", InfoValue::Integer(window.y1))
        .Add("width", InfoValue::Unsigned(window.width))
        .Add("height", InfoValue::Unsigned(window.height))
        .Add("regions", std::move(regions));
    return value;
}

// The caller must make sure that values holds at least count numbers; a count of 0 gives an empty
// array.
InfoValue Reals(const double* values, int count)
{
    InfoValue array = InfoValue::Array();
    for (int i = 0; i < count; ++i) array.items.push_back(InfoValue::Real(values[i]));
    return array;
}

// A name of the JSON form, or the number when it names nothing.
InfoValue NameOr(const char* name, std::uint32_t value)
{
    // The null test has to come first, since Text takes a std::string and that must not be built
    // from a null pointer.
    return name != nullptr ? InfoValue::Text(name) : InfoValue::Unsigned(value);
}

// The model in the JSON form of `zelvo rig`, every key given, so that
// the document's model makes the same rig again.
InfoValue RigModelValue(const RigReport& rig)
{
    // Lists the cameras that were decoded, which can be fewer than the header claims when the file
    // is cut short.
    InfoValue cameras = InfoValue::Array();
    for (const ZelvoCamera& c : rig.cameras) {
        InfoValue camera = InfoValue::Object();
        camera.Add("width", InfoValue::Unsigned(c.width))
            .Add("height", InfoValue::Unsigned(c.height))
            .Add("lens", NameOr(LensName(c.lens), c.lens))
            .Add("fx", InfoValue::Real(c.fx))
            .Add("fy", InfoValue::Real(c.fy))
            .Add("cx", InfoValue::Real(c.cx))
            .Add("cy", InfoValue::Real(c.cy))
            .Add("distortion", Reals(c.distortion, 5))
            .Add("rotation", Reals(c.rotation, 9));
        cameras.items.push_back(std::move(camera));
    }
    InfoValue output = InfoValue::Object();
    output.Add("width", InfoValue::Unsigned(rig.outputWidth)).Add("height", InfoValue::Unsigned(rig.outputHeight));
    // Reals reads a plain array, so the two coordinates are laid side by side, centreX first.
    const double centre[2] = {rig.centreX, rig.centreY};
    InfoValue model = InfoValue::Object();
    model.Add("projection", NameOr(ProjectionName(rig.projection), rig.projection))
        .Add("output", std::move(output))
        .Add("scale", InfoValue::Real(rig.scale))
        .Add("centre", Reals(centre, 2))
        .Add("blend", InfoValue::Unsigned(rig.blendWidth))
        .Add("cameras", std::move(cameras));
    return model;
}

InfoValue RigWindowValue(const RigWindow& window)
{
    InfoValue value = InfoValue::Object();
    value.Add("x0", InfoValue::Integer(window.x0))
        .Add("x1", InfoValue::Integer(window.x1))
        .Add("y0", InfoValue::Integer(window.y0))
        .Add("y1", InfoValue::Integer(window.y1))
        .Add("width", InfoValue::Unsigned(window.width))
        .Add("height", InfoValue::Unsigned(window.height));
    return value;
}

// Lists the conditions that hold as well as the broken ones, in the order in which the checks
// added them.
InfoValue ConditionsValue(const ConfigReport& report)
{
    InfoValue conditions = InfoValue::Array();
    for (const Condition& c : report.conditions) {
        InfoValue condition = InfoValue::Object();
        condition.Add("id", InfoValue::Text(c.id))
            .Add("text", InfoValue::Text(c.text))
            .Add("holds", InfoValue::Bool(c.holds))
            .Add("detail", InfoValue::Text(c.detail));
        conditions.items.push_back(std::move(condition));
    }
    return conditions;
}

// Gives the code and its text for success as well as failure, so this is an object in both kinds
// of document.
InfoValue LibraryValue(const ConfigReport& report)
{
    InfoValue library = InfoValue::Object();
    library.Add("code", InfoValue::Integer(report.libraryCode))
        .Add("text", InfoValue::Text(Zelvo_ResultText(report.libraryCode)));
    return library;
}

// A rig file's document: its model as far as the file holds it (null
// without a whole header), the windows of the loaded record (null when the
// library refuses the file), and the conditions that say what is wrong.
InfoValue RigDocument(const std::string& file, const ConfigFile& config, const ConfigReport& report)
{
    const RigReport& rig = report.rig;
    // The CRC fields of the report are filled only after a whole header; without one they are
    // still 0, and null keeps those zeros from passing for real values.
    InfoValue crc = InfoValue::Null();
    if (rig.headerComplete) {
        crc = InfoValue::Object();
        // Equal numbers are not enough for a match: when the file ends before the CRC's place, the
        // stored value is just the file's last four bytes, so crcPresent must hold too.
        crc.Add("stored", InfoValue::Unsigned(rig.storedCrc))
            .Add("computed", InfoValue::Unsigned(rig.computedCrc))
            .Add("matches", InfoValue::Bool(rig.crcPresent && rig.storedCrc == rig.computedCrc));
    }
    InfoValue modes = InfoValue::Null();
    if (rig.loaded) {
        modes = InfoValue::Object();
        modes.Add("full", RigWindowValue(rig.full)).Add("cropped", RigWindowValue(rig.cropped));
    }
    InfoValue document = InfoValue::Object();
    // An expectedSize of 0 stands for a camera count outside 2 to 8. It is shown as null, and
    // sizeMatches is then false whatever the file's size.
    document.Add("file", InfoValue::Text(file))
        .Add("kind", InfoValue::Text("rig"))
        .Add("fileSize", InfoValue::Unsigned(config.fileSize))
        .Add("expectedSize", rig.expectedSize != 0 ? InfoValue::Unsigned(rig.expectedSize) : InfoValue::Null())
        .Add("sizeMatches", InfoValue::Bool(rig.expectedSize != 0 && config.fileSize == rig.expectedSize))
        .Add("version", rig.headerComplete ? InfoValue::Unsigned(rig.version) : InfoValue::Null())
        .Add("crc", std::move(crc))
        .Add("model", rig.headerComplete ? RigModelValue(rig) : InfoValue::Null())
        .Add("modes", std::move(modes))
        .Add("conditions", ConditionsValue(report))
        .Add("library", LibraryValue(report))
        .Add("broken", InfoValue::Integer(report.BrokenCount()))
        .Add("ok", InfoValue::Bool(report.BrokenCount() == 0));
    return document;
}

}  // namespace

InfoValue InfoDocument(const std::string& file, const ConfigFile& config, const ConfigReport& report)
{
    // Rig files leave here, because the code below reads config.header and the report's own
    // windows, which belong to the three-camera layout.
    if (config.rig) return RigDocument(file, config, report);
    InfoValue header = InfoValue::Null();
    if (config.headerComplete) {
        header = InfoValue::Object();
        // The bound 12 has to agree with both kHeaderFieldNames and the indexes HeaderField
        // accepts, as the same i picks the name and the value.
        for (int i = 0; i < 12; ++i) header.Add(kHeaderFieldNames[i], InfoValue::Unsigned(HeaderField(config.header, i)));
    }
    InfoValue conditions = ConditionsValue(report);
    InfoValue camera = InfoValue::Object();
    camera.Add("width", InfoValue::Integer(config.header.frameWidth()))
        .Add("height", InfoValue::Integer(config.header.frameHeight()));
    InfoValue modes = InfoValue::Object();
    modes.Add("full", WindowValue(report.full)).Add("cropped", WindowValue(report.cropped));
    InfoValue library = LibraryValue(report);

    InfoValue document = InfoValue::Object();
    // expectedBytes is asked for only when the header is whole; otherwise expectedSize is null and
    // sizeMatches is false. Both broken and ok come from BrokenCount, so ok is true exactly when
    // broken is 0.
    document.Add("file", InfoValue::Text(file))
        .Add("kind", InfoValue::Text("three-camera"))
        .Add("fileSize", InfoValue::Unsigned(config.fileSize))
        .Add("expectedSize", config.headerComplete ? InfoValue::Unsigned(config.expectedBytes()) : InfoValue::Null())
        .Add("sizeMatches", InfoValue::Bool(config.headerComplete && config.fileSize == config.expectedBytes()))
        .Add("header", std::move(header))
        .Add("camera", std::move(camera))
        .Add("modes", std::move(modes))
        .Add("conditions", std::move(conditions))
        .Add("library", std::move(library))
        .Add("broken", InfoValue::Integer(report.BrokenCount()))
        .Add("ok", InfoValue::Bool(report.BrokenCount() == 0));
    return document;
}

InfoValue InfoErrorDocument(const std::string& file, const std::string& error)
{
    // Carries ok like the full documents do, so a caller can test that one key first, whichever
    // document it got.
    InfoValue document = InfoValue::Object();
    document.Add("file", InfoValue::Text(file)).Add("error", InfoValue::Text(error)).Add("ok", InfoValue::Bool(false));
    return document;
}

}  // namespace zelvo::tool
