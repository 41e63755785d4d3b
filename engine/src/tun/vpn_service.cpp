/*
 * Runs a tunnel session. It launches the xray core with a rewritten configuration, starts
 * tun2socks against the core's SOCKS port and waits for the adapter. TunNetwork then adds routes
 * and DNS, and the session watches both children until either exits or a stop arrives. Start
 * checks prerequisites on the caller's thread and hands the rest to a session thread. running_
 * with wake_ lets any wait be cut short by EndSession, and one_shots_ tracks short-lived core runs
 * so the session's end can terminate them. Child records sit under records_mutex_, paths and the
 * config under paths_mutex_, and traffic totals, filled by a statistics thread, under
 * stats_mutex_.
 */
#include "corvane/engine/tun/vpn_service.h"

#include <array>
#include <filesystem>
#include <fstream>
#include "corvane/engine/utf8_path.h"

#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/config/tun_config.h"
#include "corvane/engine/diagnostics.h"
#include "corvane/engine/guarded_folders.h"
#include "corvane/engine/hidden_commands.h"
#include "corvane/engine/tun/tun_stats.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/engine/xray_core.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"

namespace corvane::tun {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A listening inbound accepts at once; a core that is still up but not listening refuses at once.
constexpr milliseconds kInboundProbeLimit{2000};

}  // namespace

std::string Tun2SocksCommandLine(const std::string& tun2socks_path, std::uint16_t socks_port) {
  return "\"" + tun2socks_path +
         "\" -device tun://Corvane -proxy socks5://127.0.0.1:" + std::to_string(socks_port) +
         " -loglevel info";
}

VpnService::VpnService(VpnServiceDependencies dependencies, VpnSessionTiming timing)
    : dependencies_(std::move(dependencies)),
      timing_(timing),
      network_({dependencies_.tools, dependencies_.sockets, dependencies_.routes,
                dependencies_.adapter}) {
  // Executables are located at construction so their absence is logged early; Start looks them up
  // again.
  FindExecutables();
  std::lock_guard lock(paths_mutex_);
  Diagnostic(xray_path_ ? "VpnService: Found Xray executable at: " + QuotedPath(*xray_path_)
                        : std::string("VpnService: WARNING - Xray executable not found!"));
  Diagnostic(tun2socks_path_
                 ? "VpnService: Found Tun2Socks executable at: " + QuotedPath(*tun2socks_path_)
                 : std::string("VpnService: WARNING - Tun2Socks executable not found!"));
}

VpnService::~VpnService() {
  // Stops only when a session was started since the last Stop or its thread still needs joining,
  // so a never-started service does no teardown.
  if (session_since_stop_.load() || session_thread_.joinable()) Stop();
}

void VpnService::FindExecutables() {
  // The search runs without the lock; only the results are swapped in under it.
  const SearchRoots roots = dependencies_.search_roots();
  std::optional<std::string> xray = FindExecutable(platform::ExecutableFileName("xray"), roots);
  if (xray) Diagnostic("VpnService: using xray at " + QuotedPath(*xray));
  std::optional<std::string> tun2socks =
      FindExecutable(platform::ExecutableFileName("tun2socks"), roots);
  if (tun2socks) Diagnostic("VpnService: using tun2socks at " + QuotedPath(*tun2socks));
  std::lock_guard lock(paths_mutex_);
  xray_path_ = std::move(xray);
  tun2socks_path_ = std::move(tun2socks);
}

std::shared_ptr<ChildProcess> VpnService::Xray() {
  std::lock_guard lock(records_mutex_);
  return xray_process_;
}

std::shared_ptr<ChildProcess> VpnService::Tun2Socks() {
  std::lock_guard lock(records_mutex_);
  return tun2socks_process_;
}

std::string VpnService::Start(const std::string& configuration) {
  // Any previous session is fully stopped first, including removal of its temporary config.
  Stop();
  std::string config = configuration;
  const config::PanelMeta meta = config::ExtractPanelMeta(config);
  network_.SetMeta(meta.panelHost, meta.bypassSubnets);
  // Cleared before the checks so a failed start never reads as ready.
  tunnel_ready_.store(false);
  FindExecutables();
  std::string problem;
  {
    std::lock_guard lock(paths_mutex_);
    config_ = std::move(config);
    problem = CheckPrerequisites(xray_path_, tun2socks_path_);
  }
  // A missing executable or data file returns its message before the adapter is released or any
  // thread starts.
  if (!problem.empty()) return problem;
  dependencies_.adapter.ReleaseForVpnSession();
  one_shots_.Open();
  // Set before the thread exists, so Stop or the destructor still cleans up even if the thread
  // cannot be created.
  session_since_stop_.store(true);
  running_.store(true);
  try {
    session_thread_ = std::thread([this] { RunSession(); });
  } catch (const std::system_error&) {
    // No thread: running_ is dropped and one-shot tracking is closed, while session_since_stop_
    // stays set for a later Stop.
    EndSession();
    return "Could not start the VPN session thread.";
  }
  return {};
}

bool VpnService::WaitWhileRunning(milliseconds duration) {
  std::unique_lock lock(wake_mutex_);
  // The wait ends early when EndSession clears running_ and notifies. The result is true only if
  // the session is still running, so callers treat false as a stop.
  wake_.wait_for(lock, duration, [this] { return !running_.load(); });
  return running_.load();
}

void VpnService::RunSession() {
  std::thread stats_thread;
  RunStartSequence(stats_thread);
  // The session is marked ended before the statistics thread is joined, so its wait returns at
  // once and any query in flight is terminated.
  EndSession();
  if (stats_thread.joinable()) stats_thread.join();
  std::function<void()> callback;
  {
    std::lock_guard lock(callback_mutex_);
    // The callback is copied under its lock and called outside it, so a callback that calls
    // SetExitCallback does not block on callback_mutex_.
    callback = exit_callback_;
  }
  // Runs on the session thread at the end of every session, whether stopped or failed.
  if (callback) callback();
}

void VpnService::RunStartSequence(std::thread& stats_thread) {
  std::string config;
  std::string panel_host = network_.PanelHost();
  {
    std::lock_guard lock(paths_mutex_);
    config = config_;
  }
  // Returns before StartXray leave nothing running; the temp file they may leave is removed by
  // Stop.
  const std::string rewritten = config::RewriteConfigForTun(config, panel_host);
  if (!WriteTempConfig(rewritten)) {
    Diagnostic("Failed to write Xray config for VPN");
    return;
  }
  std::string temp_path;
  {
    std::lock_guard lock(paths_mutex_);
    temp_path = temp_config_path_;
  }
  if (!ValidateConfig(temp_path)) {
    Diagnostic("Injected Xray config failed validation");
    TunnelLog("Injected Xray config failed validation");
    return;
  }
  if (!StartXray(temp_path)) {
    Diagnostic("Failed to start Xray for VPN");
    return;
  }
  Diagnostic("VPN Service: Xray started successfully");
  // The core gets after_xray_start to settle; a stop during this wait, or a core that has exited,
  // tears everything down.
  if (!WaitWhileRunning(timing_.after_xray_start)) return StopInternal();
  // A core that could not take one of its ports (the API port is fixed) exits at once.
  if (!CoreStillRunning()) return StopInternal();

  Diagnostic("VPN Service: Analyzing config to find SOCKS port...");
  // This port is both tun2socks's target and the one probed before the tunnel is marked ready.
  const std::uint16_t port = config::DetectTunSocksPort(config);
  if (!StartTun2Socks(port)) {
    Diagnostic("Failed to start Tun2Socks");
    return StopInternal();
  }
  if (!running_.load()) return StopInternal();

  Diagnostic("VPN Service: Waiting for Corvane adapter...");
  // WaitForAdapter returns false on a stop as well as on a timeout or a child exit.
  if (!WaitForAdapter()) return StopInternal();

  network_.EnableAdapter();
  if (!running_.load()) return StopInternal();
  if (!WaitWhileRunning(timing_.after_enable)) return StopInternal();

  Diagnostic("VPN Service: Configuring TUN interface...");
  if (!running_.load()) return StopInternal();
  network_.SetAdapterAddress();
  // Bypass routes for the server, the panel host and LAN subnets go in before the default route,
  // so traffic to them never takes the tunnel's route.
  network_.AddServerBypassRoutes(config);
  network_.AddAppBypassRoute(panel_host.empty() ? std::string(config::kFallbackPanelHost)
                                                : panel_host);
  network_.AddLanBypassRoutes();
  if (!running_.load()) return StopInternal();
  network_.AddDefaultRoute();
  // Ready is what the application shows as connected: only with the core alive and its inbound
  // taking connections.
  if (!CoreStillRunning() || !InboundAccepts(port)) return StopInternal();
  tunnel_ready_.store(true);
  TunnelLog("Corvane tunnel ready");
  if (!WaitWhileRunning(timing_.after_default_route)) return StopInternal();
  network_.ConfigureTunDns();

  try {
    stats_thread = std::thread([this] { StatsLoop(); });
  } catch (const std::system_error&) {
    // The session runs without traffic totals.
  }

  // Monitor loop: both children are polled each monitor_period. An exit ends the session, and a
  // stop wakes the wait early.
  while (running_.load()) {
    const std::shared_ptr<ChildProcess> xray = Xray();
    const std::shared_ptr<ChildProcess> tun2socks = Tun2Socks();
    if (xray && !xray->IsRunning()) {
      Diagnostic("Xray process exited unexpectedly");
      TunnelLog("Xray process exited unexpectedly");
      EndSession();
      break;
    }
    if (tun2socks && !tun2socks->IsRunning()) {
      Diagnostic("Tun2Socks process exited unexpectedly");
      TunnelLog("Tun2Socks process exited unexpectedly");
      EndSession();
      break;
    }
    WaitWhileRunning(timing_.monitor_period);
  }
  // Reached on a stop or a child exit. Stop runs the same teardown, so either path leaves the
  // network cleaned.
  tunnel_ready_.store(false);
  StopInternal();
}

bool VpnService::CoreStillRunning() {
  const std::shared_ptr<ChildProcess> xray = Xray();
  if (xray && xray->IsRunning()) return true;
  // A missing record or an exit code not yet known is reported as unknown.
  const std::optional<std::uint32_t> code = xray ? xray->ExitCode() : std::nullopt;
  const std::string line = "Xray exited during the start (exit code " +
                           (code ? std::to_string(*code) : std::string("unknown")) + ")";
  Diagnostic("VPN Service: " + line);
  TunnelLog(line);
  return false;
}

bool VpnService::InboundAccepts(std::uint16_t port) {
  if (dependencies_.connections.Connect(port, kInboundProbeLimit)) return true;
  const std::string line =
      "Xray's SOCKS inbound on 127.0.0.1:" + std::to_string(port) + " accepts no connection";
  Diagnostic("VPN Service: " + line);
  TunnelLog(line);
  return false;
}

bool VpnService::WaitForAdapter() {
  // Polls every adapter_poll until the adapter shows, a child exits, a stop arrives or
  // adapter_deadline passes. At the deadline, a last check also requires tun2socks to be alive.
  const auto started = Clock::now();
  bool present = false;
  for (;;) {
    if (Clock::now() - started >= timing_.adapter_deadline) {
      const std::shared_ptr<ChildProcess> tun2socks = Tun2Socks();
      present = dependencies_.adapter_present() && tun2socks && tun2socks->IsRunning();
      break;
    }
    if (!running_.load()) break;
    const std::shared_ptr<ChildProcess> xray = Xray();
    if (xray && !xray->IsRunning()) {
      Diagnostic("VPN Service: Xray exited before Corvane adapter appeared");
      break;
    }
    const std::shared_ptr<ChildProcess> tun2socks = Tun2Socks();
    if (tun2socks && !tun2socks->IsRunning()) {
      Diagnostic("VPN Service: Tun2Socks exited before Corvane adapter appeared");
      break;
    }
    if (dependencies_.adapter_present()) {
      present = true;
      break;
    }
    WaitWhileRunning(timing_.adapter_poll);
  }
  if (!present) {
    Diagnostic("VPN Service: Corvane adapter did not appear in time");
    TunnelLog("Corvane adapter did not appear within 20s");
  }
  return present;
}

bool VpnService::WriteTempConfig(const std::string& text) {
  try {
    platform::FileSystem& files = platform::DefaultPlatform().files;
    const std::optional<std::string> folder = PrepareTemporaryConfigFolder(
        files, dependencies_.temp_directory(), "skiffline_vpn", IsTunConfigName);
    // With no folder from PrepareTemporaryConfigFolder, nothing is written.
    if (!folder) return false;
    const auto now = std::chrono::duration_cast<milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A file of an existing name is never reused: it could be a link, or open to someone else.
    // The next millisecond's name is taken instead.
    constexpr int kNamesTried = 1000;
    for (int n = 0; n < kNamesTried; ++n) {
      // Names follow the clock in milliseconds plus the attempt number: a clock of 5000 tries
      // vpn_config_5000.json, then vpn_config_5001.json, up to 1000 names.
      const std::string file = Utf8FromPath(
          PathFromUtf8(*folder) / ("vpn_config_" + std::to_string(now.count() + n) + ".json"));
      // A name taken already is another writer's file: it must never be named in our journal.
      if (files.KindOf(file) != platform::EntryKind::kAbsent) continue;
      const UndoEntry entry = UndoEntry::RemoveTemporaryConfig(file);
      RestoreJournal* const journal = journal_.load();
      // Journaled before the file is created so that a file that appears is already on record;
      // withdrawn again if creation fails.
      if (journal != nullptr) journal->Record(entry);
      if (files.CreateOwnerOnlyFile(file, text)) {
        std::lock_guard lock(paths_mutex_);
        temp_config_path_ = file;
        return true;
      }
      if (journal != nullptr) journal->Withdraw({entry});
      // A failed create with the name still free is a real failure, so the search stops. If
      // something now exists there, another writer got the name and the next one is tried.
      if (files.KindOf(file) == platform::EntryKind::kAbsent) return false;
    }
    return false;
  } catch (...) {
    // Any exception counts as a write failure.
    return false;
  }
}

bool VpnService::ValidateConfig(const std::string& path) {
  std::optional<std::string> xray;
  {
    std::lock_guard lock(paths_mutex_);
    xray = xray_path_;
  }
  if (!xray) return false;
  // Validation uses the same executable, working folder and rights as the session core.
  platform::LaunchRequest request(xray::ValidationCommandLine(*xray, path));
  request.working_directory = FolderOf(*xray);
  request.ends_with_parent = true;
  request.restricted_rights = dependencies_.restricted_core;
  platform::LaunchOutcome launched = dependencies_.processes.Launch(request);
  if (!launched.process) {
    Diagnostic("VPN Service: Could not run xray config validation");
    return false;
  }
  const std::shared_ptr<platform::Process> run = std::move(launched.process);
  // A validation run that never ends must not hold the session, nor a stop that joins it: it
  // has a limit, and the end of the session terminates it.
  if (!one_shots_.Register(run)) return false;
  const bool finished = run->WaitForExit(timing_.validation_limit);
  if (!finished) {
    run->Terminate(1);
    // Past the limit, the run is terminated with a bounded wait for it to end.
    run->WaitForExit(milliseconds(5000));
  }
  one_shots_.Release(run);
  // Ended by a stop: that says nothing about the configuration.
  if (!running_.load()) return false;
  if (!finished) {
    Diagnostic("VPN Service: Xray config validation did not finish within " +
               std::to_string(timing_.validation_limit.count() / 1000) + " s");
    return false;
  }
  // A missing exit code counts as failure.
  const std::uint32_t code = run->ExitCode().value_or(1);
  if (code != 0) {
    Diagnostic("VPN Service: Xray config validation failed (exit " + std::to_string(code) + ")");
    return false;
  }
  return true;
}

bool VpnService::StartXray(const std::string& path) {
  std::optional<std::string> xray;
  {
    std::lock_guard lock(paths_mutex_);
    xray = xray_path_;
  }
  {
    std::lock_guard lock(records_mutex_);
    // The old record is replaced by an empty one before launching. An empty record reads as not
    // running, so a failed launch looks to the monitors like an exited core.
    xray_process_ = std::make_shared<ChildProcess>();
  }
  if (!xray) return false;
  platform::LaunchRequest request(xray::SessionCommandLine(*xray, path),
                                  platform::OutputCapture::kSeparate);
  request.working_directory = FolderOf(*xray);
  request.ends_with_parent = true;
  request.restricted_rights = dependencies_.restricted_core;
  platform::LaunchOutcome launched = dependencies_.processes.Launch(request);
  if (!launched.process) return false;
  // Both pipes are drained on detached threads, each ending when the core closes its side.
  StartXrayOutputPump(launched.process->TakeStdout(), "stdout");
  StartXrayOutputPump(launched.process->TakeStderr(), "stderr");
  std::lock_guard lock(records_mutex_);
  xray_process_ = std::make_shared<ChildProcess>(std::move(launched.process));
  return true;
}

bool VpnService::StartTun2Socks(std::uint16_t port) {
  std::optional<std::string> tun2socks;
  {
    std::lock_guard lock(paths_mutex_);
    tun2socks = tun2socks_path_;
  }
  {
    std::lock_guard lock(records_mutex_);
    tun2socks_process_ = std::make_shared<ChildProcess>();
  }
  if (!tun2socks) return false;
  const std::string command = Tun2SocksCommandLine(*tun2socks, port);
  Diagnostic("VPN Service: Starting Tun2Socks with command: " + command);
  platform::LaunchRequest request(command, platform::OutputCapture::kSeparate);
  request.working_directory = FolderOf(*tun2socks);
  // tun2socks is launched without the restricted rights given to the core.
  request.ends_with_parent = true;
  platform::LaunchOutcome launched = dependencies_.processes.Launch(request);
  if (!launched.process) {
    Diagnostic("VPN Service: Failed to launch tun2socks. Error code: " +
               std::to_string(launched.system_error));
    Diagnostic("VPN Service: Make sure the application is running as Administrator!");
    return false;
  }
  Diagnostic("VPN Service: Tun2Socks process started successfully (PID: " +
             std::to_string(launched.process->Id()) + ")");
  StartTun2SocksOutputPump(launched.process->TakeStdout(), "stdout");
  StartTun2SocksOutputPump(launched.process->TakeStderr(), "stderr");
  std::lock_guard lock(records_mutex_);
  tun2socks_process_ = std::make_shared<ChildProcess>(std::move(launched.process));
  return true;
}

VpnService::CommandOutcome VpnService::RunXrayCommand(const std::string& arguments,
                                                      std::string& output) {
  std::optional<std::string> xray;
  {
    std::lock_guard lock(paths_mutex_);
    xray = xray_path_;
  }
  if (!xray) return CommandOutcome::kNotStarted;
  platform::LaunchRequest request(xray::OneShotCommandLine(*xray, arguments),
                                  platform::OutputCapture::kMerged);
  request.ends_with_parent = true;
  request.restricted_rights = dependencies_.restricted_core;
  platform::LaunchOutcome launched = dependencies_.processes.Launch(request);
  if (!launched.process) return CommandOutcome::kNotStarted;
  const std::shared_ptr<platform::Process> command = std::move(launched.process);
  std::unique_ptr<platform::OutputPipe> pipe = command->TakeStdout();
  // A command that hangs must not hold the statistics thread, nor a stop that joins it: it has
  // a limit, and the end of the session terminates it, which ends its output and this wait.
  if (!one_shots_.Register(command)) return CommandOutcome::kCutShort;
  bool cut_short = false;
  // One deadline covers the whole read loop, not each read.
  const auto deadline = Clock::now() + timing_.stats_query_limit;
  std::array<char, 4096> buffer{};
  // A timed-out read loops back to the deadline check; a null pipe skips straight to the exit
  // wait.
  while (pipe) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) {
      command->Terminate(1);
      cut_short = true;
      break;
    }
    const platform::ReadResult read = pipe->Read(buffer, left);
    if (read.status == platform::ReadResult::Status::kData) {
      std::string_view chunk(buffer.data(), read.size);
      output.append(chunk.substr(0, chunk.find('\0')));
    } else if (read.status == platform::ReadResult::Status::kEnd) {
      break;
    } else if (read.status == platform::ReadResult::Status::kError) {
      cut_short = true;
      break;
    }
  }
  // A child that closed its output but lingers is not left behind.
  if (!command->WaitForExit(milliseconds(1000))) command->Terminate(1);
  one_shots_.Release(command);
  // The session's end may have cut the output anywhere.
  if (!running_.load()) cut_short = true;
  // kCutShort for a deadline, a read error or a stop; kCompleted only for output read to its end.
  return cut_short ? CommandOutcome::kCutShort : CommandOutcome::kCompleted;
}

void VpnService::StatsLoop() {
  while (running_.load()) {
    std::string output;
    // A pass cut short, or one whose output names no counter (an error text, an empty listing),
    // says nothing about the traffic: the totals stay as they are rather than drop to 0, which
    // would show as a negative speed and then a spike.
    if (RunXrayCommand(xray::TunStatsQueryArguments(), output) == CommandOutcome::kCompleted) {
      const TrafficReading reading = ParseTunStats(output);
      if (reading.counter_found) {
        std::lock_guard lock(stats_mutex_);
        uplink_bytes_ = reading.totals.uplink;
        downlink_bytes_ = reading.totals.downlink;
      }
    }
    WaitWhileRunning(timing_.stats_period);
  }
}

void VpnService::KillProcesses() {
  std::shared_ptr<ChildProcess> tun2socks;
  std::shared_ptr<ChildProcess> xray;
  {
    std::lock_guard lock(records_mutex_);
    // Records are moved out under the lock and ended outside it, tun2socks first, each with a
    // bounded wait; a second call finds them empty.
    tun2socks = std::move(tun2socks_process_);
    xray = std::move(xray_process_);
  }
  if (tun2socks) tun2socks->Terminate();
  if (xray) xray->Terminate();
}

void VpnService::TeardownNetworkAndChildren() {
  KillProcesses();
  std::optional<std::string> tun2socks;
  std::optional<std::string> xray;
  {
    std::lock_guard lock(paths_mutex_);
    tun2socks = tun2socks_path_;
    xray = xray_path_;
  }
  // Then KillTunnelProcesses gets both executable paths, before the network is cleaned.
  KillTunnelProcesses(dependencies_.program_instances, tun2socks, xray);
  network_.CleanupNetwork();
}

void VpnService::StopInternal() {
  tunnel_ready_.store(false);
  TeardownNetworkAndChildren();
}

void VpnService::EndSession() {
  {
    std::lock_guard lock(wake_mutex_);
    running_.store(false);
  }
  wake_.notify_all();
  one_shots_.CloseAndTerminateAll();
}

void VpnService::Stop() {
  // Cleared first so the destructor does not stop again.
  session_since_stop_.store(false);
  tunnel_ready_.store(false);
  EndSession();
  // Teardown runs before the join, so ending the children and the wake-up from EndSession let the
  // session thread's waits return.
  TeardownNetworkAndChildren();
  if (session_thread_.joinable()) session_thread_.join();
  std::string temp_path;
  {
    std::lock_guard lock(paths_mutex_);
    temp_path = std::exchange(temp_config_path_, std::string());
  }
  // The temp config is removed only after the thread is gone, since the core and validation run
  // read it until then.
  if (temp_path.empty()) return;
  platform::DefaultPlatform().files.RemoveFile(temp_path);
  if (RestoreJournal* const journal = journal_.load())
    journal->Withdraw({UndoEntry::RemoveTemporaryConfig(temp_path)});
}

void VpnService::ForceStop() {
  // Like Stop but without the join or the temp-config removal; session_since_stop_ stays set, so a
  // later Stop or the destructor still does both.
  tunnel_ready_.store(false);
  EndSession();
  TeardownNetworkAndChildren();
}

void VpnService::GetStats(std::uint64_t& uplink, std::uint64_t& downlink) {
  std::lock_guard lock(stats_mutex_);
  uplink = uplink_bytes_;
  downlink = downlink_bytes_;
}

// True from the ready point in the start sequence until a stop, a teardown or the monitor loop's
// end.
bool VpnService::IsTunnelReady() { return tunnel_ready_.load(); }

bool VpnService::IsAdapterPresent() { return dependencies_.adapter_present(); }

void VpnService::SetExitCallback(std::function<void()> callback) {
  std::lock_guard lock(callback_mutex_);
  exit_callback_ = std::move(callback);
}

}  // namespace corvane::tun
