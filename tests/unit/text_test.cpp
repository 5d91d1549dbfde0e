#include "common/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <set>
#include <vector>

#include "common/random.hpp"

namespace {

TEST(text, hex_encodes_every_byte_value) {
  EXPECT_EQ(veldra::to_hex(std::string("\x00\x01\x7f\x80\xfe\xff", 6)), "00017f80feff");
  EXPECT_EQ(veldra::to_hex(""), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto hex = veldra::to_hex(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(0x41 * 2, 2), "41");
  EXPECT_EQ(hex.substr(506), "fdfeff");
}

TEST(text, hex_decodes_either_case_and_refuses_what_is_not_hex) {
  EXPECT_EQ(veldra::from_hex("00017f80FEff"), std::string("\x00\x01\x7f\x80\xfe\xff", 6));
  EXPECT_EQ(veldra::from_hex(""), "");
  for (const char* bad : {"0", "abc", "0g", "g0", " 0", "0x"})
    EXPECT_EQ(veldra::from_hex(bad), std::nullopt) << bad;
}

TEST(text, utf8_decoding_takes_only_well_formed_sequences) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<char32_t> first;  // the first code point, nullopt when refused
  };
  const std::vector<Case> cases = {
      {"ascii", "A", U'A'},
      {"two bytes", "\xC3\xA9", U'\u00E9'},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600'},
      {"highest", "\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
      {"stray continuation", "\x80", std::nullopt},
      {"truncated", "\xE2\x82", std::nullopt},
      {"bad continuation", "\xC3\x41", std::nullopt},
      {"overlong two", "\xC0\xAF", std::nullopt},
      {"overlong three", "\xE0\x80\xAF", std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(veldra::decode_utf8(c.text, i), c.first) << c.name;
    EXPECT_EQ(i, c.first ? c.text.size() : 0u) << c.name;
    EXPECT_EQ(veldra::is_valid_utf8(c.text), c.first.has_value()) << c.name;
  }
  EXPECT_TRUE(veldra::is_valid_utf8(""));
  EXPECT_FALSE(veldra::is_valid_utf8("ok \xC3\xA9 then \xFF"));
}

TEST(text, case_mapping_touches_ascii_letters_only) {
  // A Latin-1 locale would map the byte 0xC4 ("Ä" in Latin-1, a UTF-8 lead byte) with tolower.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::string mixed = "AbZ-az_09 \xC3\x84\xC3\xA4\xC4\xB0@[`{";
  EXPECT_EQ(veldra::ascii_lower(mixed), "abz-az_09 \xC3\x84\xC3\xA4\xC4\xB0@[`{");
  EXPECT_EQ(veldra::ascii_upper(mixed), "ABZ-AZ_09 \xC3\x84\xC3\xA4\xC4\xB0@[`{");
  EXPECT_TRUE(veldra::ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(veldra::ascii_iequals("content-type", "content-typ"));
  EXPECT_FALSE(veldra::ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit
  std::setlocale(LC_CTYPE, "C");
}

TEST(text, random_hex_has_the_asked_length_and_differs_between_draws) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = veldra::random_hex(16);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(veldra::random_bytes(0).size(), 0u);
}

}  // namespace
