/*
 * Reads, queries, edits and writes the INI settings format described in the header. parse walks
 * the text line by line into drafts, one per section with DEFAULT first, holding each value as a
 * list of lines so continuation and blank lines can extend it. Lines without a key are collected
 * and thrown together after the scan, while duplicates and keys before any header throw at once.
 * Lookups search a section, then DEFAULT; get resolves "%(key)s" through interpolate, and set
 * checks percent syntax before changing anything.
 */
#include "common/ini.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "common/text.hpp"

namespace veldra {
namespace {

// With a = %(b)s and b = %(a)s, each step recurses one level deeper until depth 11 throws instead
// of looping forever.
constexpr int MAX_INTERPOLATION_DEPTH = 10;
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

std::string_view strip(std::string_view s) {
  auto begin = s.find_first_not_of(WHITESPACE);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(WHITESPACE);
  return s.substr(begin, end - begin + 1);
}

std::string_view rstrip(std::string_view s) {
  auto end = s.find_last_not_of(WHITESPACE);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// Matches "%(name)s" at the start of `rest`; returns the name and the length matched.
std::optional<std::pair<std::string_view, std::size_t>> match_key_reference(std::string_view rest) {
  // An empty name as in "%()s", or no "s" after ")", is no match; "%(home)s/x" gives "home" and a
  // length of 8.
  if (rest.size() < 4 || rest[0] != '%' || rest[1] != '(') return std::nullopt;
  auto close = rest.find(')', 2);
  if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
      rest[close + 1] != 's')
    return std::nullopt;
  return std::pair{rest.substr(2, close - 2), close + 2};
}

std::string quoted_line(std::string_view line) { return fmt::format("'{}'", line); }

}  // namespace

IniConfig IniConfig::parse(std::string_view text, std::string_view source) {
  // Values are collected as lines (continuations) and joined once the whole text is read.
  struct Draft {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  };
  std::vector<Draft> drafts;  // drafts[0] is DEFAULT
  drafts.push_back({std::string(DEFAULT_SECTION), {}});
  std::optional<std::size_t> current;  // index into drafts
  std::optional<std::size_t> entry;    // index into drafts[*current].entries
  std::size_t indent_level = 0;
  std::set<std::string> keys_seen;  // "section\nkey"
  std::vector<std::pair<std::size_t, std::string>> bad_lines;

  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // Dropping a trailing carriage return makes CRLF text read like LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;

    std::string_view value = strip(line);
    bool comment = !value.empty() && (value.front() == '#' || value.front() == ';');
    if (value.empty() || comment) {
      // An empty line inside a value is kept (continuation lines may follow); comments are not.
      if (!comment && current && entry) drafts[*current].entries[*entry].second.emplace_back();
      continue;
    }
    // `indent` cannot be npos because `value` is non-empty; a line indented deeper than the line
    // that began the current value continues that value.
    std::size_t indent = line.find_first_not_of(WHITESPACE);
    if (current && entry && indent > indent_level) {
      drafts[*current].entries[*entry].second.emplace_back(value);
      continue;
    }
    // A new key or header sets the indent baseline, and clearing `entry` stops later blank lines
    // from joining the previous value.
    indent_level = indent;
    entry.reset();

    if (value.front() == '[') {
      auto close = value.rfind(']');
      // `close >= 2` needs a non-empty name; "[]" falls through to the key checks and becomes a
      // bad line, text after the last "]" is ignored, and "[a]b]" names the section "a]b".
      if (close != std::string_view::npos && close >= 2) {
        std::string name(value.substr(1, close - 1));
        if (name == DEFAULT_SECTION) {
          // [DEFAULT] switches back to drafts[0] and may appear more than once; only its keys are
          // checked for repeats.
          current = 0;
          continue;
        }
        // Names compare case-sensitively, so [Main] and [main] are two sections, while a repeated
        // name throws.
        for (const auto& draft : drafts)
          if (draft.name == name)
            throw IniParseError(
                fmt::format("While reading from '{}' [line {:2d}]: section '{}' already exists",
                            source, line_number, name));
        drafts.push_back({std::move(name), {}});
        current = drafts.size() - 1;
        continue;
      }
    }
    if (!current) {
      throw IniParseError(fmt::format("File contains no section headers.\nfile: '{}', line: {}\n{}",
                                      source, line_number, quoted_line(line)));
    }
    auto delimiter = value.find_first_of("=:");
    std::string_view raw_key = delimiter == std::string_view::npos
                                   ? std::string_view{}
                                   : rstrip(value.substr(0, delimiter));
    // A missing delimiter or an empty key is collected rather than thrown, so a single error lists
    // every such line.
    if (raw_key.empty()) {
      bad_lines.emplace_back(line_number, std::string(line));
      continue;
    }
    std::string key = ascii_lower(raw_key);
    auto& draft = drafts[*current];
    // The key is already lower case here, so "Name" and "name" in one section collide.
    if (!keys_seen.insert(draft.name + '\n' + key).second)
      throw IniParseError(fmt::format(
          "While reading from '{}' [line {:2d}]: option '{}' in section '{}' already exists",
          source, line_number, key, draft.name));
    // The stripped text after the delimiter is the value's first line; continuation and blank
    // lines are appended to this list.
    draft.entries.push_back({key, {std::string(strip(value.substr(delimiter + 1)))}});
    entry = draft.entries.size() - 1;
  }

  if (!bad_lines.empty()) {
    std::string message = fmt::format("Source contains parsing errors: '{}'", source);
    for (auto& [number, text_line] : bad_lines)
      message += fmt::format("\n\t[line {:2d}]: {}", number, quoted_line(text_line));
    throw IniParseError(message);
  }

  IniConfig config;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    Section section{drafts[i].name, {}};
    for (auto& [key, lines] : drafts[i].entries) {
      std::string joined;
      for (std::size_t j = 0; j < lines.size(); ++j) {
        if (j) joined += '\n';
        joined += lines[j];
      }
      // Lines join with "\n", and trailing whitespace is dropped, including blank lines after the
      // value: "a", "", "b", "" becomes "a\n\nb".
      section.entries.emplace_back(key, std::string(rstrip(joined)));
    }
    if (i == 0)
      config.defaults_ = std::move(section);
    else
      config.sections_.push_back(std::move(section));
  }
  return config;
}

std::optional<IniConfig> IniConfig::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ENOENT or ENOTDIR in errno after the failed open gives nullopt; any other errno is thrown.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path);
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only a stream left in the bad state by the copy counts as a read failure, reported as EIO.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path);
  return parse(buffer.str(), path);
}

std::string IniConfig::to_string() const {
  std::string out;
  auto write_section = [&out](const Section& section) {
    out += '[' + section.name + "]\n";
    for (const auto& [key, value] : section.entries) {
      out += key + " = ";
      for (char c : value) {
        out += c;
        // A tab after each newline indents the following lines, so parse reads them back as
        // continuations of this value.
        if (c == '\n') out += '\t';
      }
      out += '\n';
    }
    out += '\n';
  };
  if (!defaults_.entries.empty()) write_section(defaults_);
  for (const auto& section : sections_) write_section(section);
  return out;
}

const IniConfig::Section* IniConfig::find_section(std::string_view name) const {
  if (name == DEFAULT_SECTION) return &defaults_;
  for (const auto& section : sections_)
    if (section.name == name) return &section;
  return nullptr;
}

IniConfig::Section* IniConfig::find_section(std::string_view name) {
  // Reuses the const search and removes const, which is valid because *this is not const here.
  return const_cast<Section*>(std::as_const(*this).find_section(name));
}

bool IniConfig::has_section(std::string_view section) const {
  return section != DEFAULT_SECTION && find_section(section) != nullptr;
}

void IniConfig::add_section(std::string_view section) {
  if (section == DEFAULT_SECTION)
    throw std::invalid_argument(fmt::format("Invalid section name: '{}'", section));
  // Adding an existing section leaves it unchanged and is not an error.
  if (find_section(section)) return;
  sections_.push_back(Section{std::string(section), {}});
}

std::vector<std::string> IniConfig::sections() const {
  std::vector<std::string> names;
  for (const auto& section : sections_) names.push_back(section.name);
  return names;
}

const std::string* IniConfig::lookup(const Section& section, std::string_view key) const {
  for (const auto& entry : section.entries)
    if (entry.first == key) return &entry.second;
  // Only ordinary sections fall back to DEFAULT; DEFAULT itself was searched just above.
  if (&section != &defaults_)
    for (const auto& entry : defaults_.entries)
      if (entry.first == key) return &entry.second;
  return nullptr;
}

std::optional<std::string> IniConfig::get_raw(std::string_view section,
                                              std::string_view key) const {
  const Section* found = find_section(section);
  if (!found) return std::nullopt;
  // Keys are stored in lower case, so the requested key is lowered to match.
  const std::string* value = lookup(*found, ascii_lower(key));
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> IniConfig::get(std::string_view section, std::string_view key) const {
  const Section* found = find_section(section);
  if (!found) return std::nullopt;
  std::string name = ascii_lower(key);
  const std::string* value = lookup(*found, name);
  if (!value) return std::nullopt;
  return interpolate(*found, name, *value, 1);
}

std::string IniConfig::interpolate(const Section& section, std::string_view key,
                                   const std::string& raw, int depth) const {
  if (depth > MAX_INTERPOLATION_DEPTH)
    throw IniInterpolationError(fmt::format(
        "Recursion limit exceeded in value substitution: option '{}' in section '{}' contains an "
        "interpolation key which cannot be substituted in {} steps. Raw value: '{}'",
        key, section.name, MAX_INTERPOLATION_DEPTH, raw));
  std::string out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    auto percent = rest.find('%');
    if (percent == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, percent);
    rest.remove_prefix(percent);
    // "%%" emits one literal percent and looks nothing up: "100%%" gives "100%".
    if (rest.size() > 1 && rest[1] == '%') {
      out += '%';
      rest.remove_prefix(2);
    } else if (rest.size() > 1 && rest[1] == '(') {
      auto reference = match_key_reference(rest);
      if (!reference)
        throw IniInterpolationError(fmt::format("bad interpolation variable reference '{}'", rest));
      std::string name = ascii_lower(reference->first);
      rest.remove_prefix(reference->second);
      // A reference resolves to the raw value of that key in this section or DEFAULT.
      const std::string* value = lookup(section, name);
      if (!value)
        throw IniInterpolationError(fmt::format(
            "Bad value substitution: option '{}' in section '{}' contains an interpolation key "
            "'{}' which is not a valid option name. Raw value: '{}'",
            key, section.name, name, raw));
      // A referenced value without "%" is copied as it is; otherwise it is expanded one level
      // deeper in the same section, so "%(dir)s/log" with dir = "%(home)s/app" and home = "/h"
      // gives "/h/app/log".
      out += value->find('%') == std::string::npos ? *value
                                                   : interpolate(section, key, *value, depth + 1);
    } else {
      throw IniInterpolationError(
          fmt::format("'%' must be followed by '%' or '(', found: '{}'", rest));
    }
  }
  return out;
}

void IniConfig::set(std::string_view section, std::string_view key, std::string value) {
  // Only "%%" and "%(name)s" may carry a percent sign.
  std::string_view rest = value;
  std::size_t offset = 0;
  while (true) {
    // This pass checks syntax only; a "%(name)s" naming an absent key is accepted here and fails
    // later in get.
    auto percent = rest.find('%', offset);
    if (percent == std::string_view::npos) break;
    if (percent + 1 < rest.size() && rest[percent + 1] == '%') {
      offset = percent + 2;
    } else if (auto reference = match_key_reference(rest.substr(percent))) {
      offset = percent + reference->second;
    } else {
      throw std::invalid_argument(
          fmt::format("invalid interpolation syntax in '{}' at position {}", value, percent));
    }
  }
  Section* target = find_section(section);
  // Syntax is checked before the section is looked up, so either failure throws before anything is
  // stored.
  if (!target) throw std::invalid_argument(fmt::format("No section: '{}'", section));
  std::string name = ascii_lower(key);
  for (auto& entry : target->entries) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  target->entries.emplace_back(std::move(name), std::move(value));
}

}  // namespace veldra
