/*
 * Builds the uploader from its engine context. It checks that the session can make stores, parses
 * the two numeric settings (they arrive as text), and derives the small-file threshold, the worker
 * count and how many small files each worker keeps in flight. It also turns a JSON list into files
 * to upload.
 */
#include "job_attachments/upload.hpp"

// The uploader's settings: the small-file threshold and the worker count.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "job_attachments/upload/upload_internal.hpp"

namespace veldra::job_attachments {
namespace fs = std::filesystem;
using namespace upload_internal;

namespace {

// Accepts only a whole integer with optional surrounding spaces. " 8 " gives 8. "8x" stops
// std::stoll after one character and is refused, and text beyond long long makes std::stoll throw.
// `ok` is only ever cleared, so one flag serves several calls.
std::int64_t parse_setting(const std::string& text, bool& ok) {
  try {
    std::size_t used = 0;
    long long value = std::stoll(text, &used);
    while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    if (used != text.size() || start == text.size()) {
      ok = false;
      return 0;
    }
    return value;
  } catch (const std::exception&) {
    ok = false;
    return 0;
  }
}

}  // namespace

std::vector<FileToUpload> files_to_upload_from_json(const nlohmann::ordered_json& list) {
  std::vector<FileToUpload> out;
  // Anything but an array gives no files. Items that are not objects are skipped, but an object
  // missing a location is still kept, with that field left default.
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    FileToUpload file;
    if (auto it = item.find("userLocation"); it != item.end() && it->is_string())
      file.userLocation = it->get<std::string>();
    if (auto it = item.find("caskLocation"); it != item.end() && it->is_string())
      file.caskLocation = it->get<std::string>();
    out.push_back(std::move(file));
  }
  return out;
}

CaskAssetUploader::CaskAssetUploader(EngineContext context)
    : session_(std::move(context.store_session)),
      session_refresh_(std::move(context.session_refresh)),
      cancel_(context.cancel) {
  if (!session_.make_store)
    throw std::invalid_argument("The uploader needs a session that makes object stores");
  // Both settings are parsed before the one check, so a failure in either gives the same error,
  // which names both.
  bool ok = true;
  std::int64_t multiplier =
      parse_setting(context.upload_settings.small_file_threshold_multiplier, ok);
  std::int64_t pool = parse_setting(context.upload_settings.cask_max_pool_connections, ok);
  if (!ok)
    throw AssetSyncError(
        "Failed to parse configuration settings. Please ensure that the following settings in the "
        "config file are integers: 'cask_max_pool_connections', "
        "'small_file_threshold_multiplier'");
  if (pool <= 0)
    throw AssetSyncError(fmt::format(
        "Nonvalid value for configuration setting: 'cask_max_pool_connections' ({}) must be "
        "positive integer.",
        pool));
  if (multiplier <= 0)
    throw AssetSyncError(fmt::format(
        "Nonvalid value for configuration setting: 'small_file_threshold_multiplier' ({}) must "
        "be positive integer.",
        multiplier));
  small_file_threshold_ = CASK_MULTIPART_UPLOAD_CHUNK_SIZE * static_cast<std::uint64_t>(multiplier);
  // The pool is divided by the multiplier capped at ten. Pool 50 with multiplier 20 gives 50 / 10
  // = 5 workers and 50 / 5 = 10 in flight each. Pool 3 with multiplier 5 gives 3 / 5 = 0, raised
  // to 1 worker with 3 in flight.
  num_upload_workers_ =
      static_cast<int>(std::max<std::int64_t>(1, pool / std::min<std::int64_t>(multiplier, 10)));
  small_file_in_flight_ = static_cast<int>(std::max<std::int64_t>(1, pool / num_upload_workers_));
}

CaskAssetUploader::~CaskAssetUploader() = default;

}  // namespace veldra::job_attachments
