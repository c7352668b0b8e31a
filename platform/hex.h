// hex.h - a 16-bit value as the reports of the hosts print it: 0x and four
// upper-case digits (more when the value is wider).
#pragma once

#include <cstdio>
#include <string>

namespace korvan {

inline std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

}  // namespace korvan
