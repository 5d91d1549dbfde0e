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

// Another program's output made safe to show on a terminal: UTF-8 is kept, any other byte
// becomes U+FFFD, and every control character but line feed and tab (the C0 characters, DEL and
// the C1 characters U+0080-U+009F, whose escape and control sequences a terminal would act on)
// is written as "\x" and two lower-case hex digits, ESC as "\x1b". A carriage return before a
// line feed is dropped, so that CR LF line ends read as line ends.
std::string terminal_safe_text(std::string_view bytes);

// The Unicode simple lower-case mapping of one code point (the one-to-one mapping of the
// Unicode Character Database, version 14.0): "É" to "é", "Σ" to "σ", "İ" to "i", the Kelvin sign
// to "k"; a code point without one maps to itself. Independent of the process's locale.
char32_t unicode_simple_lower(char32_t c);
// Every UTF-8 character of `text` mapped by the above; bytes that are not UTF-8 pass unchanged.
std::string unicode_simple_lower(std::string_view text);

}  // namespace veldra
