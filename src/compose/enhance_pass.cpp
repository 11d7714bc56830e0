// The enhanced mode's pass over each row pair that the walk has composed
// (compose.cpp): which side and zone columns it rewrites, through which of
// the call's kernel set's enhanced kernels (enhance_kernels.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/enhance.h"
#include "compose/enhance_kernels.h"
#include "compose/enhance_state.h"

namespace zelvo::compose {


bool EnhanceReadsZoneSideLuma(const EnhanceCall& call) noexcept
{
    return !fromEntries &&
           MadeFor(*call.state, call.frameWidth, call.frameHeight, call.leftBlendEnd, call.rightBlendStart);
}

bool EnhanceFillsUncovered(const EnhanceCall& call) noexcept
{
    // As the pass decides (EnhanceRowPair).
    return (call.state->flags & ZELVO_ENHANCE_FILL) != 0 &&
           MadeFor(*call.state, call.frameWidth, call.frameHeight, call.leftBlendEnd, call.rightBlendStart);
}

bool EnhanceRewritesSideChroma(const EnhanceCall& call) noexcept
{
    return (call.state->flags & ZELVO_ENHANCE_CHROMA) != 0 && call.frameWidth >= 2 && call.frameHeight >= 2;
}

bool FusableTrueChroma(const EnhanceCall& call, int side, int y, std::ptrdiff_t outStep, TrueChromaSteps* t,
                       int* origin, int* stepCount) noexcept
{
    const EnhancedState& st = *call.state;
    const FrameView& frame = side == 0 ? call.left : call.right;
    // A side kernel that works steps, the pass's conditions for the steps
    // (EnhanceRowPair), and planes the kernel can take them from.
    if (call.kernels->sideLeavingChroma == nullptr || (st.flags & ZELVO_ENHANCE_CHROMA) == 0 || st.chromaSteps == nullptr ||
        !SpotsServe(st, call.frameWidth, call.frameHeight, call.x0, y))
        return false;
    if (frame.u.step != 1 || frame.v.step != 1 || (outStep != 1 && outStep != 2)) return false;
    const SideCorrection& correction = st.side[side];
    *t = TrueChromaSteps{};
    t->steps = st.chromaSteps +
               (static_cast<std::size_t>(side) * st.spotRows + static_cast<std::size_t>(y / 2)) * st.chromaStepCount;
    t->u = frame.u.data;
    t->v = frame.v.data;
    t->uStride = frame.u.stride;
    t->vStride = frame.v.stride;
    t->correct = (st.flags & ZELVO_ENHANCE_EXPOSURE) != 0;
    t->gain = static_cast<std::int32_t>(correction.gain);
    t->roundU = static_cast<std::int32_t>(correction.offsetU * 256 + 32768);
    t->roundV = static_cast<std::int32_t>(correction.offsetV * 256 + 32768);
    t->outStep = outStep;
    *origin = side == 0 ? 0 : 2 * call.frameWidth;
    *stepCount = static_cast<int>(st.chromaStepCount);
    return true;
}

bool FusableZoneChroma(const EnhanceCall& call, int side, int y, std::ptrdiff_t outStep, TrueChromaSteps* t,
                       int* origin, int* stepCount) noexcept
{
    const EnhancedState& st = *call.state;
    int unused = 0;
    // The side columns' conditions, and the pass's for the fill columns'
    // steps (EnhanceRowPair).
    if (!FusableTrueChroma(call, side, y, outStep, t, origin, &unused) || st.zoneSteps == nullptr ||
        !EnhanceReadsZoneSideLuma(call))
        return false;
    t->steps = ZoneStepsOf(st, y, side);
    *origin = side == 0 ? call.frameWidth : st.zoneRightStart;
    *stepCount = static_cast<int>(side == 0 ? st.zoneStepsLeft : st.zoneStepsRight);
    return true;
}

// ---- the pass -----------------------------------------------------------------

void EnhanceRowPair(const EnhanceCall& c, const EnhanceRows& r) noexcept
{
    const EnhancedState& st = *c.state;
    const bool exposure = (st.flags & ZELVO_ENHANCE_EXPOSURE) != 0;
    const bool trueChroma = (st.flags & ZELVO_ENHANCE_CHROMA) != 0;
    const int W = c.frameWidth;
    // The distances are those of the geometry the mode was set for.
    const bool fill = (st.flags & ZELVO_ENHANCE_FILL) != 0 &&
                      MadeFor(st, W, c.frameHeight, c.leftBlendEnd, c.rightBlendStart);
    const int chromaWidth = W / 2;
    const int chromaHeight = c.frameHeight / 2;


    const std::ptrdiff_t y = r.y;
    const MapEntry* upperEntries = c.map + static_cast<std::size_t>(y) * c.mapWidth;
    const MapEntry* lowerEntries = r.pair ? upperEntries + c.mapWidth : nullptr;
    const std::uint8_t* fillUpper = nullptr;
    const std::uint8_t* fillLower = nullptr;
    if (fill) {
        fillUpper = st.fill + static_cast<std::size_t>(y) * st.fillColumns;
        if (r.pair) fillLower = fillUpper + st.fillColumns;
    }
    const std::ptrdiff_t chromaRow = y / 2;
    // Whether the kernels wrote side luma into the blend zones, and the
    // fill distances are the table's (EnhanceReadsZoneSideLuma).
    const bool zoneLuma = EnhanceReadsZoneSideLuma(c);
    const EnhanceKernels& kernels = *c.kernels;
    // The spots hold the chroma samples of windows on an even column and
    // row, for the table's geometry when the mode was set.
    const bool spots = SpotsServe(st, W, c.frameHeight, c.x0, static_cast<int>(y));

    for (int i = 0; i < c.spanCount; ++i) {
        const EnhanceSpan& span = c.spans[i];
        const FrameView& frame = span.side == 0 ? c.left : c.right;
        const std::uint8_t* lut[3] = {st.table[span.side][kY], st.table[span.side][kU], st.table[span.side][kV]};

        // The fill columns of the span: W .. 2W - 1 when the fill is on.
        const int fillBegin = fill ? std::clamp(W, span.begin, span.end) : span.end;
        const int fillEnd = fill ? std::clamp(2 * W, span.begin, span.end) : span.end;
        const std::ptrdiff_t fillOrigin = span.side == 0 ? -W : (st.leftBlendEnd - W) - st.rightBlendStart;
        auto fillIndex = [&](int x) -> std::ptrdiff_t {
            return x >= fillBegin && x < fillEnd ? x + fillOrigin : -1;
        };

        // Luma. Outside the blend zones and the fill columns the kernels
        // wrote the exact sample, or 0 where there is none (which the
        // table keeps at 0): only the correction is left to apply.
        auto correct = [&](int begin, int end) {
            if (!exposure || begin >= end) return;
            // Locals, so that the byte stores cannot make the compiler
            // reload the pointers.
            const std::uint8_t* const table = lut[kY];
            const std::int64_t gain = st.side[span.side].gain;
            const std::size_t columns = static_cast<std::size_t>(end - begin);
            kernels.correctLuma(r.lumaUpper + (begin - c.x0), columns, table, gain);
            if (r.pair) kernels.correctLuma(r.lumaLower + (begin - c.x0), columns, table, gain);
        };
        const int recomputeBegin = span.blend ? span.begin : fillBegin;
        const int recomputeEnd = span.blend ? span.end : fillEnd;
        correct(span.begin, recomputeBegin);
        correct(recomputeEnd, span.end);
#if defined(__GNUC__) || defined(__clang__)
        // The next row pair's entries of the recomputed columns, which
        // nothing else reads (the kernels take the composition-ready form):
        // asked for now, they are in the cache when that pair comes. With
        // the side luma and the spots the pass reads no entries.
        if (!(zoneLuma && spots) && recomputeBegin < recomputeEnd && static_cast<int>(y) + 3 < c.frameHeight) {
            const char* first = reinterpret_cast<const char*>(upperEntries + 2 * c.mapWidth + recomputeBegin);
            const char* last = reinterpret_cast<const char*>(upperEntries + 3 * c.mapWidth + recomputeEnd);
            const std::size_t bytes = static_cast<std::size_t>(recomputeEnd - recomputeBegin) * sizeof(MapEntry);
            for (std::size_t k = 0; k < bytes; k += 64) {
                __builtin_prefetch(first + k);
                __builtin_prefetch(last - bytes + k);
            }
        }
#endif
        if (zoneLuma && recomputeBegin < recomputeEnd) {
            // The kernels wrote the side luma here (blend zones included),
            // and the fill distances tell the covered pixels.
            const std::ptrdiff_t row = y;
            LumaRecompute run{r.lumaUpper + (recomputeBegin - c.x0),
                              c.centre.y.data + row * c.centre.y.stride + (recomputeBegin - W),
                              st.fill + static_cast<std::size_t>(y) * st.fillColumns + (recomputeBegin + fillOrigin),
                              recomputeEnd - recomputeBegin,
                              exposure ? lut[kY] : nullptr,
                              st.side[span.side].gain,
                              fill,
                              span.blend,
                              span.blend ? span.fadeOrigin + span.fadeStep * recomputeBegin : 0,
                              span.fadeStep,
                              span.divisor,
                              span.reciprocal};
            kernels.recomputeLuma(run);
            if (r.pair) {
                run.out = r.lumaLower + (recomputeBegin - c.x0);
                run.centre += c.centre.y.stride;
                run.distance += st.fillColumns;
                kernels.recomputeLuma(run);
            }
        }
        for (int x = zoneLuma ? recomputeEnd : recomputeBegin; x < recomputeEnd; ++x) {
            const std::ptrdiff_t out = x - c.x0;
            const std::ptrdiff_t f = fillIndex(x);
            const int weight = span.blend ? span.fadeOrigin + span.fadeStep * x : 0;
            // One pixel from scratch: corrected side sample, centre fill,
            // crossfade. Every column here lies inside the centre frame. A
            // covered fill pixel a whole ramp away from the uncovered ones
            // keeps the side sample, which the kernels wrote (written).
            auto luma = [&](const MapEntry& e, std::ptrdiff_t row, const std::uint8_t* fillRow,
                            std::uint8_t written) -> std::uint8_t {
                if (!span.blend && e.valid != 0 && fillRow[f] == kRamp) return exposure ? lut[kY][written] : written;
                const int centre = c.centre.y.At(x - W, row);
                if (e.valid == 0) return static_cast<std::uint8_t>(centre);
                int v = SideLumaOf(frame.y, e);
                if (exposure) v = lut[kY][v];
                if (f >= 0) v = Ramp(v, centre, fillRow[f]);
                if (span.blend) v = CrossfadeBy(v, centre, weight, span.divisor, span.reciprocal);
                return static_cast<std::uint8_t>(v);
            };
            r.lumaUpper[out] = luma(upperEntries[x], y, fillUpper, r.lumaUpper[out]);
            if (r.pair) r.lumaLower[out] = luma(lowerEntries[x], y + 1, fillLower, r.lumaLower[out]);
        }

        // Chroma, at the span's chroma-carrying columns (an even distance
        // from the window's first column, both columns in the window).
        if (!r.pair) continue;
        const int lastChroma = std::min(span.end, c.x1 - 1);
        const PlaneView sideU = frame.u, sideV = frame.v, centreU = c.centre.u, centreV = c.centre.v;
        const std::uint8_t* const lutU = lut[kU];
        const std::uint8_t* const lutV = lut[kV];
        std::uint8_t* const outU = r.u;
        std::uint8_t* const outV = r.v;
        const std::ptrdiff_t chromaStep = r.chromaStep;
        const int firstChroma = span.begin + ((span.begin - c.x0) & 1);
        // Outside the blend zones and the fill columns the kernels wrote
        // the exact rule's sample, or kNoChroma where there is none: with
        // true-position chroma the covered samples are worked again, in a
        // loop of their own; without, only the correction is left to
        // apply, to the covered ones.
        const bool trueChromaHere = trueChroma && chromaWidth > 0 && chromaHeight > 0;
        auto plainChroma = [&](int begin, int end) {
            if (begin >= end) return;
            // The columns outside the centre frame from their spots, when
            // the window's chroma samples are the ones worked out; the
            // rest from the entries.
            const int spotBegin = span.side == 0 ? 0 : 2 * W;
            const int spotEnd = spotBegin + W;
            int from = std::max(begin, spotBegin), to = std::min(end, spotEnd);
            if (!spots || from >= to) from = to = end;
            const std::size_t firstSpot =
                (static_cast<std::size_t>(span.side) * st.spotRows + static_cast<std::size_t>(y / 2)) *
                    st.spotColumns +
                static_cast<std::size_t>((from - spotBegin) / 2);
            if (trueChromaHere) {
                auto entries = [&](int b, int e) {
                    if (b < e)
                        SideTrueChroma(SideChromaRun{upperEntries, lowerEntries, b, e, c.x0, sideU, sideV,
                                                     chromaWidth, chromaHeight, exposure ? lutU : nullptr, lutV,
                                                     outU, outV, chromaStep});
                };
                entries(begin, from);
                if (from < to) {
                    const SpotRun run{&st,         firstSpot,    from, to,   c.x0,       sideU,       sideV,
                                      chromaWidth, chromaHeight, exposure ? lutU : nullptr, lutV, outU,
                                      outV,        chromaStep,   span.side};
                    const std::size_t row = static_cast<std::size_t>(span.side) * st.spotRows +
                                            static_cast<std::size_t>(y / 2);
                    kernels.stepChroma(run, st.chromaSteps != nullptr ? st.chromaSteps + row * st.chromaStepCount : nullptr,
                                 st.chromaStepCount, static_cast<std::size_t>((from - spotBegin) / 2),
                                 r.trueChromaDone[span.side]);
                }
                entries(to, end);
                return;
            }
            if (!exposure) return;
            auto correctChroma = [&](int b, int e) {
                for (int x = b; x < e; x += 2) {
                    if (upperEntries[x].valid == 0) continue;
                    const std::ptrdiff_t sample = (x - c.x0) / 2 * chromaStep;
                    outU[sample] = lutU[outU[sample]];
                    outV[sample] = lutV[outV[sample]];
                }
            };
            correctChroma(begin, from);
            if (from < to) {
                // A spot is kNoSpot where the entry has no position.
                const std::uint16_t* const spotX = st.spotX + firstSpot;
                const int n = (to - from + 1) / 2;
                std::ptrdiff_t sample = (from - c.x0) / 2 * chromaStep;
                kernels.correctSpotChroma(spotX, n, outU + sample, outV + sample, chromaStep, st.side[span.side], lutU,
                                    lutV);
            }
            correctChroma(to, end);
        };
        // The recomputed columns, from a chroma-carrying one.
        const int chromaBegin = std::max(firstChroma, recomputeBegin + ((recomputeBegin - firstChroma) & 1));
        const int chromaEnd = std::min(lastChroma, recomputeEnd);
        if (chromaBegin >= chromaEnd) {
            plainChroma(firstChroma, lastChroma);
            continue;
        }
        plainChroma(firstChroma, chromaBegin);
        plainChroma(chromaBegin + ((chromaEnd - chromaBegin + 1) & ~1), lastChroma);
        if (zoneLuma && spots) {
            // Every column here is a fill column, whose spots were worked
            // out and whose distances tell the covered samples. Without
            // true chroma the kernels wrote the side's nearest samples.
            const int samples = (chromaEnd - chromaBegin + 1) / 2;
            // The first sample's place in its side's part of the row's
            // spots.
            const std::size_t zoneFirst =
                static_cast<std::size_t>((chromaBegin - (span.side == 0 ? W : st.zoneRightStart)) / 2);
            const std::size_t part = ZoneSpotsOf(st, static_cast<int>(y), span.side);
            constexpr int kChunk = 128;
            for (int done = 0; done < samples; done += kChunk) {
                const int n = std::min(kChunk, samples - done);
                const int x = chromaBegin + 2 * done;
                const std::ptrdiff_t sample = (x - c.x0) / 2 * chromaStep;
                std::uint8_t trueU[kChunk], trueV[kChunk];
                ChromaRecompute run{outU + sample,
                                    outV + sample,
                                    chromaStep,
                                    centreU.data + chromaRow * centreU.stride + (x - W) / 2 * centreU.step,
                                    centreV.data + chromaRow * centreV.stride + (x - W) / 2 * centreV.step,
                                    centreU.step,
                                    st.fill + static_cast<std::size_t>(y) * st.fillColumns + (x + fillOrigin),
                                    outU + sample,
                                    outV + sample,
                                    chromaStep,
                                    n,
                                    exposure ? lutU : nullptr,
                                    lutV,
                                    fill,
                                    span.blend,
                                    span.blend ? span.fadeOrigin + span.fadeStep * x : 0,
                                    2 * span.fadeStep,
                                    span.divisor,
                                    span.reciprocal,
                                    &st.side[span.side]};
                const std::size_t runSpot = zoneFirst + static_cast<std::size_t>(done);
                const FusedChromaSteps& fused = r.zoneChromaDone[span.side];
                if (trueChromaHere && !fused.leftOut && 16 * fused.first <= runSpot &&
                    runSpot + static_cast<std::size_t>(n) <= 16 * fused.last) {
                    // The side kernel wrote the run's true chroma, corrected.
                    run.lutU = nullptr;
                    run.lutV = nullptr;
                } else if (trueChromaHere) {
                    const SpotRun zone{&st,   part + runSpot,
                                       x,     x + 2 * n,
                                       x,     sideU,
                                       sideV, chromaWidth,
                                       chromaHeight, nullptr,
                                       nullptr, trueU,
                                       trueV, 1,
                                       span.side};
                    kernels.stepChroma(zone, st.zoneSteps != nullptr ? ZoneStepsOf(st, static_cast<int>(y), span.side) : nullptr,
                                 span.side == 0 ? st.zoneStepsLeft : st.zoneStepsRight, runSpot,
                                 FusedChromaSteps{0, 0, false});
                    run.sideU = trueU;
                    run.sideV = trueV;
                    run.sideStep = 1;
                }
                kernels.recomputeChroma(run);
            }
            continue;
        }
        for (int x = chromaBegin; x < chromaEnd; x += 2) {
            const std::ptrdiff_t out = x - c.x0;
            const std::ptrdiff_t f = fillIndex(x);
            const MapEntry& e = upperEntries[x];
            const std::ptrdiff_t sample = out / 2 * chromaStep;
            const bool inCentre = span.blend || f >= 0;
            int cu, cv;
            if (e.valid == 0) {
                cu = inCentre ? centreU.At((x - W) / 2, chromaRow) : 128;
                cv = inCentre ? centreV.At((x - W) / 2, chromaRow) : 128;
            } else {
                if (trueChroma && chromaWidth > 0 && chromaHeight > 0) {
                    const ChromaSpot spot = ChromaSpotOf(chromaWidth, chromaHeight, e, lowerEntries[x]);
                    cu = ChromaAt(sideU, spot);
                    cv = ChromaAt(sideV, spot);
                } else {
                    cu = NearestChroma(sideU, e);
                    cv = NearestChroma(sideV, e);
                }
                if (exposure) {
                    cu = lutU[cu];
                    cv = lutV[cv];
                }
                if (inCentre) {
                    const int centreUValue = centreU.At((x - W) / 2, chromaRow);
                    const int centreVValue = centreV.At((x - W) / 2, chromaRow);
                    if (f >= 0) {
                        cu = Ramp(cu, centreUValue, fillUpper[f]);
                        cv = Ramp(cv, centreVValue, fillUpper[f]);
                    }
                    if (span.blend) {
                        const int weight = span.fadeOrigin + span.fadeStep * x;
                        cu = CrossfadeBy(cu, centreUValue, weight, span.divisor, span.reciprocal);
                        cv = CrossfadeBy(cv, centreVValue, weight, span.divisor, span.reciprocal);
                    }
                }
            }
            outU[sample] = static_cast<std::uint8_t>(cu);
            outV[sample] = static_cast<std::uint8_t>(cv);
        }
    }
}

}  // namespace zelvo::compose
