#pragma once
// How a run's lines and figures read on screen and in the alert's mail: one
// place, so that what the mail quotes is what the window shows.
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace kelvaro {

// A trip time as the statistics and the grid show it.
QString MillisecondsText(int64_t value);

// "%.2d:%.2d.%.2d" of hours, minutes and seconds; with the date, the short
// date of the locale and one blank in front.
QString FormatTimeStamp(const QDateTime& moment, bool withDate);

// A moment in local time, with the offset from UTC looked up once per
// quarter hour (zones change on such boundaries), not once per line. Main
// thread only.
QDateTime LocalLineTime(const QDateTime& moment);

// A line as the output shows it: time stamp, "- ", message. A message may
// carry line breaks ("...\r\nProcess terminated."): each part is a line of
// its own.
QString LineText(const QDateTime& at, const QString& message);

// An average trip taken to the nearest whole number, an exact half going to
// the even neighbour; 0 when nothing was received.
int64_t AverageTrip(int64_t totalTripTime, int64_t packetsReceived);

} // namespace kelvaro
