/*
 * Stands in for the system proxy settings. Each accepted change is written to a journal as one
 * text line and kept in a bounded list. A per-kind current setting is rebuilt from that journal,
 * so a later process sees earlier changes. DescribeProxyOptions writes the line format and
 * ParseProxyOptionsLine reads it back. The journal is replayed once, under the mutex, on the first
 * Apply, Query or SetByUser.
 */
#include <filesystem>
#include <fstream>

#include "corvane/platform/command_journal.h"
#include "corvane/platform/system_proxy.h"

namespace corvane::platform {

// Example: a flags option of 3 followed by a server option h:1 gives: system proxy: flags=3
// server="h:1".
std::string DescribeProxyOptions(const std::vector<ProxyOption>& options) {
  std::string line = "system proxy:";
  for (const ProxyOption& option : options) {
    switch (option.kind) {
      case ProxyOption::Kind::kFlags:
        line += " flags=" + std::to_string(option.flags);
        break;
      case ProxyOption::Kind::kProxyServer:
        line += " server=\"" + option.text + "\"";
        break;
      case ProxyOption::Kind::kProxyBypass:
        line += " bypass=\"" + option.text + "\"";
        break;
      case ProxyOption::Kind::kAutoConfigUrl:
        line += " script=\"" + option.text + "\"";
        break;
    }
  }
  return line;
}

// Returns nullopt for the whole line on any unknown word, missing digits or unclosed quote; a line
// holding only the prefix gives an empty list.
std::optional<std::vector<ProxyOption>> ParseProxyOptionsLine(std::string_view line) {
  constexpr std::string_view kPrefix = "system proxy:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  std::vector<ProxyOption> options;
  const auto take = [&line](std::string_view word) {
    if (line.substr(0, word.size()) != word) return false;
    line.remove_prefix(word.size());
    return true;
  };
  while (!line.empty()) {
    if (take(" flags=")) {
      std::uint32_t flags = 0;
      std::size_t digits = 0;
      // At most nine digits are read, so the value stays below 10^9 and fits in 32 bits; any
      // further digit is then an unknown word and fails the line.
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 9)
        flags = flags * 10 + static_cast<std::uint32_t>(line[digits++] - '0');
      if (digits == 0) return std::nullopt;
      line.remove_prefix(digits);
      options.push_back({ProxyOption::Kind::kFlags, flags, {}});
      continue;
    }
    ProxyOption::Kind kind = ProxyOption::Kind::kProxyServer;
    if (take(" server=\"")) {
      kind = ProxyOption::Kind::kProxyServer;
    } else if (take(" bypass=\"")) {
      kind = ProxyOption::Kind::kProxyBypass;
    } else if (take(" script=\"")) {
      kind = ProxyOption::Kind::kAutoConfigUrl;
    } else {
      return std::nullopt;
    }
    const std::size_t quote = line.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    // The text runs up to the next quote, which is consumed; the text may be empty.
    options.push_back({kind, 0, std::string(line.substr(0, quote))});
    line.remove_prefix(quote + 1);
  }
  return options;
}

void RecordingSystemProxy::LoadJournalOnce() {
  if (journal_loaded_ || journal_files_ == nullptr) return;
  journal_loaded_ = true;
  // The path's bytes are taken as UTF-8; a missing or unreadable file simply yields no lines.
  std::ifstream in(
      std::filesystem::path(std::u8string(journal_path_.begin(), journal_path_.end())));
  std::string line;
  while (std::getline(in, line)) {
    // Strips a trailing carriage return so that CRLF lines still parse; lines that do not parse
    // are skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto options = ParseProxyOptionsLine(line)) ApplyToCurrent(*options);
  }
}

void RecordingSystemProxy::ApplyToCurrent(const std::vector<ProxyOption>& options) {
  for (const ProxyOption& option : options) {
    // current_ holds one entry per kind, in the kinds' order.
    const std::size_t index = static_cast<std::size_t>(option.kind) - 1;
    if (index >= current_.size()) continue;
    ProxyOption& part = current_[index];
    // A flags option updates only the number and every other kind only the text, so the kind
    // stored in current_ is left as it was.
    if (option.kind == ProxyOption::Kind::kFlags) {
      part.flags = option.flags;
    } else {
      part.text = option.text;
    }
  }
}

bool RecordingSystemProxy::Apply(const std::vector<ProxyOption>& options) {
  std::lock_guard lock(mutex_);
  if (refuse_) return false;
  // WinINet refuses the whole list over an option it does not know.
  for (const ProxyOption& option : options) {
    const auto kind = static_cast<std::uint32_t>(option.kind);
    // Checked before anything is journaled or recorded, so a refused list leaves no trace.
    if (kind < 1 || kind > current_.size()) return false;
  }
  // Replayed before the new line is appended, so this change is not applied twice.
  LoadJournalOnce();
  // Under the lock, so the journal's order is the order in memory.
  if (journal_files_ != nullptr) {
    AppendJournalLine(*journal_files_, journal_path_, DescribeProxyOptions(options));
  }
  if (applied_.size() == kCapacity) applied_.pop_front();
  applied_.push_back(options);
  ApplyToCurrent(options);
  return true;
}

std::optional<std::vector<ProxyOption>> RecordingSystemProxy::Query() {
  std::lock_guard lock(mutex_);
  LoadJournalOnce();
  return current_;
}

void RecordingSystemProxy::SetByUser(const ProxySetting& setting) {
  std::lock_guard lock(mutex_);
  LoadJournalOnce();
  // A change made by the user outside this program: it updates current_ but is neither journaled
  // nor listed in Applied.
  ApplyToCurrent({{ProxyOption::Kind::kFlags, setting.flags, {}},
                  {ProxyOption::Kind::kProxyServer, 0, setting.server},
                  {ProxyOption::Kind::kProxyBypass, 0, setting.bypass},
                  {ProxyOption::Kind::kAutoConfigUrl, 0, setting.script}});
}

void RecordingSystemProxy::Refuse(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::vector<std::vector<ProxyOption>> RecordingSystemProxy::Applied() const {
  std::lock_guard lock(mutex_);
  return {applied_.begin(), applied_.end()};
}

std::vector<std::string> RecordingSystemProxy::Lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.reserve(applied_.size());
  for (const std::vector<ProxyOption>& options : applied_) {
    lines.push_back(DescribeProxyOptions(options));
  }
  return lines;
}

}  // namespace corvane::platform
