#pragma once
// Download hours: a week of 168 hours (Monday 00:00 first, local time), each
// at full speed, limited to a number of KB/s or paused, and the decision of
// which total speed holds at a given moment and why.
//
// The schedule only ever lowers the total the service grants: an hour limited
// above the grant leaves the grant in force. While a trial speed-up runs its
// permitted speed holds whatever the hour says (the operator asked for it and
// the trial measures it). Nothing here reads the clock: the caller passes the
// moment, so that hour boundaries and the week's wrap can be tested.
//
// Stored as one JSON value in the settings store under SettingKey:
//   {"Hours":[168 numbers]}   0 full speed, -1 paused, N > 0 limited to N KB/s
//
// Threads. A value type; copies may be used on any thread, one object by one
// thread at a time.
//
// Failures. A stored text that is not such a value (missing, damaged, a wrong
// length, a number out of range) reads as full speed all week, so a bad
// setting never stops the downloads; FromJson says whether the text was good.
#include <QDateTime>
#include <QString>

#include <array>

class TDownSchedule
{
public:
    static constexpr const char *SettingKey = "DownloadHours";
    static constexpr int HoursPerWeek = 7 * 24;
    static constexpr int Paused = -1;
    static constexpr int Full = 0;
    // The highest limit an hour may hold, KB/s (1 GB/s).
    static constexpr int MaxLimitKBps = 1024 * 1024;

    // Where the total in force comes from.
    enum TReason {
        lrGrant,      // the service's grant (an hour at full speed, or limited above it)
        lrUnlimited,  // no grant yet limits anything (grant 0) and the hour is at full speed
        lrTrial,      // a running trial speed-up
        lrHour,       // the hour's limit, below the grant
        lrPaused,     // a paused hour: nothing downloads
    };

    struct TDecision
    {
        // Bytes per second for the shared budget; 0 means no limit, and is
        // meaningless when Paused.
        double Rate = 0;
        bool Paused = false;
        TReason Reason = lrGrant;
        // When the hour's setting next changes (invalid when the whole week
        // is the same). For a paused hour: the first hour that is not paused.
        QDateTime Until;

        bool operator==(const TDecision &) const = default;
    };

    // Full speed all week.
    TDownSchedule();

    // Whole hours from Monday 00:00 of Now's week, 0..167.
    static int HourOfWeek(const QDateTime &Now);

    int Hour(int HourOfWeek) const;
    // Values out of range are ignored (false).
    bool SetHour(int HourOfWeek, int Value);
    bool IsAlwaysFull() const;

    // The total in force at Now for a grant (bytes per second, 0 = none).
    TDecision Decide(const QDateTime &Now, double GrantBps, bool Tasting, double TrialBps) const;

    QString ToJson() const;
    // Replaces the schedule with the text's; a bad text gives full speed all
    // week and false.
    bool FromJson(const QString &Text);

    bool operator==(const TDownSchedule &) const = default;

private:
    static bool ValidValue(int Value);
    // The moment the setting of the hour at Now next changes, or an invalid one.
    QDateTime NextChange(const QDateTime &Now, bool ToNotPaused) const;

    std::array<int, HoursPerWeek> FHours{};
};
