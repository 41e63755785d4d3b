/*
 * Runs one xray proxy session at a time on a background thread. Start validates the configuration
 * and spawns the thread. The thread writes a temp config, launches the core, reads the SOCKS port
 * back, sets the system proxy, creates an API client, starts a statistics thread and then polls
 * the child. Stop ends the session, takes back the proxy setting, joins the thread, terminates the
 * child and removes the temp config. state_mutex_ guards paths, the child, the client and the
 * port. system_proxy_mutex_ guards the journal and the proxy setting, and counter_mutex_ guards
 * the totals. running_ with wake_mutex_ and wake_ lets every wait end as soon as the session ends.
 */
#include "corvane/engine/proxy/proxy_service.h"

#include <filesystem>
#include <system_error>

#include "corvane/engine/config/config_file.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/engine/config/proxy_config.h"
#include "corvane/engine/diagnostics.h"
#include "corvane/engine/proxy/core_version.h"
#include "corvane/engine/proxy/delay_url.h"
#include "corvane/engine/proxy/proxy_temp_config.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/engine/temporary_directory.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/engine/xray_core.h"
#include "corvane/platform/platform.h"

namespace corvane::proxy {
namespace {

using std::chrono::milliseconds;

// Returned by GetCoreVersion when neither the API nor "-version" yields a version number.
constexpr const char* kUnknownVersion = "Unknown";

// Failures to examine the path count as "not a regular file" rather than throwing.
bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(PathFromUtf8(path), error);
}

// The rewritten file as the core will read it; the configuration as given when it cannot be
// read back or is empty.
std::string RewrittenOr(const std::string& path, const std::string& original) {
  std::optional<std::string> text = config::ReadConfigFile(path);
  return text && !text->empty() ? std::move(*text) : original;
}

}  // namespace

// The search roots and the temp directory are lambdas, so each call evaluates them afresh.
ProxyServiceDependencies DefaultProxyServiceDependencies() {
  platform::Platform& system = platform::DefaultPlatform();
  return ProxyServiceDependencies{
      system.processes,
      system.sockets,
      system.files,
      system.system_proxy,
      DelayNetwork{system.connections, system.secure_channels},
      [] { return ProcessProxySearchRoots(); },
      [] { return TemporaryDirectory(); },
  };
}

// The initialiser for xray_path_ reads dependencies_, which works only because members are
// initialised in declaration order and dependencies_ comes first. The executable is searched for
// once here, and GetServerDelay retries the search if this one found nothing.
ProxyService::ProxyService(ProxyServiceDependencies dependencies, ProxySessionTiming timing)
    : dependencies_(std::move(dependencies)),
      timing_(timing),
      xray_path_(FindXrayExecutable(dependencies_.search_roots())),
      api_address_(xray::kProxyApiDefaultAddress) {}

// Stop returns at once when there is no session thread, so the temp config is also removed here.
ProxyService::~ProxyService() {
  Stop();
  RemoveTempConfig();
}

void ProxyService::SetRestoreJournal(RestoreJournal* journal) {
  // Takes the same lock that the session and Stop hold when they record into or close the journal.
  std::lock_guard lock(system_proxy_mutex_);
  journal_ = journal;
}

RestoreJournal* ProxyService::Journal() {
  std::lock_guard lock(system_proxy_mutex_);
  return journal_;
}

std::optional<std::string> ProxyService::XrayPath() {
  std::lock_guard lock(state_mutex_);
  return xray_path_;
}

std::shared_ptr<XrayApiClient> ProxyService::ApiClient() {
  std::lock_guard lock(state_mutex_);
  return api_client_;
}

std::shared_ptr<tun::ChildProcess> ProxyService::Child() {
  std::lock_guard lock(state_mutex_);
  return child_;
}

std::string ProxyService::ApiAddress() {
  std::lock_guard lock(state_mutex_);
  return api_address_;
}

bool ProxyService::Start(const std::string& configuration) {
  // Any earlier session is stopped and joined before the new one starts.
  if (session_thread_.joinable()) Stop();
  if (!config::IsBalancedJson(configuration)) {
    Diagnostic("Invalid Xray configuration JSON");
    return false;
  }
  {
    std::lock_guard lock(state_mutex_);
    // The configuration is stored even when no executable is known. Start then returns false
    // without starting a thread.
    config_ = configuration;
    if (!xray_path_) {
      Diagnostic("Xray executable not found. Please ensure xray.exe is available.");
      return false;
    }
  }
  // one_shots_ is reopened before running_ is set. EndSession closes it again, so each session
  // gets a fresh one.
  one_shots_.Open();
  running_.store(true);
  try {
    session_thread_ = std::thread([this] { RunProxySession(); });
  } catch (const std::system_error&) {
    // Without a thread, EndSession resets running_ and closes one_shots_. session_thread_ stays
    // unjoinable, so a later Stop does nothing.
    EndSession();
    return false;
  }
  return true;
}

// Returns true when the session is still running after the wait. It wakes early once EndSession
// clears running_.
bool ProxyService::WaitWhileRunning(milliseconds duration) {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, duration, [this] { return !running_.load(); });
  return running_.load();
}

// Returns true only to the caller whose exchange actually cleared running_. This lets the monitor
// loop tell its own ending apart from a stop.
bool ProxyService::EndSession() {
  bool cleared = false;
  {
    std::lock_guard lock(wake_mutex_);
    // running_ is cleared under wake_mutex_, so a waiter cannot test the predicate and then miss
    // the notify.
    cleared = running_.exchange(false);
  }
  wake_.notify_all();
  one_shots_.CloseAndTerminateAll();
  return cleared;
}

// Whichever way the start sequence returns, EndSession leaves running_ false. StatsLoop then
// exits, and its thread can be joined.
void ProxyService::RunProxySession() {
  std::thread stats_thread;
  RunStartSequenceAndWatch(stats_thread);
  EndSession();
  if (stats_thread.joinable()) stats_thread.join();
}

// stats_thread is passed by reference so that RunProxySession, not this method, joins it.
void ProxyService::RunStartSequenceAndWatch(std::thread& stats_thread) {
  std::string config;
  {
    std::lock_guard lock(state_mutex_);
    // The configuration is copied under the lock, so a concurrent Start cannot change it while the
    // file is written.
    config = config_;
  }
  const std::optional<std::string> path =
      WriteProxyTempConfig(dependencies_.files, dependencies_.temp_directory(), config, Journal());
  if (!path) {
    Diagnostic("Failed to write Xray configuration file");
    return;
  }
  {
    std::lock_guard lock(state_mutex_);
    temp_config_path_ = *path;
  }

  // kStopped means a stop came during the post-launch wait, and Stop cleans up. kFailed ends the
  // session and removes the temp config here.
  switch (LaunchXray(*path)) {
    case Launch::kStarted:
      break;
    case Launch::kStopped:
      return;
    case Launch::kFailed:
      Diagnostic("Failed to start Xray process");
      EndSession();
      RemoveTempConfig();
      return;
  }
  // A stop during this wait returns before the system proxy is touched.
  if (!WaitWhileRunning(timing_.before_read_back)) return;

  // Reads the file as rewritten by LaunchXray. The SOCKS port is detected from that text, or from
  // the given text if the file cannot be read.
  std::optional<std::string> rewritten = config::ReadConfigFile(*path);
  if (!rewritten) {
    Diagnostic("Warning: Failed to read actual config file, using original");
    rewritten = config;
  }
  const std::uint16_t port = config::DetectProxySocksPort(*rewritten);
  {
    std::lock_guard lock(state_mutex_);
    socks_port_ = port;
  }
  {
    std::lock_guard lock(system_proxy_mutex_);
    // A stop that came first has cleared the setting already; it must stay cleared.
    if (!running_.load()) return;
    // Read before the first change, so that the stop puts back the user's own setting
    // (automatic detection, a configuration script) instead of a direct connection.
    const std::optional<platform::ProxySetting> previous =
        SettingToRestore(dependencies_.system_proxy);
    // The undo entry is recorded before Apply, so it already exists once the setting may have
    // changed. A port of 0 records nothing.
    if (journal_ != nullptr && port != 0)
      journal_->Record(UndoEntry::ClearSystemProxy(port, previous));
    // proxy_set_ is set even if Apply fails, so Stop still asks ClearSocksProxyIfOurs to take the
    // setting back.
    proxy_set_ = SetProxy{port, previous};
    if (dependencies_.system_proxy.Apply(SocksProxyOptions(kLocalProxyHost, port))) {
      Diagnostic("System proxy set to localhost:" + std::to_string(port));
    } else {
      Diagnostic("Warning: Failed to set system proxy. Proxy mode may not work correctly.");
    }
  }
  // The client uses the api_address_ that LaunchXray stored.
  InitApiClient();

  // A stop between setting the proxy and here means the statistics thread is never started.
  if (!running_.load()) return;
  try {
    stats_thread = std::thread([this] { StatsLoop(); });
  } catch (const std::system_error&) {
    // The session runs without traffic totals.
  }

  // Polls the child once per monitor_period until the session ends or the core exits.
  while (running_.load()) {
    const std::shared_ptr<tun::ChildProcess> child = Child();
    if (!child || !child->IsRunning()) {
      // Only a core that ended while the session still ran is news; a stop ends it later.
      if (EndSession()) Diagnostic("Xray process terminated unexpectedly");
      return;
    }
    WaitWhileRunning(timing_.monitor_period);
  }
}

ProxyService::Launch ProxyService::LaunchXray(const std::string& config_path) {
  const std::optional<std::string> xray = XrayPath();
  // A missing or non-regular core file fails the launch before anything is rewritten.
  if (!xray || !IsRegularFile(*xray)) return Launch::kFailed;

  std::string address = ApiAddress();
  std::optional<std::string> detected;
  try {
    config::RewriteProxyConfig(config_path, dependencies_.sockets, address);
    detected = config::DetectApiAddress(config_path);
  } catch (...) {
    // The core then runs on the file as it stands; without an API the totals stay at 0.
  }
  // Without a detected address, the address stays the one stored before this launch.
  if (detected) address = *detected;
  {
    std::lock_guard lock(state_mutex_);
    api_address_ = address;
  }
  if (detected) Diagnostic("Detected Xray API address: " + *detected);

  std::shared_ptr<tun::ChildProcess> previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = std::exchange(child_, nullptr);
  }
  // Any child left from before is terminated before the new core starts.
  if (previous) previous->Terminate();

  platform::LaunchRequest request(xray::SessionCommandLine(*xray, config_path),
                                  platform::OutputCapture::kSeparate);
  const std::string core_folder = tun::FolderOf(*xray);
  request.working_directory = core_folder;
  // Separate stdout and stderr are each drained by an output pump started just after launch.
  request.ends_with_parent = true;
  request.restricted_rights = dependencies_.restricted_core;
  if (const std::optional<std::string> assets =
          FindXrayAssets(*xray, dependencies_.search_roots())) {
    Diagnostic("Found Xray assets at: " + tun::QuotedPath(*assets));
    // Only this child is told: the process's own environment stays as it is, so a server check
    // starting its core at the same moment cannot pick up this folder, nor this one the check's.
    if (!SameFolder(*assets, core_folder)) {
      request.environment.emplace_back(xray::kAssetLocationVariable, *assets);
    }
  }
  platform::LaunchOutcome launched = dependencies_.processes.Launch(request);
  if (!launched.process) {
    Diagnostic("Failed to start Xray process. Error: " + std::to_string(launched.system_error));
    return Launch::kFailed;
  }
  tun::StartXrayOutputPump(launched.process->TakeStdout(), "stdout");
  tun::StartXrayOutputPump(launched.process->TakeStderr(), "stderr");
  const auto child = std::make_shared<tun::ChildProcess>(std::move(launched.process));
  {
    std::lock_guard lock(state_mutex_);
    child_ = child;
  }
  // On a stop during the wait, child_ stays set, and Stop terminates it.
  if (!WaitWhileRunning(timing_.after_launch)) return Launch::kStopped;
  // A core still alive after after_launch counts as started. One that has already exited is
  // cleared and terminated, and the launch fails.
  if (child->IsRunning()) return Launch::kStarted;
  {
    std::lock_guard lock(state_mutex_);
    child_.reset();
  }
  child->Terminate();
  return Launch::kFailed;
}

CoreCommandResult ProxyService::RunApiCommand(const std::string& arguments) {
  const std::optional<std::string> xray = XrayPath();
  // Without a core file, the result is default-constructed.
  if (!xray || !IsRegularFile(*xray)) return {};
  CoreCommandRequest request;
  request.core_path = *xray;
  request.arguments = arguments;
  request.capture = platform::OutputCapture::kMerged;
  request.working_directory = tun::FolderOf(*xray);
  request.limit = timing_.core_command_limit;
  request.restricted_rights = dependencies_.restricted_core;
  // The session's end also ends the wait, even when the command left a child holding its output.
  request.abandoned = [this] { return !running_.load(); };
  // Passes one_shots_, the collection that EndSession closes with CloseAndTerminateAll.
  CoreCommandResult result = RunCoreCommand(dependencies_.processes, request, &one_shots_);
  // The session's end may have cut the output anywhere.
  if (!running_.load() && result.outcome == CoreCommandResult::Outcome::kCompleted) {
    result.outcome = CoreCommandResult::Outcome::kCutShort;
  }
  return result;
}

void ProxyService::InitApiClient() {
  // The client is built outside the lock. Each command it runs goes through RunApiCommand and so
  // obeys the session's end.
  auto client = std::make_shared<XrayApiClient>(
      ApiAddress(), [this](const std::string& arguments) { return RunApiCommand(arguments); });
  std::lock_guard lock(state_mutex_);
  api_client_ = std::move(client);
}

void ProxyService::UpdateStats() {
  const std::shared_ptr<XrayApiClient> client = ApiClient();
  if (!client) return;
  const XrayApiClient::StatsQuery query = client->QueryStats();
  // A pass cut short, or one whose output names no counter (an error text, an API not up yet),
  // says nothing about the traffic: the totals stay rather than drop to 0.
  if (query.outcome != CoreCommandResult::Outcome::kCompleted) return;
  const tun::TrafficReading reading = SumOutboundTraffic(query.counters);
  if (!reading.counter_found) return;
  std::lock_guard lock(counter_mutex_);
  // The totals are replaced, not added to, because the counters already hold running sums.
  uplink_total_ = reading.totals.uplink;
  downlink_total_ = reading.totals.downlink;
}

void ProxyService::StatsLoop() {
  while (running_.load()) {
    UpdateStats();
    // One query per stats_period. The wait ends early when the session ends.
    WaitWhileRunning(timing_.stats_period);
  }
}

void ProxyService::GetStats(std::uint64_t& uplink, std::uint64_t& downlink) {
  std::lock_guard lock(counter_mutex_);
  // Both totals are read under one lock, so they come from the same update.
  uplink = uplink_total_;
  downlink = downlink_total_;
}

void ProxyService::RemoveTempConfig() {
  std::string path;
  {
    std::lock_guard lock(state_mutex_);
    path = temp_config_path_;
  }
  if (path.empty()) return;
  // The file is removed first, and then its undo entry is withdrawn from the journal.
  dependencies_.files.RemoveFile(path);
  if (RestoreJournal* journal = Journal())
    journal->Withdraw({UndoEntry::RemoveTemporaryConfig(path)});
}

void ProxyService::Stop() {
  if (!session_thread_.joinable()) return;
  {
    std::lock_guard lock(system_proxy_mutex_);
    // The session is ended under system_proxy_mutex_. The session thread checks running_ under the
    // same lock, so it either skips setting the proxy or has already filled proxy_set_ for the
    // code below to take back.
    EndSession();
    // Only a setting this session made is taken back, and only while it still stands: a
    // setting never made is the user's own, and one changed since is someone's choice.
    if (const std::optional<SetProxy> set = std::exchange(proxy_set_, std::nullopt))
      ClearSocksProxyIfOurs(dependencies_.system_proxy, kLocalProxyHost, set->port, set->previous);
    if (journal_ != nullptr) journal_->Close();
  }
  // The join happens after the lock is released, because the session thread takes
  // system_proxy_mutex_ and would otherwise never finish.
  session_thread_.join();
  std::shared_ptr<tun::ChildProcess> child;
  {
    std::lock_guard lock(state_mutex_);
    child = std::exchange(child_, nullptr);
    api_client_.reset();
    socks_port_ = 0;
  }
  // The child is terminated outside state_mutex_. The port, the client and the totals are reset,
  // so a later reading shows no session.
  if (child) child->Terminate();
  RemoveTempConfig();
  std::lock_guard lock(counter_mutex_);
  uplink_total_ = 0;
  downlink_total_ = 0;
}

std::string ProxyService::GetCoreVersion() {
  // The running session's API is asked first. Only an empty answer falls back to running the core
  // itself.
  if (const std::shared_ptr<XrayApiClient> client = ApiClient()) {
    std::string line = client->QueryVersion();
    if (!line.empty()) return line;
  }
  const std::optional<std::string> xray = XrayPath();
  if (!xray || !IsRegularFile(*xray)) return kUnknownVersion;
  // Run directly, not through the interpreter, and bounded: a core that hangs must not hold
  // the caller (the application's platform thread) for longer than a statistics query.
  CoreCommandRequest request;
  request.core_path = *xray;
  request.arguments = "-version";
  request.capture = platform::OutputCapture::kStdoutOnly;
  request.limit = timing_.core_command_limit;
  request.restricted_rights = dependencies_.restricted_core;
  // one_shots_ is not passed, so this command is not tied to the session's end.
  const CoreCommandResult run = RunCoreCommand(dependencies_.processes, request);
  // Output without a recognisable version number gives "Unknown".
  return CoreVersionNumber(run.output).value_or(kUnknownVersion);
}

std::uint16_t ProxyService::SocksPort() {
  std::lock_guard lock(state_mutex_);
  return socks_port_;
}

int ProxyService::GetConnectedServerDelay(const std::string& url) {
  // Returns -1 while there is no API client, which means before InitApiClient or after Stop.
  if (!ApiClient()) return -1;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(state_mutex_);
    port = socks_port_;
  }
  return MeasureDelay(dependencies_.delay_network, port, url, timing_.delay_phase);
}

// Starts a separate short-lived core on its own temp config and measures through its SOCKS port.
// It returns -1 on invalid JSON, a URL that cannot be requested, no core, a failed write or a
// failed launch.
int ProxyService::GetServerDelay(const std::string& configuration, const std::string& url) {
  if (!config::IsBalancedJson(configuration)) return -1;
  // A URL that cannot be requested needs no core.
  if (!ParseDelayUrl(url)) return -1;
  std::optional<std::string> xray = XrayPath();
  if (!xray) {
    // A core found now is stored in xray_path_ for later calls.
    xray = FindXrayExecutable(dependencies_.search_roots());
    if (!xray) return -1;
    std::lock_guard lock(state_mutex_);
    xray_path_ = xray;
  }
  RestoreJournal* const journal = Journal();
  const std::optional<std::string> path = WriteProxyTempConfig(
      dependencies_.files, dependencies_.temp_directory(), configuration, journal);
  if (!path) return -1;
  const auto remove_config = [&] {
    dependencies_.files.RemoveFile(*path);
    if (journal != nullptr) journal->Withdraw({UndoEntry::RemoveTemporaryConfig(*path)});
  };
  // The check's API listener is its own: the session's address stays as the session learnt it.
  std::string check_api_address(xray::kProxyApiDefaultAddress);
  config::RewriteProxyConfig(*path, dependencies_.sockets, check_api_address);
  // The SOCKS port comes from the rewritten file, or from the given configuration if the file is
  // empty or unreadable.
  const std::uint16_t port = config::DetectProxySocksPort(RewrittenOr(*path, configuration));

  platform::LaunchRequest request(xray::SessionCommandLine(*xray, *path));
  const std::string core_folder = tun::FolderOf(*xray);
  request.working_directory = core_folder;
  request.ends_with_parent = true;
  request.restricted_rights = dependencies_.restricted_core;
  // The asset variable is always set to the core's folder, whatever FindXrayAssets would find.
  request.environment.emplace_back(xray::kAssetLocationVariable, core_folder);
  platform::LaunchOutcome launched = dependencies_.processes.Launch(request);
  if (!launched.process) {
    remove_config();
    return -1;
  }
  // Blocks the calling thread for the fixed startup time before measuring.
  std::this_thread::sleep_for(timing_.check_core_startup);
  const int delay = MeasureDelay(dependencies_.delay_network, port, url, timing_.delay_phase);
  launched.process->Terminate(0);
  // The wait for exit is bounded and comes before the config file is removed.
  launched.process->WaitForExit(timing_.check_core_exit);
  remove_config();
  return delay;
}

}  // namespace corvane::proxy
