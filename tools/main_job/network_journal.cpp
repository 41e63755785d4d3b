/*
 * Reports which network changes in a recorded journal no later line undoes. Route and netsh lines
 * are reduced by ParseNetworkCommand to an add or delete plus a target key, and an addition is
 * undone only by a later deletion with the same key. Proxy lines naming a server are undone by any
 * later proxy line without one.
 */
#include "network_journal.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

namespace corvane::main_job {
namespace {

// Goes through unsigned char so bytes above 127 never reach std::tolower as negative values.
std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct NetworkCommand {
  bool adds = false;
  std::string target;  // the command's words before the verb and the object after it
};

// The words after the verb up to the first one that names an address or a setting: "route
// 0.0.0.0/0", "dns name=\"Corvane\"", "10.0.0.0".
std::optional<NetworkCommand> ParseNetworkCommand(const std::string& line) {
  std::istringstream words(line);
  std::vector<std::string> tokens;
  for (std::string word; words >> word;) tokens.push_back(word);
  if (tokens.empty()) return std::nullopt;
  const std::string program = Lowered(tokens[0]);
  if (program.find("route") == std::string::npos && program.find("netsh") == std::string::npos)
    return std::nullopt;
  // Only the first add or delete after the program word is taken as the verb; a line with neither
  // yields nullopt.
  for (std::size_t verb = 1; verb < tokens.size(); ++verb) {
    const std::string word = Lowered(tokens[verb]);
    if (word != "add" && word != "delete") continue;
    NetworkCommand command;
    command.adds = word == "add";
    for (std::size_t i = 0; i < verb; ++i) command.target += Lowered(tokens[i]) + " ";
    command.target += "|";
    for (std::size_t i = verb + 1; i < tokens.size(); ++i) {
      const std::string object = Lowered(tokens[i]);
      command.target += " " + object;
      if (object.find_first_of("0123456789=") != std::string::npos) break;
    }
    return command;
  }
  return std::nullopt;
}

}  // namespace

JournalReview ReviewNetworkJournal(std::string_view journal) {
  JournalReview review;
  std::vector<std::string> lines;
  std::istringstream stream{std::string(journal)};
  for (std::string line; std::getline(stream, line);) {
    // Stripping the carriage return lets CRLF journals compare the same as LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Searches only past line i, so an earlier deletion never undoes an addition, and one later
    // deletion matches every earlier addition with the same key.
    const auto later = [&](auto&& undoes) {
      return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end(), undoes);
    };
    if (line.rfind("system proxy:", 0) == 0) {
      if (line.find("server=") == std::string::npos) continue;
      ++review.changes;
      if (!later([](const std::string& next) {
            return next.rfind("system proxy:", 0) == 0 && next.find("server=") == std::string::npos;
          })) {
        review.left_changed.push_back("the system proxy was left set: " + line);
      }
      continue;
    }
    const std::optional<NetworkCommand> command = ParseNetworkCommand(line);
    if (!command || !command->adds) continue;
    ++review.changes;
    if (!later([&](const std::string& next) {
          const std::optional<NetworkCommand> undo = ParseNetworkCommand(next);
          return undo && !undo->adds && undo->target == command->target;
        })) {
      review.left_changed.push_back("never deleted: " + line);
    }
  }
  return review;
}

}  // namespace corvane::main_job
