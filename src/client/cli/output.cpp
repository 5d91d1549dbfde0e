#include "client/cli/output.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/float_format.hpp"
#include "common/json_text.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::cli {
namespace {

namespace fs = std::filesystem;
using job_attachments::_human_readable_file_size;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// Texts a YAML reader would take for another type (YAML 1.1: booleans, null, numbers) or that
// cannot stand plain; they are written single-quoted.
bool needs_quotes(const std::string& text) {
  static const std::regex other_type(
      R"(^(?:~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?(?:[0-9][0-9_]*)?\.[0-9_]*(?:[eE][-+][0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)");
  return text.empty() || std::regex_match(text, other_type) || text.front() == ' ' ||
         text.back() == ' ';
}

// A literal block holds a text unless a line ends in a blank or it starts with one.
bool literal_fits(const std::string& text) {
  if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) return false;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    if (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) return false;
  return !text.empty() && text.back() != ' ';
}

void emit(YAML::Emitter& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        out << YAML::Key;
        emit(out, key);
        out << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      return;
    case nlohmann::ordered_json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item);
      out << YAML::EndSeq;
      return;
    case nlohmann::ordered_json::value_t::string: {
      std::string text = value.get<std::string>();
      // Multi-line texts end in a line break, so their literal block ends cleanly.
      if (text.find('\n') != std::string::npos && text.back() != '\n') text += '\n';
      if (!is_ascii(text) || (text.find('\n') != std::string::npos && !literal_fits(text)))
        out << YAML::DoubleQuoted << text;
      else if (text.find('\n') != std::string::npos)
        out << YAML::Literal
            << text.substr(0, text.size() - 1);  // the block's own line break ends it
      else if (needs_quotes(text))
        out << YAML::SingleQuoted << text;
      else
        out << text;
      return;
    }
    case nlohmann::ordered_json::value_t::boolean:
      out << (value.get<bool>() ? "true" : "false");
      return;
    case nlohmann::ordered_json::value_t::number_integer:
      out << std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_unsigned:
      out << std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_float: {
      std::string text = format_float_shortest(value.get<double>());
      out << (text == "inf" ? ".inf" : text == "-inf" ? "-.inf" : text == "nan" ? ".nan" : text);
      return;
    }
    default:
      out << YAML::Null;
  }
}

std::string plural(std::int64_t count, bool above_one_only = false) {
  return (above_one_only ? count > 1 : count != 1) ? "s" : "";
}

std::string seconds_text(double seconds) {
  return format_float_shortest(round_decimal(seconds, 5));
}

std::string rate_text(double rate) {
  return _human_readable_file_size(static_cast<std::int64_t>(rate));
}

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

std::string _cli_object_repr(const nlohmann::ordered_json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  out.SetOutputCharset(YAML::EscapeNonAscii);
  out.SetNullFormat(YAML::LowerNull);
  emit(out, value);
  std::string text = std::string(out.c_str()) + "\n";
  // A plain scalar alone is closed with the document-end marker.
  bool plain_scalar = !value.is_structured() && !value.is_string();
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    plain_scalar = is_ascii(s) && s.find('\n') == std::string::npos && !needs_quotes(s);
  }
  if (plain_scalar) text += "...\n";
  return text + "\n";
}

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
  for (const auto& [directory, count] : summary->file_counts_by_root_directory)
    text += fmt::format("\n        {} ({} file{})", directory, count, plural(count, true));
  return text;
}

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
    text += fmt::format("    {} ({} file{})\n", (fs::path(root) / common).string(), count,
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
    fs::path resolved = fs::weakly_canonical(fs::absolute(root), ec);
    for (const auto& name : names) {
      fs::path candidate = resolved / name;
      if (fs::is_regular_file(candidate, ec)) existing.push_back(candidate.string());
    }
  }
  return existing;
}

}  // namespace veldra::cli
