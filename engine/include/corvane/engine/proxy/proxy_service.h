#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/engine/core_command.h"
#include "corvane/engine/proxy/delay_probe.h"
#include "corvane/engine/proxy/proxy_executables.h"
#include "corvane/engine/proxy/xray_api_client.h"
#include "corvane/engine/restore_journal.h"
#include "corvane/engine/session_interfaces.h"
#include "corvane/engine/tun/child_process.h"
#include "corvane/engine/tun/one_shot_children.h"
#include "corvane/platform/files.h"
#include "corvane/platform/processes.h"
#include "corvane/platform/sockets.h"
#include "corvane/platform/system_proxy.h"

namespace corvane::proxy {

struct ProxyServiceDependencies {
  platform::ProcessLauncher& processes;
  platform::Sockets& sockets;  // port probes of the configuration rewrite
  platform::FileSystem& files;
  platform::SystemProxy& system_proxy;
  DelayNetwork delay_network;
  std::function<ProxySearchRoots()> search_roots;  // where the core and its data are looked for
  std::function<std::string()> temp_directory;
  // Every core this session starts runs with restricted rights.
  bool restricted_core = false;
};

// The running system's: the default platform's ports, the process's search roots and its
// temporary folder.
ProxyServiceDependencies DefaultProxyServiceDependencies();

// Each pause a proxy session takes and each limit it keeps. Tests shorten some.
struct ProxySessionTiming {
  std::chrono::milliseconds after_launch{500};      // before the core's alive test
  std::chrono::milliseconds before_read_back{500};  // before the rewritten file is read back
  std::chrono::milliseconds monitor_period{500};
  std::chrono::milliseconds stats_period{1000};
  std::chrono::milliseconds core_command_limit{3000};  // statistics and version queries
  std::chrono::milliseconds check_core_startup{1200};  // a server check's own core
  std::chrono::milliseconds check_core_exit{3000};
  std::chrono::milliseconds delay_phase{kDelayPhaseLimit};
};

// The proxy-mode session: the core runs as a local proxy on the user's configuration, the
// system proxy setting points at its SOCKS port, and traffic totals come from the core's
// statistics once a second. It also answers the core's version and server delays.
//
// Start returns at once; a session thread runs the start sequence and watches the core, and a
// statistics thread (which the session thread owns and joins) polls the totals. Every pause
// ends as soon as a stop arrives. Stop, also while the session is still starting, returns with
// the system proxy cleared and never set again, both threads joined, the core ended, the
// temporary file deleted and the totals at 0.
class ProxyService final : public ProxySession {
 public:
  explicit ProxyService(ProxyServiceDependencies dependencies,
                        ProxySessionTiming timing = ProxySessionTiming());
  ~ProxyService() override;
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // False for an unbalanced text or when no core was found at construction.
  bool Start(const std::string& configuration) override;
  void Stop() override;
  void GetStats(std::uint64_t& uplink, std::uint64_t& downlink) override;
  // The core's first version line while a session is up, else the dotted version number from
  // the core's own output, else "Unknown".
  std::string GetCoreVersion() override;
  // A delay through a temporary core of its own on `configuration` (ports that are taken, by
  // a running session too, are moved); -1 when it cannot be measured.
  int GetServerDelay(const std::string& configuration, const std::string& url) override;
  // A delay through the running session's SOCKS port; -1 without a session.
  int GetConnectedServerDelay(const std::string& url) override;
  std::uint16_t SocksPort() override;

  // Before the first session; null for none. The undo of the proxy setting is recorded there
  // before the setting is made, and the journal closed once a stop has cleared it.
  void SetRestoreJournal(RestoreJournal* journal);

  bool IsRunning() const { return running_.load(); }
  // The API listener the session last learnt of, host ":" port.
  std::string ApiAddress();

 private:
  enum class Launch { kStarted, kFailed, kStopped };

  void RunProxySession();
  void RunStartSequenceAndWatch(std::thread& stats_thread);
  Launch LaunchXray(const std::string& config_path);
  void InitApiClient();
  void StatsLoop();
  void UpdateStats();
  // Clears `running`, wakes every pause and ends the one-shot command in progress. True for
  // the call that cleared it.
  bool EndSession();
  bool WaitWhileRunning(std::chrono::milliseconds duration);
  // Removes the session's temporary configuration and withdraws it from the journal.
  void RemoveTempConfig();
  RestoreJournal* Journal();
  CoreCommandResult RunApiCommand(const std::string& arguments);

  std::optional<std::string> XrayPath();
  std::shared_ptr<XrayApiClient> ApiClient();
  std::shared_ptr<tun::ChildProcess> Child();

  ProxyServiceDependencies dependencies_;
  const ProxySessionTiming timing_;

  std::atomic<bool> running_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread session_thread_;
  tun::OneShotChildren one_shots_;
  // Held while the session sets the system proxy and while a stop ends the session, so that a
  // set never lands after the stop has cleared the setting.
  std::mutex system_proxy_mutex_;
  RestoreJournal* journal_ = nullptr;  // guarded by system_proxy_mutex_
  // The port the session pointed the setting at and the setting to put back at the stop; none
  // before the session came to set it. Guarded by system_proxy_mutex_.
  struct SetProxy {
    std::uint16_t port = 0;
    std::optional<platform::ProxySetting> previous;
  };
  std::optional<SetProxy> proxy_set_;

  std::mutex state_mutex_;
  std::string config_;
  std::optional<std::string> xray_path_;
  std::string temp_config_path_;
  std::string api_address_;
  std::uint16_t socks_port_ = 0;  // the port the session pointed the system proxy at, until Stop
  // Replaced by the session thread, ended by a stop, used by queries on callers' threads: each
  // user holds its own reference, so an object outlives every use.
  std::shared_ptr<tun::ChildProcess> child_;
  std::shared_ptr<XrayApiClient> api_client_;

  std::mutex counter_mutex_;
  std::uint64_t uplink_total_ = 0;
  std::uint64_t downlink_total_ = 0;
};

}  // namespace corvane::proxy
