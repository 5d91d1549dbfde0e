#pragma once

#include <nlohmann/json.hpp>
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

// Parses a whole JSON text. Every way the text can fail to be JSON, a number too large for a
// double included, raises nlohmann::json::parse_error.
template <typename Json>
Json parse_json_text(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::out_of_range& error) {
    throw nlohmann::json::parse_error::create(101, 0, error.what(), nullptr);
  }
}

// Appends `text` as a quoted JSON string in the escaping described above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace veldra
