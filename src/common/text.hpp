#pragma once

#include <string>
#include <string_view>

namespace veldra {

// Lower-case hexadecimal of every byte, two digits each.
std::string to_hex(std::string_view bytes);

// Case mapping of the ASCII letters only: other bytes (UTF-8 included) pass unchanged, whatever
// the process's locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace veldra
