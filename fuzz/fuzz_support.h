// Shared pieces of the fuzz targets.
//
// Every target takes its parameters (modes, sizes, which allocation fails)
// from the tail of the input and hands the bytes in front of them to the
// library as a file body or as point coordinates. Reading from the tail
// keeps the body intact for the mutator: a seed config file stays a valid
// config file while only its parameter bytes change.
//
// The same sources build as libFuzzer targets (clang, -fsanitize=fuzzer)
// and as plain programs with replay_main.cpp, which run the seed corpus as
// an ordinary test. A failed check prints what was wrong and aborts, so both
// libFuzzer and ctest see it as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/memory.h"
#include "zelvo.h"

#define ZF_CHECK(condition, ...)                                                          \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fprintf(stderr, "\n");                                                   \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace zelvo_fuzz {

// The output window of the context's show mode (columns x0..x1, rows y0..y1).
struct Window {
    int x0, x1, y0, y1;
};

inline Window WindowOf(const CombineParam& c)
{
    if (c.showMode == 0) return Window{c.fullStartX, c.fullEndX, 0, c.mapHeight};
    return Window{c.cropStartX, c.cropEndX, c.cropStartY, c.cropEndY};
}


// With ZELVO_FUZZ_TRACE set, the targets say what each input did (for
// building seeds; fuzzing runs without it).
template <typename... Args>
void Trace(const char* format, Args... args)
{
    static const bool enabled = std::getenv("ZELVO_FUZZ_TRACE") != nullptr;
    if (enabled) std::fprintf(stderr, format, args...);
}

// Parameters from the end of the input, body from the front. An exhausted
// tail yields zeros, so every input, however short, is a complete case.
class TailReader {
public:
    TailReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte()
    {
        if (size_ == 0) return 0;
        --size_;
        return data_[size_];
    }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
    std::uint32_t U32() { return std::uint32_t{U16()} | std::uint32_t{U16()} << 16; }
    // A value in lo .. hi inclusive (hi - lo below 65536).
    int InRange(int lo, int hi) { return lo + static_cast<int>(U16() % static_cast<unsigned>(hi - lo + 1)); }
    bool Bit() { return (Byte() & 1) != 0; }

    // The bytes not taken as parameters.
    const std::uint8_t* body() const { return data_; }
    std::size_t bodySize() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Deterministic filler for frames and points.
class Rng {
public:
    explicit Rng(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    std::uint32_t Next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    std::uint32_t state_;
};

// One scratch file per process, reached by path. An in-memory file when the
// platform has one (nothing to clean up after a crash), else a file in the
// temporary directory.
class ScratchFile {
public:
    ScratchFile()
    {
#if defined(__linux__)
        fd_ = memfd_create("zelvo-fuzz", 0);
        if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
#endif
        if (fd_ < 0) {
            const char* tmp = std::getenv("TMPDIR");
            path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zelvo-fuzz-" + std::to_string(::getpid()) + ".cfg";
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            unlink_ = true;
        }
        ZF_CHECK(fd_ >= 0, "no scratch file");
    }
    ~ScratchFile()
    {
        ::close(fd_);
        if (unlink_) ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char* path() const { return path_.c_str(); }

    void Write(const std::uint8_t* bytes, std::size_t size)
    {
        ZF_CHECK(::ftruncate(fd_, 0) == 0, "truncate");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            ZF_CHECK(n > 0, "write");
            done += static_cast<std::size_t>(n);
        }
    }

    std::vector<std::uint8_t> Read() const
    {
        struct stat st {};
        ZF_CHECK(::fstat(fd_, &st) == 0, "stat");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            ZF_CHECK(n > 0, "read");
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int fd_ = -1;
    std::string path_;
    bool unlink_ = false;
};

inline std::uint16_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

inline void PutU16At(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Makes the n-th allocation of the library from now fail (0: none) and
// checks afterwards that everything allocated meanwhile was released.
class AllocationGuard {
public:
    explicit AllocationGuard(int failAt) : live_(zelvo::LiveAllocations()) { zelvo::FailNthAllocation(failAt); }
    ~AllocationGuard()
    {
        zelvo::FailNthAllocation(0);
        ZF_CHECK(zelvo::LiveAllocations() == live_, "%ld blocks leaked", zelvo::LiveAllocations() - live_);
    }
    AllocationGuard(const AllocationGuard&) = delete;
    AllocationGuard& operator=(const AllocationGuard&) = delete;

private:
    long live_;
};

// A camera frame in three separately allocated, exactly sized planes, so
// that the address sanitizer catches a read past any one of them.
class Frame {
public:
    Frame(int width, int height, Rng& rng)
        : lumaBytes_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)),
          chromaBytes_(static_cast<std::size_t>(width / 2) * static_cast<std::size_t>(height / 2)),
          y_(new std::uint8_t[lumaBytes_]), u_(new std::uint8_t[chromaBytes_]), v_(new std::uint8_t[chromaBytes_])
    {
        for (std::size_t i = 0; i < lumaBytes_; ++i) y_[i] = static_cast<std::uint8_t>(rng.Next() >> 24);
        for (std::size_t i = 0; i < chromaBytes_; ++i) u_[i] = static_cast<std::uint8_t>(rng.Next() >> 24);
        for (std::size_t i = 0; i < chromaBytes_; ++i) v_[i] = static_cast<std::uint8_t>(rng.Next() >> 24);
    }
    ~Frame()
    {
        delete[] y_;
        delete[] u_;
        delete[] v_;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    const std::uint8_t* y() const { return y_; }
    const std::uint8_t* u() const { return u_; }
    const std::uint8_t* v() const { return v_; }

private:
    std::size_t lumaBytes_, chromaBytes_;
    std::uint8_t* y_;
    std::uint8_t* u_;
    std::uint8_t* v_;
};

}  // namespace zelvo_fuzz
