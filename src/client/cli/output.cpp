/*
 * Renders command results and transfer messages as text for people or as single JSON lines. For
 * YAML, the Writer checks each text with analyze and resolves_to_other_type, then picks the plain,
 * single-quoted, double-quoted or literal style. It tracks the output column to fold long lines
 * and ends an open-ended document with "...". _cli_object_repr first gives every multi-line value
 * a final line break, so such values come out as literal blocks that read back unchanged. The
 * summary helpers build either a "summary" or "presummary" JSON line through _get_json_line or
 * indented text. _get_conflicting_filenames asks the file system which target files already exist.
 */
#include "client/cli/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>

#include "common/float_format.hpp"
#include "common/json_text.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::cli {
namespace {

namespace fs = std::filesystem;
using job_attachments::_human_readable_file_size;

// The YAML rendering. It is read back by YAML 1.1 loaders (and 1.2 ones), so a text is written
// plain only when no loader would take it for another type, and long lines are folded at the
// width the way YAML folding reads them back.
namespace yaml {

// Folding only happens once the column has already passed this width, so a folded line can run
// past it by one word or run.
constexpr int WIDTH = 80;
constexpr int INDENT = 2;
// Longer keys, and keys that are empty or hold a line break, are written as explicit "? " keys.
constexpr std::size_t SIMPLE_KEY_LIMIT = 128;

// Texts a loader would resolve to null, a boolean, an integer, a number, a timestamp, or the
// merge and value keys. Both YAML 1.1 forms (sexagesimal 1:20, binary 0b101, y/n) and YAML 1.2
// ones (1e5, 0o17) count.
bool resolves_to_other_type(const std::string& text) {
  // A function-local static, so the pattern is compiled on the first call only. Examples that
  // match, and so are never written plain: "yes", "0x1F", "1:20", "1e5", ".inf", "<<".
  static const std::regex other_type(
      "^(?:"
      "~|null|Null|NULL|"
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|0o[0-7]+|"
      "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+|"
      "[-+]?(?:[0-9][0-9_]*)?\\.[0-9._]*(?:[eE][-+]?[0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|"
      "[-+]?[0-9]+[eE][-+]?[0-9]+|"
      "[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)|"
      "<<|=|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ "
      "\\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
      "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?"
      ")$");
  // An empty text counts as another type because a plain empty value loads as null. This is what
  // makes "" come out as '' rather than as nothing.
  return text.empty() || std::regex_match(text, other_type);
}

// Which styles can hold a text (no unicode output: everything outside printable ASCII and the
// line break is special and needs the double-quoted style).
struct Analysis {
  // Only analyze sets these fields. They start permissive, and each rule it finds only clears
  // them.
  bool empty = false;
  bool multiline = false;
  bool allow_plain = true;
  bool allow_single_quoted = true;
  bool allow_block = true;
};

// '\0' counts as a blank, so a NUL inside the text ends a word for the ':' and '#' checks.
bool is_blank_or_break(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A single pass over the bytes keeps a one-character window. preceded_by_blank is about the
// previous byte, and followed_by_blank is about the next one, shifted forward at the end of each
// step. An empty text forbids only the block style; plain stays allowed, but
// resolves_to_other_type then sends it to single quotes.
Analysis analyze(const std::string& text) {
  Analysis result;
  if (text.empty()) {
    result.empty = true;
    result.allow_block = false;
    return result;
  }
  // A text starting with a document marker would be read as the start or end of a document.
  bool indicators = text.starts_with("---") || text.starts_with("...");
  bool line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false;
  bool trailing_break = false, break_space = false, space_break = false;
  // The start of the text counts as if a blank came before it.
  bool preceded_by_blank = true;
  bool followed_by_blank = text.size() == 1 || is_blank_or_break(text[1]);
  bool previous_space = false, previous_break = false;
  const std::size_t last = text.size() - 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 0) {
      // These characters at the very start of a plain scalar open other YAML syntax: a comment, a
      // flow collection, an anchor, a tag, a block or a quote.
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos)
        indicators = true;
      // "- a" or "? a" at the start would begin a sequence entry or a complex key, while "-a"
      // stays plain.
      if ((c == '?' || c == ':' || c == '-') && followed_by_blank) indicators = true;
    } else {
      // Inside the text, ": " would split it into a key and a value, and " #" would start a
      // comment.
      if (c == ':' && followed_by_blank) indicators = true;
      if (c == '#' && preceded_by_blank) indicators = true;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') line_breaks = true;
    // Control characters and every byte of a multi-byte UTF-8 character count as special. Because
    // of this, any non-ASCII text ends up double-quoted.
    if (c != '\n' && (byte < 0x20 || byte > 0x7E)) special = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i == last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (c == '\n') {
      if (i == 0) leading_break = true;
      if (i == last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_blank = is_blank_or_break(c);
    followed_by_blank = i + 2 >= text.size() || is_blank_or_break(text[i + 2]);
  }
  result.multiline = line_breaks;
  // Plain scalars lose leading and trailing whitespace on reading, so these texts need quotes or a
  // block.
  if (leading_space || leading_break || trailing_space || trailing_break)
    result.allow_plain = false;
  if (trailing_space) result.allow_block = false;
  // A blank right after a line break, or a blank right before one, cannot be reproduced by
  // folding. The second case and special bytes leave only the double-quoted style.
  if (break_space) result.allow_plain = result.allow_single_quoted = false;
  if (space_break || special)
    result.allow_plain = result.allow_single_quoted = result.allow_block = false;
  if (line_breaks || indicators) result.allow_plain = false;
  return result;
}

// NaN and the infinities use YAML's own spellings, which no shortest-float text would give.
std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  std::string text = format_float_shortest(value);
  // YAML 1.1 reads a number with an exponent as a float only when it has a point.
  if (text.find('.') == std::string::npos)
    if (auto e = text.find('e'); e != std::string::npos) text.insert(e, ".0");
  return text;
}

// Accumulates the document in out_. column_ and at_line_start_ tell folding and next_line where
// the cursor is, and open_ended_ records a "|+" block. finish moves the text out, so each Writer
// renders one value.
class Writer {
 public:
  std::string finish(const nlohmann::ordered_json& value) {
    bool root_plain = false;
    if (is_collection(value)) {
      block(value, 0);
    } else if (value.is_string()) {
      // A root string is indented by INDENT on its continuation lines, the same as a value nested
      // one level deep.
      root_plain = text_scalar(value.get_ref<const std::string&>(), INDENT, false);
    } else {
      write(scalar_text(value));
      // Numbers, booleans and null are plain scalars, so a lone 5 renders as "5\n...\n".
      root_plain = !value.is_structured();  // {} and [] are closed flow collections
    }
    if (!at_line_start_) line_break();
    // A plain scalar alone, or a block that keeps its trailing line breaks, could run on into
    // whatever follows the document: the document-end marker closes it.
    if (root_plain || open_ended_) out_ += "...\n";
    return std::move(out_);
  }

 private:
  // Empty containers are not blocks: scalar_text writes them inline as {} or [].
  static bool is_collection(const nlohmann::ordered_json& value) {
    return value.is_structured() && !value.empty();
  }

  static std::string scalar_text(const nlohmann::ordered_json& value) {
    switch (value.type()) {
      case nlohmann::ordered_json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
      case nlohmann::ordered_json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
      case nlohmann::ordered_json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
      case nlohmann::ordered_json::value_t::number_float:
        return float_text(value.get<double>());
      case nlohmann::ordered_json::value_t::object:
        return "{}";
      case nlohmann::ordered_json::value_t::array:
        return "[]";
      default:
        return "null";
    }
  }

  // Callers only pass ASCII here, since other characters are escaped first, so the byte count
  // equals the column.
  void write(std::string_view text) {
    out_ += text;
    column_ += static_cast<int>(text.size());
    at_line_start_ = false;
  }
  void line_break() {
    out_ += '\n';
    column_ = 0;
    at_line_start_ = true;
  }
  // A new line at `indent`, unless the current line is still empty.
  void next_line(int indent) {
    if (!at_line_start_) line_break();
    out_.append(static_cast<std::size_t>(indent), ' ');
    column_ = indent;
    at_line_start_ = false;
  }

  // A non-empty collection starting at the current position, which is column `indent`.
  void block(const nlohmann::ordered_json& value, int indent) {
    bool first = true;
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        if (!first) next_line(indent);
        first = false;
        if (is_simple_key(key)) {
          text_scalar(key, indent, true);
          write(":");
        } else {
          // Complex keys take the "? key" / ": value" form. A collection value then follows ": "
          // on the same line at indent + INDENT, so the shared path below is skipped.
          write("? ");
          text_scalar(key, indent + INDENT, false);
          next_line(indent);
          write(":");
          if (is_collection(item)) {
            write(" ");
            block(item, indent + INDENT);
            continue;
          }
        }
        if (is_collection(item)) {
          next_line(indent + INDENT);
          block(item, indent + INDENT);
        } else {
          write(" ");
          value_scalar(item, indent + INDENT);
        }
      }
      return;
    }
    for (const auto& item : value) {
      if (!first) next_line(indent);
      first = false;
      write("- ");
      if (is_collection(item))
        block(item, indent + INDENT);
      else
        value_scalar(item, indent + INDENT);
    }
  }

  static bool is_simple_key(const std::string& key) {
    std::size_t characters = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the limit counts characters: "é"
    // is two bytes but one character.
    for (unsigned char c : key) characters += (c & 0xC0) != 0x80;
    return !key.empty() && characters < SIMPLE_KEY_LIMIT && key.find('\n') == std::string::npos;
  }

  void value_scalar(const nlohmann::ordered_json& value, int indent) {
    if (value.is_string())
      text_scalar(value.get_ref<const std::string&>(), indent, false);
    else
      write(scalar_text(value));
  }

  // Writes a text in the first style that holds it; answers whether that was the plain style.
  bool text_scalar(const std::string& text, int indent, bool simple_key) {
    Analysis analysis = analyze(text);
    const bool split = !simple_key;
    if (!simple_key && analysis.multiline) {
      if (analysis.allow_block)
        literal(text, indent);
      else
        double_quoted(text, indent, split);
      return false;
    }
    if (analysis.allow_plain && !resolves_to_other_type(text)) {
      plain(text, indent, split);
      return true;
    }
    if (analysis.allow_single_quoted)
      single_quoted(text, indent, split);
    else
      double_quoted(text, indent, split);
    return false;
  }

  // A single blank past the width becomes a line break (read back as that blank).
  void plain(const std::string& text, int indent, bool split) {
    bool spaces = false;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const bool done = end == text.size();
      const char c = done ? '\0' : text[end];
      if (spaces) {
        if (done || c != ' ') {
          if (start + 1 == end && column_ > WIDTH && split)
            next_line(indent);
          else
            write(std::string_view(text).substr(start, end - start));
          start = end;
        }
      } else if (done || c == ' ') {
        write(std::string_view(text).substr(start, end - start));
        start = end;
      }
      if (!done) spaces = c == ' ';
    }
  }

  // Folds like plain, but never at the first or last character, where the blank would be lost.
  // Each quote is doubled: it's becomes 'it''s', since the run before the quote is flushed and
  // then '' is written.
  void single_quoted(const std::string& text, int indent, bool split) {
    write("'");
    bool spaces = false;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const bool done = end == text.size();
      const char c = done ? '\0' : text[end];
      if (spaces) {
        if (done || c != ' ') {
          if (start + 1 == end && column_ > WIDTH && split && start != 0 && !done)
            next_line(indent);
          else
            write(std::string_view(text).substr(start, end - start));
          start = end;
        }
      } else if ((done || c == ' ' || c == '\'') && start < end) {
        write(std::string_view(text).substr(start, end - start));
        start = end;
      }
      if (c == '\'' && !done) {
        write("''");
        start = end + 1;
      }
      if (!done) spaces = c == ' ';
    }
    write("'");
  }

  static std::string escape(char32_t c) {
    switch (c) {
      case 0x00:
        return "\\0";
      case 0x07:
        return "\\a";
      case 0x08:
        return "\\b";
      case 0x09:
        return "\\t";
      case 0x0A:
        return "\\n";
      case 0x0B:
        return "\\v";
      case 0x0C:
        return "\\f";
      case 0x0D:
        return "\\r";
      case 0x1B:
        return "\\e";
      case 0x22:
        return "\\\"";
      case 0x5C:
        return "\\\\";
      case 0x85:
        return "\\N";
      case 0xA0:
        return "\\_";
      case 0x2028:
        return "\\L";
      case 0x2029:
        return "\\P";
      default:
        break;
    }
    if (c <= 0xFF) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    if (c <= 0xFFFF) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    return fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }

  // Escapes everything outside printable ASCII; a fold is an escaped line break, and a blank
  // that would begin the next line is escaped so that it is kept.
  void double_quoted(const std::string& text, int indent, bool split) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < text.size();) chars.push_back(next_code_point(text, i));
    auto ascii = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
      std::string out;
      for (auto k = from; k < to; ++k) out += static_cast<char>(chars[static_cast<std::size_t>(k)]);
      return out;
    };
    const auto n = static_cast<std::ptrdiff_t>(chars.size());
    write("\"");
    std::ptrdiff_t start = 0;
    for (std::ptrdiff_t end = 0; end <= n; ++end) {
      const bool done = end == n;
      const char32_t c = done ? 0 : chars[static_cast<std::size_t>(end)];
      if (done || c == '"' || c == '\\' || c < 0x20 || c > 0x7E) {
        if (start < end) {
          write(ascii(start, end));
          start = end;
        }
        if (!done) {
          write(escape(c));
          start = end + 1;
        }
      }
      if (split && 0 < end && end < n - 1 && (c == ' ' || start >= end) &&
          column_ + (end - start) > WIDTH) {
        std::string data = ascii(start, end) + "\\";
        // The pending run goes out together with the backslash, so the new line starts at end.
        if (start < end) start = end;
        write(data);
        next_line(indent);
        if (chars[static_cast<std::size_t>(start)] == ' ') write("\\");
      }
    }
    write("\"");
  }

  // "|" with the hints the text needs: an indentation indicator when it starts with a blank or
  // a line break, "-" without a final line break, "+" to keep more than one.
  void literal(const std::string& text, int indent) {
    std::string hints;
    if (text.front() == ' ' || text.front() == '\n') hints += std::to_string(INDENT);
    if (text.back() != '\n')
      hints += '-';
    else if (text.size() == 1 || text[text.size() - 2] == '\n')
      hints += '+';
    write("|" + hints);
    if (hints.ends_with('+')) open_ended_ = true;
    line_break();
    // Each extra line break in a run produces an empty line with no indentation. The first break
    // is covered by next_line before the following line.
    bool breaks = true;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
      const bool done = end == text.size();
      const char c = done ? '\0' : text[end];
      if (breaks) {
        if (done || c != '\n') {
          for (std::size_t k = start; k < end; ++k) line_break();
          if (!done) next_line(indent);
          start = end;
        }
      } else if (done || c == '\n') {
        write(std::string_view(text).substr(start, end - start));
        if (done) line_break();
        start = end;
      }
      if (!done) breaks = c == '\n';
    }
  }

  std::string out_;
  int column_ = 0;
  bool at_line_start_ = true;
  bool open_ended_ = false;
};

// Every text that holds a line break but does not end with one gets one, at any depth.
nlohmann::ordered_json with_final_line_breaks(nlohmann::ordered_json value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.find('\n') != std::string::npos && text.back() != '\n') text += '\n';
  } else if (value.is_structured()) {
    for (auto& item : value) item = with_final_line_breaks(std::move(item));
  }
  return value;
}

}  // namespace yaml

// With above_one_only, a count of 0 is singular too: 0 gives "" instead of "s".
std::string plural(std::int64_t count, bool above_one_only = false) {
  return (above_one_only ? count > 1 : count != 1) ? "s" : "";
}

std::string seconds_text(double seconds) {
  return format_float_shortest(round_decimal(seconds, 5));
}

// Fractions of a byte per second are truncated toward zero.
std::string rate_text(double rate) {
  return _human_readable_file_size(static_cast<std::int64_t>(rate));
}

// Keeps the leading components shared by all paths: "a/b/c" and "a/b/d" give "a/b", and "x" and
// "y" give "". A single path is returned whole, file name included.
std::string common_path(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  fs::path common = paths.front();
  for (const auto& text : paths) {
    fs::path path(text), shared;
    auto a = common.begin(), b = path.begin();
    for (; a != common.end() && b != path.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common.string();
}

}  // namespace

std::string _get_json_line(std::string_view message_type, const nlohmann::ordered_json& value) {
  return to_message_json(nlohmann::ordered_json{{"messageType", message_type}, {"value", value}});
}

// The extra line break after the document is what leaves an empty line after a map.
std::string _cli_object_repr(const nlohmann::ordered_json& value) {
  return yaml::Writer().finish(yaml::with_final_line_breaks(value)) + "\n";
}

// Upload has its own wording with byte totals, time and rate. Other titles indent every line of
// to_string by four spaces. The JSON forms give the counts only.
std::string _get_summary_message(std::string_view title,
                                 const job_attachments::SummaryStatistics* summary, bool json) {
  if (!summary) return "";
  if (title == "Upload") {
    const auto n = summary->processed_files, k = summary->skipped_files;
    if (json)
      return _get_json_line(
          "summary", fmt::format("{} Summary: Uploaded {} new file{}, {} {} pre-existing.", title,
                                 n, plural(n), k, k == 1 ? "was" : "were"));
    return fmt::format(
        "{} Summary:\n    Uploaded {} new file{} totaling {}.\n    {} {} pre-existing totaling "
        "{}.\n"
        "    Total upload time of {} seconds at {}/s.\n",
        title, n, plural(n), _human_readable_file_size(summary->processed_bytes), k,
        k == 1 ? "was" : "were", _human_readable_file_size(summary->skipped_bytes),
        seconds_text(summary->total_time), rate_text(summary->transfer_rate));
  }
  if (json)
    return _get_json_line("summary",
                          fmt::format("{} Summary: Processed {} files, skipped {} files.", title,
                                      summary->processed_files, summary->skipped_files));
  std::string text = std::string(title) + " Summary:\n";
  std::string body = summary->to_string();
  // A last line with no line break is taken up to the end of body, because substr clamps the npos
  // length.
  for (std::size_t start = 0; start < body.size();) {
    auto end = body.find('\n', start);
    text += "    " + body.substr(start, end - start + 1);
    start = end == std::string::npos ? body.size() : end + 1;
  }
  return text;
}

std::string _get_download_summary_message(const job_attachments::DownloadSummaryStatistics* summary,
                                          bool json) {
  if (!summary) return "";
  if (json)
    return _get_json_line("summary", fmt::format("Downloaded {} files", summary->processed_files));
  std::string text = fmt::format(
      "Download Summary:\n    Downloaded {} files totaling {}.\n    Total download time of {} "
      "seconds at {}/s.\n"
      "    Download locations (total file counts):",
      summary->processed_files, _human_readable_file_size(summary->processed_bytes),
      seconds_text(summary->total_time), rate_text(summary->transfer_rate));
  // plural(count, true) makes both 0 and 1 read "file". The text ends without a line break.
  for (const auto& [directory, count] : summary->file_counts_by_root_directory)
    text += fmt::format("\n        {} ({} file{})", directory, count, plural(count, true));
  return text;
}

// In JSON, every root maps to its full path list. In text, each root is joined with the common
// path of its files: "/out" with ["a/x","a/y"] shows "/out/a (2 files)", and with one file ["a/x"]
// it shows "/out/a/x (1 file)".
std::string _get_summary_of_files_to_download_message(
    const std::map<std::string, std::vector<std::string>>& output_paths_by_root, bool json) {
  if (json) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    for (const auto& [root, paths] : output_paths_by_root) value[root] = paths;
    return _get_json_line("presummary", value);
  }
  std::string text = "\nSummary of files to download:\n";
  for (const auto& [root, paths] : output_paths_by_root) {
    auto count = static_cast<std::int64_t>(paths.size());
    std::string common = common_path(paths);
    text += fmt::format("    {} ({} file{})\n",
                        (common.empty() ? fs::path(root) : fs::path(root) / common).string(), count,
                        plural(count, true));
  }
  return text;
}

std::string _get_conflict_resolution_selection_message(
    const std::vector<std::string>& conflicting) {
  std::string text = "The following files already exist in your local directory:\n";
  for (const auto& name : conflicting) text += "        " + name + "\n";
  return text +
         "You have three options to choose from:\n"
         "[1] Skip: Do not download these files\n"
         "[2] Overwrite: Download these files and overwrite existing files\n"
         "[3] Create a copy: Download the file with a new name, appending '(1)' to the end";
}

std::vector<std::string> _get_conflicting_filenames(
    const std::map<std::string, std::vector<std::string>>& filenames_by_root) {
  std::vector<std::string> existing;
  for (const auto& [root, names] : filenames_by_root) {
    std::error_code ec;
    // Failures are kept in ec and not raised. A candidate whose check fails is treated as not
    // existing.
    fs::path resolved = fs::weakly_canonical(fs::absolute(root), ec);
    for (const auto& name : names) {
      fs::path candidate = resolved / name;
      if (fs::is_regular_file(candidate, ec)) existing.push_back(candidate.string());
    }
  }
  return existing;
}

}  // namespace veldra::cli
