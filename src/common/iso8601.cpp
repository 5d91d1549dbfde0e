/*
 * Parses and formats ISO 8601 date-times as system_clock instants in UTC. A small Reader takes
 * fixed-width digit fields and single characters from the text; parse_iso8601 reads the date, the
 * separator, the time, an optional fraction and offset, and rejects any leftover text. It then
 * turns the civil date into days since the epoch and subtracts the offset. format_iso8601 splits
 * an instant into days and seconds with floor rounding and prints a fraction only when it is not
 * zero.
 */
#include "common/iso8601.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace veldra {
namespace {

using namespace std::chrono;

// The clock's representable range ends in 2262; later instants are clamped to this one.
constexpr std::int64_t LAST_SECOND = 7'000'000'000;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[at_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<int> digits(int count) {
    // Fails without consuming anything when fewer than `count` characters remain or any of them is
    // not a digit.
    if (text_.size() - at_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    return value;
  }
  bool digit_next() const { return peek() >= '0' && peek() <= '9'; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<system_clock::time_point> parse_iso8601(std::string_view text) {
  Reader in(text);
  auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  auto day = in.digits(2);
  if (!day) return std::nullopt;
  if (!in.take('T') && !in.take('t') && !in.take(' ')) return std::nullopt;
  auto hour = in.digits(2);
  if (!hour || !in.take(':')) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || !in.take(':')) return std::nullopt;
  auto second = in.digits(2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (in.take('.') || in.take(',')) {
    int count = 0;
    while (in.digit_next()) {
      if (++count > 9) return std::nullopt;
      // Each digit shifts the fraction one place left, and padding to nine digits follows: ".5"
      // gives 5, then 500000000 nanoseconds.
      nanos = nanos * 10 + *in.digits(1);
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  int offset_minutes = 0;
  if (in.take('Z') || in.take('z')) {
  } else if (in.peek() == '+' || in.peek() == '-') {
    // When the '-' check fails, the comma expression consumes the '+' and yields 1.
    int sign = in.take('-') ? -1 : (in.take('+'), 1);
    auto offset_hours = in.digits(2);
    if (!offset_hours || *offset_hours > 23) return std::nullopt;
    int offset_mins = 0;
    // Minutes are optional only when the hours end the text, and the colon is optional, so "+0530"
    // and "+05:30" both give 330 minutes and "+05" gives 300.
    if (!in.done()) {
      in.take(':');
      auto mins = in.digits(2);
      if (!mins || *mins > 59) return std::nullopt;
      offset_mins = *mins;
    }
    offset_minutes = sign * (*offset_hours * 60 + offset_mins);
  }
  if (!in.done()) return std::nullopt;

  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400LL + *hour * 3600LL +
                         *minute * 60LL + *second - offset_minutes * 60LL;
  if (seconds > LAST_SECOND)
    return system_clock::time_point(
        duration_cast<system_clock::duration>(std::chrono::seconds(LAST_SECOND)));
  return system_clock::time_point(duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

std::string format_iso8601(system_clock::time_point when, TimeZoneStyle zone) {
  auto nanos_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = nanos_total / 1'000'000'000;
  std::int64_t nanos = nanos_total % 1'000'000'000;
  // Division truncates toward zero, so a negative remainder borrows one second: -1 ns becomes
  // second -1 with 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  year_month_day date{sys_days(std::chrono::days(days))};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  rest / 3600, rest / 60 % 60, rest % 60);
  // Whole microseconds print six digits and anything finer prints nine: 2000 ns gives ".000002"
  // and 1500 ns gives ".000001500".
  if (nanos % 1000 != 0)
    out += fmt::format(".{:09}", nanos);
  else if (nanos != 0)
    out += fmt::format(".{:06}", nanos / 1000);
  out += zone == TimeZoneStyle::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace veldra
