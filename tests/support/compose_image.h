// Frames as capture and decode interfaces hand them over, for the tests of
// Zelvo_ComposeImage: I420 or NV12 planes with any stride (equal to the
// row bytes, padded by an odd or a large amount, or negative for a
// bottom-up image), each plane in a buffer of its own that holds exactly
// the plane's rows, optionally against an inaccessible page before its
// first byte or after its last. Bytes between rows (padding) hold a
// marker, so that a test sees any write outside the described rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/compose_scene.h"
#include "support/compose_smooth.h"
#include "zelvo.h"

namespace zelvo_test {

// How one frame is laid out. A stride of 0 stands for the plane's row bytes.
struct ImageLayout {
    std::uint32_t format = ZELVO_FORMAT_I420;
    std::int32_t strides[3] = {0, 0, 0};

    std::string Describe() const
    {
        std::string s = format == ZELVO_FORMAT_NV12 ? "NV12" : "I420";
        s += std::string(" strides ") + std::to_string(strides[0]) + "/" + std::to_string(strides[1]);
        if (format != ZELVO_FORMAT_NV12) s += std::string("/") + std::to_string(strides[2]);
        return s;
    }
};

inline constexpr std::uint8_t kPaddingMarker = 0x5A;

// Row bytes of plane i of a frame `width` pixels wide.
inline int RowBytesOf(std::uint32_t format, int plane, int width)
{
    if (plane == 0) return width;
    return format == ZELVO_FORMAT_NV12 ? 2 * (width / 2) : width / 2;
}

// A stride for a plane of rowBytes bytes per row: equal to them, padded by
// an odd or a large amount, now and then beyond 16 bits, and now and then
// negative.
inline std::int32_t RandomStride(std::mt19937& rng, int rowBytes)
{
    std::int32_t s = rowBytes;
    if (UniformInt(rng, 0, 23) == 0) {
        s = 32768 + UniformInt(rng, 0, 3000);
    } else {
        switch (UniformInt(rng, 0, 4)) {
        case 0: break;
        case 1: s += 2 * UniformInt(rng, 0, 8) + 1; break;  // odd padding
        case 2: s += UniformInt(rng, 1, 16); break;
        case 3: s += UniformInt(rng, 64, 700); break;       // large padding
        default: s = std::max(s, 1) * UniformInt(rng, 2, 3) + 1; break;
        }
    }
    if (UniformInt(rng, 0, 3) == 0) s = -s;  // bottom-up
    return s;
}

inline ImageLayout RandomLayout(std::mt19937& rng, int width)
{
    ImageLayout l;
    l.format = UniformInt(rng, 0, 1) == 0 ? ZELVO_FORMAT_I420 : ZELVO_FORMAT_NV12;
    const int planes = l.format == ZELVO_FORMAT_NV12 ? 2 : 3;
    for (int i = 0; i < planes; ++i) l.strides[i] = RandomStride(rng, RowBytesOf(l.format, i, width));
    // U and V planes mostly share their stride, as most hosts lay them out.
    if (planes == 3 && UniformInt(rng, 0, 3) != 0) l.strides[2] = l.strides[1];
    return l;
}

// The packed I420 layout (what Zelvo_GetCombineImage reads and writes).
inline ImageLayout PackedLayout()
{
    return ImageLayout{};
}

// One frame of width x rows in the given layout.
class DescribedFrame {
public:
    // guard: 0 none, 1 an inaccessible page after each plane's last byte,
    // 2 one before its first byte (ignored where there are no such pages).
    DescribedFrame(const ImageLayout& layout, int width, int rows, int guard = 0)
        : layout_(layout), width_(width), rows_(rows)
    {
        image_.format = layout.format;
        const int planes = PlaneCount();
        for (int i = 0; i < planes; ++i) {
            Plane& p = plane_[i];
            p.rowBytes = RowBytesOf(layout.format, i, width);
            p.rows = i == 0 ? rows : rows / 2;
            p.stride = layout.strides[i] != 0 ? layout.strides[i] : p.rowBytes;
            const std::size_t magnitude = static_cast<std::size_t>(p.stride < 0 ? -std::int64_t{p.stride} : p.stride);
            p.size = p.rows > 0 ? (static_cast<std::size_t>(p.rows) - 1) * magnitude + static_cast<std::size_t>(p.rowBytes)
                                : 0;
            p.data = Allocate(std::max<std::size_t>(p.size, 1), guard);
            std::fill(p.data, p.data + p.size, kPaddingMarker);
            // Row 0 is the top row: the last one in memory when bottom-up.
            std::uint8_t* first = p.data + (p.stride < 0 && p.rows > 0 ? (static_cast<std::size_t>(p.rows) - 1) * magnitude : 0);
            image_.planes[i] = first;
            image_.strides[i] = p.stride;
        }
    }
    DescribedFrame(const DescribedFrame&) = delete;
    DescribedFrame& operator=(const DescribedFrame&) = delete;

    ZelvoImage* Image() { return &image_; }
    const ImageLayout& Layout() const { return layout_; }

    // Row r of plane i.
    std::uint8_t* Row(int i, int r) { return image_.planes[i] + std::ptrdiff_t{r} * plane_[i].stride; }

    // Writes packed I420 planes (width x rows luma, width/2 x rows/2
    // chroma) into the described rows.
    void Load(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v)
    {
        const std::size_t w = static_cast<std::size_t>(width_), cw = w / 2;
        for (int r = 0; r < rows_; ++r) std::memcpy(Row(0, r), y + r * w, w);
        for (int r = 0; r < rows_ / 2; ++r) {
            if (layout_.format == ZELVO_FORMAT_NV12) {
                std::uint8_t* row = Row(1, r);
                for (std::size_t k = 0; k < cw; ++k) {
                    row[2 * k] = u[r * cw + k];
                    row[2 * k + 1] = v[r * cw + k];
                }
            } else {
                std::memcpy(Row(1, r), u + r * cw, cw);
                std::memcpy(Row(2, r), v + r * cw, cw);
            }
        }
    }

    // Fills every byte outside the described rows with random noise (for
    // inputs: a read of padding would then show in the result).
    void ScramblePadding(std::mt19937& rng)
    {
        ForEachPaddingByte([&](std::uint8_t& b) { b = static_cast<std::uint8_t>(UniformInt(rng, 0, 255)); });
    }

    // The described rows as a packed I420 frame: luma, then U, then V.
    std::vector<std::uint8_t> Packed()
    {
        const std::size_t w = static_cast<std::size_t>(width_), cw = w / 2;
        const std::size_t n = static_cast<std::size_t>(rows_), cn = n / 2;
        std::vector<std::uint8_t> out(w * n + 2 * cw * cn);
        std::uint8_t* u = out.data() + w * n;
        std::uint8_t* v = u + cw * cn;
        for (std::size_t r = 0; r < n; ++r) std::memcpy(out.data() + r * w, Row(0, int(r)), w);
        for (std::size_t r = 0; r < cn; ++r) {
            if (layout_.format == ZELVO_FORMAT_NV12) {
                const std::uint8_t* row = Row(1, int(r));
                for (std::size_t k = 0; k < cw; ++k) {
                    u[r * cw + k] = row[2 * k];
                    v[r * cw + k] = row[2 * k + 1];
                }
            } else {
                std::memcpy(u + r * cw, Row(1, int(r)), cw);
                std::memcpy(v + r * cw, Row(2, int(r)), cw);
            }
        }
        return out;
    }

    // Fills the described rows with value (padding keeps the marker).
    void FillRows(std::uint8_t value)
    {
        for (int i = 0; i < PlaneCount(); ++i)
            for (int r = 0; r < plane_[i].rows; ++r)
                std::memset(Row(i, r), value, static_cast<std::size_t>(plane_[i].rowBytes));
    }

    // The first byte outside the described rows that no longer holds the
    // marker, as "plane i offset k", or an empty string.
    std::string DamagedPadding()
    {
        std::string found;
        ForEachPaddingByte([&](std::uint8_t& b, int i, std::size_t k) {
            if (found.empty() && b != kPaddingMarker)
                found = "plane " + std::to_string(i) + " offset " + std::to_string(k);
        });
        return found;
    }

    // Every byte of every buffer (rows and padding), for comparing whole frames.
    std::vector<std::uint8_t> AllBytes() const
    {
        std::vector<std::uint8_t> all;
        for (int i = 0; i < PlaneCount(); ++i) all.insert(all.end(), plane_[i].data, plane_[i].data + plane_[i].size);
        return all;
    }

private:
    struct Plane {
        int rowBytes = 0;
        int rows = 0;
        std::int32_t stride = 0;
        std::size_t size = 0;
        std::uint8_t* data = nullptr;
    };

    int PlaneCount() const { return layout_.format == ZELVO_FORMAT_NV12 ? 2 : 3; }

    std::uint8_t* Allocate(std::size_t size, int guard)
    {
#if defined(__unix__)
        if (guard != 0) {
            guarded_.push_back(std::make_unique<GuardedBytes>(size, guard == 2));
            if (guarded_.back()->ok()) return guarded_.back()->data();
        }
#endif
        (void)guard;
        owned_.push_back(std::make_unique<std::uint8_t[]>(size));
        return owned_.back().get();
    }

    template <class Fn>
    void ForEachPaddingByte(Fn&& fn)
    {
        for (int i = 0; i < PlaneCount(); ++i) {
            const Plane& p = plane_[i];
            std::vector<bool> inRow(p.size, false);
            for (int r = 0; r < p.rows; ++r) {
                const std::size_t start = static_cast<std::size_t>(Row(i, r) - p.data);
                for (int k = 0; k < p.rowBytes; ++k) inRow[start + static_cast<std::size_t>(k)] = true;
            }
            for (std::size_t k = 0; k < p.size; ++k) {
                if (inRow[k]) continue;
                if constexpr (std::is_invocable_v<Fn, std::uint8_t&, int, std::size_t>)
                    fn(p.data[k], i, k);
                else
                    fn(p.data[k]);
            }
        }
    }

    ImageLayout layout_;
    int width_;
    int rows_;
    ZelvoImage image_{};
    Plane plane_[3];
    std::vector<std::unique_ptr<std::uint8_t[]>> owned_;
#if defined(__unix__)
    std::vector<std::unique_ptr<GuardedBytes>> guarded_;
#endif
};

// The three cameras of a scene in the given layouts.
struct DescribedCameras {
    std::unique_ptr<DescribedFrame> left, centre, right;

    DescribedCameras(const Scene& s, const ImageLayout& l, const ImageLayout& c, const ImageLayout& r, int guard,
                     std::mt19937& rng)
        : left(std::make_unique<DescribedFrame>(l, s.W, s.H, guard)),
          centre(std::make_unique<DescribedFrame>(c, s.W, s.H, guard)),
          right(std::make_unique<DescribedFrame>(r, s.W, s.H, guard))
    {
        left->Load(s.leftY.data(), s.leftU.data(), s.leftV.data());
        centre->Load(s.centerY.data(), s.centerU.data(), s.centerV.data());
        right->Load(s.rightY.data(), s.rightU.data(), s.rightV.data());
        left->ScramblePadding(rng);
        centre->ScramblePadding(rng);
        right->ScramblePadding(rng);
    }
};

// The window of the scene's mode: its width and height.
inline void WindowSize(const Scene& s, int* w, int* n)
{
    const CombineParam& c = s.context;
    *w = c.showMode == 0 ? c.fullEndX - c.fullStartX : c.cropEndX - c.cropStartX;
    *n = c.showMode == 0 ? c.mapHeight : c.cropEndY - c.cropStartY;
}

// The model's packed frame of the scene's window (luma, U, V), and its code.
inline std::vector<std::uint8_t> ExpectedPacked(const Scene& s, std::uint8_t* code)
{
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(1, s.OutputSize()), Scene::kUntouched);
    *code = ReferenceCompose(s.Planes(), static_cast<std::uint16_t>(s.W), static_cast<std::uint16_t>(s.H), &s.context,
                             buffer.data());
    int w, n;
    WindowSize(s, &w, &n);
    if (*code != 0 || w <= 0 || n <= 0) return {};
    const std::size_t luma = std::size_t(w) * std::size_t(n), chroma = std::size_t(w / 2) * std::size_t(n / 2);
    std::vector<std::uint8_t> packed(luma + 2 * chroma);
    std::copy(buffer.begin(), buffer.begin() + static_cast<long>(luma + chroma), packed.begin());
    std::copy(buffer.begin() + static_cast<long>(luma * 5 / 4), buffer.begin() + static_cast<long>(luma * 5 / 4 + chroma),
              packed.begin() + static_cast<long>(luma + chroma));
    return packed;
}

}  // namespace zelvo_test
