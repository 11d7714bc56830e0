#include "compose/wide_rows.h"

#include <algorithm>
#include <cstring>

namespace zelvo::compose {

namespace {

constexpr std::uint8_t kUncoveredLuma = 16;    // video black
constexpr std::uint8_t kUncoveredChroma = 128;

// The second camera's samples of a blend span go through a small buffer
// on the stack, this many at a time.
constexpr int kFadeChunk = 256;

// Chroma for U,V pairs is composed as rows of U and of V on the stack,
// this many samples at a time, then interleaved: the kernels then store
// whole vectors rather than every second byte.
constexpr int kPairChunk = 2048;

struct PlaneOf {
    const std::uint8_t* base;
    std::ptrdiff_t stride;
    int step;
    int index;  // 0 luma, 1 U, 2 V
};

// The camera's correction table for the plane, or null.
const std::uint8_t* CorrectionOf(const WideCall& call, int camera, const PlaneOf& plane) noexcept
{
    return call.corrections != nullptr ? call.corrections[camera][plane.index] : nullptr;
}

// Columns skip .. skip + count - 1 of one camera of a span of n columns
// (entries and steps from the span's first column) into out. With steps
// for the plane, the columns short of the steps' grid go through the
// entries alone and the rest with the steps from there; columns after the
// last whole step that reach the span's end go through the span's last
// step (wide_ready.h) when all of its columns are in the call.
void SampleColumns(const WideKernels& kernels, const PlaneOf& plane, const WideEntry* entries, const ComposeStep* steps,
                   int n, int skip, int count, std::uint8_t* out, int outStep) noexcept
{
    if (steps == nullptr) {
        kernels.sample(plane.base, plane.stride, plane.step, entries + skip, nullptr, out, outStep, count);
        return;
    }
    const int head = std::min(count, (kStepColumns - skip % kStepColumns) % kStepColumns);
    if (head > 0) kernels.sample(plane.base, plane.stride, plane.step, entries + skip, nullptr, out, outStep, head);
    const int at = skip + head;
    int rest = count - head;
    if (rest <= 0) return;
    const int tail = rest % kStepColumns;
    const bool lastStep = tail != 0 && at + rest == n && n - kStepColumns >= skip;
    if (lastStep) rest -= tail;
    if (rest > 0)
        kernels.sample(plane.base, plane.stride, plane.step, entries + at, steps + at / kStepColumns,
                       out + static_cast<std::ptrdiff_t>(head) * outStep, outStep, rest);
    if (lastStep)
        kernels.sample(plane.base, plane.stride, plane.step, entries + (n - kStepColumns), steps + n / kStepColumns,
                       out + static_cast<std::ptrdiff_t>(n - kStepColumns - skip) * outStep, outStep, kStepColumns);
}

// Columns begin .. end - 1 (inside the span) of one span into out (at
// column begin, samples outStep bytes apart).
void ComposeSpanColumns(const WideCall& call, const WideSpan& span, int begin, int end, PlaneOf (*planeOf)(const WideFrame&),
                        std::uint8_t uncovered, std::uint8_t* out, int outStep) noexcept
{
    const int count = end - begin;
    if (count <= 0) return;
    if (span.kind == kWideUncovered) {
        if (outStep == 1) {
            std::memset(out, uncovered, static_cast<std::size_t>(count));
        } else {
            for (int k = 0; k < count; ++k) out[static_cast<std::ptrdiff_t>(k) * outStep] = uncovered;
        }
        return;
    }
    const WideKernels& kernels = *call.kernels;
    const std::size_t index = static_cast<std::size_t>(&span - call.table->spans);
    const int skip = begin - span.begin;
    const PlaneOf a = planeOf(call.frames[span.first]);
    const int n = span.end - span.begin;
    SampleColumns(kernels, a, call.table->entries + span.entries, SpanSteps(call.ready, index, 0), n, skip, count, out,
                  outStep);
    if (const std::uint8_t* table = CorrectionOf(call, span.first, a)) kernels.lookup(out, outStep, table, count);
    if (span.kind != kWideBlend) return;

    const PlaneOf b = planeOf(call.frames[span.second]);
    const WideEntry* secondEntries = call.table->entries + span.secondEntries;
    const ComposeStep* secondSteps = SpanSteps(call.ready, index, 1);
    const int divisor = static_cast<int>(span.fadeDivisor);
    const Reciprocal reciprocal = FadeReciprocalOf(call, divisor);
    std::uint8_t second[kFadeChunk];
    for (int at = 0; at < count; at += kFadeChunk) {
        const int chunk = std::min(kFadeChunk, count - at);
        SampleColumns(kernels, b, secondEntries, secondSteps, n, skip + at, chunk, second, 1);
        if (const std::uint8_t* table = CorrectionOf(call, span.second, b)) kernels.lookup(second, 1, table, chunk);
        const int weight = span.fadeOrigin - (begin + at);
        kernels.fade(out + static_cast<std::ptrdiff_t>(at) * outStep, outStep, second,
                     Fade{weight, -1, divisor, reciprocal}, chunk);
    }
}

// The spans of one plane row overlapping columns from .. to - 1, each
// clipped to them.
template <class Each>
void ForSpans(const WideCall& call, const WideRow& row, int from, int to, Each each) noexcept
{
    const WideSpan* spans = call.table->spans + row.firstSpan;
    for (std::uint32_t i = 0; i < row.spanCount; ++i) {
        const WideSpan& span = spans[i];
        if (span.end <= from) continue;
        if (span.begin >= to) break;
        each(span, std::max<int>(span.begin, from), std::min<int>(span.end, to));
    }
}

PlaneOf LumaPlane(const WideFrame& f) { return PlaneOf{f.y, f.lumaStride, 1, 0}; }
PlaneOf UPlane(const WideFrame& f) { return PlaneOf{f.u, f.uStride, f.chromaStep, 1}; }
PlaneOf VPlane(const WideFrame& f) { return PlaneOf{f.v, f.vStride, f.chromaStep, 2}; }

}  // namespace

const Reciprocal& FadeReciprocalOf(const WideCall& call, int divisor) noexcept
{
    FadeReciprocals& known = call.reciprocals;
    for (int k = 0; k < FadeReciprocals::kCount; ++k)
        if (known.divisor[k] == divisor) return known.reciprocal[k];
    const int k = known.next;
    known.next = (k + 1) % FadeReciprocals::kCount;
    known.divisor[k] = divisor;
    known.reciprocal[k] = ReciprocalOf(divisor);
    return known.reciprocal[k];
}

void ComposeWideLumaRow(const WideCall& call, int y, std::uint8_t* out) noexcept
{
    ForSpans(call, LumaRowOf(*call.table, y), call.x0, call.x1, [&](const WideSpan& span, int begin, int end) {
        ComposeSpanColumns(call, span, begin, end, LumaPlane, kUncoveredLuma, out + (begin - call.x0), 1);
    });
}

void ComposeWideChromaRow(const WideCall& call, int j, std::uint8_t* u, std::uint8_t* v, int outStep) noexcept
{
    const int first = call.x0 / 2;
    const int samples = (call.x1 - call.x0) / 2;
    if (samples <= 0) return;
    const WideRow& row = ChromaRowOf(*call.table, j);
    if (outStep == 2 && v == u + 1 && call.interleave != nullptr) {
        std::uint8_t rowU[kPairChunk], rowV[kPairChunk];
        for (int from = first; from < first + samples; from += kPairChunk) {
            const int to = std::min(first + samples, from + kPairChunk);
            ForSpans(call, row, from, to, [&](const WideSpan& span, int begin, int end) {
                ComposeSpanColumns(call, span, begin, end, UPlane, kUncoveredChroma, rowU + (begin - from), 1);
                ComposeSpanColumns(call, span, begin, end, VPlane, kUncoveredChroma, rowV + (begin - from), 1);
            });
            call.interleave(u + static_cast<std::ptrdiff_t>(from - first) * 2, rowU, rowV,
                            static_cast<std::size_t>(to - from));
        }
        return;
    }
    ForSpans(call, row, first, first + samples, [&](const WideSpan& span, int begin, int end) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(begin - first) * outStep;
        ComposeSpanColumns(call, span, begin, end, UPlane, kUncoveredChroma, u + at, outStep);
        ComposeSpanColumns(call, span, begin, end, VPlane, kUncoveredChroma, v + at, outStep);
    });
}

}  // namespace zelvo::compose
