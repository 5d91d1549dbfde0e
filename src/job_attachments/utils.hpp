#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veldra::job_attachments {

// The engine's version.
inline constexpr std::string_view version = "0.1.7";
inline constexpr int VERSION_MAJOR = 0, VERSION_MINOR = 1, VERSION_PATCH = 7;

// Guidance by HTTP status that object-store call sites put before the request error's text.
const std::map<int, std::string>& COMMON_ERROR_GUIDANCE_FOR_CASK();

// What a failed object-store call was doing, for the permissions its guidance names.
enum class CaskAccess { READ, WRITE, LIST };
// The guidance for a failed object-store call by its HTTP status: the common guidance, else for
// 403 the permissions `access` needs (the Keyhold key's when `error_text` names Keyhold, for
// reads and writes; for a listing, the bucket's account: `account` when known, else "the Nimbra
// account"), else for 404 what to check. Empty when nothing applies.
std::string cask_error_guidance(CaskAccess access, int status, std::string_view error_text,
                                const std::optional<std::string>& account = std::nullopt);

// "<root_prefix>/Data/<hash_hex>.xxh128": where content lives, shared by every asset version.
std::string get_cas_key(std::string_view root_prefix, std::string_view hash_hex);
// The hash a content-addressed key names ("<anything>/Data/<32 lower-case hex>.xxh128", or
// "Data/..." at the top), or empty for any other key.
std::string_view cas_key_hash(std::string_view key);
// The digest an object-store ETag carries: the ETag without its surrounding double quotes.
std::string_view etag_digest(std::string_view etag);

// Joins its arguments with "/" and nothing else.
template <typename... Parts>
std::string _join_cask_paths(std::string_view root, const Parts&... parts) {
  std::string out(root);
  ((out += '/', out += std::string_view(parts)), ...);
  return out;
}

// A fresh random (version 4) identifier as 32 lower-case hex digits.
std::string _generate_random_guid();

// Byte counts for display, factor 1000: "0.0 B", "1.54 KB", "1.0 MB".
std::string _human_readable_file_size(std::int64_t size_in_bytes);

// True when `path` equals `base` or lies below it, comparing components lexically.
bool _is_relative_to(std::string_view path, std::string_view base, bool windows = false);

// True when `path` is absolute and already lexically normal: no empty, "." or ".." component and
// no trailing separator (so it needs no normalising before a lexical comparison).
bool is_clean_absolute(std::string_view path);

// True when a component of the path starts with ".veldra_mgmt" (the engine's own files).
bool _is_internal_path(std::string_view path);

// Why `path` cannot name a file of an asset, or nothing when it can. An asset path is relative
// with "/" separators: no leading "/", no empty, "." or ".." segment (so no trailing "/"), no
// NUL or other control character. Every reader that joins such a path to a local folder (resume,
// download) and the service that records it apply this one rule. Internal names are the caller's
// concern (_is_internal_path).
std::optional<std::string> asset_path_problem(std::string_view path);

// On Windows hosts, rejects names the Windows file system cannot hold (std::invalid_argument).
// `windows_host` exists so the rule can be exercised anywhere.
void check_windows_path_compatibility(std::string_view path);
void check_windows_path_compatibility(std::string_view path, bool windows_host);

// True exactly when the error response's ResponseMetadata.HTTPStatusCode reads as 412.
bool is_cask_precondition_failed(const nlohmann::json& error_response);

}  // namespace veldra::job_attachments
