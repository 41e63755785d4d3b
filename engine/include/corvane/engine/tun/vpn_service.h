#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/engine/adapter_keeper.h"
#include "corvane/engine/session_interfaces.h"
#include "corvane/engine/tun/child_process.h"
#include "corvane/engine/tun/one_shot_children.h"
#include "corvane/engine/tun/tun_executables.h"
#include "corvane/engine/tun/tun_network.h"
#include "corvane/platform/command_runner.h"
#include "corvane/platform/processes.h"
#include "corvane/platform/program_instances.h"
#include "corvane/platform/routes.h"
#include "corvane/platform/sockets.h"

namespace corvane::tun {

struct VpnServiceDependencies {
  platform::ProcessLauncher& processes;
  platform::CommandRunner& tools;  // netsh, route
  // Ends what a session of ours left running of the programs it runs (see KillTunnelProcesses).
  platform::ProgramInstances& program_instances;
  platform::Sockets& sockets;
  // To the core's SOCKS inbound: the session is ready only once it accepts connections.
  platform::LoopbackConnector& connections;
  platform::RouteTable& routes;
  AdapterKeeper& adapter;
  std::function<bool()> adapter_present;      // an adapter named "Corvane" exists
  std::function<SearchRoots()> search_roots;  // where xray and tun2socks are looked for
  std::function<std::string()> temp_directory;
  // The core runs with restricted rights (tun2socks, which creates the adapter, never does).
  bool restricted_core = false;
};

// The tun2socks command line for the adapter "Corvane" and the core's SOCKS port.
std::string Tun2SocksCommandLine(const std::string& tun2socks_path, std::uint16_t socks_port);

// Each pause a TUN session takes and each period it watches with. Tests shorten some.
struct VpnSessionTiming {
  std::chrono::milliseconds after_xray_start{1000};
  std::chrono::milliseconds adapter_deadline{20000};
  std::chrono::milliseconds adapter_poll{200};
  std::chrono::milliseconds after_enable{400};
  std::chrono::milliseconds after_default_route{500};
  std::chrono::milliseconds monitor_period{500};
  std::chrono::milliseconds stats_period{1000};
  std::chrono::milliseconds validation_limit{30000};
  std::chrono::milliseconds stats_query_limit{3000};
};

// The TUN-mode session: the core with the user's configuration, tun2socks carrying the
// adapter's traffic into the core's SOCKS inbound, the machine's routes and DNS pointed at the
// adapter, both children watched, and traffic totals read from the core once a second.
//
// Start returns at once; a session thread runs the start sequence, watches the children and
// tears everything down however the session ends, then calls the exit callback. Every pause of
// that thread ends as soon as a stop arrives.
class VpnService final : public TunSession {
 public:
  explicit VpnService(VpnServiceDependencies dependencies,
                      VpnSessionTiming timing = VpnSessionTiming());
  ~VpnService() override;
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  std::string Start(const std::string& configuration) override;
  void Stop() override;
  void ForceStop() override;
  void GetStats(std::uint64_t& uplink, std::uint64_t& downlink) override;
  bool IsTunnelReady() override;
  bool IsAdapterPresent() override;
  void SetExitCallback(std::function<void()> callback) override;

  // Before the first session; null for none. See TunNetwork; the temporary configuration is
  // recorded there too, before it is written, and withdrawn once a stop has deleted it.
  void SetRestoreJournal(RestoreJournal* journal) {
    network_.SetRestoreJournal(journal);
    journal_.store(journal);
  }

  bool IsRunning() const { return running_.load(); }

 private:
  // How a one-shot core command went. Output of a command cut short may stop anywhere.
  enum class CommandOutcome {
    kNotStarted,
    kCutShort,  // ended at its time limit, by the session's end, or by a failed read
    kCompleted,
  };

  void RunSession();
  // The start sequence, then the watch until the session ends; each way out tears down what
  // it has to.
  void RunStartSequence(std::thread& stats_thread);
  void StatsLoop();
  void StopInternal();
  void TeardownNetworkAndChildren();
  // Clears `running`, wakes every pause and terminates the one-shot command in progress.
  void EndSession();

  bool WaitWhileRunning(std::chrono::milliseconds duration);
  bool WaitForAdapter();
  // False, with the core's exit code in the log, when the core has ended.
  bool CoreStillRunning();
  // False, logged, when nothing accepts a connection on the core's SOCKS inbound.
  bool InboundAccepts(std::uint16_t port);
  bool WriteTempConfig(const std::string& text);
  bool ValidateConfig(const std::string& path);
  bool StartXray(const std::string& path);
  bool StartTun2Socks(std::uint16_t port);
  CommandOutcome RunXrayCommand(const std::string& arguments, std::string& output);
  void KillProcesses();
  void FindExecutables();

  std::shared_ptr<ChildProcess> Xray();
  std::shared_ptr<ChildProcess> Tun2Socks();

  VpnServiceDependencies dependencies_;
  const VpnSessionTiming timing_;
  TunNetwork network_;

  std::atomic<bool> running_{false};
  std::atomic<bool> tunnel_ready_{false};
  // A session was started since the last stop. The clean-up ends this account's processes of the
  // session's core and tun2socks files and deletes routes, so a program that never ran a session
  // (it used proxy mode, with a core from the same folder, or nothing) does not run it on its way
  // out.
  std::atomic<bool> session_since_stop_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;

  std::thread session_thread_;
  OneShotChildren one_shots_;

  // Replaced by the session thread, ended by a stop on another thread: a thread that uses a
  // record holds its own reference, so the record outlives that use.
  std::mutex records_mutex_;
  std::shared_ptr<ChildProcess> xray_process_;
  std::shared_ptr<ChildProcess> tun2socks_process_;

  std::mutex paths_mutex_;
  std::optional<std::string> xray_path_;
  std::optional<std::string> tun2socks_path_;
  std::string temp_config_path_;
  std::atomic<RestoreJournal*> journal_{nullptr};
  std::string config_;

  std::mutex callback_mutex_;
  std::function<void()> exit_callback_;

  std::mutex stats_mutex_;
  std::uint64_t uplink_bytes_ = 0;
  std::uint64_t downlink_bytes_ = 0;
};

}  // namespace corvane::tun
