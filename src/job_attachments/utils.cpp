/*
 * Helpers shared by the job-attachments engine. They turn failed object-store calls into guidance
 * text by HTTP status, build and parse content-addressed keys, format ETags, identifiers and byte
 * sizes, and check paths lexically. Path comparisons go through one splitter, components, so
 * _is_relative_to and _is_internal_path agree on what a component is. The asset-path and
 * clean-absolute checks scan the segments themselves and reject a path rather than normalise it.
 * The only state is the static guidance map, which is built on the first call and returned by
 * reference.
 */
#include "job_attachments/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "common/float_format.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace veldra::job_attachments {
namespace {

// Path components as the engine compares them: separators collapsed, "." dropped, the root
// (if any) kept as the first component.
std::vector<std::string> components(std::string_view path, bool windows) {
  // Only a leading separator yields the "/" root component, so an absolute path and a relative one
  // never compare equal. For example, "/a//b/./c" gives {"/", "a", "b", "c"}. On Windows, "C:\X"
  // gives {"c:", "x"}, because a drive letter is not treated as a root.
  std::vector<std::string> parts;
  if (!path.empty() && (path.front() == '/' || (windows && path.front() == '\\')))
    parts.push_back("/");
  std::string current;
  auto flush = [&] {
    // Only "." is dropped and ".." is kept, so "a/../b" does not equal "b": the comparison is
    // purely lexical.
    if (!current.empty() && current != ".") parts.push_back(current);
    current.clear();
  };
  for (char c : path) {
    if (c == '/' || (windows && c == '\\'))
      flush();
    else
      current += windows ? ascii_lower(c) : c;
  }
  // This picks up the last component. A trailing separator adds nothing, so "a/b/" and "a/b" give
  // the same parts.
  flush();
  return parts;
}

}  // namespace

const std::map<int, std::string>& COMMON_ERROR_GUIDANCE_FOR_CASK() {
  // A function-local static is initialised once, on first use, and C++ makes that initialisation
  // thread-safe.
  static const std::map<int, std::string> guidance = {
      {408,
       "Request timeout. Please consider retrying later, or ensure your network connection is "
       "stable."},
      {500,
       "Internal server error. It might be an issue on Nimbra's side; please consider retrying "
       "later or contacting Nimbra support."},
      {503,
       "Service unavailable. Nimbra Cask might be down or experiencing high traffic. Please "
       "consider retrying after some time."},
  };
  return guidance;
}

std::string cask_error_guidance(CaskAccess access, int status, std::string_view error_text,
                                const std::optional<std::string>& account) {
  const auto& common = COMMON_ERROR_GUIDANCE_FOR_CASK();
  // A common status wins whatever the access kind or error text.
  if (auto it = common.find(status); it != common.end()) return it->second;
  // This is a plain substring search anywhere in the error text. It only changes the answer for
  // 403 reads and writes.
  const bool keyhold = error_text.find("keyhold:") != std::string_view::npos;
  if (status == 403) {
    switch (access) {
      case CaskAccess::LIST:
        // With an account the text names "account <id>"; without one it falls back to the generic
        // account phrase.
        return "Access denied. Ensure that the bucket is in the " +
               (account ? "account " + *account : std::string("Nimbra account")) +
               ", and your Nimbra Gatekeep Role or User has the 'cask:ListBucket' permission for "
               "this bucket.";
      case CaskAccess::READ:
        if (keyhold)
          return "Forbidden or Access denied. Please check your Nimbra credentials and Job "
                 "Attachments Cask bucket encryption settings. If a customer-managed Keyhold key "
                 "is set, confirm that your Nimbra Gatekeep Role or User has the 'keyhold:Decrypt' "
                 "and 'keyhold:DescribeKey' permissions for the key used to encrypt the bucket.";
        return "Forbidden or Access denied. Please check your Nimbra credentials, and ensure that "
               "your Nimbra Gatekeep Role or User has the 'cask:GetObject' permission for this "
               "bucket. ";
      case CaskAccess::WRITE:
        if (keyhold)
          return "Forbidden or Access denied. Please check your Nimbra credentials and Job "
                 "Attachments Cask bucket encryption settings. If a customer-managed Keyhold key "
                 "is set, confirm that your Nimbra Gatekeep Role or User has the "
                 "'keyhold:GenerateDataKey' and 'keyhold:DescribeKey' permissions for the key used "
                 "to encrypt the bucket.";
        return "Forbidden or Access denied. Please check your Nimbra credentials, and ensure that "
               "your Nimbra Gatekeep Role or User has the 'cask:PutObject' permission for this "
               "bucket. ";
    }
  }
  // A write does not expect the object key to exist yet, so its wording asks only about the
  // bucket.
  if (status == 404)
    return access == CaskAccess::WRITE
               ? "Not found. Please check your bucket name, and ensure that it exists in the "
                 "Nimbra account."
               : "Not found. Please check your bucket name and object key, and ensure that they "
                 "exist in the Nimbra account.";
  // An empty result means no guidance applies; the caller then shows the request error alone.
  return "";
}

std::string get_cas_key(std::string_view root_prefix, std::string_view hash_hex) {
  // For example, root "ja/root" and hash "abc" give "ja/root/Data/abc.xxh128". The join adds "/"
  // before each part without collapsing, so a root ending in "/" gives "//".
  return _join_cask_paths(root_prefix, "Data", std::string(hash_hex) + ".xxh128");
}

std::string_view cas_key_hash(std::string_view key) {
  constexpr std::string_view suffix = ".xxh128";
  constexpr std::size_t digits = 32;
  // Any mismatch returns an empty view rather than raising.
  if (!key.ends_with(suffix)) return {};
  key.remove_suffix(suffix.size());
  if (key.size() < digits) return {};
  // The hash is the last 32 characters before the suffix. It is a view into `key`, so it lives
  // only as long as the key's buffer.
  const std::string_view hash = key.substr(key.size() - digits);
  const std::string_view folder = key.substr(0, key.size() - digits);
  // The folder must be exactly "Data/" or end in "/Data/". So "MyData/<hash>.xxh128" is rejected,
  // as is a bare "<hash>.xxh128" with an empty folder.
  if (folder != "Data/" && !folder.ends_with("/Data/")) return {};
  // Only lower-case hex passes; upper-case digits make the key unrecognised.
  const bool hex = std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex ? hash : std::string_view{};
}

std::string_view etag_digest(std::string_view etag) {
  // Quotes are stripped only when both ends carry one: "\"abc\"" gives abc, while a single quote
  // is left in place. The result views the input.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    return etag.substr(1, etag.size() - 2);
  return etag;
}

std::string _generate_random_guid() {
  // Forcing the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10 marks the 16
  // random bytes as a version-4 identifier. The result is their hex.
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(bytes);
}

std::string _human_readable_file_size(std::int64_t size_in_bytes) {
  static constexpr std::array<std::string_view, 6> units = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(size_in_bytes);
  double rounded = 0;
  for (auto unit : units) {
    // Rounding happens before the comparison so that a borderline value moves up a unit. For
    // example, 999996 bytes becomes 999.996 KB, which rounds to 1000 and so continues to MB.
    rounded = round_decimal(value, 2);
    if (rounded < 1000) return format_float_shortest(rounded) + " " + std::string(unit);
    value /= 1000;
  }
  // Reached only when even the PB value is 1000 or more; the last rounded PB figure is shown. A
  // negative size stays in bytes on the first pass.
  return format_float_shortest(rounded) + " PB";
}

bool _is_relative_to(std::string_view path, std::string_view base, bool windows) {
  auto path_parts = components(path, windows);
  auto base_parts = components(base, windows);
  // A base with more components can never contain the path. Equal lengths with equal parts mean
  // the path equals the base, which counts as true.
  if (base_parts.size() > path_parts.size()) return false;
  // Comparing whole components means "/ab" is not below "/a", unlike a string prefix test.
  return std::equal(base_parts.begin(), base_parts.end(), path_parts.begin());
}

bool _is_internal_path(std::string_view path) {
  // This splits with POSIX rules, so backslashes are not separators here. Any component with the
  // prefix matches, for example ".veldra_mgmt_tmp".
  for (const auto& part : components(path, false))
    if (part.starts_with(".veldra_mgmt")) return true;
  return false;
}

void check_windows_path_compatibility(std::string_view path) {
#ifdef _WIN32
  // The host is fixed at compile time; the two-argument overload carries the actual rule.
  check_windows_path_compatibility(path, true);
#else
  check_windows_path_compatibility(path, false);
#endif
}

void check_windows_path_compatibility(std::string_view path, bool windows_host) {
  // On a non-Windows host every name is accepted.
  if (!windows_host) return;
  static constexpr std::string_view forbidden = "<>:\"|?*";
  std::string normalised(path);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  // Any of the seven characters anywhere in the path rejects it, including ':' in "C:/x". The
  // message quotes the path as given.
  if (normalised.find_first_of(forbidden) != std::string_view::npos) {
    throw std::invalid_argument(fmt::format(
        "Cannot download '{}' on Windows: the filename contains characters not supported by the "
        "Windows file system ({}\\). This file was uploaded from a non-Windows system. To download "
        "it, use a non-Windows machine or rename the file in the asset.",
        path, forbidden));
  }
}

bool is_cask_precondition_failed(const nlohmann::json& error_response) {
  // Each malformed shape answers false; the function never throws on unexpected JSON.
  if (!error_response.is_object()) return false;
  auto metadata = error_response.find("ResponseMetadata");
  if (metadata == error_response.end() || !metadata->is_object()) return false;
  auto status = metadata->find("HTTPStatusCode");
  if (status == metadata->end()) return false;
  if (status->is_number_integer()) return status->get<std::int64_t>() == 412;
  // A float is truncated toward zero, so 412.9 also counts as 412.
  if (status->is_number_float()) return static_cast<std::int64_t>(status->get<double>()) == 412;
  if (status->is_string()) {
    std::string text = status->get<std::string>();
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    auto last = text.find_last_not_of(" \t\n\r\f\v");
    // Empty or all-whitespace text is not a status.
    if (first == std::string::npos) return false;
    std::string_view trimmed(text.data() + first, last - first + 1);
    // std::from_chars rejects a leading '+', so one is skipped here; a '-' is left for from_chars
    // to handle.
    if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // The whole trimmed text must parse: "412abc" is false, and an out-of-range number sets ec and
    // is false too.
    return ec == std::errc() && end == trimmed.data() + trimmed.size() && value == 412;
  }
  return false;
}

std::optional<std::string> asset_path_problem(std::string_view path) {
  // The checks run in order and the first problem found is the one reported.
  if (path.empty()) return "it is empty";
  if (path.front() == '/') return "it is absolute";
  // Comparing as unsigned char lets bytes of 0x80 and above, such as UTF-8, through, while NUL and
  // the other bytes below 0x20 are caught.
  if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return "it holds a control character";
  // Running while start <= size visits a final empty part after a trailing "/". So "a/" reports a
  // folder, and "a//b" reports an empty segment.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty())
      return end == path.size() ? "it ends with \"/\" (a folder, not a file)"
                                : "it has an empty segment";
    // Only exact "." or ".." is refused; names like ".hidden" or "..x" pass.
    if (part == "." || part == "..") return fmt::format("it has a \"{}\" segment", part);
    start = end + 1;
  }
  return std::nullopt;
}

bool is_clean_absolute(std::string_view path) {
  // A lone "/" is a clean root.
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  // Starting at 1 skips the root separator, so "//a" meets an empty first part and is refused.
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace veldra::job_attachments
