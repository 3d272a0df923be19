#pragma once
// Date-times as the program keeps and exchanges them: a double counting days
// since 1899-12-30 00:00 local time, the fraction being the time of day
// (0 = "no date"). Converted to and from QDateTime only at the edges.
#include <QDateTime>

namespace Platform {

// The current local date-time as a day count.
double Now();
// Day count of a local date-time; 0 for an invalid one.
double FromQDateTime(const QDateTime &Value);
// The local date-time of a day count, to the millisecond.
QDateTime ToQDateTime(double Value);

} // namespace Platform
