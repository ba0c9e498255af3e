#pragma once
// Text forms of setting values: what a default-configured output string stream writes.

#include <string>

namespace vyx {

std::string formatInt(int value);      // decimal, "-" for negatives
std::string formatFloat(float value);  // widened to double, general notation, 6 digits
std::string formatBool(bool value);    // "1" or "0"

}  // namespace vyx
