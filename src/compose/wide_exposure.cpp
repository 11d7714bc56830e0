// Exposure and colour matching on rig records: the state, its measuring
// and the exports that reach it (Zelvo_SetEnhancedMode on a rig record,
// Zelvo_MeasureRigExposure, Zelvo_GetRigCorrections).
//
// Neighbouring cameras see the same scene in their blend zones. A
// measurement sums, over the zones' pixels that are neither dark nor
// bright, each camera's luma above video black and its chroma, per pair of
// cameras. The middle camera ((n - 1) / 2) keeps gain 1; every other
// camera, reached from the middle one pair by pair, gets the gain that
// makes its sum above black that of the camera it was reached from (as
// corrected), and the chroma offsets that make its corrected means the
// same. Each correction then moves towards its target as the three-camera
// mode's do (the first measurement taken as it is). Integer arithmetic
// throughout, so that every platform gives the same corrections and the
// same bytes.
#include "compose/wide_exposure.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/memory.h"
#include "common/record_slots.h"
#include "compose/enhance.h"
#include "compose/enhance_state.h"
#include "compose/wide_kernels.h"

namespace zelvo::compose {

namespace {

WideExposure* WideStateOf(const CombineParam& record) noexcept
{
    return static_cast<WideExposure*>(RecordSlotOf(record, RecordSlot::kWideExposure));
}

void ReleaseState(void* block) noexcept { FreeBytes(block); }

std::uint8_t Clamp255(std::int64_t v) noexcept { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// Y' = 16 + gain (Y - 16), C' = 128 + gain (C - 128) + offset, rounded.
void BuildTables(WideExposure& s) noexcept
{
    for (std::uint32_t k = 0; k < s.cameraCount; ++k) {
        const SideCorrection& c = s.cameras[k];
        for (int v = 0; v < 256; ++v) {
            s.tables[k][0][v] = Clamp255(kVideoBlack + ((c.gain * (v - kVideoBlack) + 32768) >> 16));
            const std::int64_t scaled = (c.gain * (v - 128)) >> 8;  // 256ths
            s.tables[k][1][v] = Clamp255((128 * 256 + scaled + c.offsetU + 128) >> 8);
            s.tables[k][2][v] = Clamp255((128 * 256 + scaled + c.offsetV + 128) >> 8);
        }
    }
}

// Sums over the pixels two cameras share, each in its own terms.
struct PairSums {
    std::int64_t luma[2];    // sum of Y - 16
    std::int64_t u[2];
    std::int64_t v[2];
    std::int64_t lumaCount;
    std::int64_t chromaCount;
};

struct Views {
    FrameView frames[kMaxRigCameras];
};

void MeasureRows(const WideTable& t, const Views& views, PairSums (&sums)[kMaxRigCameras][kMaxRigCameras]) noexcept
{
    const int step = MeasuredRowStep(t.height);
    for (int y = 0; y < t.height; y += step) {
        const WideRow& row = LumaRowOf(t, y);
        for (std::uint32_t i = 0; i < row.spanCount; ++i) {
            const WideSpan& span = t.spans[row.firstSpan + i];
            if (span.kind != kWideBlend) continue;
            const int a = std::min(span.first, span.second), b = std::max(span.first, span.second);
            const bool swapped = a != span.first;
            const PlaneView& pa = views.frames[span.first].y;
            const PlaneView& pb = views.frames[span.second].y;
            PairSums& s = sums[a][b];
            for (int x = span.begin; x < span.end; ++x) {
                const std::size_t k = static_cast<std::size_t>(x - span.begin);
                const int va = WideSample(pa.data, pa.stride, static_cast<int>(pa.step), t.entries[span.entries + k]);
                const int vb =
                    WideSample(pb.data, pb.stride, static_cast<int>(pb.step), t.entries[span.secondEntries + k]);
                if (va < kDark || va > kBright || vb < kDark || vb > kBright) continue;
                s.luma[swapped ? 1 : 0] += va - kVideoBlack;
                s.luma[swapped ? 0 : 1] += vb - kVideoBlack;
                ++s.lumaCount;
            }
        }
    }
    for (int j = 0; j < t.height / 2; j += std::max(1, step / 2)) {
        const WideRow& row = ChromaRowOf(t, j);
        for (std::uint32_t i = 0; i < row.spanCount; ++i) {
            const WideSpan& span = t.spans[row.firstSpan + i];
            if (span.kind != kWideBlend) continue;
            const int a = std::min(span.first, span.second), b = std::max(span.first, span.second);
            const int first = a == span.first ? 0 : 1;
            const FrameView& fa = views.frames[span.first];
            const FrameView& fb = views.frames[span.second];
            PairSums& s = sums[a][b];
            for (int x = span.begin; x < span.end; ++x) {
                const std::size_t k = static_cast<std::size_t>(x - span.begin);
                const WideEntry& ea = t.entries[span.entries + k];
                const WideEntry& eb = t.entries[span.secondEntries + k];
                s.u[first] += WideSample(fa.u.data, fa.u.stride, static_cast<int>(fa.u.step), ea);
                s.v[first] += WideSample(fa.v.data, fa.v.stride, static_cast<int>(fa.v.step), ea);
                s.u[1 - first] += WideSample(fb.u.data, fb.u.stride, static_cast<int>(fb.u.step), eb);
                s.v[1 - first] += WideSample(fb.v.data, fb.v.stride, static_cast<int>(fb.v.step), eb);
                ++s.chromaCount;
            }
        }
    }
}

// The target corrections of one measurement, chained from the middle
// camera; reached[k] false for a camera no usable pair leads to.
void Solve(std::uint32_t n, const PairSums (&sums)[kMaxRigCameras][kMaxRigCameras], SideCorrection (&target)[kMaxRigCameras],
           bool (&reached)[kMaxRigCameras]) noexcept
{
    for (std::uint32_t k = 0; k < n; ++k) {
        reached[k] = false;
        target[k] = SideCorrection{kUnitGain, 0, 0, 0, true};
    }
    const std::uint32_t middle = (n - 1) / 2;
    reached[middle] = true;
    // The middle camera's samples: every pixel it was compared on.
    std::int64_t compared = 0;
    for (std::uint32_t k = 0; k < n; ++k)
        if (k != middle) compared += sums[std::min(k, middle)][std::max(k, middle)].lumaCount;
    target[middle].samples = static_cast<std::uint32_t>(std::min<std::int64_t>(compared, 0xFFFFFFFF));
    std::uint32_t queue[kMaxRigCameras];
    std::uint32_t head = 0, tail = 0;
    queue[tail++] = middle;
    while (head < tail) {
        const std::uint32_t j = queue[head++];
        // The neighbours of j in camera order, so that the chain is the same
        // whatever the sums.
        for (std::uint32_t k = 0; k < n; ++k) {
            if (reached[k]) continue;
            const std::uint32_t a = std::min(j, k), b = std::max(j, k);
            const PairSums& s = sums[a][b];
            const int sj = j == a ? 0 : 1, sk = 1 - sj;
            if (s.lumaCount < kMinSamples || s.luma[sj] <= 0 || s.luma[sk] <= 0) continue;
            SideCorrection& t = target[k];
            const SideCorrection& from = target[j];
            t.gain = std::clamp<std::int64_t>(from.gain * s.luma[sj] / s.luma[sk], kMinGain, kMaxGain);
            t.samples = static_cast<std::uint32_t>(std::min<std::int64_t>(s.lumaCount, 0xFFFFFFFF));
            const std::int64_t m = s.chromaCount;
            if (m > 0) {
                // Means in 256ths: what j shows corrected, what k's gain alone makes of k's.
                auto offset = [&](const std::int64_t (&sum)[2], std::int64_t fromOffset) {
                    const std::int64_t seen = 128 * 256 + (sum[sj] - 128 * m) * from.gain / (m * 256) + fromOffset;
                    const std::int64_t predicted = 128 * 256 + (sum[sk] - 128 * m) * t.gain / (m * 256);
                    return std::clamp<std::int64_t>(seen - predicted, -kMaxOffset, kMaxOffset);
                };
                t.offsetU = offset(s.u, from.offsetU);
                t.offsetV = offset(s.v, from.offsetV);
            }
            reached[k] = true;
            queue[tail++] = k;
        }
    }
}

}  // namespace

const WideExposure* ActiveWideExposure(const CombineParam& record) noexcept
{
    const WideExposure* s = WideStateOf(record);
    return s != nullptr && s->flags != 0 ? s : nullptr;
}

std::uint8_t SetWideExposure(const CombineParam& record, const ZelvoEnhanceSettings& settings) noexcept
{
    if ((settings.flags & ~static_cast<std::uint32_t>(ZELVO_ENHANCE_EXPOSURE)) != 0) return ZELVO_ERR_ARGUMENT;
    const WideTable* table = WideTableOf(record);
    if (table == nullptr) return ZELVO_ERR_ARGUMENT;
    WideExposure* s = WideStateOf(record);
    if (s == nullptr) {
        void* block = AllocateBytes(sizeof(WideExposure));
        if (block == nullptr) return ZELVO_ERR_MEMORY;
        s = new (block) WideExposure{};
        s->cameraCount = table->cameraCount;
        for (std::uint32_t k = 0; k < s->cameraCount; ++k) s->cameras[k] = SideCorrection{kUnitGain, 0, 0, 0, false};
        BuildTables(*s);
        if (!SetRecordSlot(record, RecordSlot::kWideExposure, s, ReleaseState)) {
            FreeBytes(block);
            return ZELVO_ERR_ARGUMENT;
        }
    }
    s->flags = settings.flags;
    s->timeConstantUs = settings.timeConstantUs;
    s->intervalUs = settings.intervalUs;
    s->alpha = AlphaOf(settings.timeConstantUs, settings.intervalUs);
    return ZELVO_OK;
}

}  // namespace zelvo::compose

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_MeasureRigExposure(const ZelvoImage* cameras, uint32_t cameraCount,
                                                       CombineParam* context)
{
    using namespace zelvo::compose;
    if (cameras == nullptr || context == nullptr) return ZELVO_ERR_ARGUMENT;
    const zelvo::WideTable* table = zelvo::WideTableOf(*context);
    WideExposure* s = WideStateOf(*context);
    if (table == nullptr || s == nullptr || cameraCount != table->cameraCount) return ZELVO_ERR_ARGUMENT;
    Views views{};
    for (std::uint32_t k = 0; k < cameraCount; ++k)
        if (!ImageFrameView(&cameras[k], table->cameraWidth[k], table->cameraHeight[k], &views.frames[k]))
            return ZELVO_ERR_ARGUMENT;

    static_assert(sizeof(PairSums) % 8 == 0, "sums are plain integers");
    PairSums sums[zelvo::kMaxRigCameras][zelvo::kMaxRigCameras];
    std::memset(sums, 0, sizeof sums);
    MeasureRows(*table, views, sums);
    SideCorrection target[zelvo::kMaxRigCameras];
    bool reached[zelvo::kMaxRigCameras];
    Solve(cameraCount, sums, target, reached);
    for (std::uint32_t k = 0; k < cameraCount; ++k) {
        SideCorrection& c = s->cameras[k];
        if (!reached[k]) {
            c.samples = 0;  // the correction stays
            continue;
        }
        c.samples = target[k].samples;
        if (!c.primed) {
            c = target[k];
            c.primed = true;
            continue;
        }
        c.gain = Towards(c.gain, target[k].gain, s->alpha);
        c.offsetU = Towards(c.offsetU, target[k].offsetU, s->alpha);
        c.offsetV = Towards(c.offsetV, target[k].offsetV, s->alpha);
    }
    ++s->measurements;
    BuildTables(*s);
    return ZELVO_OK;
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_GetRigCorrections(const CombineParam* context, ZelvoSideCorrection* corrections,
                                                      uint32_t capacity)
{
    using namespace zelvo::compose;
    if (context == nullptr || corrections == nullptr) return ZELVO_ERR_ARGUMENT;
    const WideExposure* s = WideStateOf(*context);
    if (s == nullptr || capacity < s->cameraCount) return ZELVO_ERR_ARGUMENT;
    for (std::uint32_t k = 0; k < s->cameraCount; ++k) {
        const SideCorrection& c = s->cameras[k];
        corrections[k] = ZelvoSideCorrection{static_cast<float>(static_cast<double>(c.gain) / kUnitGain),
                                             static_cast<float>(static_cast<double>(c.offsetU) / 256.0),
                                             static_cast<float>(static_cast<double>(c.offsetV) / 256.0), c.samples};
    }
    return ZELVO_OK;
}

}  // extern "C"
