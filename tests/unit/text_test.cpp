#include "common/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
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

// Expected values from glibc 2.36's towlower in the C.UTF-8 locale, per code point (they agree
// with Python 3.11's str.lower() wherever that maps one to one; U+0130 is the exception, whose
// full mapping is "i" + U+0307 and whose simple mapping is "i"). Latin-1, Latin Extended-A and
// -B, Greek, Cyrillic, and a few beyond; code points that are lower case or have no case map to
// themselves.
TEST(text, unicode_simple_lower_maps_code_points_one_to_one) {
  const std::pair<char32_t, char32_t> cases[] = {
      {0x0041, 0x0061},   {0x005A, 0x007A},   {0x0061, 0x0061}, {0x00C0, 0x00E0}, {0x00C9, 0x00E9},
      {0x00D6, 0x00F6},   {0x00D7, 0x00D7},   {0x00DE, 0x00FE}, {0x00DF, 0x00DF}, {0x00E9, 0x00E9},
      {0x00FF, 0x00FF},   {0x0100, 0x0101},   {0x0101, 0x0101}, {0x0130, 0x0069}, {0x0131, 0x0131},
      {0x0132, 0x0133},   {0x0139, 0x013A},   {0x013F, 0x0140}, {0x0178, 0x00FF}, {0x0179, 0x017A},
      {0x017F, 0x017F},   {0x0181, 0x0253},   {0x0186, 0x0254}, {0x01C4, 0x01C6}, {0x01C5, 0x01C6},
      {0x01C6, 0x01C6},   {0x01F6, 0x0195},   {0x01F7, 0x01BF}, {0x0220, 0x019E}, {0x023A, 0x2C65},
      {0x023D, 0x019A},   {0x0386, 0x03AC},   {0x0388, 0x03AD}, {0x0391, 0x03B1}, {0x03A3, 0x03C3},
      {0x03A9, 0x03C9},   {0x03C2, 0x03C2},   {0x03CF, 0x03D7}, {0x03F4, 0x03B8}, {0x03F9, 0x03F2},
      {0x03FD, 0x037B},   {0x0400, 0x0450},   {0x040F, 0x045F}, {0x0410, 0x0430}, {0x042F, 0x044F},
      {0x0430, 0x0430},   {0x0460, 0x0461},   {0x048A, 0x048B}, {0x04C0, 0x04CF}, {0x04C1, 0x04C2},
      {0x052E, 0x052F},   {0x1E00, 0x1E01},   {0x1E9E, 0x00DF}, {0x1F08, 0x1F00}, {0x2126, 0x03C9},
      {0x212A, 0x006B},   {0x212B, 0x00E5},   {0x2C00, 0x2C30}, {0xA640, 0xA641}, {0xFF21, 0xFF41},
      {0x10400, 0x10428}, {0x1E900, 0x1E922},
  };
  for (const auto& [upper, lower] : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(veldra::unicode_simple_lower(upper)),
              static_cast<std::uint32_t>(lower))
        << std::hex << static_cast<std::uint32_t>(upper);
  for (char32_t c : {U'\0', U'0', U'@', U'[', U'\u00AA', U'\u02B0', U'\u4E2D', U'\U0010FFFF'})
    EXPECT_EQ(veldra::unicode_simple_lower(c), c);
}

TEST(text, unicode_simple_lower_of_text_keeps_what_is_not_utf8) {
  EXPECT_EQ(veldra::unicode_simple_lower("\xC3\x89"
                                         "bc \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 "
                                         "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "
                                         "\xC4\xB0 \xE2\x84\xAA \xF0\x90\x90\x80"),
            "\xC3\xA9"
            "bc \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1 "
            "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 i k \xF0\x90\x90\xA8");
  // A stray continuation byte, a truncated sequence and a lone 0xFF pass as they are.
  EXPECT_EQ(veldra::unicode_simple_lower("A\x89"
                                         "B\xC3\xFF\xC3"),
            "a\x89"
            "b\xC3\xFF\xC3");
  EXPECT_EQ(veldra::unicode_simple_lower(""), "");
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

// Another program's output on a terminal: nothing in it reaches the terminal as a command.
TEST(text, terminal_safe_text_escapes_control_characters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain line\n\tindented\n", "plain line\n\tindented\n"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"over\rwrite", "over\\x0dwrite"},
      {"dos line\r\n", "dos line\n"},
      {"del \x7f nul " + std::string(1, '\0'), "del \\x7f nul \\x00"},
      // C1 CSI (U+009B) in UTF-8, and a lone 0x9B byte, which is no UTF-8.
      {"\xC2\x9b"
       "31m",
       "\\x9b"
       "31m"},
      {"\x9b", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(veldra::terminal_safe_text(c.in), c.out) << c.in;
}

}  // namespace
