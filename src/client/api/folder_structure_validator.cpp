/*
 * Validates an asset's files against a template's folder-structure rules. gather_files turns the
 * given paths into regular files: each directory is walked recursively and sorted, and system
 * files are filtered out. Each file is then made relative to the root and checked three ways:
 * against the disallowed extensions, against the rules, where the first matching rule decides, and
 * finally for required rules with no matching file. Wildcard patterns are split into literal, any,
 * star and set tokens over code points. They are matched by a loop that backtracks only to the
 * latest star. validate_folder_structure throws the collected errors as one exception.
 */
#include "client/api/folder_structure_validator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client/exceptions.hpp"
#include "client/utils/path_utils.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace veldra::client::api::folder_structure_validator {
namespace {

namespace fs = std::filesystem;

// Code points of UTF-8 text, so that "?" and sets take one character, not one byte. A byte that
// does not start a valid sequence stands for itself.
std::u32string code_points(std::string_view text) {
  std::u32string result;
  // On success, decode_utf8 must move `i` past the sequence, because only the fallback branch
  // advances `i` here.
  for (std::size_t i = 0; i < text.size();) {
    if (auto cp = decode_utf8(text, i))
      result.push_back(*cp);
    else
      result.push_back(static_cast<unsigned char>(text[i++]));
  }
  return result;
}

// One pattern element. LITERAL uses `literal`, SET uses `ranges` and `negated`, and ANY and STAR
// use neither.
struct Token {
  enum Kind { LITERAL, ANY, STAR, SET } kind;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  // STAR returns false because the matcher handles stars itself; they are never tested against a
  // single character.
  bool accepts(char32_t c) const {
    switch (kind) {
      case LITERAL:
        return c == literal;
      case ANY:
        return true;
      case SET: {
        bool in = std::any_of(ranges.begin(), ranges.end(), [c](const auto& range) {
          return range.first <= c && c <= range.second;
        });
        // Comparing with `negated` flips the result for "[!...]" sets.
        return in != negated;
      }
      case STAR:
        break;
    }
    return false;
  }
};

std::vector<Token> tokenize(const std::u32string& pattern) {
  std::vector<Token> tokens;
  const std::size_t n = pattern.size();
  for (std::size_t i = 0; i < n;) {
    char32_t c = pattern[i];
    if (c == U'*') {
      // Consecutive stars collapse into one token, so "**" behaves exactly like "*".
      if (tokens.empty() || tokens.back().kind != Token::STAR) tokens.push_back({Token::STAR});
      ++i;
    } else if (c == U'?') {
      tokens.push_back({Token::ANY});
      ++i;
    } else if (c == U'[') {
      std::size_t j = i + 1;
      // A "]" right after "[" or "[!" is a member, not the close: "[]a]" is the set of "]" and
      // "a".
      if (j < n && pattern[j] == U'!') ++j;
      if (j < n && pattern[j] == U']') ++j;
      while (j < n && pattern[j] != U']') ++j;
      if (j >= n) {  // no closing bracket: a literal "["
        tokens.push_back({Token::LITERAL, c});
        ++i;
        continue;
      }
      Token set{Token::SET};
      std::size_t k = i + 1;
      // This index exists because the closing bracket lies at j > i.
      if (pattern[k] == U'!') {
        set.negated = true;
        ++k;
      }
      for (std::size_t end = j; k < end;) {
        // A range needs three characters before the close, so a "-" at either end is literal.
        // Tracing "[a-]": at 'a', k+2 is the close, so 'a' and '-' become single members. A
        // reversed range such as "z-a" is dropped.
        if (k + 2 < end && pattern[k + 1] == U'-') {
          if (pattern[k] <= pattern[k + 2]) set.ranges.emplace_back(pattern[k], pattern[k + 2]);
          k += 3;
        } else {
          set.ranges.emplace_back(pattern[k], pattern[k]);
          ++k;
        }
      }
      tokens.push_back(std::move(set));
      // Scanning resumes after the closing bracket.
      i = j + 1;
    } else {
      tokens.push_back({Token::LITERAL, c});
      ++i;
    }
  }
  return tokens;
}

// Filesystem errors are absorbed. A path that cannot be resolved is logged and skipped, and a
// failed directory step ends that directory's walk, keeping the files found so far. Arguments keep
// their given order, and a path given twice yields its files twice.
std::vector<fs::path> gather_files(const std::vector<std::string>& asset_files_and_dirs) {
  std::vector<fs::path> files;
  for (const auto& given : asset_files_and_dirs) {
    std::error_code ec;
    fs::path path = fs::absolute(given, ec).lexically_normal();
    if (fs::is_regular_file(path, ec)) {
      files.push_back(path);
    } else if (fs::is_directory(path, ec)) {
      std::vector<fs::path> below;
      for (fs::recursive_directory_iterator
               it(path, fs::directory_options::skip_permission_denied, ec),
           end;
           !ec && it != end; it.increment(ec)) {
        std::error_code file_ec;
        // Entries whose type cannot be read are skipped.
        if (it->is_regular_file(file_ec)) below.push_back(it->path());
      }
      // Sorting each directory's files makes the error order independent of the filesystem's
      // listing order.
      std::sort(below.begin(), below.end());
      files.insert(files.end(), below.begin(), below.end());
    } else {
      logging::logger()->warn("Path cannot be processed: {}", given);
    }
  }
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.string());
  // The paths go through utils::filter_system_files as strings and come back as paths.
  std::vector<std::string> kept = utils::filter_system_files(names, "");
  return {kept.begin(), kept.end()};
}

// The rule's pattern with its directory marker removed, and whether it names a directory.
std::pair<std::string, bool> rule_pattern(const Json& rule) {
  // A rule that is not an object, or that lacks a string "path", yields an empty, non-directory
  // pattern. "assets//" yields ("assets", true), and "/" yields ("", true).
  std::string pattern;
  if (rule.is_object() && rule.contains("path") && rule["path"].is_string())
    pattern = rule["path"].get<std::string>();
  if (!pattern.ends_with('/')) return {pattern, false};
  while (pattern.ends_with('/')) pattern.pop_back();
  return {pattern, true};
}

// Compares the file's parent directory with `directory`. For "a/b/c.txt" (parent "a/b"), both "a"
// and "a/b" match, but "ab/c.txt" does not fall under "a" because the character after the prefix
// is not "/". With an empty `directory`, only top-level files match.
bool below_directory(std::string_view relative_path, std::string_view directory) {
  auto slash = relative_path.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : relative_path.substr(0, slash);
  return parent == directory || (parent.size() > directory.size() &&
                                 parent.starts_with(directory) && parent[directory.size()] == '/');
}

bool is_required(const Json& rule) {
  // Only a boolean true counts; a "required" of "true" as a string does not.
  return rule.is_object() && rule.contains("required") && rule["required"].is_boolean() &&
         rule["required"].get<bool>();
}

// The first matching rule decides; a file that no rule matches is refused. Types are compared with
// the lower-cased extension, so "Scene.EXR" passes only with "exr" listed. A non-array
// "allowedFileTypes" refuses every file the rule matches.
bool allowed_by_rules(const Json& rules, const std::string& relative_path) {
  for (const auto& rule : rules) {
    if (!rule_matches(rule, relative_path)) continue;
    if (!rule.is_object() || !rule.contains("allowedFileTypes")) return true;
    const auto extension = file_extension(relative_path);
    const Json& allowed = rule["allowedFileTypes"];
    if (!allowed.is_array()) return false;
    return std::any_of(allowed.begin(), allowed.end(), [&](const Json& type) {
      return type.is_string() && type.get<std::string>() == extension;
    });
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string key_extension(std::string_view path) {
  auto dot = path.rfind('.');
  // A path that ends in "." also yields "", because nothing follows the dot.
  if (dot == std::string_view::npos) return "";
  return ascii_lower(path.substr(dot + 1));
}

std::string file_extension(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  // Both "/" and "\\" count as separators, whatever the platform.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // Leading dots belong to the name: ".bashrc" and "..x" have no extension.
  if (dot == std::string_view::npos || name.find_first_not_of('.') > dot) return "";
  // "archive.tar.gz" takes its last dot, so the result is "gz"; for "file." the result is "".
  return ascii_lower(name.substr(dot + 1));
}

// On a mismatch, the latest star absorbs one more character and matching resumes after that star.
// "a*c" against "abcbc" first matches "abc"; the leftover "bc" then makes the star take "bcb", and
// the match succeeds.
bool wildcard_match(std::string_view pattern_text, std::string_view text_utf8) {
  const std::vector<Token> tokens = tokenize(code_points(pattern_text));
  const std::u32string text = code_points(text_utf8);
  // Greedy matching that backs up to the latest star only: linear in each star's span, so the
  // cost stays within pattern length times text length.
  std::size_t t = 0, p = 0, star = std::string::npos, star_text = 0;
  while (t < text.size()) {
    if (p < tokens.size() && tokens[p].kind == Token::STAR) {
      star = p++;
      star_text = t;
    } else if (p < tokens.size() && tokens[p].accepts(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == Token::STAR) ++p;
  return p == tokens.size();
}

bool rule_matches(const Json& rule, std::string_view relative_path) {
  auto [pattern, directory] = rule_pattern(rule);
  // A directory rule holds even with an empty pattern (the top level); an empty wildcard pattern
  // matches nothing.
  if (directory) return below_directory(relative_path, pattern);
  if (pattern.empty()) return false;
  return wildcard_match(pattern, relative_path);
}

std::vector<std::string> _check_required_folders_collect_errors(
    const std::vector<std::string>& relative_files, const Json& permitted_folder_structure) {
  // The first pass only sorts the required patterns into files and directories, to decide on the
  // combined message below.
  std::vector<std::string> file_patterns, directories;
  for (const auto& rule : permitted_folder_structure) {
    if (!is_required(rule)) continue;
    auto [pattern, directory] = rule_pattern(rule);
    (directory ? directories : file_patterns).push_back(pattern);
  }
  // Without required rules there is nothing to report, even when there are no files.
  if (file_patterns.empty() && directories.empty()) return {};
  if (relative_files.empty()) {
    // For example, required "scene.usd" and "textures/" give "Required files scene.usd and
    // directories textures are missing".
    if (!file_patterns.empty() && !directories.empty())
      return {fmt::format("Required files {} and directories {} are missing",
                          joined(file_patterns, ", "), joined(directories, ", "))};
    if (!file_patterns.empty())
      return {fmt::format("Required files {} are missing", joined(file_patterns, ", "))};
    return {fmt::format("Required directories {} are missing", joined(directories, ", "))};
  }
  std::vector<std::string> errors;
  for (const auto& rule : permitted_folder_structure) {
    if (!is_required(rule)) continue;
    auto [pattern, directory] = rule_pattern(rule);
    bool present = std::any_of(relative_files.begin(), relative_files.end(), [&](const auto& file) {
      if (!directory) return !pattern.empty() && wildcard_match(pattern, file);
      // For presence checks, a required directory is any prefix followed by "/"; an empty
      // directory pattern is satisfied by any file at all.
      return pattern.empty() || file.starts_with(pattern + "/");
    });
    if (present) continue;
    errors.push_back(directory ? fmt::format("Required directory '{}/' is missing", pattern)
                               : fmt::format("Required file '{}' is missing", pattern));
  }
  return errors;
}

std::vector<std::string> validate_folder_structure_collect_errors(
    const std::vector<std::string>& asset_files_and_dirs, const std::string& root_path,
    const Json& permitted_folder_structure, bool skip_required_check, bool is_update,
    const std::vector<std::string>& disallowed_file_types) {
  const Json& rules = permitted_folder_structure;
  // Rules that are not an array, or are empty, accept everything without touching the filesystem.
  if (!rules.is_array() || rules.empty()) return {};
  if (is_update && asset_files_and_dirs.empty()) {
    logging::logger()->debug("Skipping validation: update operation with no files provided");
    return {};
  }
  std::error_code ec;
  // The root is normalized like the files, so that lexically_relative compares paths of the same
  // form.
  const fs::path root = fs::absolute(root_path, ec).lexically_normal();
  const std::vector<fs::path> files = gather_files(asset_files_and_dirs);
  // With no files on a normal validation, the required check below still runs and reports
  // everything missing.
  if (files.empty() && (skip_required_check || is_update)) {
    logging::logger()->debug(
        skip_required_check ? "Skipping validation: no files found and skip_required_check is True"
                            : "Skipping validation: no files found and is_update is True");
    return {};
  }

  std::vector<std::string> type_errors, conformance_errors, relative_files;
  for (const auto& file : files) {
    // Each matching file adds its own error, so two ".exe" files give two identical messages.
    // Entries in `disallowed_file_types` must be lower-case and dot-free to match.
    const std::string extension = file_extension(file.string());
    if (std::find(disallowed_file_types.begin(), disallowed_file_types.end(), extension) !=
        disallowed_file_types.end())
      type_errors.push_back(fmt::format(
          "File type '{}' is not allowed according to folder structure rules", extension));
  }
  for (const auto& file : files) {
    // Files outside the root still get "../" paths, which are then judged by the rules; an empty
    // result means no relative path can be formed at all, for example across different root names.
    const fs::path relative = file.lexically_relative(root);
    if (relative.empty()) {
      logging::logger()->error("Path error during validation: {} has no path relative to {}",
                               file.string(), root.string());
      conformance_errors.push_back(fmt::format(
          "File '{}' cannot be validated against the permitted folder structure", file.string()));
      continue;
    }
    // generic_string gives the "/" separators that the rules and below_directory expect.
    const std::string relative_text = relative.generic_string();
    relative_files.push_back(relative_text);
    if (!allowed_by_rules(rules, relative_text)) {
      logging::logger()->warn("File not allowed: {} (original: {})", relative_text, file.string());
      conformance_errors.push_back(
          fmt::format("File '{}' does not conform to permitted folder structure", relative_text));
    }
  }

  // Error order: type errors first, then conformance errors, then required-rule errors.
  std::vector<std::string> errors = std::move(type_errors);
  errors.insert(errors.end(), conformance_errors.begin(), conformance_errors.end());
  if (!skip_required_check && !is_update) {
    auto required = _check_required_folders_collect_errors(relative_files, rules);
    errors.insert(errors.end(), required.begin(), required.end());
  }
  return errors;
}

void validate_folder_structure(const std::vector<std::string>& asset_files_and_dirs,
                               const std::string& root_path, const Json& permitted_folder_structure,
                               bool skip_required_check, bool is_update,
                               const std::vector<std::string>& disallowed_file_types) {
  auto errors = validate_folder_structure_collect_errors(
      asset_files_and_dirs, root_path, permitted_folder_structure, skip_required_check, is_update,
      disallowed_file_types);
  if (!errors.empty()) throw VeldraMgmtOperationError(joined(errors, "\n"));
}

}  // namespace veldra::client::api::folder_structure_validator
