/*
 * Converts a rig model to and from a little-endian byte image that ends in a CRC-32, and
 * recognises such files by their start and size. Encoding and decoding walk the same fields in the
 * same order, so a change to one needs the matching change in the other. Both work through small
 * cursors that advance with each item and do no bounds checks; the lengths have to be settled
 * beforehand. Decoding therefore tests size, camera count and checksum before it fills the model,
 * and checks the model's values last.
 */
#include "config/rig_file.h"

#include <cstring>

#include "config/rig_model.h"

namespace zelvo::rig {

namespace {

class Writer {
public:
    explicit Writer(unsigned char* bytes) noexcept : bytes_(bytes) {}
    void U16(std::uint32_t v) noexcept
    {
        bytes_[at_++] = static_cast<unsigned char>(v & 0xFF);
        bytes_[at_++] = static_cast<unsigned char>(v >> 8 & 0xFF);
    }
    void U32(std::uint32_t v) noexcept
    {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void F64(double v) noexcept
    {
        // The bit pattern is copied rather than formatted, so a double comes back exactly as it
        // was.
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        U32(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
        U32(static_cast<std::uint32_t>(bits >> 32));
    }
    void Raw(const char* p, std::size_t n) noexcept
    {
        std::memcpy(bytes_ + at_, p, n);
        at_ += n;
    }
    std::size_t At() const noexcept { return at_; }

private:
    unsigned char* bytes_;
    std::size_t at_ = 0;
};

class Reader {
public:
    Reader(const unsigned char* bytes, std::size_t at) noexcept : bytes_(bytes), at_(at) {}
    std::uint32_t U16() noexcept
    {
        const std::uint32_t v = bytes_[at_] | static_cast<std::uint32_t>(bytes_[at_ + 1]) << 8;
        at_ += 2;
        return v;
    }
    std::uint32_t U32() noexcept
    {
        // The low half needs its own statement: the operands of | have no fixed evaluation order,
        // and each call moves the cursor.
        const std::uint32_t low = U16();
        return low | U16() << 16;
    }
    double F64() noexcept
    {
        const std::uint64_t low = U32();
        const std::uint64_t bits = low | static_cast<std::uint64_t>(U32()) << 32;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

private:
    const unsigned char* bytes_;
    std::size_t at_;
};

}  // namespace

// Bitwise reflected CRC-32. Subtracting the lowest bit from 0 gives a mask of all ones or all
// zeros, so the polynomial is applied only when that bit is set. Zero bytes of input give 0.
std::uint32_t Crc32(const unsigned char* bytes, std::size_t length) noexcept
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The camera count must already be one whose file fits the buffer, since it is not tested here.
std::size_t EncodeRigFile(const ZelvoRigModel& m, unsigned char (&bytes)[kRigLongestFile]) noexcept
{
    // Computed up front because it is stored ahead of the cameras; it must equal the number of
    // bytes written below, with 4 for the checksum.
    const std::size_t length = kRigHeaderBytes + m.cameraCount * kRigCameraBytes + 4;
    Writer w(bytes);
    w.Raw(kRigMagic, sizeof kRigMagic);
    w.U32(kRigVersion);
    w.U32(static_cast<std::uint32_t>(length));
    w.U32(m.cameraCount);
    w.U32(m.projection);
    w.U16(m.outputWidth);
    w.U16(m.outputHeight);
    w.U16(m.blendWidth);
    // DecodeRigFile refuses a file in which these two bytes are not zero.
    w.U16(0);
    w.F64(m.scale);
    w.F64(m.centreX);
    w.F64(m.centreY);
    for (std::uint32_t i = 0; i < m.cameraCount; ++i) {
        const ZelvoCamera& c = m.cameras[i];
        w.U16(c.width);
        w.U16(c.height);
        w.U32(c.lens);
        w.F64(c.fx);
        w.F64(c.fy);
        w.F64(c.cx);
        w.F64(c.cy);
        for (double d : c.distortion) w.F64(d);
        for (double r : c.rotation) w.F64(r);
    }
    // The checksum is computed before its own bytes are written, so it covers everything ahead of
    // them.
    w.U32(Crc32(bytes, w.At()));
    return length;
}

bool DecodeRigFile(const unsigned char* bytes, std::size_t length, RigModelCopy* copy) noexcept
{
    // The lower bound lets the fixed header be read without running past the end and keeps length
    // - 4 from wrapping.
    if (length < kRigHeaderBytes + 4 || length > kRigLongestFile) return false;
    if (std::memcmp(bytes, kRigMagic, sizeof kRigMagic) != 0) return false;
    Reader r(bytes, sizeof kRigMagic);
    if (r.U32() != kRigVersion) return false;
    if (r.U32() != length) return false;
    const std::uint32_t count = r.U32();
    // Limits the camera loop below, and comes before the multiplication so that a huge count never
    // enters the length test.
    if (count < 2 || count > kMaxRigCameras) return false;
    if (length != kRigHeaderBytes + count * kRigCameraBytes + 4) return false;
    // A second cursor reads the last four bytes, leaving r in place just after the camera count.
    Reader crc(bytes, length - 4);
    if (crc.U32() != Crc32(bytes, length - 4)) return false;

    *copy = RigModelCopy{};
    // Earlier failures leave *copy untouched; from here on a false result can leave it partly
    // filled, so it is usable only after true.
    ZelvoRigModel& m = copy->model;
    m.cameraCount = count;
    // The model points at the camera array inside the same copy and is valid only while that copy
    // exists.
    m.cameras = copy->cameras;
    m.projection = r.U32();
    m.outputWidth = static_cast<std::uint16_t>(r.U16());
    m.outputHeight = static_cast<std::uint16_t>(r.U16());
    m.blendWidth = static_cast<std::uint16_t>(r.U16());
    if (r.U16() != 0) return false;
    m.scale = r.F64();
    m.centreX = r.F64();
    m.centreY = r.F64();
    for (std::uint32_t i = 0; i < count; ++i) {
        ZelvoCamera& c = copy->cameras[i];
        c.width = static_cast<std::uint16_t>(r.U16());
        c.height = static_cast<std::uint16_t>(r.U16());
        c.lens = r.U32();
        c.fx = r.F64();
        c.fy = r.F64();
        c.cx = r.F64();
        c.cy = r.F64();
        for (double& d : c.distortion) d = r.F64();
        for (double& x : c.rotation) x = r.F64();
    }
    // A matching checksum shows only that the bytes agree with it; whether the values make a
    // usable model is decided here.
    return CheckRigModel(m) == ZELVO_OK;
}

// The size test keeps a longer file that merely begins with the same bytes from being taken for a
// rig file. A stream that cannot report its position gives false before anything is consumed.
bool LooksLikeRigFile(std::FILE* file) noexcept
{
    const long at = std::ftell(file);
    if (at < 0) return false;
    char magic[sizeof kRigMagic];
    const bool starts = std::fread(magic, 1, sizeof magic, file) == sizeof magic &&
                        std::memcmp(magic, kRigMagic, sizeof magic) == 0;
    bool small = false;
    if (starts && std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        small = end >= 0 && static_cast<unsigned long>(end) <= kRigLongestFile;
    }
    // Callers go on reading from the same place, so the position is put back whatever the answer;
    // the seek also clears an end-of-file state left by a short read.
    std::fseek(file, at, SEEK_SET);
    return starts && small;
}

}  // namespace zelvo::rig
