/*
 * Checks format_float_shortest, which prints the shortest text that reads back to the same double.
 * It keeps a trailing .0 on integral values and switches to exponent form from 1e16 up and below
 * 1e-4. It also checks round_decimal, which rounds the value actually stored rather than its
 * decimal spelling.
 */
#include "common/float_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veldra {
namespace {

TEST(float_format, shortest_text_follows_the_display_rules) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {512.0, "512.0"},
      {1.54, "1.54"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_shortest(c.value), c.text) << c.text;
}

TEST(float_format, rounding_follows_the_stored_binary_value) {
  EXPECT_EQ(round_decimal(1.536, 2), 1.54);
  EXPECT_EQ(round_decimal(2.675, 2), 2.67);  // stored as 2.67499999...
  EXPECT_EQ(round_decimal(0.125, 2), 0.12);  // an exact tie goes to the even digit
  // 0.375 is exact in binary too, so its tie also goes to the even digit, 8.
  EXPECT_EQ(round_decimal(0.375, 2), 0.38);
  // A carry can ripple through every digit: 999.999 becomes 1000.0.
  EXPECT_EQ(round_decimal(999.999, 2), 1000.0);
  EXPECT_EQ(round_decimal(1.234567891, 5), 1.23457);
}

}  // namespace
}  // namespace veldra
