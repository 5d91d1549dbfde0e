/*
 * Checks IniConfig parsing, with case-sensitive section names, case-insensitive keys and
 * continuation lines. It checks that parse errors carry a descriptive message, and that percent
 * interpolation resolves against the section and DEFAULT. It also covers the validation done by
 * set, and serialisation back to text that parses to an equal config.
 */
#include "common/ini.hpp"

#include <gtest/gtest.h>

namespace veldra {
namespace {

TEST(ini, reads_sections_keys_comments_and_continuations) {
  // Both '=' and ':' separate a key from its value, padding around key and value is trimmed, and
  // lines starting with '#' or ';' are skipped.
  auto config = IniConfig::parse(
      "# leading comment\n"
      "[Settings]\n"
      "  Log_Level  =  info  \n"
      "output: JSON\n"
      "; another comment\n"
      "notes = first\n"
      "   second\n"
      "\n"
      "   third\n"
      "\n"
      "[settings]\n"
      "log_level = debug\n");
  EXPECT_EQ(config.sections(), (std::vector<std::string>{"Settings", "settings"}));
  EXPECT_EQ(config.get("Settings", "log_level"), "info");
  EXPECT_EQ(config.get("Settings", "LOG_LEVEL"), "info");
  EXPECT_EQ(config.get("Settings", "output"), "JSON");
  // Indented lines continue the previous value, joined by newlines, and a blank line between
  // continuations stays as an empty line.
  EXPECT_EQ(config.get("Settings", "notes"), "first\nsecond\n\nthird");
  EXPECT_EQ(config.get("settings", "log_level"), "debug");
  EXPECT_EQ(config.get("SETTINGS", "log_level"), std::nullopt);
  EXPECT_EQ(config.get("Settings", "missing"), std::nullopt);
}

TEST(ini, unreadable_texts_name_the_fault) {
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {"[a]\nk = 1\n[a]\n", "section 'a' already exists"},
      {"[a]\nKey = 1\nkey = 2\n", "option 'key' in section 'a' already exists"},
      {"k = 1\n[a]\n", "File contains no section headers."},
      {"[a]\njust words\n", "[line  2]: 'just words'"},
      {"[a]\n= value\n", "Source contains parsing errors"},
  };
  for (const auto& c : cases) {
    try {
      IniConfig::parse(c.text, "/home/u/.veldra-mgmt/config");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const IniParseError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

TEST(ini, interpolation_uses_the_section_and_DEFAULT) {
  auto config = IniConfig::parse(
      "[DEFAULT]\nroot = /srv\n\n"
      "[paths]\ndata = %(root)s/data\nrate = 50%%\ndeep = %(data)s/x\nown = %(ROOT)s\n");
  EXPECT_FALSE(config.has_section("DEFAULT"));
  EXPECT_EQ(config.get("paths", "data"), "/srv/data");
  EXPECT_EQ(config.get("paths", "rate"), "50%");
  // Interpolation is recursive: deep expands data, which in turn expands root.
  EXPECT_EQ(config.get("paths", "deep"), "/srv/data/x");
  // Names inside %( )s are matched case-insensitively, like keys.
  EXPECT_EQ(config.get("paths", "own"), "/srv");
  EXPECT_EQ(config.get("paths", "root"), "/srv");  // DEFAULT keys are seen by every section
  EXPECT_EQ(config.get_raw("paths", "data"), "%(root)s/data");
}

TEST(ini, bad_percent_signs_fail_on_read_and_are_refused_on_set) {
  // Parse accepts malformed percent signs; they only throw when get interpolates the value.
  auto config = IniConfig::parse("[a]\nstray = 50%\nmissing = %(nope)s\nloop = %(loop)s\n");
  EXPECT_THROW(config.get("a", "stray"), IniInterpolationError);
  EXPECT_THROW(config.get("a", "missing"), IniInterpolationError);
  EXPECT_THROW(config.get("a", "loop"), IniInterpolationError);

  // The copy lets the test confirm that a refused set changes nothing.
  auto before = config;
  EXPECT_THROW(config.set("a", "new", "100%"), std::invalid_argument);
  EXPECT_THROW(config.set("a", "new", "%(x)"), std::invalid_argument);
  EXPECT_EQ(config, before);
  // set checks only the percent syntax, not whether references resolve, so a reference to the
  // broken stray key is still stored.
  config.set("a", "new", "100%% of %(stray)s");
  EXPECT_EQ(config.get_raw("a", "new"), "100%% of %(stray)s");
}

TEST(ini, writes_in_first_seen_order_with_lower_case_keys) {
  auto config =
      IniConfig::parse("[defaults]\nNimbra_Profile_Name = dev\n[settings]\nlog_level=INFO\n");
  config.add_section("profile-dev defaults");
  config.set("profile-dev defaults", "Library_Id", "lib-1");
  config.set("settings", "notes", "one\ntwo");
  config.set("DEFAULT", "shared", "x");
  // DEFAULT is written first, then sections in the order first seen, with lower-case keys, ' = '
  // separators, a tab before each continuation line and a blank line after each section.
  EXPECT_EQ(config.to_string(),
            "[DEFAULT]\nshared = x\n\n"
            "[defaults]\nnimbra_profile_name = dev\n\n"
            "[settings]\nlog_level = INFO\nnotes = one\n\ttwo\n\n"
            "[profile-dev defaults]\nlibrary_id = lib-1\n\n");
  EXPECT_EQ(IniConfig::parse(config.to_string()), config);
}

}  // namespace
}  // namespace veldra
