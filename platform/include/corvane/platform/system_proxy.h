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
  enum class Kind : std::uint32_t {
    kFlags = 1,
    kProxyServer = 2,
    kProxyBypass = 3,
    kAutoConfigUrl = 4,  // the address of the configuration script
  };
  Kind kind = Kind::kFlags;
  std::uint32_t flags = 0;  // with kFlags
  std::string text;         // with the other kinds, UTF-8
  bool operator==(const ProxyOption&) const = default;
};

// Bits of the flags option: a direct connection, through the named proxy, through the proxies a
// configuration script names, through the proxies automatic detection finds. Several may be on.
inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 8;

// The parts of the setting a user chooses, as a whole: what a proxy session found before it
// made its own change, and puts back afterwards. The texts may hold credentials
// ("user:password@host"): they never go to a log.
struct ProxySetting {
  std::uint32_t flags = kProxyTypeDirect;
  std::string server;
  std::string bypass;
  std::string script;  // the configuration script's address
  bool operator==(const ProxySetting&) const = default;
  auto operator<=>(const ProxySetting&) const = default;
};

// The per-user Internet proxy setting of the default connection, the one browsers and most
// applications follow.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Hands the options over in the order given, as one change, and tells running applications
  // that the setting changed. False when the system refused the options.
  virtual bool Apply(const std::vector<ProxyOption>& options) = 0;
  // The flags, server, bypass and script address the setting holds now, in that order; nullopt
  // where the setting cannot be read back.
  virtual std::optional<std::vector<ProxyOption>> Query() { return std::nullopt; }
};

// The option list as one line of text: "system proxy:" and each option in order, texts quoted
// ("flags=N", "server=", "bypass=", "script=").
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
  // The setting as the user and the lists applied so far left it, starting from a direct
  // connection with empty texts: each option replaces its own part only.
  std::optional<std::vector<ProxyOption>> Query() override;

  // Changes the setting as the user or another program would, through the settings dialog:
  // not recorded as an applied list, and made even while Apply refuses.
  void SetByUser(const ProxySetting& setting);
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
                                    {ProxyOption::Kind::kProxyBypass, 0, {}},
                                    {ProxyOption::Kind::kAutoConfigUrl, 0, {}}};
};

}  // namespace corvane::platform
