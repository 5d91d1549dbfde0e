#include "common/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <set>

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
