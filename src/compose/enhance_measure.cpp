// The enhanced mode's measurement: the side cameras' samples against the
// centre's over the blend zones, and the corrections that follow them
// (enhance.cpp tells the rule).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/wide_table.h"
#include "compose/enhance.h"
#include "compose/enhance_state.h"
#include "zelvo.h"

namespace zelvo::compose {

namespace {

struct Sums {
    std::uint64_t side = 0, centre = 0, sideU = 0, centreU = 0, sideV = 0, centreV = 0;
    std::uint32_t count = 0;
};

// The zone's pairs of one side (0 left, 1 right). With the state's spots
// for the record's geometry (st non-null) the side chroma is read at the
// spots worked out for the fill columns, which are the same samples.
Sums MeasureZone(const CombineParam& record, const Geometry& g, const FrameView& side, const FrameView& centre,
                 int begin, int end, const EnhancedState* st, int sideIndex) noexcept
{
    Sums s;
    const std::size_t mapWidth = record.mapWidth;
    const int chromaWidth = g.width / 2, chromaHeight = g.height / 2;
    const std::ptrdiff_t lastX = chromaWidth - 1, lastY = chromaHeight - 1;
    const int step = MeasuredRowStep(g.height);
    for (int y = 0; y + 1 < g.height; y += step) {
        const MapEntry* upper = record.map + static_cast<std::size_t>(y) * mapWidth;
        const MapEntry* lower = upper + mapWidth;
        std::size_t spots = 0;
        if (st != nullptr) spots = ZoneSpotsOf(*st, y, sideIndex);
        const int spotOrigin = sideIndex == 0 ? g.width : (st != nullptr ? st->zoneRightStart : 0);
        for (int x = begin + ((begin - g.width) & 1); x < end; x += 2) {
            const MapEntry& e = upper[x];
            if (e.valid == 0) continue;
            const int sy = SideLumaOf(side.y, e);
            const int cy = centre.y.At(x - g.width, y);
            if (sy < kDark || sy > kBright || cy < kDark || cy > kBright) continue;
            // Above video black, which an exposure change leaves in place.
            s.side += static_cast<std::uint64_t>(sy - kVideoBlack);
            s.centre += static_cast<std::uint64_t>(cy - kVideoBlack);
            if (st != nullptr) {
                const std::size_t k = spots + static_cast<std::size_t>((x - spotOrigin) / 2);
                const ChromaSpot spot = StoredSpot(*st, k, lastX, lastY);
                s.sideU += static_cast<std::uint64_t>(ChromaAt(side.u, spot));
                s.sideV += static_cast<std::uint64_t>(ChromaAt(side.v, spot));
            } else {
                s.sideU += static_cast<std::uint64_t>(TrueChroma(side.u, chromaWidth, chromaHeight, e, lower[x]));
                s.sideV += static_cast<std::uint64_t>(TrueChroma(side.v, chromaWidth, chromaHeight, e, lower[x]));
            }
            s.centreU += centre.u.At((x - g.width) / 2, y / 2);
            s.centreV += centre.v.At((x - g.width) / 2, y / 2);
            ++s.count;
        }
    }
    return s;
}

void Update(SideCorrection& c, const Sums& s, std::int64_t alpha) noexcept
{
    c.samples = s.count;
    if (s.count < kMinSamples || s.side == 0) {
        c.samples = 0;
        return;
    }
    const std::int64_t n = s.count;
    const std::int64_t gain =
        std::clamp<std::int64_t>(static_cast<std::int64_t>((s.centre << 16) / s.side), kMinGain, kMaxGain);
    // What the gain alone would make of the side's chroma means, and what
    // the centre shows, in 256ths.
    auto offset = [&](std::uint64_t sideSum, std::uint64_t centreSum) {
        const std::int64_t predicted = 128 * 256 + (static_cast<std::int64_t>(sideSum) - 128 * n) * gain / (n * 256);
        const std::int64_t seen = static_cast<std::int64_t>(centreSum) * 256 / n;
        return std::clamp<std::int64_t>(seen - predicted, -kMaxOffset, kMaxOffset);
    };
    const std::int64_t du = offset(s.sideU, s.centreU);
    const std::int64_t dv = offset(s.sideV, s.centreV);
    if (!c.primed) {
        c.gain = gain;
        c.offsetU = du;
        c.offsetV = dv;
        c.primed = true;
        return;
    }
    c.gain = Towards(c.gain, gain, alpha);
    c.offsetU = Towards(c.offsetU, du, alpha);
    c.offsetV = Towards(c.offsetV, dv, alpha);
}

}  // namespace

}  // namespace zelvo::compose

using zelvo::compose::EnhancedState;

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_MeasureExposure(const ZelvoImage* left, const ZelvoImage* centre,
                                                    const ZelvoImage* right, uint16_t width, uint16_t height,
                                                    CombineParam* context)
{
    using namespace zelvo::compose;
    FrameView l{}, c{}, r{};
    if (!ImageFrameView(left, width, height, &l) || !ImageFrameView(centre, width, height, &c) ||
        !ImageFrameView(right, width, height, &r))
        return ZELVO_ERR_ARGUMENT;
    if (context == nullptr) return ZELVO_ERR_ARGUMENT;
    if (3u * width != context->mapWidth || height != context->mapHeight || (width & 1u) != 0)
        return ZELVO_ERR_ARGUMENT;
    if (context->map == nullptr) return ZELVO_ERR_ARGUMENT;
    EnhancedState* state = StateOf(*context);
    if (state == nullptr) return ZELVO_ERR_ARGUMENT;
    Geometry g{};
    if (!GeometryOf(*context, &g)) return ZELVO_ERR_ARGUMENT;

    // The spots are those of the geometry the mode was set for.
    const bool served = MadeFor(*state, g.width, g.height, g.lbe, g.rbs) && SpotsServe(*state, g.width, g.height, 0, 0);
    const EnhancedState* spots = served ? state : nullptr;
    const Sums leftSums = MeasureZone(*context, g, l, c, g.lbs, g.lbe, spots, 0);
    const Sums rightSums = MeasureZone(*context, g, r, c, g.rbs, g.rbe, spots, 1);
    Update(state->side[0], leftSums, state->alpha);
    Update(state->side[1], rightSums, state->alpha);
    ++state->measurements;
    BuildTables(*state);
    return ZELVO_OK;
}

}  // extern "C"
