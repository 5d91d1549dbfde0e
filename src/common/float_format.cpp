/*
 * Formats a double from std::to_chars' shortest scientific digits, reshaped into fixed or exponent
 * layout, and rounds a double by printing it with printf's fixed conversion and reading the text
 * back.
 */
#include "common/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace veldra {

std::string format_float_shortest(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Scientific form gives the shortest round-trip digits and the decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);

  std::string out = negative ? "-" : "";
  // Exponent layout outside [1e-4, 1e16): 1.5e-05 has digits "15" and exponent -5, giving "1" +
  // ".5" + "e-05".
  if (exponent >= 16 || exponent < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    out += "0.";
    // Exponent -3 with digits "12" gives "0." plus two zeros plus "12", that is "0.0012".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    // Digits that fit inside the integer part are padded with zeros: 1500 has digits "15",
    // exponent 3 and int_len 4, giving "1500.0"; 12.5 takes the else branch and gives "12.5".
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

double round_decimal(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // printf's conversion is exact on the binary value, so its rounding is the correct one.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  // strtod reads the rounded text back as the nearest double.
  return std::strtod(buf, nullptr);
}

}  // namespace veldra
