// The shared speed limit and the speed the operator reads, over a fake clock.
#include "SpeedBudget.h"
#include "SpeedMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Drawers that read a chunk, book it and read again when their booking ends;
// some can read no faster than their own speed (a slow server). Returns the
// bytes each moved in [From, To) microseconds of the simulation.
struct TDrawerCase
{
    qint64 Chunk;
    double OwnSpeed;  // bytes per second the drawer could move alone; 0: any
    qint64 JoinUs;    // when it starts
};

std::vector<qint64> Simulate(TSpeedBudget &Budget, const std::vector<TDrawerCase> &Drawers, qint64 FromUs,
                             qint64 ToUs, qint64 RateChangeUs = -1, double NewRate = 0)
{
    // Each drawer's next event is the arrival of its next chunk: at once when
    // its booking ends, or later when its own speed is lower (its server
    // goes on sending into the socket's buffer while it waits).
    const auto readTime = [](const TDrawerCase &D) {
        return D.OwnSpeed > 0 ? qint64(double(D.Chunk) * 1e6 / D.OwnSpeed) : 0;
    };
    std::vector<qint64> arrival(Drawers.size());
    std::vector<qint64> moved(Drawers.size(), 0);
    for (size_t i = 0; i < Drawers.size(); ++i)
        arrival[i] = Drawers[i].JoinUs + readTime(Drawers[i]);
    bool changed = false;
    for (;;) {
        const auto it = std::min_element(arrival.begin(), arrival.end());
        const size_t i = size_t(it - arrival.begin());
        const qint64 now = *it;
        if (now >= ToUs)
            break;
        if (!changed && RateChangeUs >= 0 && now >= RateChangeUs) {
            Budget.SetRate(NewRate, now);
            changed = true;
        }
        const TDrawerCase &d = Drawers[i];
        if (now >= FromUs)
            moved[i] += d.Chunk;
        arrival[i] = std::max(Budget.Draw(d.Chunk, now), now + readTime(d));
    }
    return moved;
}

} // namespace

// Whatever the mix, the sum stays at the rate while the drawers can take it,
// a lone drawer gets all of it, equal drawers get equal shares, and what a
// slow drawer leaves goes to the others.
TEST(SpeedBudget, SharesTheRate)
{
    struct TCase
    {
        const char *Name;
        double Rate;
        std::vector<TDrawerCase> Drawers;
        double SumLow, SumHigh;              // of the rate
        std::vector<double> ShareLow;        // each drawer, of the rate
    };
    const qint64 s = 1000000;
    const TCase cases[] = {
        {"a lone drawer gets the whole rate", 1048576, {{32768, 0, 0}}, 0.98, 1.01, {0.98}},
        {"two equal drawers share equally", 1048576, {{32768, 0, 0}, {32768, 0, 0}}, 0.98, 1.01, {0.48, 0.48}},
        {"five drawers", 1048576,
         {{32768, 0, 0}, {32768, 0, 0}, {32768, 0, 0}, {32768, 0, 0}, {32768, 0, 0}}, 0.98, 1.01,
         {0.19, 0.19, 0.19, 0.19, 0.19}},
        {"a second drawer joining later still gets its half", 1048576, {{32768, 0, 0}, {32768, 0, 3 * s}},
         0.98, 1.01, {0.48, 0.48}},
        {"a slow server leaves the rest to the fast one", 1048576,
         {{32768, 1048576 / 3.0, 0}, {32768, 0, 0}}, 0.95, 1.01, {0.30, 0.60}},
        {"every drawer slower than its share: the sum stays below", 1048576,
         {{32768, 100000, 0}, {32768, 100000, 0}}, 0.15, 0.20, {0.09, 0.09}},
        {"bigger chunks do not starve smaller ones", 1048576, {{131072, 0, 0}, {32768, 0, 0}}, 0.98, 1.01,
         {0.5, 0.125}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TSpeedBudget budget;
        budget.SetRate(c.Rate, 0);
        // Measured over 10 s, from 3 s after the last change.
        qint64 from = 3 * s;
        for (const TDrawerCase &d : c.Drawers)
            from = std::max(from, d.JoinUs + 3 * s);
        const std::vector<qint64> moved = Simulate(budget, c.Drawers, from, from + 10 * s);
        qint64 sum = 0;
        for (size_t i = 0; i < moved.size(); ++i) {
            sum += moved[i];
            EXPECT_GE(double(moved[i]) / 10 / c.Rate, c.ShareLow[i]) << "drawer " << i;
        }
        const double ratio = double(sum) / 10 / c.Rate;
        EXPECT_GE(ratio, c.SumLow);
        EXPECT_LE(ratio, c.SumHigh);
    }
}

// A new rate holds within the booking already made: raising it takes
// effect at once, and no limit means no waiting.
TEST(SpeedBudget, FollowsTheRate)
{
    const qint64 s = 1000000;
    TSpeedBudget budget;
    budget.SetRate(100000, 0);
    const std::vector<TDrawerCase> two{{8192, 0, 0}, {8192, 0, 0}};
    std::vector<qint64> moved = Simulate(budget, two, 5 * s, 15 * s, 2 * s, 400000);
    const double sum = double(moved[0] + moved[1]) / 10;
    EXPECT_GT(sum, 0.98 * 400000);
    EXPECT_LT(sum, 1.01 * 400000);

    TSpeedBudget free;
    EXPECT_LE(free.Draw(1 << 20, 42), 42) << "rate 0: no limit";
    free.SetRate(-1, 0);
    EXPECT_EQ(free.Rate(), 0) << "a negative rate is ignored";

    TSpeedBudget shares;
    shares.SetRate(90000, 0);
    EXPECT_EQ(shares.Share(1), 90000);
    {
        TSpeedBudget::TDrawer a(&shares);
        TSpeedBudget::TDrawer b(&shares);
        EXPECT_EQ(shares.Drawers(), 2);
        EXPECT_EQ(shares.Share(1), 30000);
    }
    EXPECT_EQ(shares.Drawers(), 0);
}

// A drawer waiting out its booking hears of every new rate while it draws
// (and only then), and its booking moves as the timeline does.
TEST(SpeedBudget, TellsItsDrawersOfANewRate)
{
    TSpeedBudget budget;
    budget.SetRate(100000, 0);
    int a = 0, b = 0;
    {
        TSpeedBudget::TDrawer first(&budget, [&] { ++a; });
        {
            TSpeedBudget::TDrawer second(&budget, [&] { ++b; });
            budget.SetRate(200000, 10);
            budget.SetRate(200000, 20);  // the same rate: no change
            EXPECT_EQ(a, 1);
            EXPECT_EQ(b, 1);
        }
        budget.SetRate(0, 30);
        EXPECT_EQ(a, 2);
        EXPECT_EQ(b, 1) << "the second left before";
    }
    budget.SetRate(50000, 40);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(budget.Drawers(), 0);

    // A booking and the timeline move alike: a drawer that rebooks after a
    // change reads again exactly when the budget's next booking may start.
    TSpeedBudget timeline;
    timeline.SetRate(100000, 0);
    double used = -1;
    const qint64 until = timeline.Draw(200000, 0, &used);  // 2 s
    EXPECT_EQ(used, 100000);
    timeline.SetRate(400000, 1000000);
    EXPECT_EQ(TSpeedBudget::Rebooked(until, used, 400000, 1000000), 1250000);
    EXPECT_EQ(timeline.Draw(100000, 1250000), 1250000 + 250000) << "the next booking starts there";

    struct Case
    {
        const char *Name;
        qint64 Until;
        double From, To;
        qint64 Now, Expected;
    };
    const Case cases[] = {
        {"a higher rate shortens what is left", 3000000, 100000, 200000, 1000000, 2000000},
        {"a lower rate lengthens it", 2000000, 200000, 100000, 1000000, 3000000},
        {"no limit any more ends it now", 5000000, 100000, 0, 1000000, 1000000},
        {"a booking already over stays over", 500000, 100000, 50000, 1000000, 500000},
        {"none made under a limit stays as it is", 2000000, 0, 100000, 1000000, 2000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TSpeedBudget::Rebooked(c.Until, c.From, c.To, c.Now), c.Expected);
    }
}

// The operator's figure is the last second: a start that comes
// out of the socket's buffer at once shows no spike, a stall shows as a
// falling figure, and nothing is said before a second was watched.
TEST(SpeedMeter, ReadsTheLastSeconds)
{
    struct TStep
    {
        qint64 Ms;
        qint64 Count;
    };
    struct TCase
    {
        const char *Name;
        std::vector<TStep> Steps;  // the counts the transfer reports
        qint64 AskMs;
        double Low, High;  // bytes per second; Low -1 = "not yet"
    };
    // 100 KB/s for 10 s, after a first chunk of 256 KB that came at once.
    std::vector<TStep> steady{{0, 262144}};
    for (qint64 ms = 50; ms <= 10000; ms += 50)
        steady.push_back({ms, 262144 + ms * 100});
    std::vector<TStep> stalled = steady;  // nothing after 10 s
    // 128 KB/s under a limit: a chunk of 16 KB every eighth of a second.
    std::vector<TStep> limited;
    for (qint64 ms = 0; ms <= 10000; ms += 125)
        limited.push_back({ms, 16384 * (ms / 125 + 1)});
    // A third of 1 MB/s read an eighth of the grant (128 KB) at a time: a
    // chunk every 375 ms.
    std::vector<TStep> share;
    for (qint64 ms = 0; ms <= 9750; ms += 375)
        share.push_back({ms, 131072 * (ms / 375 + 1)});
    const TCase cases[] = {
        {"nothing before a second", {{0, 262144}, {500, 300000}}, 600, -1, -1},
        {"the buffered first chunk is no spike", steady, 1000, 99000, 101000},
        {"steady", steady, 10000, 99000, 101000},
        {"a stall of half a second halves it", stalled, 10500, 45000, 55000},
        {"limited, asked at a chunk", limited, 10000, 130000, 132000},
        {"limited, asked between two chunks", limited, 10100, 130000, 132000},
        {"limited, a stall after the last chunk", limited, 10600, 45000, 65000},
        {"a share read in large chunks, asked at a chunk", share, 9750, 348000, 351000},
        {"a share read in large chunks, asked just before the next", share, 10100, 348000, 351000},
        {"a share read in large chunks, stalled for three chunks' gap", share, 10875, 0, 0},
        {"a share read in large chunks, then a stall", share, 10500, 110000, 125000},
        {"a stall of a second reads zero", stalled, 11000, 0, 0},
        {"a long stall reads zero", stalled, 14000, 0, 0},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TSpeedMeter meter;
        meter.Restart(0);
        for (const TStep &step : c.Steps) {
            if (step.Ms <= c.AskMs)
                meter.Add(step.Ms, step.Count);
        }
        const double speed = meter.Speed(c.AskMs);
        if (c.Low < 0) {
            EXPECT_LT(speed, 0);
        } else {
            EXPECT_GE(speed, c.Low);
            EXPECT_LE(speed, c.High);
        }
    }
}
