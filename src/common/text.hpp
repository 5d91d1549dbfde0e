#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veldra {

// Lower-case hexadecimal of every byte, two digits each.
std::string to_hex(std::string_view bytes);
// The bytes that hexadecimal text (either case, two digits a byte) stands for; nullopt for an odd
// length or a character that is not a hex digit.
std::optional<std::string> from_hex(std::string_view text);

// Case mapping of the ASCII letters only: other bytes (UTF-8 included) pass unchanged, whatever
// the process's locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Decodes the UTF-8 sequence starting at `i` and moves `i` past it. A sequence that is not
// UTF-8 (a stray continuation byte, a truncated sequence, an overlong form, a surrogate, a
// value past U+10FFFF) gives nullopt and leaves `i` where it was.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);
// Whether all of `text` is UTF-8 in the sense of decode_utf8.
bool is_valid_utf8(std::string_view text);

// The Unicode simple lower-case mapping of one code point (the one-to-one mapping of the
// Unicode Character Database, version 14.0): "É" to "é", "Σ" to "σ", "İ" to "i", the Kelvin sign
// to "k"; a code point without one maps to itself. Independent of the process's locale.
char32_t unicode_simple_lower(char32_t c);
// Every UTF-8 character of `text` mapped by the above; bytes that are not UTF-8 pass unchanged.
std::string unicode_simple_lower(std::string_view text);

}  // namespace veldra
