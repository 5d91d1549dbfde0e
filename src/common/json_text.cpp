/*
 * Writes nlohmann JSON values as text in two forms through one recursive writer. The canonical
 * form and the message form differ only in their separators and in whether object keys are sorted.
 * Strings go through append_json_string, which decodes each non-printable or non-ASCII sequence
 * with next_code_point and writes it with append_u_escape. Invalid UTF-8 and binary values throw
 * std::invalid_argument.
 */
#include "common/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/float_format.hpp"
#include "common/text.hpp"

namespace veldra {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  const char big_endian[] = {static_cast<char>((unit >> 8) & 0xFF), static_cast<char>(unit & 0xFF)};
  out += "\\u";
  out += to_hex(std::string_view(big_endian, sizeof big_endian));
}

[[noreturn]] void invalid_utf8(std::string_view text, std::size_t at) {
  throw std::invalid_argument(
      fmt::format("Text is not valid UTF-8 at byte {}: cannot be written as JSON", at));
  (void)text;
}

}  // namespace

// On failure the error names the offset that `i` holds when decode_utf8 returns nothing.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto cp = decode_utf8(text, i);
  if (!cp) invalid_utf8(text, i);
  return *cp;
}

namespace {

// Finite values take format_float_shortest; NaN and the infinities are written as the bare tokens,
// with the sign taken from the value.
void append_number_float(std::string& out, double value) {
  if (std::isnan(value))
    out += "NaN";
  else if (std::isinf(value))
    out += value < 0 ? "-Infinity" : "Infinity";
  else
    out += format_float_shortest(value);
}

// Recurses once per nesting level. `canonical` changes only the separators and the key order;
// every scalar is written identically in both forms.
template <typename Json>
void write(std::string& out, const Json& value, bool canonical) {
  using nlohmann::detail::value_t;
  const char* item_separator = canonical ? "," : ", ";
  const char* key_separator = canonical ? ":" : ": ";
  switch (value.type()) {
    case value_t::null:
    // A discarded value, which parse_json_or_discarded gives for bad text, is written as null.
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      append_number_float(out, value.template get<double>());
      return;
    case value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case value_t::binary:
      throw std::invalid_argument("Binary values cannot be written as JSON");
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += item_separator;
        first = false;
        write(out, element, canonical);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      // Collects iterators rather than members, so the sort reorders iterators and never touches
      // the member values.
      std::vector<typename Json::const_iterator> members;
      members.reserve(value.size());
      for (auto it = value.cbegin(); it != value.cend(); ++it) members.push_back(it);
      // UTF-8 byte order is code point order.
      if (canonical)
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.key() < b.key(); });
      // Unsorted, members keep iteration order: insertion order for ordered_json, the map's key
      // order for nlohmann::json.
      bool first = true;
      for (const auto& member : members) {
        if (!first) out += item_separator;
        first = false;
        append_json_string(out, member.key());
        out += key_separator;
        write(out, member.value(), canonical);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
      ++i;
      continue;
    }
    switch (c) {
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    char32_t cp = next_code_point(text, i);
    // Above the BMP a surrogate pair is written. For U+1F600, 0x1F600 - 0x10000 = 0xF600. Its top
    // ten bits 0x3D give 0xD83D, and its low ten bits 0x200 give 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(cp >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// All four entry points build into a local string, so a throw mid-value hands the caller no
// partial text.
std::string to_canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, true);
  return out;
}

std::string to_canonical_json(const nlohmann::json& value) {
  std::string out;
  write(out, value, true);
  return out;
}

std::string to_message_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, false);
  return out;
}

std::string to_message_json(const nlohmann::json& value) {
  std::string out;
  write(out, value, false);
  return out;
}

}  // namespace veldra
