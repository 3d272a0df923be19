// Download hours: which total holds at a moment and why, over a fake clock,
// and the stored value.
#include "DownSchedule.h"

#include <gtest/gtest.h>

namespace {

// 2024-01-01 is a Monday; the fixed offset keeps daylight saving out.
QDateTime At(int Day, int Hour, int Minute = 0, int Second = 0)
{
    return QDateTime(QDate(2024, 1, Day), QTime(Hour, Minute, Second), Qt::OffsetFromUTC, 8 * 3600);
}

int Of(int WeekDay, int Hour)
{
    return WeekDay * 24 + Hour;
}

// The venue: open Monday 18:00-22:00 (paused), limited to 200 KB/s in the
// afternoon before, 100 KB/s in the week's last hour, and an hour "limited"
// far above any grant.
TDownSchedule Venue()
{
    TDownSchedule schedule;
    for (int hour = 12; hour < 18; ++hour)
        schedule.SetHour(Of(0, hour), 200);
    for (int hour = 18; hour < 22; ++hour)
        schedule.SetHour(Of(0, hour), TDownSchedule::Paused);
    schedule.SetHour(Of(6, 23), 100);
    schedule.SetHour(Of(1, 8), 100000);
    return schedule;
}

struct TCase
{
    const char *Name;
    QDateTime Now;
    double Grant;
    bool Tasting;
    TDownSchedule::TDecision Expected;
};

} // namespace

TEST(DownSchedule, DecidesTheTotalInForce)
{
    using S = TDownSchedule;
    const double grant = 500 * 1024;
    const double trial = 2048 * 1024;
    const TCase cases[] = {
        {"last second before a limited hour", At(1, 11, 59, 59), grant, false, {grant, false, S::lrGrant, At(1, 12)}},
        {"first second of a limited hour", At(1, 12), grant, false, {200 * 1024, false, S::lrHour, At(1, 18)}},
        {"limited hour's end", At(1, 17, 59, 59), grant, false, {200 * 1024, false, S::lrHour, At(1, 18)}},
        {"start of a paused hour", At(1, 18), grant, false, {0, true, S::lrPaused, At(1, 22)}},
        {"inside a paused run", At(1, 21, 30), grant, false, {0, true, S::lrPaused, At(1, 22)}},
        {"after the paused run", At(1, 22), grant, false, {grant, false, S::lrGrant, At(2, 8)}},
        {"limit above the grant leaves the grant", At(2, 8, 10), grant, false, {grant, false, S::lrGrant, At(2, 9)}},
        {"limit below a small grant leaves the grant", At(1, 12, 30), 100 * 1024, false,
         {100 * 1024, false, S::lrGrant, At(1, 18)}},
        {"no grant: the hour's limit holds", At(1, 12, 30), 0, false, {200 * 1024, false, S::lrHour, At(1, 18)}},
        {"no grant, full hour", At(1, 23), 0, false, {0, false, S::lrUnlimited, At(2, 8)}},
        {"week's last hour wraps to Monday", At(7, 23, 30), grant, false, {100 * 1024, false, S::lrHour, At(8, 0)}},
        {"Monday again", At(8, 0), grant, false, {grant, false, S::lrGrant, At(8, 12)}},
        {"a trial outranks a paused hour", At(1, 19), grant, true, {trial, false, S::lrTrial, QDateTime()}},
        {"a trial is not lowered by a limit", At(1, 12, 30), grant, true, {trial, false, S::lrTrial, QDateTime()}},
    };
    const TDownSchedule schedule = Venue();
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const S::TDecision got = schedule.Decide(c.Now, c.Grant, c.Tasting, trial);
        EXPECT_EQ(got.Rate, c.Expected.Rate);
        EXPECT_EQ(got.Paused, c.Expected.Paused);
        EXPECT_EQ(got.Reason, c.Expected.Reason);
        EXPECT_EQ(got.Until, c.Expected.Until) << got.Until.toString(Qt::ISODate).toStdString();
    }
}

// A paused run that crosses midnight and the end of the week resumes on the
// first hour that is not paused, whatever its limit; a week paused throughout
// has no resume time; full speed all week changes nowhere.
TEST(DownSchedule, ResumeTimeAcrossTheWeek)
{
    TDownSchedule schedule;
    for (int hour = Of(6, 20); hour < TDownSchedule::HoursPerWeek; ++hour)
        schedule.SetHour(hour, TDownSchedule::Paused);
    for (int hour = 0; hour < 3; ++hour)
        schedule.SetHour(hour, TDownSchedule::Paused);
    schedule.SetHour(Of(0, 3), 50);
    EXPECT_EQ(schedule.Decide(At(7, 22), 1000, false, 0).Until, At(8, 3));

    TDownSchedule allPaused;
    for (int hour = 0; hour < TDownSchedule::HoursPerWeek; ++hour)
        allPaused.SetHour(hour, TDownSchedule::Paused);
    const auto paused = allPaused.Decide(At(3, 10), 1000, false, 0);
    EXPECT_TRUE(paused.Paused);
    EXPECT_FALSE(paused.Until.isValid());

    EXPECT_FALSE(TDownSchedule().Decide(At(3, 10), 1000, false, 0).Until.isValid());
}

// The stored value survives a round trip; anything else reads as full speed
// all week (an operator who never opened the grid, or a damaged value, never
// finds the downloads stopped).
TEST(DownSchedule, StoredValue)
{
    TDownSchedule read;
    EXPECT_TRUE(read.FromJson(Venue().ToJson()));
    EXPECT_EQ(read, Venue());

    QString wrongLength = TDownSchedule().ToJson();
    wrongLength.replace(QStringLiteral("[0,"), QStringLiteral("["));
    QString outOfRange = Venue().ToJson();
    outOfRange.replace(QStringLiteral("100000"), QStringLiteral("-5"));
    QString fraction = Venue().ToJson();
    fraction.replace(QStringLiteral("100000"), QStringLiteral("1.5"));
    QString huge = Venue().ToJson();
    huge.replace(QStringLiteral("100000"), QStringLiteral("1e300"));
    QString text = Venue().ToJson();
    text.replace(QStringLiteral("100000"), QStringLiteral("\"200\""));
    const QString bad[] = {QString(), QStringLiteral("not json"), QStringLiteral("[]"), QStringLiteral("{\"Hours\":5}"),
                           wrongLength, outOfRange, fraction, huge, text};
    for (const QString &value : bad) {
        SCOPED_TRACE(value.left(60).toStdString());
        TDownSchedule schedule = Venue();
        EXPECT_FALSE(schedule.FromJson(value));
        EXPECT_TRUE(schedule.IsAlwaysFull());
    }
}
