/*
 * Checks parse_iso8601 and format_iso8601 against fixed strings. Each accepted zone, fraction and
 * separator form must map to an exact epoch millisecond count. Malformed or out-of-range text must
 * give an empty result, and a year past the clock's range must still parse. Formatting renders UTC
 * with a fraction when there is one. The parse result is tested for truth and then dereferenced,
 * so the formatting cases rely on their inputs parsing.
 */
#include "common/iso8601.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

// Epoch values computed with Python's datetime.fromisoformat(...).timestamp().
struct ValidCase {
  const char* text;
  // Signed, so instants before 1970 can be expressed, as the -750 case needs.
  long long epoch_ms;
};

// An offset is subtracted to reach UTC. 14:05:09+02:00 is 1738332309000 - 7200000 = 1738325109000.
// A -01:30 offset adds 5400000 to give 1738337709000, and the .5 or ,500 fraction makes it
// 1738337709500.
TEST(iso8601, reads_zones_fractions_and_separators) {
  const ValidCase cases[] = {
      {"2025-01-31T14:05:09Z", 1738332309000},
      {"2025-01-31T14:05:09+00:00", 1738332309000},
      {"2025-01-31T14:05:09+02:00", 1738325109000},
      {"2025-01-31T14:05:09+0200", 1738325109000},
      {"2025-01-31T14:05:09+02", 1738325109000},
      {"2025-01-31T14:05:09.5-01:30", 1738337709500},
      {"2025-01-31T14:05:09,500-01:30", 1738337709500},
      {"2025-01-31 14:05:09", 1738332309000},  // no zone: UTC
      {"2025-01-31t14:05:09z", 1738332309000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.250Z", -750},
      {"2024-02-29T23:59:59Z", 1709251199000},
  };
  for (const auto& c : cases) {
    auto parsed = veldra::parse_iso8601(c.text);
    // ASSERT leaves the test on the first unparsed case, so the dereference below never touches an
    // empty result.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), c.epoch_ms)
        << c.text;
  }
  auto nanos = veldra::parse_iso8601("2025-01-31T14:05:09.123456789Z");
  ASSERT_TRUE(nanos);
  // The modulo keeps only the sub-second part. All nine fraction digits must survive, which the
  // millisecond checks above could not see.
  EXPECT_EQ(duration_cast<nanoseconds>(nanos->time_since_epoch()).count() % 1'000'000'000,
            123456789);
}

TEST(iso8601, refuses_junk_and_out_of_range_fields) {
  // Refused inputs include leading or trailing junk (even one space), Feb 30 and Feb 29 of
  // non-leap 2023, and hour 24 or minute or second 60. Also refused are missing seconds, unpadded
  // fields, a bare date, an empty or ten-digit fraction, one-digit or dangling offsets, offset
  // hour 24 or minute 60, a wrong separator and the compact form.
  for (const char* text : {"",
                           "2025-01-31T12:00:00garbage",
                           "2025-01-31T12:00:00+02:00garbage",
                           "2025-01-31T12:00:00Z ",
                           " 2025-01-31T12:00:00Z",
                           "2025-02-30T00:00:00Z",
                           "2023-02-29T00:00:00Z",
                           "2025-13-01T00:00:00Z",
                           "2025-00-01T00:00:00Z",
                           "2025-01-31T24:00:00Z",
                           "2025-01-31T14:60:00Z",
                           "2025-01-31T14:05:60Z",
                           "2025-01-31T14:05Z",
                           "2025-1-31T14:05:09Z",
                           "2025-01-31",
                           "2025-01-31T14:05:09.Z",
                           "2025-01-31T14:05:09.1234567890Z",
                           "2025-01-31T14:05:09+2",
                           "2025-01-31T14:05:09+02:",
                           "2025-01-31T14:05:09+24:00",
                           "2025-01-31T14:05:09+02:60",
                           "2025-01-31X14:05:09Z",
                           "20250131T140509Z"}) {
    EXPECT_FALSE(veldra::parse_iso8601(text)) << '"' << text << '"';
  }
}

TEST(iso8601, instants_past_the_clock_range_read_as_far_future) {
  auto far = veldra::parse_iso8601("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  // The expected count is a fixed 7,000,000,000 seconds, far short of the real distance to year
  // 9999, so an instant past the range collapses to this single far-future value.
  EXPECT_EQ(duration_cast<seconds>(far->time_since_epoch()).count(), 7'000'000'000);
}

TEST(iso8601, formats_utc_keeping_the_fraction) {
  // The default style writes +00:00 and converts offsets to UTC. A fraction gets six digits when
  // that is enough (.5 becomes .500000) and nine when it is not. A pre-1970 instant still prints
  // its positive fraction .250000.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-31T14:05:09Z", "2025-01-31T14:05:09+00:00"},
      {"2025-01-31T16:05:09.123456+02:00", "2025-01-31T14:05:09.123456+00:00"},
      {"2025-01-31T14:05:09.5Z", "2025-01-31T14:05:09.500000+00:00"},
      {"2025-01-31T14:05:09.000000001Z", "2025-01-31T14:05:09.000000001+00:00"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250000+00:00"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(veldra::format_iso8601(*veldra::parse_iso8601(input)), expected) << input;
  // TimeZoneStyle::Z switches the suffix to Z, and a whole-second time point gets no fraction.
  EXPECT_EQ(veldra::format_iso8601(system_clock::time_point(seconds(1738332309)),
                                   veldra::TimeZoneStyle::Z),
            "2025-01-31T14:05:09Z");
}

}  // namespace
