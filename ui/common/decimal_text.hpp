// Real numbers kept as option texts: the shortest text that reads back as the same double,
// always with a digit after the point ("0.5", "1.0"), and the lenient reading of such texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The shortest round-trip digits; positional for exponents from -4 to 15 ("0.0001",
// "1e+16" beyond), "inf", "-inf" and "nan" for the values that are not finite.
std::string decimalText(double v);

// Any decimal number text, surrounding blanks allowed ("0.25", "1", "-3e-2", "+.5"); none
// for anything else and for numbers that are not finite.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace korvane
