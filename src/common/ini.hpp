#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra {

// The settings file cannot be read: a duplicate section or key, a line that is neither a
// section, a key nor a continuation, or keys before the first section.
class IniParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored value uses "%" in a way that cannot be interpolated.
class IniInterpolationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An INI document with the settings file's rules:
// - section names are case-sensitive; keys are case-insensitive and kept in lower case;
// - "=" or ":" separate a key from its value; whitespace around both is dropped;
// - lines starting with "#" or ";" are comments; an indented line continues the previous value;
// - a section or key that occurs twice makes the text unreadable;
// - values interpolate: "%%" is one "%", "%(key)s" is the value of key in the same section or in
//   the special section DEFAULT, whose keys every section sees; any other "%" is an error.
// Sections and keys keep the order in which they were first read or added.
class IniConfig {
 public:
  static constexpr std::string_view DEFAULT_SECTION = "DEFAULT";

  // `source` names the text in error messages (usually the file path).
  static IniConfig parse(std::string_view text, std::string_view source = "<string>");
  // Reads the file; a file that does not exist gives nullopt.
  static std::optional<IniConfig> read_file(const std::string& path);

  // The written form: "[section]", "key = value" lines, an empty line after each section;
  // DEFAULT first when it has keys; multi-line values continue on tab-indented lines.
  std::string to_string() const;

  // DEFAULT is not a section in these three.
  bool has_section(std::string_view section) const;
  void add_section(std::string_view section);
  std::vector<std::string> sections() const;

  // The interpolated value; nullopt when the section or the key is absent.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // The stored text, uninterpolated; nullopt when absent.
  std::optional<std::string> get_raw(std::string_view section, std::string_view key) const;
  // Stores a value; the section must exist (or be DEFAULT). A value with a "%" that is neither
  // "%%" nor "%(key)s" is rejected with std::invalid_argument and nothing changes.
  void set(std::string_view section, std::string_view key, std::string value);

  bool operator==(const IniConfig&) const = default;

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Section {
    std::string name;
    Entries entries;
    bool operator==(const Section&) const = default;
  };

  const Section* find_section(std::string_view name) const;
  Section* find_section(std::string_view name);
  std::string interpolate(const Section& section, std::string_view key, const std::string& raw,
                          int depth) const;
  const std::string* lookup(const Section& section, std::string_view key) const;

  Section defaults_{std::string(DEFAULT_SECTION), {}};
  std::vector<Section> sections_;
};

}  // namespace veldra
