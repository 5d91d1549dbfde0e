#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job_attachments/progress_tracker.hpp"

namespace veldra::cli {

// {"messageType": type, "value": value} on one line, ", " and ": " separators, ASCII only.
std::string _get_json_line(std::string_view message_type, const nlohmann::ordered_json& value);

// The YAML rendering of a result for people: block style, keys in their order, indentation 2,
// literal blocks for multi-line texts, double quotes for texts with non-ASCII characters, and a
// final line break (so a map ends with an empty line).
std::string _cli_object_repr(const nlohmann::ordered_json& value);

// Summary texts of the transfer commands (empty when the summary is absent).
std::string _get_summary_message(std::string_view title,
                                 const job_attachments::SummaryStatistics* summary, bool json);
std::string _get_download_summary_message(const job_attachments::DownloadSummaryStatistics* summary,
                                          bool json);
std::string _get_summary_of_files_to_download_message(
    const std::map<std::string, std::vector<std::string>>& output_paths_by_root, bool json);
std::string _get_conflict_resolution_selection_message(const std::vector<std::string>& conflicting);
// For every root and name, root/name (absolute, resolved) when a regular file is there.
std::vector<std::string> _get_conflicting_filenames(
    const std::map<std::string, std::vector<std::string>>& filenames_by_root);

}  // namespace veldra::cli
