// Fuzz target: a rig file is loaded (its table built from the model) and
// the cameras' frames are composed through it in both modes.
//
// Input: the rig file's bytes, then (from the end backwards) one byte
// choosing an allocation to fail during the load, one byte choosing
// whether the file's length field and CRC are made to agree with the
// bytes (most inputs: so that the model checks and the table builder are
// reached, which a random change of any byte would otherwise stop at the
// CRC), the mode byte, the frames' layout byte, four bytes seeding the
// frame contents and one byte choosing the bands.
//
// Models with outputs above 512 x 256 or frames above 256 x 256 pixels are
// skipped before loading, so that a run stays fast (the checks allow up to
// 16384 x 8192).
//
// Oracle: the load result is 0, 7 or 3; a file whose CRC does not match
// its bytes never loads; a loaded record is a rig record of the file's
// output size whose model comes back with the file's camera count and
// sizes, with a cropped window of even bounds inside the output; every
// kernel set this CPU runs composes the same bytes as the plain set, on the
// record as loaded (with the table's ready form when it has one) and in
// bands of 2 to 8 rows, from I420 or NV12 frames with padded or bottom-up
// rows; a call with one frame too few is refused and writes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/wide_table.h"
#include "compose/compose.h"
#include "compose/rows.h"
#include "fuzz_support.h"

namespace {

using namespace zelvo_fuzz;

constexpr int kLargestOutputPixels = 512 * 256;
constexpr int kLargestFramePixels = 256 * 256;
constexpr std::size_t kHeaderBytes = 56, kCameraBytes = 152;

std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

void PutU32At(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

std::uint16_t U16Of(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// CRC-32 (IEEE 802.3), written here apart from the library's.
std::uint32_t Crc(const std::uint8_t* bytes, std::size_t n)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Too large to compose quickly: the output or a camera's frame, as far as
// the bytes tell.
bool TooLarge(const std::vector<std::uint8_t>& f)
{
    if (f.size() < 32) return false;
    if (long{U16Of(f, 24)} * U16Of(f, 26) > kLargestOutputPixels) return true;
    const std::size_t cameras = std::min<std::uint32_t>(U32At(f, 16), zelvo::kMaxRigCameras);
    for (std::size_t k = 0; k < cameras; ++k) {
        const std::size_t at = kHeaderBytes + kCameraBytes * k;
        if (at + 4 <= f.size() && long{U16Of(f, at)} * U16Of(f, at + 2) > kLargestFramePixels) return true;
    }
    return false;
}

// One camera frame as a host hands it over: I420 or NV12, rows padded or
// bottom-up, each plane in a block of its own sized exactly, so that the
// address sanitizer sees a read past any of them.
class RigFrame {
public:
    RigFrame(int w, int h, int layout, Rng& rng)
    {
        const bool nv12 = (layout & 1) != 0, bottomUp = (layout & 2) != 0;
        const int pad = (layout & 4) != 0 ? 3 : 0;
        const int planes = nv12 ? 2 : 3;
        const int rowBytes[3] = {w, nv12 ? w : w / 2, w / 2};
        const int rows[3] = {h, h / 2, h / 2};
        image_.format = nv12 ? ZELVO_FORMAT_NV12 : ZELVO_FORMAT_I420;
        for (int p = 0; p < planes; ++p) {
            const int stride = rowBytes[p] + pad;
            const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows[p] - 1) +
                                      static_cast<std::size_t>(rowBytes[p]);
            blocks_[p].reset(new std::uint8_t[bytes]);
            for (std::size_t i = 0; i < bytes; ++i) blocks_[p][i] = static_cast<std::uint8_t>(rng.Next() >> 24);
            std::uint8_t* first = blocks_[p].get();
            if (bottomUp) first += static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows[p] - 1);
            image_.planes[p] = first;
            image_.strides[p] = bottomUp ? -stride : stride;
        }
    }
    ZelvoImage image() const { return image_; }

private:
    std::unique_ptr<std::uint8_t[]> blocks_[3];
    ZelvoImage image_{};
};

// A packed I420 output of the window's size, exactly sized.
struct Output {
    Output(int width, int rows)
        : w(width), n(rows), bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows) * 3 / 2 + 1)
    {
    }
    // The frame equals the other's, and the guard byte is still g.
    bool SameFrame(const Output& other, std::uint8_t g) const
    {
        return bytes.back() == g && std::equal(bytes.begin(), bytes.end() - 1, other.bytes.begin());
    }
    ZelvoImage Image()
    {
        ZelvoImage im{};
        im.format = ZELVO_FORMAT_I420;
        const std::size_t luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(n);
        im.planes[0] = bytes.data();
        im.planes[1] = bytes.data() + luma;
        im.planes[2] = bytes.data() + luma + luma / 4;
        im.strides[0] = w;
        im.strides[1] = im.strides[2] = w / 2;
        return im;
    }
    int w, n;
    std::vector<std::uint8_t> bytes;  // the frame, then one guard byte
};

// An NV12 output of the window's size, exactly sized: the luma, then the
// U,V pairs, then one guard byte.
struct PairsOutput {
    PairsOutput(int width, int rows)
        : w(width), n(rows), bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows) * 3 / 2 + 1)
    {
    }
    ZelvoImage Image()
    {
        ZelvoImage im{};
        im.format = ZELVO_FORMAT_NV12;
        im.planes[0] = bytes.data();
        im.planes[1] = bytes.data() + static_cast<std::size_t>(w) * static_cast<std::size_t>(n);
        im.strides[0] = im.strides[1] = w;
        return im;
    }
    // The packed I420 frame's bytes, with U and V interleaved, and the
    // guard byte still g.
    bool SameFrame(const Output& packed, std::uint8_t g) const
    {
        const std::size_t luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(n), quarter = luma / 4;
        if (bytes.back() != g || !std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(luma),
                                             packed.bytes.begin()))
            return false;
        for (std::size_t k = 0; k < quarter; ++k)
            if (bytes[luma + 2 * k] != packed.bytes[luma + k] || bytes[luma + 2 * k + 1] != packed.bytes[luma + quarter + k])
                return false;
        return true;
    }
    int w, n;
    std::vector<std::uint8_t> bytes;
};

void ComposeAndCheck(CombineParam& c, const std::vector<RigFrame*>& frames, int mode, std::uint8_t bandByte)
{
    std::uint16_t w = 0, n = 0;
    ZF_CHECK(Zelvo_SetShowMode(static_cast<std::uint8_t>(mode), &c, &w, &n) == ZELVO_OK, "show mode %d", mode);
    const Window win = WindowOf(c);
    ZF_CHECK(w == win.x1 - win.x0 && n == win.y1 - win.y0, "window size");
    if (w == 0 || n == 0) return;
    std::vector<ZelvoImage> images;
    for (const RigFrame* f : frames) images.push_back(f->image());
    const auto count = static_cast<std::uint32_t>(images.size());

    Output expected(w, n);
    std::fill(expected.bytes.begin(), expected.bytes.end(), std::uint8_t{0xE1});
    ZelvoImage image = expected.Image();
    ZF_CHECK(zelvo::compose::ComposeRigWith(zelvo::compose::PlainRowKernels(), images.data(), count, &image, 0, 0xFFFF,
                                            &c) == ZELVO_OK,
             "the plain set refused a loaded rig");
    ZF_CHECK(expected.bytes.back() == 0xE1, "the plain set wrote past the output");

    // One frame too few: refused, nothing written.
    Output refused(w, n);
    std::fill(refused.bytes.begin(), refused.bytes.end(), std::uint8_t{0x3C});
    image = refused.Image();
    ZF_CHECK(Zelvo_ComposeRig(images.data(), count - 1, &image, 0, 0xFFFF, &c) == ZELVO_ERR_ARGUMENT,
             "one frame too few was taken");
    ZF_CHECK(std::all_of(refused.bytes.begin(), refused.bytes.end(), [](std::uint8_t b) { return b == 0x3C; }),
             "a refused call wrote");

    const int bandRows = 2 * (1 + (bandByte & 3));
    const bool backwards = (bandByte & 4) != 0;
    for (const zelvo::compose::NamedRowKernels& set : zelvo::compose::AvailableRowKernels()) {
        Output out(w, n);
        std::fill(out.bytes.begin(), out.bytes.end(), std::uint8_t{0x77});
        image = out.Image();
        ZF_CHECK(zelvo::compose::ComposeRigWith(set.kernels, images.data(), count, &image, 0, 0xFFFF, &c) == ZELVO_OK,
                 "%s refused", set.name);
        ZF_CHECK(out.SameFrame(expected, 0x77), "%s composes other bytes than the plain set (mode %d)", set.name, mode);

        std::fill(out.bytes.begin(), out.bytes.end(), std::uint8_t{0x77});
        const int bands = (n + bandRows - 1) / bandRows;
        for (int b = 0; b < bands; ++b) {
            const int first = (backwards ? bands - 1 - b : b) * bandRows;
            ZF_CHECK(zelvo::compose::ComposeRigWith(set.kernels, images.data(), count, &image,
                                                    static_cast<std::uint16_t>(first),
                                                    static_cast<std::uint16_t>(bandRows), &c) == ZELVO_OK,
                     "%s refused the band at %d", set.name, first);
        }
        ZF_CHECK(out.SameFrame(expected, 0x77), "%s in bands of %d rows composes other bytes", set.name, bandRows);

        // The same into U,V pairs.
        PairsOutput pairs(w, n);
        std::fill(pairs.bytes.begin(), pairs.bytes.end(), std::uint8_t{0x77});
        image = pairs.Image();
        ZF_CHECK(zelvo::compose::ComposeRigWith(set.kernels, images.data(), count, &image, 0, 0xFFFF, &c) == ZELVO_OK,
                 "%s refused an NV12 output", set.name);
        ZF_CHECK(pairs.SameFrame(expected, 0x77), "%s composes other bytes into an NV12 output", set.name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile scratch;
    TailReader in(data, size);
    const std::uint8_t failByte = in.Byte();
    const int failAt = failByte >= 0xF0 ? (failByte & 7) + 1 : 0;
    const std::uint8_t fixByte = in.Byte();
    const std::uint8_t modeByte = in.Byte();
    const std::uint8_t layoutByte = in.Byte();
    const std::uint32_t seed = in.U32();
    const std::uint8_t bandByte = in.Byte();
    std::vector<std::uint8_t> file(in.body(), in.body() + in.bodySize());

    // Mostly the length field and the CRC made to agree with the bytes.
    const bool fix = fixByte < 0xE0;
    if (fix && file.size() >= 16) PutU32At(file, 12, static_cast<std::uint32_t>(file.size()));
    if (fix && file.size() >= kHeaderBytes + 4)
        PutU32At(file, file.size() - 4, Crc(file.data(), file.size() - 4));
    if (TooLarge(file)) return 0;
    const bool crcMatches = file.size() >= 4 && U32At(file, file.size() - 4) == Crc(file.data(), file.size() - 4);
    scratch.Write(file.data(), file.size());

    AllocationGuard guard(failAt);
    CombineParam c;
    std::memset(&c, 0x5C, sizeof c);
    const std::uint8_t loaded = Zelvo_InitCombineParam(&c, scratch.path());
    Trace("load of %zu bytes (failing allocation %d): %d\n", file.size(), failAt, loaded);
    ZF_CHECK(loaded == ZELVO_OK || loaded == ZELVO_ERR_LOAD || loaded == ZELVO_ERR_MEMORY, "load result %d", loaded);
    const bool rig = file.size() >= 8 && std::memcmp(file.data(), "ZELVORIG", 8) == 0;
    if (rig && !crcMatches) ZF_CHECK(loaded != ZELVO_OK, "a rig file whose CRC does not match loaded");

    if (loaded == ZELVO_OK && rig) {
        const zelvo::WideTable* table = zelvo::WideTableOf(c);
        ZF_CHECK(table != nullptr && c.output != nullptr, "a loaded rig file gave no rig record");
        ZF_CHECK(c.mapWidth == U16Of(file, 24) && c.mapHeight == U16Of(file, 26), "output size");
        ZF_CHECK(c.fullStartX == 0 && c.fullEndX == c.mapWidth, "full window");
        ZF_CHECK(c.cropStartX <= c.cropEndX && c.cropEndX <= c.mapWidth && c.cropStartY <= c.cropEndY &&
                     c.cropEndY <= c.mapHeight,
                 "cropped window outside the output");
        ZF_CHECK((c.cropStartX | c.cropEndX | c.cropStartY | c.cropEndY) % 2 == 0, "cropped window bounds not even");
        ZelvoRigModel model{};
        ZelvoCamera cameras[zelvo::kMaxRigCameras];
        ZF_CHECK(Zelvo_GetRigModel(&c, &model, cameras, zelvo::kMaxRigCameras) == ZELVO_OK, "model of a rig record");
        ZF_CHECK(model.cameraCount == U32At(file, 16), "camera count");
        Rng rng(seed);
        std::vector<std::unique_ptr<RigFrame>> owned;
        std::vector<RigFrame*> frames;
        for (std::uint32_t k = 0; k < model.cameraCount; ++k) {
            ZF_CHECK(cameras[k].width == U16Of(file, kHeaderBytes + kCameraBytes * k) &&
                         cameras[k].height == U16Of(file, kHeaderBytes + kCameraBytes * k + 2),
                     "camera %u size", k);
            owned.push_back(std::make_unique<RigFrame>(cameras[k].width, cameras[k].height,
                                                       (layoutByte >> (k % 4)) & 7, rng));
            frames.push_back(owned.back().get());
        }
        const int mode = modeByte & 1;
        ComposeAndCheck(c, frames, mode, bandByte);
        ComposeAndCheck(c, frames, 1 - mode, bandByte >> 3);
    }
    ZF_CHECK(Zelvo_ReleaseRC(&c) == ZELVO_OK, "release");
    ZF_CHECK(c.map == nullptr && c.output == nullptr, "release left buffers");
    return 0;
}
