// Paths from Python for the module's sources: the bytes the file system
// takes, and how a message shows them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zelvo_python {

// The file system encoding of a str, bytes or os.PathLike path.
inline std::string PathBytes(const pybind11::object& path)
{
    const pybind11::object encoded = pybind11::module_::import("os").attr("fsencode")(path);
    std::string bytes = encoded.cast<std::string>();
    if (bytes.find('\0') != std::string::npos) throw pybind11::value_error("path: embedded null byte");
    return bytes;
}

// A path's bytes quoted for a message: Python strings are UTF-8, and a
// file name need not be, so other bytes are shown as \xNN.
inline std::string Shown(const std::string& bytes)
{
    const pybind11::object text = pybind11::bytes(bytes).attr("decode")("utf-8", "backslashreplace");
    return "'" + text.cast<std::string>() + "'";
}

}  // namespace zelvo_python
