#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/files.h"

namespace corvane::platform {

// One entry of the per-connection proxy option list. The kinds carry WinINet's option numbers.
struct ProxyOption {
  enum class Kind : std::uint32_t { kFlags = 1, kProxyServer = 2, kProxyBypass = 3 };
  Kind kind = Kind::kFlags;
  std::uint32_t flags = 0;  // with kFlags
  std::string text;         // with kProxyServer and kProxyBypass, UTF-8
};

// Values of the flags option: a direct connection, or through the named proxy.
inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;

// The per-user Internet proxy setting of the default connection, the one browsers and most
// applications follow.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Hands the options over in the order given, as one change, and tells running applications
  // that the setting changed. False when the system refused the options.
  virtual bool Apply(const std::vector<ProxyOption>& options) = 0;
  // The flags, server and bypass texts the setting holds now, in that order; nullopt where the
  // setting cannot be read back.
  virtual std::optional<std::vector<ProxyOption>> Query() { return std::nullopt; }
};

// The option list as one line of text: "system proxy:" and each option in order, texts quoted.
std::string DescribeProxyOptions(const std::vector<ProxyOption>& options);
// The option list a DescribeProxyOptions line describes; nullopt for any other line.
std::optional<std::vector<ProxyOption>> ParseProxyOptionsLine(std::string_view line);

// Records option lists instead of applying them. The Linux build uses it so that it never
// changes the host's settings; tests read what a session asked for, or make it refuse.
class RecordingSystemProxy final : public SystemProxy {
 public:
  static constexpr std::size_t kCapacity = 4096;

  RecordingSystemProxy() = default;
  // Also appends each list, described as one line, to the journal of recorded commands, and
  // starts from the setting the lists already there left, as the real setting outlives a
  // process.
  RecordingSystemProxy(FileSystem& files, std::string journal_path)
      : journal_files_(&files), journal_path_(std::move(journal_path)) {}

  bool Apply(const std::vector<ProxyOption>& options) override;
  // The setting as the lists applied so far left it, starting from a direct connection with
  // empty texts: each option replaces its own part only.
  std::optional<std::vector<ProxyOption>> Query() override;

  // Makes Apply answer false (and record nothing) until called with false.
  void Refuse(bool refuse);
  std::vector<std::vector<ProxyOption>> Applied() const;
  // The lines Apply would write to the journal, in order.
  std::vector<std::string> Lines() const;

 private:
  void ApplyToCurrent(const std::vector<ProxyOption>& options);  // lock held
  void LoadJournalOnce();                                        // lock held

  mutable std::mutex mutex_;
  bool journal_loaded_ = false;
  FileSystem* journal_files_ = nullptr;  // no journal when null
  std::string journal_path_;
  bool refuse_ = false;
  // The latest kCapacity lists, so a long-running process does not grow without bound.
  std::deque<std::vector<ProxyOption>> applied_;
  std::vector<ProxyOption> current_{{ProxyOption::Kind::kFlags, kProxyTypeDirect, {}},
                                    {ProxyOption::Kind::kProxyServer, 0, {}},
                                    {ProxyOption::Kind::kProxyBypass, 0, {}}};
};

}  // namespace corvane::platform
