#include "corvane/platform/command_journal.h"
#include "corvane/platform/system_proxy.h"

namespace corvane::platform {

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
    }
  }
  return line;
}

bool RecordingSystemProxy::Apply(const std::vector<ProxyOption>& options) {
  std::lock_guard lock(mutex_);
  if (refuse_) return false;
  // Under the lock, so the journal's order is the order in memory.
  if (journal_files_ != nullptr) {
    AppendJournalLine(*journal_files_, journal_path_, DescribeProxyOptions(options));
  }
  if (applied_.size() == kCapacity) applied_.pop_front();
  applied_.push_back(options);
  for (const ProxyOption& option : options) {
    // current_ holds one entry per kind, in the kinds' order.
    const std::size_t index = static_cast<std::size_t>(option.kind) - 1;
    if (index >= current_.size()) continue;
    ProxyOption& part = current_[index];
    if (option.kind == ProxyOption::Kind::kFlags) {
      part.flags = option.flags;
    } else {
      part.text = option.text;
    }
  }
  return true;
}

std::optional<std::vector<ProxyOption>> RecordingSystemProxy::Query() {
  std::lock_guard lock(mutex_);
  return current_;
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
