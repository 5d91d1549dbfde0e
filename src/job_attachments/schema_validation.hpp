#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veldra::job_attachments {

// Where the document schemas live: "schemas" beside the executable, one level up (the build
// tree), or "share/veldra-mgmt/schemas" of the installation prefix. Found relative to the running
// executable, never by an absolute path fixed at build time.
std::filesystem::path schema_file_path(std::string_view version);

// Validates `document` against "<version>.json", read from disk on every call. The schema itself
// is checked first. Returns (true, nullopt) or (false, the best-matching error's description);
// a missing schema file raises std::system_error.
std::pair<bool, std::optional<std::string>> validate_against_schema(const nlohmann::json& document,
                                                                    std::string_view version);

}  // namespace veldra::job_attachments
