#pragma once

#include <cstddef>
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

// Parses a manifest or metadata text read from outside, nesting bounded at JSON_MAX_DEPTH. Text
// that is not JSON raises the parser's error; a document that nests deeper than the bound is JSON
// the decoders refuse: ManifestDecodeValidationError "<document> nests deeper than 128 levels"
// (`document` is "Manifest" or "Metadata"). Instantiated for nlohmann::json and ordered_json.
template <typename Json>
Json parse_document_text(std::string_view text, std::string_view document);

// Whether brackets outside strings nest deeper than `limit` anywhere in `text`; answers for text
// that is not JSON too, without building anything.
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

}  // namespace veldra::job_attachments
