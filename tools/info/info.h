// The answer of `zelvo info`, as one tree of values: the tool prints it as
// JSON (--json) and Python's zelvo.info() turns it into a dict, so both
// give the same keys, values and order from this one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "info/config_check.h"
#include "info/config_reader.h"

namespace zelvo::tool {

struct InfoMember;

// A JSON-like value. Integers keep their signedness, so that the tool's
// JSON numbers are the ones it printed before.
struct InfoValue {
    enum class Kind { kNull, kBool, kInteger, kUnsigned, kReal, kText, kArray, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    long long integer = 0;
    unsigned long long whole = 0;
    double real = 0;
    std::string text;
    std::vector<InfoValue> items;      // kArray
    std::vector<InfoMember> members;   // kObject, in order

    static InfoValue Null();
    static InfoValue Bool(bool value);
    static InfoValue Integer(long long value);
    static InfoValue Unsigned(unsigned long long value);
    static InfoValue Real(double value);
    static InfoValue Text(std::string value);
    static InfoValue Array();
    static InfoValue Object();

    // Appends to an object and returns it, for chains of members.
    InfoValue& Add(std::string key, InfoValue value);
};

struct InfoMember {
    std::string key;
    InfoValue value;
};

// The document for a config that was read: file (as given), kind
// ("three-camera"), fileSize, expectedSize, sizeMatches, header, camera,
// modes, conditions, library, broken and ok. A file shorter than the header
// has a null header and expectedSize. A rig file's document: file, kind
// ("rig"), fileSize, expectedSize, sizeMatches, version, crc (stored,
// computed, matches), model (the JSON form of `zelvo rig`, the cameras the
// file holds), modes (full and cropped windows, null when the library
// refuses the file), conditions, library, broken and ok.
InfoValue InfoDocument(const std::string& file, const ConfigFile& config, const ConfigReport& report);

// The document for a file that could not be read at all: file, error, ok.
InfoValue InfoErrorDocument(const std::string& file, const std::string& error);

}  // namespace zelvo::tool
