/*
 * Keeps one download limit for each hour of the week and turns it, with the granted rate, into the
 * rate to use at a given moment. Decide looks up the hour's value and asks NextChange when it
 * ends; ToJson and FromJson carry the table as text. SetHour and FromJson check values with
 * ValidValue before storing them, so Decide can use them unchecked.
 */
#include "DownSchedule.h"

#include <QJsonArray>
#include <QTimeZone>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

TDownSchedule::TDownSchedule()
{
    FHours.fill(Full);
}

int TDownSchedule::HourOfWeek(const QDateTime &Now)
{
    // dayOfWeek: Monday 1 .. Sunday 7.
    const int day = std::clamp(Now.date().dayOfWeek(), 1, 7) - 1;
    // Wednesday 15:30 gives 2 * 24 + 15 = 63, Sunday 23:00 gives 167. The clamps turn an invalid
    // date or time into Monday or hour 0, so the result can index the table.
    return day * 24 + std::clamp(Now.time().hour(), 0, 23);
}

bool TDownSchedule::ValidValue(int Value)
{
    return Value == Paused || (Value >= Full && Value <= MaxLimitKBps);
}

int TDownSchedule::Hour(int HourOfWeek) const
{
    if (HourOfWeek < 0 || HourOfWeek >= HoursPerWeek)
        return Full;
    return FHours[size_t(HourOfWeek)];
}

bool TDownSchedule::SetHour(int HourOfWeek, int Value)
{
    if (HourOfWeek < 0 || HourOfWeek >= HoursPerWeek || !ValidValue(Value))
        return false;
    FHours[size_t(HourOfWeek)] = Value;
    return true;
}

bool TDownSchedule::IsAlwaysFull() const
{
    return std::all_of(FHours.begin(), FHours.end(), [](int Value) { return Value == Full; });
}

namespace {

// A wall-clock moment in the same kind of time as Reference (local time in
// the program, a fixed offset in tests).
QDateTime SameZone(const QDateTime &Reference, QDate Date, QTime Time)
{
    // A zone or a fixed offset must be passed on explicitly; the time spec alone does not carry
    // it.
    switch (Reference.timeSpec()) {
    case Qt::TimeZone:
        return QDateTime(Date, Time, Reference.timeZone());
    case Qt::OffsetFromUTC:
        return QDateTime(Date, Time, Qt::OffsetFromUTC, Reference.offsetFromUtc());
    default:
        return QDateTime(Date, Time, Reference.timeSpec());
    }
}

} // namespace

// The last step is the current hour a week on, so a table with one value throughout yields an
// invalid QDateTime.
QDateTime TDownSchedule::NextChange(const QDateTime &Now, bool ToNotPaused) const
{
    const int here = HourOfWeek(Now);
    const int current = FHours[size_t(here)];
    // The start of the hour Now is in; later hours are whole hours after it.
    // Counting in local wall-clock hours keeps "22:00" right across a change
    // of daylight saving time.
    for (int step = 1; step <= HoursPerWeek; ++step) {
        const int value = FHours[size_t((here + step) % HoursPerWeek)];
        if (ToNotPaused ? value != Paused : value != current) {
            // At 22:15 a step of 5 gives 27: one day on, at 03:00.
            const int days = (Now.time().hour() + step) / 24;
            const int hour = (Now.time().hour() + step) % 24;
            return SameZone(Now, Now.date().addDays(days), QTime(hour, 0));
        }
    }
    return QDateTime();
}

TDownSchedule::TDecision TDownSchedule::Decide(const QDateTime &Now, double GrantBps, bool Tasting,
                                               double TrialBps) const
{
    TDecision decision;
    if (GrantBps < 0 || !std::isfinite(GrantBps))
        GrantBps = 0;
    // A trial comes before the table, so it runs even in a paused hour, and Until stays unset.
    if (Tasting) {
        decision.Rate = TrialBps > 0 && std::isfinite(TrialBps) ? TrialBps : GrantBps;
        decision.Reason = lrTrial;
        return decision;
    }
    const int value = FHours[size_t(HourOfWeek(Now))];
    if (value == Paused) {
        decision.Paused = true;
        decision.Reason = lrPaused;
        decision.Until = NextChange(Now, true);
        return decision;
    }
    decision.Until = NextChange(Now, false);
    const double cap = double(value) * 1024;
    // The lower limit wins: 500 gives 512000, which replaces a grant of 600000 or none (0), but
    // not one of 400000.
    if (value > Full && (GrantBps <= 0 || cap < GrantBps)) {
        decision.Rate = cap;
        decision.Reason = lrHour;
        return decision;
    }
    decision.Rate = GrantBps;
    decision.Reason = GrantBps > 0 ? lrGrant : lrUnlimited;
    return decision;
}

QString TDownSchedule::ToJson() const
{
    QJsonArray hours;
    for (int value : FHours)
        hours.append(value);
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("Hours"), hours}}).toJson(QJsonDocument::Compact));
}

bool TDownSchedule::FromJson(const QString &Text)
{
    // Text that is refused leaves every hour at Full, not at its earlier value.
    FHours.fill(Full);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(Text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonValue hoursValue = document.object().value(QStringLiteral("Hours"));
    if (!hoursValue.isArray())
        return false;
    const QJsonArray hours = hoursValue.toArray();
    if (hours.size() != HoursPerWeek)
        return false;
    std::array<int, HoursPerWeek> read{};
    for (int i = 0; i < HoursPerWeek; ++i) {
        const QJsonValue item = hours.at(i);
        const double number = item.toDouble(std::nan(""));
        // The range is tested before the cast, because converting a double too large for int is
        // undefined.
        if (!item.isDouble() || number != std::floor(number) || std::abs(number) > MaxLimitKBps ||
            !ValidValue(int(number)))
            return false;
        read[size_t(i)] = int(number);
    }
    FHours = read;
    return true;
}
