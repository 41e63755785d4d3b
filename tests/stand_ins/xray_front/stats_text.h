#pragma once

#include <string>
#include <string_view>

// The statistics query through v2ctl, and its reply (protobuf text) in the JSON forms Xray
// prints.
namespace corvane::xray_front {

enum class StatsForm {
  kOneLine,        // {"stat": [{"name": "...", "value": N}, ...]} on one line
  kMemberPerLine,  // each member on a line of its own, as Xray prints for -pattern
};

// v2ctl's request text for StatsService.QueryStats: all counters whose name contains
// `pattern`, none reset.
std::string StatsRequest(std::string_view pattern);

// v2ctl prints `stat: <`, `name: "..."`, `value: N` (left out when 0) and `>` lines. Names keep
// their escapes where JSON has the same ones; octal escapes (every byte outside printable
// ASCII) become the bytes themselves, or \u00XX for control characters.
std::string StatsJson(std::string_view reply, StatsForm form);

}  // namespace corvane::xray_front
