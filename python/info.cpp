// zelvo.info(): the tool's own inspection code (tools/info/) reads and
// examines the config file, so that the dict is the document that
// `zelvo info --json` prints. Python opens the file and checks what it is;
// the reader reads the open descriptor.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/common.h"
#include "info/config_check.h"
#include "info/config_reader.h"
#include "info/info.h"
#include "paths.h"

namespace py = pybind11;
namespace zt = zelvo::tool;

namespace {

py::object ToPython(const zt::InfoValue& value)
{
    switch (value.kind) {
    case zt::InfoValue::Kind::kNull: return py::none();
    case zt::InfoValue::Kind::kBool: return py::bool_(value.boolean);
    case zt::InfoValue::Kind::kInteger: return py::int_(value.integer);
    case zt::InfoValue::Kind::kUnsigned: return py::int_(value.whole);
    case zt::InfoValue::Kind::kReal: return py::float_(value.real);
    case zt::InfoValue::Kind::kText: {
        PyObject* text = PyUnicode_DecodeUTF8(value.text.data(), static_cast<Py_ssize_t>(value.text.size()), "replace");
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }
    case zt::InfoValue::Kind::kArray: {
        py::list list;
        for (const zt::InfoValue& item : value.items) list.append(ToPython(item));
        return list;
    }
    case zt::InfoValue::Kind::kObject: break;
    }
    py::dict dict;
    for (const auto& [key, member] : value.members) dict[py::str(key)] = ToPython(member);
    return dict;
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The document of the config open at descriptor fd (at its start), which
// path names. A file shorter than the header gives a null header. A read
// error raises OSError, as reading in Python would.
py::object Inspect(int fd, const py::object& path)
{
    const std::string bytes = zelvo_python::PathBytes(path);
    const int copy = ::dup(fd);
    if (copy < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(copy, "rb"));
    if (!file) {
        const int error = errno;
        ::close(copy);
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    zt::InfoValue document;
    bool readFailed = false;
    {
        py::gil_scoped_release unlocked;
        try {
            const zt::ConfigFile config = zt::InspectConfigStream(file.get(), bytes);
            const zt::ConfigReport report = zt::ExamineConfig(config, bytes);
            document = zt::InfoDocument(bytes, config, report);
        } catch (const zt::ToolError&) {
            readFailed = true;
        }
    }
    if (readFailed) {
        errno = EIO;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return ToPython(document);
}

}  // namespace

void AddInfo(py::module_& m)
{
    m.def("_inspect", &Inspect, py::arg("fd"), py::arg("path"));
}
