/*
 * Works out, for each row of the output, which cameras supply which columns and from where in
 * their planes, and packs the result into one table. Build plans the luma rows and then the
 * half-height chroma rows through a single RowPlanner. Within a row, coverage and entries come
 * first, then margins and owners, then blend zones, then spans; each step reads buffers the one
 * before it filled, so their order is fixed. Spans and entries grow in vectors that Build owns.
 * The coverage gathered on the way also gives the crop window and shows a camera that sees
 * nothing.
 */
#include "config/rig_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/memory.h"
#include "config/rig_math.h"

namespace zelvo::rig {

namespace {

constexpr std::uint8_t kNobody = 0xFF;

// A position rounded to 1/256 pixel as the entry of its 2 x 2
// neighbourhood inside a plane of w x h (w, h >= 2): a position on the
// last column or row takes the neighbourhood before it, with all the
// weight on its second column or row.
WideEntry EntryAt(double px, double py, int w, int h) noexcept
{
    // Adding 0.5 and truncating rounds to nearest because positions are not negative. 10.3 gives
    // 2637, that is column 10 and 77/256, so the first column's weight is 179.
    const auto qx = static_cast<long long>(px * 256.0 + 0.5);
    const auto qy = static_cast<long long>(py * 256.0 + 0.5);
    long long x = qx >> 8, y = qy >> 8;
    int wx = 256 - static_cast<int>(qx & 255), wy = 256 - static_cast<int>(qy & 255);
    // Rounding can also reach the last column from just before it: 1918.999 in a width of 1920
    // becomes 1919, and the entry is column 1918 with weight 0.
    if (x >= w - 1) {
        x = w - 2;
        wx = 0;
    }
    if (y >= h - 1) {
        y = h - 2;
        wy = 0;
    }
    return WideEntry{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(wx),
                     static_cast<std::uint16_t>(wy)};
}

// What one column of a plane row became.
struct Column {
    std::uint8_t kind;
    std::uint8_t first;
    std::uint8_t second;
    std::int32_t weight;   // blend: the first camera's weight
    std::uint32_t divisor; // blend: the zone's width
};

// Works out one plane row (luma, or chroma samples) and appends its spans
// and entries.
class RowPlanner {
public:
    // The buffers are sized here for a luma row and reused from row to row. The sines and cosines
    // depend on the column alone, so they are not worked out again for each row. `rig`, `spans`
    // and `entries` are held by reference and must outlive the planner.
    RowPlanner(const RigGeometry& rig, std::vector<WideSpan>& spans, std::vector<WideEntry>& entries)
        : rig_(rig), spans_(spans), entries_(entries)
    {
        const int n = rig.width;
        const int cams = rig.cameraCount;
        sinT_.resize(static_cast<std::size_t>(n));
        cosT_.resize(static_cast<std::size_t>(n));
        for (int u = 0; u < n; ++u) {
            const double t = (u - rig.centreX) / rig.scale;
            sinT_[static_cast<std::size_t>(u)] = Sine(t);
            cosT_[static_cast<std::size_t>(u)] = Cosine(t);
        }
        scratch_.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(cams));
        covered_.resize(static_cast<std::size_t>(n));
        margin_.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(cams));
        owner_.resize(static_cast<std::size_t>(n));
        columns_.resize(static_cast<std::size_t>(n));
    }

    // Plans plane row `row`: luma row row (chroma false), or the row of
    // chroma samples row (chroma true), and returns the row's span count.
    // Covered() then tells, per column, the cameras covering it as bits.
    std::uint32_t Plan(int row, bool chroma)
    {
        const int n = chroma ? rig_.width / 2 : rig_.width;
        Project(row, chroma, n);
        Margins(n);
        const std::size_t before = spans_.size();
        Seams(n, chroma ? rig_.blendWidth / 2 : rig_.blendWidth);
        Emit(n);
        return static_cast<std::uint32_t>(spans_.size() - before);
    }

    // The next Plan overwrites this buffer. After a chroma row just the first half is current.
    const std::vector<std::uint8_t>& Covered() const noexcept { return covered_; }
    const std::vector<std::uint8_t>& Owners() const noexcept { return owner_; }

private:
    // Each camera's entry and coverage at every column of the row.
    void Project(int row, bool chroma, int n)
    {
        const int cams = rig_.cameraCount;
        // Chroma row j lies midway between luma rows 2j and 2j + 1, and its columns on the even
        // luma columns: row 3, column 5 looks along (10, 6.5).
        const double v = chroma ? 2.0 * row + 0.5 : static_cast<double>(row);
        const double b = (v - rig_.centreY) / rig_.scale;
        const double sinB = Sine(b), cosB = Cosine(b);
        for (int x = 0; x < n; ++x) {
            const int u = chroma ? 2 * x : x;
            Direction d{};
            switch (rig_.projection) {
            case ZELVO_PROJECTION_CYLINDRICAL:
                d = Direction{sinT_[static_cast<std::size_t>(u)], b, cosT_[static_cast<std::size_t>(u)]};
                break;
            case ZELVO_PROJECTION_SPHERICAL:
                d = Direction{cosB * sinT_[static_cast<std::size_t>(u)], sinB,
                              cosB * cosT_[static_cast<std::size_t>(u)]};
                break;
            default: d = Direction{(u - rig_.centreX) / rig_.scale, b, 1.0}; break;
            }
            std::uint8_t bits = 0;
            for (int k = 0; k < cams; ++k) {
                const CameraGeometry& cam = rig_.cameras[k];
                double px = 0, py = 0;
                // The camera's entry from an earlier row may still be in `scratch_`. The cleared
                // coverage bit keeps it from being used, since spans name a camera just where its
                // bit is set.
                if (!CameraPosition(cam, d, &px, &py)) continue;
                bits = static_cast<std::uint8_t>(bits | 1u << k);
                WideEntry& e = scratch_[Index(k, x)];
                if (chroma) {
                    // The camera's chroma sample (i, j) sits at its luma
                    // position (2i, 2j + 0.5).
                    const int cw = cam.width / 2, ch = cam.height / 2;
                    // Luma positions near the border can fall outside the chroma samples: px =
                    // 1919 in a width of 1920 gives 959.5, which becomes 959, and py = 0 gives
                    // -0.25, which becomes 0.
                    const double qx = std::min(std::max(px / 2.0, 0.0), cw - 1.0);
                    const double qy = std::min(std::max((py - 0.5) / 2.0, 0.0), ch - 1.0);
                    e = EntryAt(qx, qy, cw, ch);
                } else {
                    e = EntryAt(px, py, cam.width, cam.height);
                }
            }
            covered_[static_cast<std::size_t>(x)] = bits;
        }
    }

    std::size_t Index(int camera, int x) const noexcept
    {
        // The stride is the luma width for chroma rows as well.
        return static_cast<std::size_t>(camera) * static_cast<std::size_t>(rig_.width) + static_cast<std::size_t>(x);
    }

    bool Covers(int camera, int x) const noexcept
    {
        return (covered_[static_cast<std::size_t>(x)] >> camera & 1u) != 0;
    }

    int Wrap(int x, int n) const noexcept { return ((x % n) + n) % n; }

    // Per camera and column: columns from the column to the nearer end of
    // the camera's run of covered columns, the column itself counted (0
    // where it does not cover; n for a run around a whole ring). The owner
    // is the camera of the largest, the lower index on a tie.
    void Margins(int n)
    {
        const int cams = rig_.cameraCount;
        // The forward pass counts columns from the start of a run into `left`, the backward pass
        // counts from its end, and the smaller count is the margin. A run over columns 10 to 14
        // gets 1, 2, 3, 2, 1. On a flat output the image edge ends a run.
        std::vector<std::int32_t>& left = work_;
        left.assign(static_cast<std::size_t>(n), 0);
        for (int k = 0; k < cams; ++k) {
            std::int32_t* m = &margin_[Index(k, 0)];
            int coveredCount = 0;
            for (int x = 0; x < n; ++x) coveredCount += Covers(k, x) ? 1 : 0;
            if (coveredCount == 0) {
                std::fill(m, m + n, 0);
                continue;
            }
            // A run around the whole ring has no end to measure from. It must be taken out here,
            // because the search for an uncovered column below would find none and run past the
            // buffer.
            if (rig_.ring && coveredCount == n) {
                std::fill(m, m + n, n);
                continue;
            }
            // On a ring, start the passes at an uncovered column.
            int start = 0;
            // Starting inside a run that crosses column 0 would cut it in two and give its middle
            // small margins.
            if (rig_.ring)
                while (Covers(k, start)) ++start;
            int run = 0;
            for (int i = 0; i < n; ++i) {
                const int x = rig_.ring ? Wrap(start + i, n) : i;
                run = Covers(k, x) ? run + 1 : 0;
                left[static_cast<std::size_t>(x)] = run;
            }
            run = 0;
            for (int i = n - 1; i >= 0; --i) {
                const int x = rig_.ring ? Wrap(start + i, n) : i;
                run = Covers(k, x) ? run + 1 : 0;
                m[x] = std::min(run, left[static_cast<std::size_t>(x)]);
            }
        }
        for (int x = 0; x < n; ++x) {
            std::uint8_t best = kNobody;
            std::int32_t bestMargin = 0;
            for (int k = 0; k < cams; ++k) {
                const std::int32_t mk = margin_[Index(k, x)];
                // With a start of 0 and a strict comparison, a camera that does not cover the
                // column cannot win, and a column without coverage stays kNobody.
                if (mk > bestMargin) {
                    bestMargin = mk;
                    best = static_cast<std::uint8_t>(k);
                }
            }
            owner_[static_cast<std::size_t>(x)] = best;
        }
    }

    std::uint8_t OwnerAt(int x, int n) const noexcept
    {
        if (!rig_.ring && (x < 0 || x >= n)) return kNobody;
        return owner_[static_cast<std::size_t>(Wrap(x, n))];
    }

    // Length of the run of columns owned like column x, to either side, up
    // to n.
    int RunLength(int x, int n) const noexcept
    {
        const std::uint8_t o = OwnerAt(x, n);
        int length = 1;
        // The bound n stops the walk when one camera owns a whole ring.
        for (int y = x - 1; length < n && OwnerAt(y, n) == o; --y) ++length;
        for (int y = x + 1; length < n && OwnerAt(y, n) == o; ++y) ++length;
        return length;
    }

    // Every column's kind; blend zones around each change of owner.
    void Seams(int n, int zoneWidth)
    {
        for (int x = 0; x < n; ++x) {
            const std::uint8_t o = owner_[static_cast<std::size_t>(x)];
            columns_[static_cast<std::size_t>(x)] = Column{o == kNobody ? kWideUncovered : kWideCamera, o, 0, 0, 0};
        }
        if (zoneWidth <= 0) return;
        // An odd chroma zone, such as 3 from a blend width of 6, puts its extra column to the
        // right of the seam.
        const int halfLeft = zoneWidth / 2;
        const int halfRight = zoneWidth - halfLeft;
        // On a ring, s = n is the seam between column n - 1 and column 0.
        const int lastSeam = rig_.ring ? n : n - 1;
        for (int s = 1; s <= lastSeam; ++s) {
            const std::uint8_t a = OwnerAt(s - 1, n);
            const std::uint8_t b = OwnerAt(s, n);
            if (a == kNobody || b == kNobody || a == b) continue;
            // A run between two seams is shared out so that their zones cannot overlap: of 5
            // columns, the seam on its left may take (5 + 1) / 2 = 3 and the seam on its right 5 /
            // 2 = 2. A zone also stops at the first column the other camera does not cover, so
            // both cameras have an entry throughout. It may shrink to nothing, which leaves a hard
            // cut.
            const int runA = RunLength(s - 1, n);
            const int runB = RunLength(s, n);
            int l = 0;
            while (l < halfLeft && l < runA / 2 && Covers(b, Wrap(s - 1 - l, n))) ++l;
            int r = 0;
            while (r < halfRight && r < (runB + 1) / 2 && Covers(a, Wrap(s + r, n))) ++r;
            const int zoneStart = s - l;
            const int width = l + r;
            // The first camera's weight falls from `width` to 1: a zone of 8 starting at column
            // 100 gives 8 at 100 and 1 at 107. On a ring `u` may leave the range 0 to n - 1; the
            // weight follows the unwrapped position, so the fade carries on across column 0.
            for (int u = zoneStart; u < zoneStart + width; ++u) {
                Column& c = columns_[static_cast<std::size_t>(Wrap(u, n))];
                c = Column{kWideBlend, a, b, zoneStart + width - u, static_cast<std::uint32_t>(width)};
            }
        }
    }

    // Spans of equal kind and cameras (blend: weights falling by one a
    // column), with their entries.
    void Emit(int n)
    {
        int x = 0;
        while (x < n) {
            const Column& c = columns_[static_cast<std::size_t>(x)];
            int end = x + 1;
            while (end < n) {
                const Column& d = columns_[static_cast<std::size_t>(end)];
                if (d.kind != c.kind || d.first != c.first) break;
                if (c.kind == kWideBlend &&
                    (d.second != c.second || d.divisor != c.divisor || d.weight != c.weight - (end - x)))
                    break;
                ++end;
            }
            WideSpan span{};
            span.begin = static_cast<std::uint16_t>(x);
            span.end = static_cast<std::uint16_t>(end);
            span.kind = c.kind;
            if (c.kind != kWideUncovered) {
                span.first = c.first;
                // An index and not a pointer, since the vector may move as it grows. The first
                // camera's entries lie in column order, followed in a blend by the second's.
                span.entries = static_cast<std::uint32_t>(entries_.size());
                for (int i = x; i < end; ++i) entries_.push_back(scratch_[Index(c.first, i)]);
            }
            if (c.kind == kWideBlend) {
                span.second = c.second;
                span.secondEntries = static_cast<std::uint32_t>(entries_.size());
                for (int i = x; i < end; ++i) entries_.push_back(scratch_[Index(c.second, i)]);
                // The weight at column x is `fadeOrigin` - x, so the zone of 8 from column 100
                // stores 108. On a ring of 4096 columns a zone starting at 4092 becomes two spans,
                // with origin 4100 at the right edge and 4 from column 0.
                span.fadeOrigin = c.weight + x;
                span.fadeDivisor = c.divisor;
            }
            spans_.push_back(span);
            x = end;
        }
    }

    const RigGeometry& rig_;
    std::vector<WideSpan>& spans_;
    std::vector<WideEntry>& entries_;
    std::vector<double> sinT_, cosT_;
    std::vector<WideEntry> scratch_;
    std::vector<std::uint8_t> covered_;
    std::vector<std::int32_t> margin_;
    std::vector<std::int32_t> work_;
    std::vector<std::uint8_t> owner_;
    std::vector<Column> columns_;
};

// The largest rectangle of good 2 x 2 blocks (row by row, the largest
// rectangle under the histogram of good blocks above each block); the
// first found of the largest area.
CropWindow LargestRectangle(const std::vector<std::uint8_t>& good, int bw, int bh)
{
    // The extra column stays at height 0 and empties the stack at the end of each row.
    std::vector<int> height(static_cast<std::size_t>(bw) + 1, 0);
    std::vector<int> stack;
    stack.reserve(static_cast<std::size_t>(bw) + 1);
    long long bestArea = 0;
    CropWindow best{0, 0, 0, 0};
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            const bool g = good[static_cast<std::size_t>(by) * static_cast<std::size_t>(bw) + static_cast<std::size_t>(bx)] != 0;
            height[static_cast<std::size_t>(bx)] = g ? height[static_cast<std::size_t>(bx)] + 1 : 0;
        }
        height[static_cast<std::size_t>(bw)] = 0;
        stack.clear();
        for (int bx = 0; bx <= bw; ++bx) {
            // The stack holds columns of strictly rising height. A popped column's rectangle
            // reaches from just after the new top of the stack to just before `bx`. With heights
            // 2, 3, 1, column 2 pops column 1 (area 3) and then column 0 (height 2 over two
            // columns, area 4).
            while (!stack.empty() && height[static_cast<std::size_t>(stack.back())] >= height[static_cast<std::size_t>(bx)]) {
                const int h = height[static_cast<std::size_t>(stack.back())];
                stack.pop_back();
                const int left = stack.empty() ? 0 : stack.back() + 1;
                const long long area = static_cast<long long>(h) * (bx - left);
                if (area > bestArea) {
                    bestArea = area;
                    // Blocks become pixels with exclusive ends: a rectangle of 2 x 2 blocks from
                    // block column 0 whose last block row is 4 gives x 0 to 4 and y 6 to 10.
                    best = CropWindow{static_cast<std::uint16_t>(2 * left), static_cast<std::uint16_t>(2 * bx),
                                      static_cast<std::uint16_t>(2 * (by - h + 1)), static_cast<std::uint16_t>(2 * (by + 1))};
                }
            }
            stack.push_back(bx);
        }
    }
    return best;
}

// With `keep` false this finds the crop window and an empty camera without making a table; the
// spans and entries are dropped after each row to hold memory down.
std::uint8_t Build(const ZelvoRigModel& model, bool keep, BuiltTable* built)
{
    const RigGeometry rig = GeometryOf(model);
    const int w = rig.width, h = rig.height;
    std::vector<WideSpan> spans;
    std::vector<WideEntry> entries;
    std::vector<WideRow> rows(static_cast<std::size_t>(h) + static_cast<std::size_t>(h / 2));
    RowPlanner planner(rig, spans, entries);
    const int bw = w / 2, bh = h / 2;
    // A block starts good and is struck out when one of its four luma positions or its chroma
    // sample is covered by no camera.
    std::vector<std::uint8_t> good(static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh), 1);
    std::uint32_t seen = 0;
    for (int y = 0; y < h; ++y) {
        // Read before Plan, which appends the row's spans from this index on.
        const auto first = static_cast<std::uint32_t>(spans.size());
        rows[static_cast<std::size_t>(y)] = WideRow{first, planner.Plan(y, false)};
        const std::vector<std::uint8_t>& covered = planner.Covered();
        for (int x = 0; x < w; ++x) {
            seen |= covered[static_cast<std::size_t>(x)];
            if (covered[static_cast<std::size_t>(x)] == 0)
                good[static_cast<std::size_t>(y / 2) * static_cast<std::size_t>(bw) + static_cast<std::size_t>(x / 2)] = 0;
        }
        if (!keep) {
            spans.clear();
            entries.clear();
        }
    }
    for (int j = 0; j < h / 2; ++j) {
        const auto first = static_cast<std::uint32_t>(spans.size());
        rows[static_cast<std::size_t>(h + j)] = WideRow{first, planner.Plan(j, true)};
        const std::vector<std::uint8_t>& covered = planner.Covered();
        for (int i = 0; i < bw; ++i)
            if (covered[static_cast<std::size_t>(i)] == 0)
                good[static_cast<std::size_t>(j) * static_cast<std::size_t>(bw) + static_cast<std::size_t>(i)] = 0;
        if (!keep) {
            spans.clear();
            entries.clear();
        }
    }
    // An empty camera is no error here: the lowest such index is reported beside ZELVO_OK and the
    // caller decides, as LoadRigBytes does by refusing the file. A camera that covers some luma
    // position but owns none does not count as empty.
    built->emptyCamera = -1;
    for (int k = 0; k < rig.cameraCount; ++k)
        if ((seen >> k & 1u) == 0) {
            built->emptyCamera = k;
            break;
        }
    built->crop = LargestRectangle(good, bw, bh);
    built->table = nullptr;
    if (!keep) return ZELVO_OK;

    // One block: the header, the rows, the spans, the entries.
    const std::uint64_t headerBytes = (sizeof(WideTable) + 15) / 16 * 16;
    // Rounding a part up to a multiple of 16, as 100 to 112, makes the next one start at such an
    // offset.
    const std::uint64_t rowBytes = (rows.size() * sizeof(WideRow) + 15) / 16 * 16;
    const std::uint64_t spanBytes = (spans.size() * sizeof(WideSpan) + 15) / 16 * 16;
    const std::uint64_t entryBytes = entries.size() * sizeof(WideEntry);
    const std::uint64_t total = headerBytes + rowBytes + spanBytes + entryBytes;
    auto* block = static_cast<unsigned char*>(AllocateBytes(total));
    if (block == nullptr) return ZELVO_ERR_MEMORY;
    auto* table = new (block) WideTable{};
    auto* rowCopy = reinterpret_cast<WideRow*>(block + headerBytes);
    auto* spanCopy = reinterpret_cast<WideSpan*>(block + headerBytes + rowBytes);
    auto* entryCopy = reinterpret_cast<WideEntry*>(block + headerBytes + rowBytes + spanBytes);
    if (!rows.empty()) std::memcpy(rowCopy, rows.data(), rows.size() * sizeof(WideRow));
    if (!spans.empty()) std::memcpy(spanCopy, spans.data(), spans.size() * sizeof(WideSpan));
    if (!entries.empty()) std::memcpy(entryCopy, entries.data(), entries.size() * sizeof(WideEntry));
    table->model = model;
    // The caller's camera array may go away before the table does; the copies are in
    // `table->cameras`.
    table->model.cameras = nullptr;
    for (int k = 0; k < rig.cameraCount; ++k) table->cameras[k] = model.cameras[k];
    table->cameraCount = static_cast<std::uint32_t>(rig.cameraCount);
    for (int k = 0; k < rig.cameraCount; ++k) {
        table->cameraWidth[k] = static_cast<std::uint16_t>(rig.cameras[k].width);
        table->cameraHeight[k] = static_cast<std::uint16_t>(rig.cameras[k].height);
    }
    table->width = static_cast<std::uint16_t>(w);
    table->height = static_cast<std::uint16_t>(h);
    table->rows = rowCopy;
    table->spans = spanCopy;
    table->entries = entryCopy;
    table->spanCount = spans.size();
    table->entryCount = entries.size();
    table->bytes = total;
    built->table = table;
    return ZELVO_OK;
}

}  // namespace

std::uint8_t BuildWideTable(const ZelvoRigModel& model, bool keep, BuiltTable* built) noexcept
{
    *built = BuiltTable{nullptr, CropWindow{0, 0, 0, 0}, -1};
    // The vectors may throw, and an exception leaving a noexcept function would end the program.
    // The result was reset above and gets its table last, so a failure leaves a null table.
    try {
        return Build(model, keep, built);
    } catch (const std::bad_alloc&) {
        return ZELVO_ERR_MEMORY;
    } catch (...) {
        return ZELVO_ERR_MEMORY;
    }
}

// One call frees the rows, spans and entries too, as they share the header's block.
void ReleaseWideTable(void* block) noexcept { FreeBytes(block); }

}  // namespace zelvo::rig
