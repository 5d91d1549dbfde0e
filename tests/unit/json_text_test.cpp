#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veldra {
namespace {

using nlohmann::ordered_json;

// DEL is escaped just like the characters below 0x20.
TEST(json_text, strings_are_ascii_with_short_and_unicode_escapes) {
  struct Case {
    std::string text;
    const char* written;
  } cases[] = {
      {"plain/path.txt", R"("plain/path.txt")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"\xc3\xa9.txt", R"("\u00e9.txt")"},        // é
      {"\xef\xbd\x9e", R"("\uff5e")"},            // ～
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // 😀 as a surrogate pair
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},  // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(to_canonical_json(ordered_json(c.text)), c.written);
}

// Each string breaks UTF-8 in a different way. The writer throws invalid_argument rather than
// replacing the bytes or passing them through.
TEST(json_text, invalid_utf8_is_refused) {
  for (std::string bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"})
    EXPECT_THROW(to_canonical_json(ordered_json(bad)), std::invalid_argument) << bad;
}

// Integers print exactly, including 2^53 + 1, which a double would round, and the full uint64
// range. A whole double keeps ".0". Exponent form with two exponent digits starts at 1e16 and
// below 1e-4. Non-finite values print as bare NaN, Infinity and -Infinity, which strict JSON does
// not allow.
TEST(json_text, numbers) {
  struct Case {
    ordered_json value;
    const char* written;
  } cases[] = {
      {ordered_json(0), "0"},
      {ordered_json(-42), "-42"},
      {ordered_json(std::int64_t{9007199254740993}), "9007199254740993"},
      {ordered_json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {ordered_json(5.0), "5.0"},
      {ordered_json(2.5), "2.5"},
      {ordered_json(1e16), "1e+16"},
      {ordered_json(1e-5), "1e-05"},
      {ordered_json(1e-4), "0.0001"},
      {ordered_json(123456789.125), "123456789.125"},
      {ordered_json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {ordered_json(std::numeric_limits<double>::infinity()), "Infinity"},
      {ordered_json(-std::numeric_limits<double>::infinity()), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_canonical_json(c.value), c.written);
}

TEST(json_text, canonical_sorts_keys_at_every_depth_and_message_keeps_order) {
  ordered_json value = ordered_json::parse(
      R"({"zeta": [true, null, {"b": 1, "B": 2, "\u00e9": 3, "a": 4}], "alpha": "x"})");
  // Keys sort in character-code order at every depth, inside arrays too, so uppercase B precedes a
  // and b and the non-ASCII key comes last.
  EXPECT_EQ(to_canonical_json(value),
            R"({"alpha":"x","zeta":[true,null,{"B":2,"a":4,"b":1,"\u00e9":3}]})");
  // Message form keeps insertion order, puts a space after each comma and colon, and escapes
  // non-ASCII the same way.
  EXPECT_EQ(to_message_json(value),
            R"({"zeta": [true, null, {"b": 1, "B": 2, "\u00e9": 3, "a": 4}], "alpha": "x"})");
  EXPECT_EQ(to_message_json(ordered_json{{"messageType", "error"}, {"value", "caf\xc3\xa9"}}),
            R"({"messageType": "error", "value": "caf\u00e9"})");
  EXPECT_EQ(to_canonical_json(ordered_json::object()), "{}");
  EXPECT_EQ(to_message_json(ordered_json::array()), "[]");
}

}  // namespace
}  // namespace veldra

namespace veldra {
namespace {

TEST(json_text, nesting_beyond_the_limit_is_refused_before_it_is_built) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // nested(n) opens exactly n arrays. Both entry points accept JSON_MAX_DEPTH itself, so the limit
  // is inclusive.
  EXPECT_NO_THROW(parse_json_bounded(nested(JSON_MAX_DEPTH)));
  EXPECT_NO_THROW(parse_json_text<nlohmann::json>(nested(JSON_MAX_DEPTH)));
  // Three million levels would overflow the stack when the value is copied or destroyed.
  const std::string hostile = "{\"paths\": " + nested(3'000'000) + "}";
  // All three entry points reject the hostile input. The throwing ones raise parse_error, and the
  // discarding one returns a discarded value, the same result it gives for truncated text.
  EXPECT_THROW(parse_json_bounded(hostile), nlohmann::json::parse_error);
  EXPECT_THROW(parse_json_text<nlohmann::ordered_json>(hostile), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_json_or_discarded(hostile).is_discarded());
  EXPECT_TRUE(parse_json_or_discarded("{\"a\": ").is_discarded());
  EXPECT_EQ(parse_json_or_discarded("{\"a\": [1, {\"b\": 2}]}")["a"][1]["b"], 2);
  // Depth counts open levels, not how many there are in all.
  std::string wide = "[";
  // A thousand siblings of depth 100 in one outer array reach depth 101 with just over 100,000
  // arrays in all. That this is accepted shows only open depth is counted.
  for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(100);
  EXPECT_NO_THROW(parse_json_bounded(wide + "]"));
}

}  // namespace
}  // namespace veldra
