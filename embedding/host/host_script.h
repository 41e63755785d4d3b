#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "flutter/encodable_value.h"

// The host's script language, one action a line:
//   call METHOD [JSON]        the rest of the line is the arguments; absent means null
//   listen CHANNEL | cancel CHANNEL
//   wait SECONDS              decimals allowed
//   wait-event STATE TIMEOUT  until an event that is a list ending in the string STATE
//   resources [TIMEOUT]       the host process's thread and handle counts: without a time-out
//                             at once (and they become the baseline); with one, once they are
//                             back to at most the baseline (or TIMEOUT has passed)
//   quit
// Blank lines and lines starting with '#' are skipped.
namespace corvane::flutter_host {

class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CallAction {
  std::string method;
  flutter::EncodableValue arguments;
};
struct ListenAction {
  std::string channel;
};
struct CancelAction {
  std::string channel;
};
struct WaitAction {
  std::chrono::milliseconds duration;
};
struct WaitEventAction {
  std::string state;
  std::chrono::milliseconds timeout;
};
struct ResourcesAction {
  std::optional<std::chrono::milliseconds> settle_timeout;  // none: at once
};
struct QuitAction {};

using ScriptAction = std::variant<CallAction, ListenAction, CancelAction, WaitAction,
                                  WaitEventAction, ResourcesAction, QuitAction>;

// Nullopt for a line with nothing to do. Throws ScriptError for a line that does not parse, or
// whose "@path" file cannot be read. A string value "@path" (anywhere in a call's arguments)
// becomes that file's bytes; "@@text" stands for the string "@text".
std::optional<ScriptAction> ParseScriptLine(std::string_view line);

}  // namespace corvane::flutter_host
