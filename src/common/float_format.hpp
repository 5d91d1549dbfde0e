#pragma once

#include <string>

namespace veldra {

// The shortest text that reads back as the same double, laid out the way people and the
// documents expect: fixed notation with at least one digit after the point ("1.0", "0.0001"),
// exponent form from 1e16 up and below 1e-4 ("1e+16", "1.5e-05"), "inf", "-inf" and "nan".
std::string format_float_shortest(double value);

// Rounds to `ndigits` decimals, exactly as the decimal expansion of the double dictates
// (halves go to the even digit): 2.675 rounds to 2.67 because it is stored as 2.67499...
double round_decimal(double value, int ndigits);

}  // namespace veldra
