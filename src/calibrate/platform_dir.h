// The few file-system operations of config creation that the standard
// library does not offer: making one directory level, creating a new file
// exclusively beside the target, and replacing the target by it in one step.
// Windows and POSIX implementations live side by side in platform_dir.cpp.
#pragma once

#include <cstdio>

namespace zelvo {

// Creates the one directory named by path; its parent must exist already.
// True only when this call made it (an existing directory is a failure).
bool MakeOneDirectory(const char* path) noexcept;

// True when something exists at path that a new file must not replace:
// anything but a regular file (a directory, a FIFO, a device), or a file we
// are not allowed to write (read-only).
bool TargetRefusesReplacement(const char* path) noexcept;

// Room for a target path and the unique suffix of its temporary file. A
// target too long for it cannot get a temporary file.
inline constexpr int kTemporaryNameCapacity = 4096 + 64;

struct TemporaryFile {
    std::FILE* file = nullptr;           // open for binary writing; null on failure
    char name[kTemporaryNameCapacity];   // valid while file is non-null
    char target[kTemporaryNameCapacity]; // the file that Commit replaces
};

// Creates a new, empty file next to the file that targetPath names, under
// a name nobody else holds (created exclusively; the target's name with a
// suffix, the name shortened so that the whole stays within 255 bytes
// whenever the target's own name does), and opens it for binary writing. When targetPath is a symbolic link, the file it points to is
// the one to be replaced. On failure temp.file stays null and nothing
// exists on disk.
void CreateTemporaryBeside(const char* targetPath, TemporaryFile& temp) noexcept;

// Flushes, forces the bytes to the device and closes the temporary file,
// then renames it over its target in one step (an existing target is
// replaced). On any failure the temporary file is removed and the target
// is left as it was. Returns true on success; temp.file is null afterwards.
bool CommitTemporary(TemporaryFile& temp) noexcept;

// Closes and removes the temporary file; the target is not touched.
void DiscardTemporary(TemporaryFile& temp) noexcept;

}  // namespace zelvo
