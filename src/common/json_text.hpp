#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veldra {

// The two text forms of JSON values this system writes. Both are pure ASCII: '"' and '\' are
// escaped, as are \b \f \n \r \t; every other character outside 0x20-0x7E becomes a lower-case
// \u escape (a surrogate pair above 0xFFFF); '/' stays as it is. Integers are plain decimals of
// any 64-bit value; floating values take the shortest text that reads back the same, with ".0" on
// integral values and exponent form from 1e16 and below 1e-4 (1e+16, 1.5e-05); non-finite
// values are the bare tokens NaN, Infinity and -Infinity.
//
// Text that is not valid UTF-8 cannot be written: std::invalid_argument.

// The canonical form whose bytes are hashed: object keys sorted by code point at every depth,
// no whitespace, "," and ":" separators.
std::string to_canonical_json(const nlohmann::ordered_json& value);
std::string to_canonical_json(const nlohmann::json& value);

// The form of printed results and JSON lines: keys in their stored order, ", " and ": ".
std::string to_message_json(const nlohmann::ordered_json& value);
std::string to_message_json(const nlohmann::json& value);

// How deeply arrays and objects may nest in a document read from outside (a request body, a
// stored document, a service's answer). Copying or destroying a deeper value recurses once per
// level, so an unbounded depth lets one document exhaust the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

namespace detail {

// Builds the value like the library's own parser, but refuses integers outside the 64-bit range
// (from the smallest signed to the largest unsigned value) instead of reading them as doubles, so
// a document read this way is written back with exactly the numbers it held; and refuses nesting
// deeper than JSON_MAX_DEPTH before it is built.
template <typename Json>
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  BoundedSax(Json& result, bool allow_exceptions, bool exact_integers)
      : Base(result, allow_exceptions), exact_integers_(exact_integers) {}
  bool number_float(typename Json::number_float_t value, const typename Json::string_t& text) {
    if (exact_integers_ && text.find_first_of(".eE") == Json::string_t::npos)
      throw nlohmann::json::parse_error::create(
          101, 0, "the integer " + text + " is outside the range of 64-bit integers", nullptr);
    return Base::number_float(value, text);
  }
  bool start_object(std::size_t elements) {
    enter();
    return Base::start_object(elements);
  }
  bool start_array(std::size_t elements) {
    enter();
    return Base::start_array(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (++depth_ > JSON_MAX_DEPTH)
      throw nlohmann::json::parse_error::create(
          101, 0, "the document nests deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels",
          nullptr);
  }
  bool exact_integers_;
  std::size_t depth_ = 0;
};

}  // namespace detail

// Parses a whole JSON text. Every way the text can fail to be JSON, a number too large for a
// double, an integer outside the 64-bit range and nesting deeper than JSON_MAX_DEPTH included,
// raises nlohmann::json::parse_error.
template <typename Json>
Json parse_json_text(std::string_view text) {
  try {
    Json result;
    detail::BoundedSax<Json> sax(result, true, true);
    Json::sax_parse(text, &sax);
    return result;
  } catch (const nlohmann::json::out_of_range& error) {
    throw nlohmann::json::parse_error::create(101, 0, error.what(), nullptr);
  }
}

// For documents read from outside: nlohmann's own reading of numbers, nesting bounded by
// JSON_MAX_DEPTH. Failures raise nlohmann::json::parse_error.
template <typename Json = nlohmann::json>
Json parse_json_bounded(std::string_view text) {
  Json result;
  detail::BoundedSax<Json> sax(result, true, false);
  Json::sax_parse(text, &sax);
  return result;
}

// As parse_json_bounded, but text that is not JSON, or nests too deeply, gives a discarded value
// instead of an exception (nlohmann's `parse(text, nullptr, false)`).
template <typename Json = nlohmann::json>
Json parse_json_or_discarded(std::string_view text) {
  try {
    return parse_json_bounded<Json>(text);
  } catch (const nlohmann::json::exception&) {
    return Json(Json::value_t::discarded);
  }
}

// The value as a 64-bit signed integer, or nullopt when it is not an integer or lies outside
// that range (an unsigned value above 2^63 - 1, say).
template <typename Json>
std::optional<std::int64_t> exact_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto unsigned_value = value.template get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

// Decodes the UTF-8 sequence starting at `i`, returns its code point and moves `i` past it.
// Text that is not valid UTF-8 raises std::invalid_argument.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends `text` as a quoted JSON string in the escaping described above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace veldra
