/*
 * Converts between v2ctl's protobuf text and Xray's JSON output. StatsRequest builds the query
 * text from a pattern. StatsJson first collects counters with Counters, a line-by-line state
 * machine over the reply, which uses JsonName to rewrite each name literal. It then prints the
 * counters in one of two layouts.
 */
#include "stats_text.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace corvane::xray_front {
namespace {

// `value` is the reply's number text, copied unquoted into the JSON.
struct Counter {
  std::string name;  // quoted JSON text
  std::string value;
};

// Strips spaces, tabs and CR; a line of nothing but those becomes empty.
std::string_view Trimmed(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A protobuf text string literal (with its quotes) as a JSON string literal.
std::string JsonName(std::string_view literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    // A backslash as the last character is copied as is.
    if (c != '\\' || i + 1 >= literal.size()) {
      out += c;
      continue;
    }
    if (i + 3 < literal.size() && IsOctal(literal[i + 1]) && IsOctal(literal[i + 2]) &&
        IsOctal(literal[i + 3])) {
      const int byte =
          (literal[i + 1] - '0') * 64 + (literal[i + 2] - '0') * 8 + (literal[i + 3] - '0');
      if (byte < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        out += escaped;
      } else {
        out += static_cast<char>(byte);
      }
      i += 3;
    } else if (literal[i + 1] == '\'') {
      out += '\'';  // JSON has no \' escape
      ++i;
    } else {
      out += literal.substr(i, 2);
      ++i;
    }
  }
  return out;
}

std::vector<Counter> Counters(std::string_view reply) {
  std::vector<Counter> counters;
  bool inside = false;
  Counter current;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    // The last line may lack a line feed.
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = Trimmed(reply.substr(start, end - start));
    start = end + 1;
    if (line == "stat: <" || line == "stat <" || line == "stat: {" || line == "stat {") {
      inside = true;
      // The value starts as "0" because v2ctl leaves out zero values.
      current = Counter{"", "0"};
    } else if (inside && line.starts_with("name:")) {
      current.name = JsonName(Trimmed(line.substr(5)));
    } else if (inside && line.starts_with("value:")) {
      current.value = std::string(Trimmed(line.substr(6)));
    } else if (inside && (line == ">" || line == "}")) {
      inside = false;
      if (!current.name.empty()) counters.push_back(current);
    }
  }
  return counters;
}

}  // namespace

std::string StatsRequest(std::string_view pattern) {
  std::string quoted;
  for (const char c : pattern) {
    // For example, a"b\c becomes a\"b\\c.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "pattern: \"" + quoted + "\" reset: false";
}

std::string StatsJson(std::string_view reply, StatsForm form) {
  const std::vector<Counter> counters = Counters(reply);
  std::string out;
  if (form == StatsForm::kOneLine) {
    out = "{\"stat\": [";
    for (std::size_t i = 0; i < counters.size(); ++i) {
      if (i > 0) out += ", ";
      out += "{\"name\": " + counters[i].name + ", \"value\": " + counters[i].value + "}";
    }
    return out + "]}\n";
  }
  out = "{\n  \"stat\": [\n";
  for (std::size_t i = 0; i < counters.size(); ++i) {
    out += "    {\n      \"name\": " + counters[i].name +
           ",\n      \"value\": " + counters[i].value + "\n    }" +
           (i + 1 < counters.size() ? "," : "") + "\n";
  }
  return out + "  ]\n}\n";
}

}  // namespace corvane::xray_front
