/*
 * Finds the first "Xray" followed by white space and then three dot-separated digit runs, and
 * returns that number text. Example: "Xray 1.8.4 (Xray, ...)" yields "1.8.4".
 */
#include "corvane/engine/proxy/core_version.h"

#include "corvane/engine/config/text_pattern.h"

namespace corvane::proxy {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Position after one or more digits at `at`, or npos.
std::size_t SkipDigits(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && IsDigit(text[end])) ++end;
  return end == at ? std::string_view::npos : end;
}

}  // namespace

std::optional<std::string> CoreVersionNumber(std::string_view output) {
  constexpr std::string_view kName = "Xray";
  // Each occurrence is tried in turn; if none matches, the result is nullopt.
  for (std::size_t name = output.find(kName); name != std::string_view::npos;
       name = output.find(kName, name + 1)) {
    std::size_t at = name + kName.size();
    const std::size_t spaces_begin = at;
    while (at < output.size() && config::IsRegexSpace(output[at])) ++at;
    // A name with no white space after it, such as "Xray-core", is skipped.
    if (at == spaces_begin) continue;
    const std::size_t number_begin = at;
    bool matched = true;
    for (int part = 0; part < 3 && matched; ++part) {
      if (part > 0) {
        if (at >= output.size() || output[at] != '.') {
          matched = false;
          break;
        }
        ++at;
      }
      at = SkipDigits(output, at);
      matched = at != std::string_view::npos;
    }
    // Text after the third run is not checked, so "1.8.4-beta" gives "1.8.4", while "Xray 1.8"
    // fails and the search goes on.
    if (matched) return std::string(output.substr(number_begin, at - number_begin));
  }
  return std::nullopt;
}

}  // namespace corvane::proxy
