#include "SpeedMeter.h"

void TSpeedMeter::Restart(qint64 NowMs)
{
    std::lock_guard lock(FLock);
    FSamples[0] = {NowMs, 0};
    FFirst = 0;
    FSize = 1;
    FLatest = {NowMs, 0};
    FLastGapMs = 0;
    FFresh = true;
}

void TSpeedMeter::Add(qint64 NowMs, qint64 Count)
{
    std::lock_guard lock(FLock);
    if (FSize == 0) {
        FSamples[0] = {NowMs, 0};
        FFirst = 0;
        FSize = 1;
    }
    if (!FFresh && Count > FLatest.Count)
        FLastGapMs = NowMs - FLatest.Ms;
    FLatest = {NowMs, Count};
    if (FFresh) {
        // The first chunk was waiting in the socket's buffer and comes at
        // once: the figure counts from its arrival, not from the request.
        FFresh = false;
        FSamples[(FFirst + FSize - 1) % Slots] = FLatest;
        return;
    }
    const TSample &newest = FSamples[(FFirst + FSize - 1) % Slots];
    if (NowMs - newest.Ms < SampleMs)
        return;
    if (FSize == Slots) {
        FFirst = (FFirst + 1) % Slots;
        --FSize;
    }
    FSamples[(FFirst + FSize) % Slots] = FLatest;
    ++FSize;
}

double TSpeedMeter::Speed(qint64 NowMs) const
{
    std::lock_guard lock(FLock);
    if (FSize == 0)
        return -1;
    const qint64 gapMs = qBound(ChunkGapMs, FLastGapMs + FLastGapMs / 2, WindowMs / 2);
    if (NowMs - FLatest.Ms >= 0 && NowMs - FLatest.Ms <= gapMs)
        NowMs = FLatest.Ms;
    // The baseline is the oldest sample inside the window (what was buffered
    // before it does not count); when that is too young, the newest sample
    // old enough (after a stall, the figure covers the stall too). With
    // nothing inside the window, the newest sample: nothing came since.
    int pick = FSize - 1;
    for (int i = 0; i < FSize; ++i) {
        if (NowMs - FSamples[(FFirst + i) % Slots].Ms <= WindowMs) {
            pick = i;
            break;
        }
    }
    if (NowMs - FSamples[(FFirst + pick) % Slots].Ms < MinimumSpanMs) {
        if (pick == 0)
            return -1;
        --pick;
    }
    const TSample &base = FSamples[(FFirst + pick) % Slots];
    const qint64 span = NowMs - base.Ms;
    if (span < MinimumSpanMs)
        return -1;
    return double(FLatest.Count - base.Count) * 1000.0 / double(span);
}
