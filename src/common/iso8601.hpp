#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veldra {

// Reads an extended-format ISO-8601 date and time, "YYYY-MM-DDTHH:MM:SS", with an optional
// fraction of a second (1 to 9 digits, after "." or ",") and a zone: "Z", "+HH:MM", "+HHMM" or
// "+HH" (or "-"). A time without a zone is read as UTC. "T" may be a blank or "t", "Z" may be
// "z". Everything else is refused: fields out of range (February 30th, hour 24, second 60),
// missing digits, and anything after the zone. Instants past the clock's range (the year 2262)
// read as the year 2191, "never" for every caller.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

enum class TimeZoneStyle {
  Z,       // "2025-01-31T14:05:09Z"
  OFFSET,  // "2025-01-31T14:05:09+00:00"
};

// The instant in UTC. The fraction of a second is written when there is one, with 6 digits
// (with 9 when the nanoseconds need them), so what was read with a fraction is written with it.
std::string format_iso8601(std::chrono::system_clock::time_point when,
                           TimeZoneStyle zone = TimeZoneStyle::OFFSET);

}  // namespace veldra
