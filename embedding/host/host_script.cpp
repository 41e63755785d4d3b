/*
 * Turns one script line into a ScriptAction. The line is trimmed and split into a command word and
 * the trimmed rest. Each command then checks its own arguments: second counts become milliseconds,
 * and a call's arguments are parsed as JSON. After parsing, string values that start with "@" are
 * replaced in place by the contents of a file. Every failure, including bad JSON and unreadable
 * files, surfaces as a ScriptError, so the caller catches one exception type.
 */
#include "host_script.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "corvane/engine/utf8_path.h"
#include "json_values.h"

namespace corvane::flutter_host {

namespace {

// Only space, tab, CR and LF count as white space; a line of nothing but those yields an empty
// view.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Splits off the first word; `rest` gets what follows, trimmed.
std::string_view FirstWord(std::string_view text, std::string_view& rest) {
  // Splits only at a space or tab; for "call  start {}" the word is "call" and `rest` is "start
  // {}".
  const auto end = text.find_first_of(" \t");
  if (end == std::string_view::npos) {
    rest = {};
    return text;
  }
  rest = Trim(text.substr(end));
  return text.substr(0, end);
}

std::string OneArgument(std::string_view command, std::string_view rest) {
  std::string_view more;
  const std::string_view word = FirstWord(rest, more);
  // An empty word means no argument was given; a non-empty remainder means there were two or more.
  if (word.empty() || !more.empty()) {
    throw ScriptError(std::string(command) + " takes exactly one argument");
  }
  return std::string(word);
}

std::chrono::milliseconds Seconds(std::string_view text, std::string_view what) {
  double seconds = 0;
  // from_chars must consume the whole text, so "1.5s" is rejected. The 0 to 86400 range keeps the
  // millisecond product far inside long long, and llround rounds to the nearest millisecond: 1.5
  // gives 1500 ms, 0.0004 gives 0 ms.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds > 86400) {
    throw ScriptError(std::string(what) +
                      " is not a number of seconds from 0 to 86400: " + std::string(text));
  }
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// The path is taken as UTF-8 and converted by PathFromUtf8; the file is read as raw bytes with no
// newline translation.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) {
    throw ScriptError("cannot read the file " + path);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Opening can succeed while reading still fails; bad() catches that case, so a truncated read is
  // not returned as file contents.
  if (in.bad()) {
    throw ScriptError("cannot read the file " + path);
  }
  return bytes.str();
}

// Recurses through lists and map values; map keys and non-string values are left as they are.
// "@@x" loses one '@' and becomes "@x", while "@data.bin" becomes that file's bytes.
void ReadFileReferences(flutter::EncodableValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) {
    if (text->starts_with("@@")) {
      text->erase(0, 1);
    } else if (text->starts_with("@")) {
      *text = ReadFileBytes(text->substr(1));
    }
  } else if (auto* list = std::get_if<flutter::EncodableList>(&value)) {
    for (flutter::EncodableValue& element : *list) {
      ReadFileReferences(element);
    }
  } else if (auto* map = std::get_if<flutter::EncodableMap>(&value)) {
    for (auto& [key, element] : *map) {
      ReadFileReferences(element);
    }
  }
}

}  // namespace

std::optional<ScriptAction> ParseScriptLine(std::string_view line) {
  line = Trim(line);
  // The comment test runs after trimming, so indented '#' lines are skipped as well.
  if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  std::string_view rest;
  const std::string_view command = FirstWord(line, rest);
  if (command == "call") {
    std::string_view arguments;
    const std::string_view method = FirstWord(rest, arguments);
    if (method.empty()) {
      throw ScriptError("call needs a method name");
    }
    CallAction call{std::string(method), flutter::EncodableValue()};
    // With no JSON the arguments stay null and no file references are looked at.
    if (!arguments.empty()) {
      try {
        call.arguments = ParseJson(arguments);
      } catch (const JsonError& error) {
        throw ScriptError(std::string("the arguments are not JSON: ") + error.what());
      }
      // Runs after the JSON parse, so file bytes are inserted as strings and never parsed as JSON.
      ReadFileReferences(call.arguments);
    }
    return call;
  }
  if (command == "listen") {
    return ListenAction{OneArgument(command, rest)};
  }
  if (command == "cancel") {
    return CancelAction{OneArgument(command, rest)};
  }
  if (command == "wait") {
    return WaitAction{Seconds(OneArgument(command, rest), "wait's duration")};
  }
  if (command == "wait-event") {
    std::string_view timeout_text;
    // wait-event needs exactly two words, the state and then the time-out; any third word is an
    // error.
    const std::string_view state = FirstWord(rest, timeout_text);
    std::string_view more;
    timeout_text = FirstWord(timeout_text, more);
    if (state.empty() || timeout_text.empty() || !more.empty()) {
      throw ScriptError("wait-event takes a state and a time-out in seconds");
    }
    return WaitEventAction{std::string(state), Seconds(timeout_text, "wait-event's time-out")};
  }
  if (command == "resources") {
    // Without an argument there is no settle time-out, which the session reads as "take the
    // baseline now".
    if (rest.empty()) return ResourcesAction{};
    return ResourcesAction{Seconds(OneArgument(command, rest), "resources' time-out")};
  }
  if (command == "quit") {
    if (!rest.empty()) {
      throw ScriptError("quit takes no argument");
    }
    return QuitAction{};
  }
  // Command words are matched exactly and are case-sensitive, so "Call" lands here.
  throw ScriptError("unknown command " + std::string(command));
}

}  // namespace corvane::flutter_host
