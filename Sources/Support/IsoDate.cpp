/*
 * Converts between system-clock instants and UTC date text through gmtime_r and timegm, which
 * leave the local time zone out. Formatting works on whole milliseconds. Parsing takes the date
 * and time, then an optional fraction, then a required zone, and returns nullopt at the first part
 * that does not fit.
 */
#include "Support/IsoDate.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace support {

std::string formatIsoDate(Clock::time_point when, bool fractionalSeconds) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long fraction = static_cast<long>(millis % 1000);
  // Division rounds toward zero, so an instant before 1970 can leave a negative remainder. One
  // second is borrowed: -1 ms splits into 0 s and -1 ms, which becomes -1 s and 999 ms, printed as
  // 23:59:59.999.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[96];  // room for any int the format can print
  if (fractionalSeconds) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buffer;
}

std::optional<Clock::time_point> parseIsoDate(std::string_view text) {
  std::string s(text);
  int year, month, day, hour, minute, second;
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6) {
    return std::nullopt;
  }
  // Second 60 passes for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::string rest = s.substr(static_cast<size_t>(consumed));
  long millis = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    // Three digits count: ".1239" adds 100, 20 and 3, then the scale is 0 and further digits are
    // read without effect.
    long scale = 100;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      millis += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == 1) return std::nullopt;
    rest = rest.substr(i);
  }
  long offsetSeconds = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // A zone ahead of UTC gives a positive offset, subtracted below: 10:00+02:00 has 7200 and
    // becomes 08:00 UTC.
    offsetSeconds = (oh * 3600 + om * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t seconds = timegm(&tm) - offsetSeconds;
  return Clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

double secondsSince1970(Clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace support
