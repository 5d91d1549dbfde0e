/*
 * Parses Cask request values strictly into integers, part numbers, continuation keys and byte
 * ranges, throwing CaskError 400 or 416 on anything malformed. It also refuses Data-folder names
 * whose hash algorithm the store cannot check. parse_unsigned underlies every numeric parse and
 * admits only ASCII digits.
 */
#include "nimbra_local/cask_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "job_attachments/utils.hpp"
#include "nimbra_local/object_store.hpp"

namespace nimbra_local {
namespace {

CaskError invalid_range() {
  return CaskError(416, "InvalidRange", "The requested range is not satisfiable");
}

// Digits only (no sign, no blanks); nullopt on anything else or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports result_out_of_range above UINT64_MAX (twenty nines, for example), and the
  // end check rejects any trailing text.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<long long> parse_integer(std::string_view text) {
  // Only one leading minus is stripped, so "--5" leaves "-5", which parse_unsigned refuses; a lone
  // "-" leaves an empty string and is refused too.
  const bool negative = !text.empty() && text[0] == '-';
  auto magnitude = parse_unsigned(negative ? text.substr(1) : text);
  // The magnitude is capped at INT64_MAX, so -9223372036854775808 is refused even though it would
  // fit.
  if (!magnitude || *magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto value = static_cast<long long>(*magnitude);
  return negative ? -value : value;
}

long long integer_parameter(std::string_view name, std::string_view text, long long low,
                            long long high) {
  auto value = parse_integer(text);
  if (!value) throw CaskError(400, "InvalidArgument", fmt::format("{} must be an integer", name));
  // Out-of-range values are clamped, not refused: max-keys 5000 with high 1000 gives 1000.
  return std::clamp(*value, low, high);
}

int part_number_parameter(std::string_view text) {
  auto value = parse_integer(text);
  if (!value || *value < 1 || *value > 10000)
    throw CaskError(400, "InvalidArgument", "Part number must be an integer between 1 and 10000");
  return static_cast<int>(*value);
}

std::string decode_continuation_token(std::string_view token) {
  std::string key;
  // An odd length cannot be whole bytes. Each pair of hex digits, in either case, becomes one
  // byte, so "6162" decodes to "ab", and an empty token gives an empty key.
  if (token.size() % 2 != 0)
    throw CaskError(400, "InvalidArgument", "The continuation token provided is incorrect");
  for (std::size_t i = 0; i < token.size(); i += 2) {
    const int high = hex_digit(token[i]), low = hex_digit(token[i + 1]);
    if (high < 0 || low < 0)
      throw CaskError(400, "InvalidArgument", "The continuation token provided is incorrect");
    key += static_cast<char>(high * 16 + low);
  }
  return key;
}

std::pair<std::uint64_t, std::uint64_t> parse_range(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) throw invalid_range();
  const std::string_view spec = header.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) throw invalid_range();
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // A suffix range "-n" asks for the last n bytes: with size 100, "-30" gives 70..99 and "-500"
  // the whole object. An empty object has no last bytes and is refused.
  if (a.empty()) {
    auto suffix = parse_unsigned(b);
    if (!suffix || *suffix == 0 || size == 0) throw invalid_range();
    return {*suffix >= size ? 0 : size - *suffix, size - 1};
  }
  auto first = parse_unsigned(a);
  // The first byte must lie inside the object, while the last is clamped, so "bytes=90-200" on 100
  // bytes gives 90..99.
  if (!first || *first >= size) throw invalid_range();
  if (b.empty()) return {*first, size - 1};
  auto last = parse_unsigned(b);
  if (!last || *last < *first) throw invalid_range();
  return {*first, std::min(*last, size - 1)};
}

std::pair<std::uint64_t, std::uint64_t> parse_copy_range(std::string_view header,
                                                         std::uint64_t size) {
  if (!header.starts_with("bytes=")) throw invalid_range();
  const std::string_view spec = header.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) throw invalid_range();
  auto first = parse_unsigned(spec.substr(0, dash)), last = parse_unsigned(spec.substr(dash + 1));
  // There is no open or suffix form and no clamping: on 100 bytes "bytes=0-99" passes, while
  // "bytes=0-100" and "bytes=-5" are 416.
  if (!first || !last || *first > *last || *last >= size) throw invalid_range();
  return {*first, *last};
}

// The clients' own reading of a content key: the store checks what the uploader compares.
std::string_view content_hash_of_key(std::string_view key) {
  return veldra::job_attachments::cas_key_hash(key);
}

std::optional<std::string> content_name_problem(std::string_view key) {
  // Only keys whose last folder is Data are examined. A key with no slash has an empty folder and
  // passes.
  const auto slash = key.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : key.substr(0, slash);
  if (folder != "Data" && !folder.ends_with("/Data")) return std::nullopt;
  if (!content_hash_of_key(key).empty()) return std::nullopt;
  const std::string_view name = key.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name with no dot, any xxh128 name and any stem with non-hex characters pass as plain
  // objects. Only a hex stem with another algorithm, such as "ab12.sha256", is refused.
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, dot), algorithm = name.substr(dot + 1);
  if (algorithm == "xxh128") return std::nullopt;
  const bool hex = !stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!hex) return std::nullopt;
  return "Unknown hash algorithm \"" + std::string(algorithm) +
         "\" in a content-addressed key (only xxh128 is supported)";
}

}  // namespace nimbra_local
