#include "DateTime.h"

#include <cmath>

namespace Platform {

namespace {

constexpr qint64 MsPerDay = 86400000;

QDate Epoch()
{
    return QDate(1899, 12, 30);
}

} // namespace

double Now()
{
    return FromQDateTime(QDateTime::currentDateTime());
}

double FromQDateTime(const QDateTime &Value)
{
    if (!Value.isValid())
        return 0;
    const QDateTime local = Value.toLocalTime();
    const double days = double(Epoch().daysTo(local.date()));
    const double fraction = double(local.time().msecsSinceStartOfDay()) / double(MsPerDay);
    // Before the epoch the fraction still counts forward from the day's start,
    // but the whole-day part is negative: -1.25 is 1899-12-29 06:00.
    return days >= 0 ? days + fraction : days - fraction;
}

QDateTime ToQDateTime(double Value)
{
    const double whole = std::trunc(Value);
    const double fraction = std::fabs(Value - whole);
    qint64 ms = qint64(std::llround(fraction * double(MsPerDay)));
    qint64 day = qint64(whole);
    if (ms >= MsPerDay) {  // rounding reached the next midnight
        ms -= MsPerDay;
        day += 1;
    }
    return QDateTime(Epoch().addDays(day), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

} // namespace Platform
