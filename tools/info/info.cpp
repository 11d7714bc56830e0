#include "info/info.h"

#include <utility>

#include "zelvo.h"

namespace zelvo::tool {

InfoValue InfoValue::Null()
{
    return InfoValue();
}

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

InfoValue& InfoValue::Add(std::string key, InfoValue value)
{
    members.push_back(InfoMember{std::move(key), std::move(value)});
    return *this;
}

namespace {

InfoValue WindowValue(const WindowReport& window)
{
    InfoValue regions = InfoValue::Object();
    for (const RegionShare& share : window.regions) {
        InfoValue region = InfoValue::Object();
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

}  // namespace

InfoValue InfoDocument(const std::string& file, const ConfigFile& config, const ConfigReport& report)
{
    InfoValue header = InfoValue::Null();
    if (config.headerComplete) {
        header = InfoValue::Object();
        for (int i = 0; i < 12; ++i) header.Add(kHeaderFieldNames[i], InfoValue::Unsigned(HeaderField(config.header, i)));
    }
    InfoValue conditions = InfoValue::Array();
    for (const Condition& c : report.conditions) {
        InfoValue condition = InfoValue::Object();
        condition.Add("id", InfoValue::Text(c.id))
            .Add("text", InfoValue::Text(c.text))
            .Add("holds", InfoValue::Bool(c.holds))
            .Add("detail", InfoValue::Text(c.detail));
        conditions.items.push_back(std::move(condition));
    }
    InfoValue camera = InfoValue::Object();
    camera.Add("width", InfoValue::Integer(config.header.frameWidth()))
        .Add("height", InfoValue::Integer(config.header.frameHeight()));
    InfoValue modes = InfoValue::Object();
    modes.Add("full", WindowValue(report.full)).Add("cropped", WindowValue(report.cropped));
    InfoValue library = InfoValue::Object();
    library.Add("code", InfoValue::Integer(report.libraryCode))
        .Add("text", InfoValue::Text(Zelvo_ResultText(report.libraryCode)));

    InfoValue document = InfoValue::Object();
    document.Add("file", InfoValue::Text(file))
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
    InfoValue document = InfoValue::Object();
    document.Add("file", InfoValue::Text(file)).Add("error", InfoValue::Text(error)).Add("ok", InfoValue::Bool(false));
    return document;
}

}  // namespace zelvo::tool
