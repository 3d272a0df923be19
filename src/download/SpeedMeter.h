#pragma once
// The speed of one transfer as the operator should read it: the bytes of the
// last second, not the average since the transfer began (the first
// chunk of a transfer comes out of the socket's buffer at once and would show
// as a spike far above the limit).
//
// Threads. Add is called by the one worker that transfers; Speed may be called
// from any thread at the same time.
#include <QtGlobal>

#include <array>
#include <mutex>

class TSpeedMeter
{
public:
    // How far back the figure looks (one second, give or take a sampling
    // step), and how much time it needs at least before it says anything.
    // One window for every transfer: the figures of several transfers add up
    // to what they moved together in the same second (windows of different
    // lengths would add a second that is gone to one that is not).
    static constexpr qint64 WindowMs = 1000;
    static constexpr qint64 MinimumSpanMs = 1000;
    // Under a limit a transfer reads in chunks an eighth of a second apart.
    // Asked less than this after the newest chunk, the figure ends at that
    // chunk: the time since is the gap before the next one, not a stall (a
    // figure ending at the question would read up to a chunk low, and the
    // total of the rows, each reported as its chunk came, would not add up
    // to it). Longer, the figure ends at the question and falls. A transfer
    // whose chunks come further apart (a share of a small grant read an
    // eighth of the grant at a time) gets half as much again as its own last
    // gap, up to half the window.
    static constexpr qint64 ChunkGapMs = 250;

    // Forgets everything: a new transfer begins at NowMs with 0 bytes.
    void Restart(qint64 NowMs);
    // The transfer has moved Count bytes in all by NowMs (a non-decreasing count).
    void Add(qint64 NowMs, qint64 Count);
    // Bytes per second over the last second as of NowMs; -1 while
    // less than MinimumSpanMs has been watched. A transfer that stalls reads
    // lower with every second it stays stalled.
    double Speed(qint64 NowMs) const;

private:
    struct TSample
    {
        qint64 Ms = 0;
        qint64 Count = 0;
    };
    // One sample per SampleMs at most, enough of them to cover the window.
    static constexpr qint64 SampleMs = 100;
    static constexpr int Slots = int(WindowMs / SampleMs) + 2;

    mutable std::mutex FLock;
    std::array<TSample, Slots> FSamples{};
    int FFirst = 0;  // oldest sample
    int FSize = 0;
    TSample FLatest;  // the newest count, recorded or not
    qint64 FLastGapMs = 0;  // between the two newest chunks
    bool FFresh = false;  // no chunk since Restart
};
