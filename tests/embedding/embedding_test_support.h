/*
 * Shared helpers for the embedding tests: a gtest PrintTo overload so failing EncodableValue
 * comparisons print JSON, and small builders for the byte vectors that expected codec output is
 * written as.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "flutter/encodable_value.h"
#include "json_values.h"

namespace flutter {
// Failure messages show values as JSON.
inline void PrintTo(const EncodableValue& value, std::ostream* out) {
  *out << corvane::flutter_host::ToJson(value);
}
}  // namespace flutter

namespace corvane::testing {

// Bytes written as hex digits, with spaces between groups for reading.
inline std::vector<uint8_t> HexBytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Only lowercase hex is accepted; an uppercase digit throws like any other character.
    throw std::invalid_argument("not a hex digit");
  };
  // high holds the pending first digit of a byte, or -1 when there is none, so an odd trailing
  // digit is dropped: "abc" gives 0xab and the c is lost.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  return bytes;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

inline std::vector<uint8_t> Repeat(uint8_t byte, std::size_t count) {
  return std::vector<uint8_t>(count, byte);
}

}  // namespace corvane::testing
