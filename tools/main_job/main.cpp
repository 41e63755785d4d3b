// corvane-main-job: plays the application for the plugin, end to end. A local VLESS server
// stands for the user's VPN server; the host program loads the plugin and gets the calls the
// application makes (status listener, core version, server delay, a TUN-mode connection and a
// proxy-mode one with traffic through each), and the job reports what it measured.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/engine/proxy/proxy_service.h"
#include "corvane/engine/tun/vpn_service.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/console.h"
#include "corvane/platform/platform.h"
#include "corvane/platform/termination.h"
#include "host_driver.h"
#include "job_failure.h"
#include "json_values.h"
#include "local_programs.h"
#include "local_server.h"
#include "network_journal.h"
#include "proxy_setting.h"
#include "status_events.h"
#include "status_line.h"

namespace corvane::main_job {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Status ticks watched in each mode: enough for the spread of their period, few enough to keep
// the job short.
constexpr std::size_t kTicksPerMode = 5;
// Transfers of the payload behind each throughput figure.
constexpr std::uint64_t kTransfersPerMeasure = 3;
using std::chrono::seconds;

constexpr char kUsage[] =
    "usage: corvane-main-job --host PATH --plugin PATH --core-dir DIR --work DIR\n"
    "                        [--service PATH] [--v2ray PATH] [--payload-mb N]\n"
    "                        [--refusing-server uuid|port] [--wine --ctl PATH]\n"
    "  --core-dir  the folder with the core and tun2socks (the host's working directory)\n"
    "  --work      an empty folder for the configurations, the payload and the journal\n"
    "  --service   connect through the tunnel service: this CorvaneTunnel in console mode,\n"
    "              started by the plugin (Linux development route)\n"
    "  --refusing-server  a server that refuses the client: a wrong UUID or a closed port\n"
    "  --wine      the host, the plugin and corvanectl (--ctl) are Windows programs run through\n"
    "              wine in the prefix the environment names; connections go through the\n"
    "              CorvaneTunnel service registered there, and the user's proxy setting is read\n"
    "              back with corvanectl\n";

struct Options {
  std::string host;
  std::string plugin;
  std::string core_dir;
  std::string work;
  std::string v2ray = "/usr/bin/v2ray";
  std::string service;  // empty: connections run in the plugin's own process
  std::uint64_t payload_bytes = 4u << 20;
  std::string refusing_server;  // "", "uuid" or "port"
  bool wine = false;
  std::string ctl;
};

std::optional<Options> ParseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& flag = arguments[i];
    if (flag == "--wine") {
      options.wine = true;
      --i;  // a switch: no value follows
      continue;
    }
    if (i + 1 == arguments.size()) return std::nullopt;
    const std::string& value = arguments[i + 1];
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--plugin") {
      options.plugin = value;
    } else if (flag == "--core-dir") {
      options.core_dir = value;
    } else if (flag == "--work") {
      options.work = value;
    } else if (flag == "--service") {
      options.service = value;
    } else if (flag == "--v2ray") {
      options.v2ray = value;
    } else if (flag == "--payload-mb") {
      options.payload_bytes = std::stoull(value) << 20;
    } else if (flag == "--ctl") {
      options.ctl = value;
    } else if (flag == "--refusing-server" && (value == "uuid" || value == "port")) {
      options.refusing_server = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.host.empty() || options.plugin.empty() || options.core_dir.empty() ||
      options.work.empty() || (options.wine && (options.ctl.empty() || !options.service.empty()))) {
    return std::nullopt;
  }
  // The host runs in the core's folder: relative paths would point elsewhere there.
  for (std::string* path : {&options.host, &options.plugin, &options.core_dir, &options.work})
    *path = fs::absolute(*path).string();
  if (!options.service.empty()) options.service = fs::absolute(options.service).string();
  if (!options.ctl.empty()) options.ctl = fs::absolute(options.ctl).string();
  return options;
}

std::string Quoted(const std::string& argument) { return platform::QuoteWindowsArgument(argument); }

// A path as a program under Wine names it: Wine's default drive Z: is the root of the file system.
std::string WinePath(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

std::string JsonText(const std::string& text) {
  std::string out;
  flutter_host::AppendJsonString(out, text);
  return out;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Transfer {
  double seconds = 0;
  double bytes_per_second = 0;
};

struct ModeReport {
  std::string name;
  double start_to_connected_seconds = 0;
  double start_to_socks_seconds = 0;
  Transfer transfer;
  Transfer direct;  // the same transfer straight from the HTTP server, right after
  std::int64_t reported_up = 0;
  std::int64_t reported_down = 0;
  bool proxy_only = false;
  int connected_delay_ms = -1;
  PeriodSpread period;
  // Read back under Wine: while the session ran, and after it ended.
  std::optional<ProxySetting> proxy_while_connected;
  std::optional<ProxySetting> proxy_after;
};

// The plugin asks its own in-process engine for the connected delay, and that engine measures
// through its own proxy session only: in TUN mode, and for any session inside the tunnel service,
// the answer is -1 whatever the server.
// The pauses a session's start sequence makes before it is ready, whatever the machine: the
// rest of a start-to-"CONNECTED" time is the core's runs, the launches, the network commands and
// the status poll.
double FixedPauseSeconds(bool proxy_only) {
  using std::chrono::duration;
  if (proxy_only) {
    const proxy::ProxySessionTiming timing;
    return duration<double>(timing.after_launch + timing.before_read_back).count();
  }
  const tun::VpnSessionTiming timing;
  return duration<double>(timing.after_xray_start + timing.after_enable).count();
}

bool ConnectedDelayMeasured(bool proxy_only, bool through_service) {
  return proxy_only && !through_service;
}

std::string DelayText(int delay_ms, bool measured) {
  if (!measured && delay_ms < 0) {
    return "none (the plugin measures it only for a proxy-mode session in its own process)";
  }
  return std::to_string(delay_ms) + " ms";
}

// The plugin's lines for every tick and every event say nothing about why a job failed.
bool IsRoutineLog(const std::string& text) {
  for (const char* routine : {"[Skiffline] Status sent", "[Skiffline] UpdateStatus",
                              "[Skiffline] Window proc delegate", "[Xray stdout]"}) {
    if (text.rfind(routine, 0) == 0) return true;
  }
  return false;
}

class MainJob {
 public:
  explicit MainJob(Options options)
      : options_(std::move(options)), platform_(platform::DefaultPlatform()) {}

  int Run() {
    // Ctrl-C, SIGTERM or a closing console: the session is undone before the job ends.
    platform::TerminationRequests termination([this] { interrupted_ = true; });
    const int status = RunUndoingOnFailure();
    termination.ReadyToEnd();
    return status;
  }

 private:
  void ThrowIfInterrupted() const {
    // Undoing is bounded on its own and must not stop half way.
    if (interrupted_ && !undoing_) throw JobFailure("interrupted");
  }

  int RunUndoingOnFailure() {
    try {
      Prepare();
      Drive();
      const int status = Summarise();
      return status;
    } catch (const JobFailure& failure) {
      return Fail(failure.what());
    } catch (const std::exception& error) {
      // An answer of an unexpected type, a file that cannot be written: undone all the same.
      return Fail(std::string("unexpected error: ") + error.what());
    }
  }

  int Fail(const std::string& reason) {
    std::cout << "\nmain job failed: " << reason << "\n";
    ShowRecentLog();
    Undo();
    ReportJournal();
    return 1;
  }

  // The payload, the configurations, the HTTP server and the local server.
  void Prepare() {
    work_ = fs::path(options_.work);
    fs::create_directories(work_ / "www");
    std::mt19937_64 random{std::random_device{}()};
    std::string payload(options_.payload_bytes, '\0');
    for (char& byte : payload) byte = static_cast<char>(random() & 0xFF);
    std::ofstream(work_ / "www" / "payload.bin", std::ios::binary) << payload;
    std::ofstream(work_ / "www" / "ping.txt") << "pong\n";

    http_port_ = FreePort();
    const std::uint16_t server_port = FreePort();
    socks_port_ = FreePort();
    const std::string uuid = RandomUuid();
    std::ofstream(work_ / "server.json") << ServerConfig(server_port, uuid);
    const std::string client_uuid = options_.refusing_server == "uuid" ? RandomUuid() : uuid;
    std::ofstream(work_ / "client.json") << ClientConfig(socks_port_, server_port, client_uuid);

    http_server_.emplace(StartLocalProgram(
        platform_.processes,
        "python3 -m http.server " + std::to_string(http_port_) + " --bind 127.0.0.1",
        (work_ / "www").string(), "the local HTTP server"));
    AwaitAccepting(platform_.connections, http_port_, "the local HTTP server", seconds(15));
    if (options_.refusing_server != "port") {
      server_.emplace(StartLocalProgram(
          platform_.processes,
          Quoted(options_.v2ray) + " -config " + Quoted((work_ / "server.json").string()),
          options_.work, "the local server (" + options_.v2ray + ")"));
      AwaitAccepting(platform_.connections, server_port, "the local server", seconds(15));
    }
    std::cout << "local server: VLESS on 127.0.0.1:" << server_port << " (user " << uuid
              << "), HTTP on 127.0.0.1:" << http_port_ << ", payload "
              << HumanBytes(options_.payload_bytes) << "\n";
    // Also warms the HTTP server up, so that the first transfer measured is not its slowest.
    const Transfer first = Fetch(std::nullopt, "direct.bin");
    std::cout << "straight from the HTTP server: " << Fixed(first.seconds, 3) << " s\n";
  }

  std::uint16_t FreePort() {
    const std::uint16_t port = platform_.sockets.FindFreeLoopbackPort();
    if (port == 0) throw JobFailure("no free port on 127.0.0.1");
    return port;
  }

  static std::string HumanBytes(std::uint64_t bytes) { return tools::HumanBytes(bytes); }

  std::string PayloadUrl() const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/payload.bin";
  }
  std::string DelayUrl() const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/ping.txt";
  }

  // The payload fetched with curl, through the SOCKS port when given, verified byte for byte.
  // The host's lines are read meanwhile, so the live line keeps coming.
  Transfer Fetch(std::optional<std::uint16_t> socks, const std::string& file_name) {
    const fs::path target = work_ / file_name;
    std::string command =
        "curl --silent --show-error --fail --max-time 60 -o " + Quoted(target.string()) + " ";
    if (socks) command += "--socks5 127.0.0.1:" + std::to_string(*socks) + " ";
    command += Quoted(PayloadUrl());
    const Clock::time_point start = Clock::now();
    LocalProgram curl = StartLocalProgram(platform_.processes, command, options_.work, "curl",
                                          platform::OutputCapture::kMerged);
    while (!curl.process().WaitForExit(milliseconds(100))) {
      ThrowIfInterrupted();
      if (host_) PumpUntil(Clock::now() + milliseconds(100), [](const HostLine&) { return false; });
      if (Clock::now() - start > seconds(70)) throw JobFailure("curl did not finish in 70 s");
    }
    const double elapsed = SecondsBetween(start, Clock::now());
    const std::optional<std::uint32_t> code = curl.process().ExitCode();
    if (!code || *code != 0) {
      std::string output;
      if (auto pipe = curl.process().TakeStdout()) {
        std::array<char, 4096> buffer{};
        const platform::ReadResult read = pipe->Read(buffer, milliseconds(500));
        if (read.status == platform::ReadResult::Status::kData)
          output.assign(buffer.data(), read.size);
      }
      throw JobFailure(std::string(socks ? "the transfer through the tunnel" : "the transfer") +
                       " failed (curl exit " + (code ? std::to_string(*code) : "?") +
                       "): " + output);
    }
    if (FileText(target) != FileText(work_ / "www" / "payload.bin")) {
      throw JobFailure("the bytes fetched into " + target.string() + " differ from the payload");
    }
    return Transfer{elapsed, static_cast<double>(options_.payload_bytes) / elapsed};
  }

  bool ThroughService() const { return !options_.service.empty() || options_.wine; }

  // A path handed to the host or the plugin, in the form their system reads.
  std::string HostPath(const std::string& path) const {
    return options_.wine ? WinePath(path) : path;
  }

  // The fastest of a few transfers: one transfer of a few MB takes tens of milliseconds on
  // loopback, where one scheduling delay would decide the ratio.
  Transfer Fastest(std::optional<std::uint16_t> socks, const std::string& name) {
    Transfer fastest;
    for (std::uint64_t i = 0; i < kTransfersPerMeasure; ++i) {
      const Transfer transfer = Fetch(socks, name + "-" + std::to_string(i) + ".bin");
      if (i == 0 || transfer.seconds < fastest.seconds) fastest = transfer;
    }
    return fastest;
  }

  void StartHost() {
    platform::LaunchRequest request((options_.wine ? "wine " : "") + Quoted(options_.host) +
                                    " --plugin " + Quoted(HostPath(options_.plugin)));
    // The engine finds the core and tun2socks in its working directory first.
    request.working_directory = options_.core_dir;
    if (options_.wine) {
      // The plugin starts the registered CorvaneTunnel through Wine's Service Control Manager,
      // and the network commands and proxy setting are Wine's own.
      StartHostProcess(std::move(request));
      return;
    }
    // The Windows network commands and the system proxy setting go to the journal on Linux.
    request.environment = {
        {"CORVANE_RECORDED_COMMANDS", (work_ / "recorded-commands.log").string()},
        {"CORVANE_ADAPTER_REGISTRY", (work_ / "adapters").string()},
    };
    if (!options_.service.empty()) {
      // The plugin starts this service as its own child, which inherits the variables above.
      request.environment.emplace_back("CORVANE_DEV_TUNNEL_SERVICE", options_.service);
      request.environment.emplace_back("CORVANE_IPC_ENDPOINT",
                                       (work_ / "CorvaneTunnel.sock").string());
    }
    StartHostProcess(std::move(request));
  }

  void StartHostProcess(platform::LaunchRequest request) {
    host_.emplace();
    std::string error;
    if (!host_->Start(platform_.processes, std::move(request), error)) {
      host_.reset();
      throw JobFailure(error);
    }
  }

  // The user's proxy setting as corvanectl reads it from the system; JobFailure when it cannot.
  ProxySetting ReadProxySetting() {
    LocalProgram ctl = StartLocalProgram(
        platform_.processes,
        (options_.wine ? "wine " : "") + Quoted(options_.ctl) + " proxy-setting", options_.work,
        "corvanectl proxy-setting", platform::OutputCapture::kMerged);
    std::string output;
    std::unique_ptr<platform::OutputPipe> pipe = ctl.process().TakeStdout();
    const Clock::time_point deadline = Clock::now() + seconds(30);
    while (pipe && Clock::now() < deadline) {
      std::array<char, 4096> buffer{};
      const platform::ReadResult read = pipe->Read(buffer, milliseconds(250));
      if (read.status == platform::ReadResult::Status::kData) {
        output.append(buffer.data(), read.size);
      } else if (read.status != platform::ReadResult::Status::kTimeout) {
        break;
      }
      if (host_) PumpUntil(Clock::now(), [](const HostLine&) { return false; });
    }
    const std::optional<ProxySetting> setting = ParseProxySetting(output);
    if (!setting) throw JobFailure("the user's proxy setting cannot be read back: " + output);
    return *setting;
  }

  // Reads the host's lines until `done` accepts one or `deadline` passes; every event is
  // recorded and shown on the way. The accepted line, or nullopt.
  template <typename Done>
  std::optional<HostLine> PumpUntil(Clock::time_point deadline, Done done) {
    while (true) {
      // In slices, so that an interruption is seen within a quarter second.
      std::optional<HostLine> line =
          host_->Next(std::min(deadline, Clock::now() + milliseconds(250)));
      ThrowIfInterrupted();
      if (!line) {
        if (Clock::now() >= deadline || host_->Drained()) return std::nullopt;
        continue;
      }
      if (!line->json && !IsRoutineLog(line->text)) {
        recent_log_.push_back(line->text);
        if (recent_log_.size() > 12) recent_log_.erase(recent_log_.begin());
      } else if (const std::optional<StatusEvent> event = ReadStatusEvent(*line)) {
        Observe(*event, line->received);
      } else if (line->json && line->Member("kind") == "off_thread") {
        // Inside a Flutter application such a send may be lost or crash the process.
        throw JobFailure("the plugin sent on " + line->Member("channel") +
                         " off the platform thread: " + line->Member("sent"));
      }
      if (done(*line)) return line;
    }
  }

  void Observe(const StatusEvent& event, Clock::time_point received) {
    last_state_ = event.state;
    if (event.state == "CONNECTED" && !first_connected_) first_connected_ = received;
    if (!event.periodic) return;
    mode_events_.push_back(event);
    const std::string line = tools::FormatStatusLine(tools::StatusReading{
        event.state, event.seconds, static_cast<std::uint64_t>(event.up_per_second),
        static_cast<std::uint64_t>(event.down_per_second),
        static_cast<std::uint64_t>(event.total_up), static_cast<std::uint64_t>(event.total_down)});
    std::cout << "  " << line << "\n" << std::flush;
  }

  // Sends `call METHOD ARGS` and waits for its answer: the reply's value, or JobFailure with the
  // plugin's error.
  flutter::EncodableValue Call(const std::string& method, const std::string& arguments,
                               milliseconds timeout) {
    const std::string line = "call " + method + (arguments.empty() ? "" : " " + arguments);
    if (!host_->Send(line)) throw JobFailure("the host program stopped reading its script");
    const std::optional<HostLine> answer = PumpUntil(
        Clock::now() + timeout, [&](const auto& l) { return l.Member("method") == method; });
    if (!answer) {
      throw JobFailure(method + " was not answered within " +
                       std::to_string(std::chrono::duration_cast<seconds>(timeout).count()) + " s");
    }
    const std::string kind = answer->Member("kind");
    if (kind != "reply") {
      throw JobFailure(method + " failed: " + answer->Member("code") + " " +
                       answer->Member("message"));
    }
    const flutter::EncodableValue* value = answer->Value("value");
    return value ? *value : flutter::EncodableValue();
  }

  void AwaitState(const std::string& state, milliseconds timeout, const std::string& why) {
    if (last_state_ == state) return;
    const auto seen =
        PumpUntil(Clock::now() + timeout, [&](const HostLine&) { return last_state_ == state; });
    if (!seen) throw JobFailure(why);
  }

  void Drive() {
    if (options_.wine) {
      proxy_before_ = ReadProxySetting();
      std::cout << "the user's proxy setting before: " << proxy_before_->Describe() << "\n";
    }
    StartHost();
    if (!host_->Send("listen skiffline/status"))
      throw JobFailure("the host program stopped reading its script");
    const flutter::EncodableValue version = Call("getCoreVersion", "", seconds(30));
    const auto* version_text = std::get_if<std::string>(&version);
    core_version_ = version_text ? *version_text : "?";
    std::cout << "core version: " << core_version_ << "\n";
    const std::string config = JsonText("@" + HostPath((work_ / "client.json").string()));
    const flutter::EncodableValue delay =
        Call("getServerDelay",
             "{\"config\": " + config + ", \"url\": " + JsonText(DelayUrl()) + "}", seconds(30));
    server_delay_ms_ = static_cast<int>(delay.LongValue());
    std::cout << "server delay: " << server_delay_ms_ << " ms\n";
    if (server_delay_ms_ < 0) {
      throw JobFailure("the server did not answer the delay probe through the configuration");
    }
    modes_.push_back(RunMode("TUN", false, config));
    modes_.push_back(RunMode("proxy", true, config));
    if (!host_->Send("quit")) throw JobFailure("the host program stopped reading its script");
    const std::optional<std::uint32_t> code = host_->Finish(seconds(30));
    host_.reset();
    if (!code || *code != 0) {
      throw JobFailure("the host program ended with " +
                       (code ? "exit code " + std::to_string(*code) : std::string("no exit")));
    }
  }

  ModeReport RunMode(const std::string& name, bool proxy_only, const std::string& config) {
    ModeReport report;
    report.name = name;
    report.proxy_only = proxy_only;
    mode_events_.clear();
    first_connected_.reset();
    last_state_.clear();
    std::cout << "\n" << name << " mode: startVless\n";
    const Clock::time_point start = Clock::now();
    if (!host_->Send("call startVless {\"remark\": \"main job\", \"config\": " + config +
                     ", \"proxy_only\": " + (proxy_only ? "true" : "false") + "}")) {
      throw JobFailure("the host program stopped reading its script");
    }
    session_started_ = true;
    bool start_answered = false;
    const auto connected = PumpUntil(Clock::now() + seconds(60), [&](const HostLine& line) {
      if (line.Member("method") == "startVless") {
        start_answered = true;
        if (line.Member("kind") != "reply") {
          throw JobFailure("startVless failed: " + line.Member("code") + " " +
                           line.Member("message"));
        }
      }
      return first_connected_.has_value() && start_answered;
    });
    if (!connected) throw JobFailure(name + " mode: no CONNECTED status within 60 s");
    report.start_to_connected_seconds = SecondsBetween(start, *first_connected_);
    // In proxy mode "CONNECTED" can come before the core listens: wait (bounded) for the very
    // port the traffic goes to.
    AwaitAccepting(platform_.connections, socks_port_, "the tunnel's SOCKS inbound", seconds(15));
    report.start_to_socks_seconds = SecondsBetween(start, Clock::now());

    report.transfer = Fastest(socks_port_, "through-" + name);
    report.direct = Fastest(std::nullopt, "straight-" + name);
    if (options_.wine) {
      report.proxy_while_connected = ReadProxySetting();
      std::cout << "  the user's proxy setting: " << report.proxy_while_connected->Describe()
                << "\n";
      const std::string expected = ":" + std::to_string(socks_port_);
      if (proxy_only && !(report.proxy_while_connected->Proxied() &&
                          report.proxy_while_connected->server.ends_with(expected))) {
        throw JobFailure(name + " mode: the user's proxy setting does not point at the session (" +
                         report.proxy_while_connected->Describe() + ")");
      }
    }
    // The status timer reads the core's counters once a second: wait (bounded) for the tick that
    // counts the whole payload, and for enough ticks to show the timer's period.
    const std::uint64_t payload = kTransfersPerMeasure * options_.payload_bytes;
    PumpUntil(Clock::now() + seconds(10), [&](const HostLine&) {
      return mode_events_.size() >= kTicksPerMode &&
             static_cast<std::uint64_t>(mode_events_.back().total_down) >= payload;
    });
    if (!mode_events_.empty()) {
      report.reported_up = mode_events_.back().total_up;
      report.reported_down = mode_events_.back().total_down;
    }
    const flutter::EncodableValue delay =
        Call("getConnectedServerDelay", "{\"url\": " + JsonText(DelayUrl()) + "}", seconds(30));
    report.connected_delay_ms = static_cast<int>(delay.LongValue());
    const bool delay_measured = ConnectedDelayMeasured(proxy_only, ThroughService());
    std::cout << "  connected delay: " << DelayText(report.connected_delay_ms, delay_measured)
              << "\n";
    Call("stopVless", "", seconds(30));
    AwaitState("DISCONNECTED", seconds(30), name + " mode: no DISCONNECTED status after stopVless");
    session_started_ = false;
    if (options_.wine) {
      report.proxy_after = ReadProxySetting();
      if (report.proxy_after->Proxied() != proxy_before_->Proxied() ||
          (report.proxy_after->Proxied() && report.proxy_after->server != proxy_before_->server)) {
        throw JobFailure(name + " mode: the user's proxy setting was left " +
                         report.proxy_after->Describe() + ", it was " + proxy_before_->Describe());
      }
    }
    std::vector<std::int64_t> moments;
    for (const StatusEvent& event : mode_events_) moments.push_back(event.host_ms);
    report.period = SpreadOfIntervals(moments);
    if (delay_measured && report.connected_delay_ms < 0) {
      throw JobFailure(name + " mode: the connected server delay probe failed");
    }
    return report;
  }

  // After a failure: the session stopped, the host and the local programs ended.
  void Undo() {
    undoing_ = true;
    if (host_) {
      if (session_started_) {
        std::cout << "undoing: stopVless\n";
        try {
          if (host_->Send("call stopVless")) {
            PumpUntil(Clock::now() + seconds(30),
                      [](const HostLine& line) { return line.Member("method") == "stopVless"; });
          }
        } catch (const std::exception&) {
          // Already failing: the reason shown is the first one.
        }
      }
      host_->Send("quit");
      host_->Finish(seconds(30));
      host_.reset();
    }
    server_.reset();
    http_server_.reset();
  }

  void ShowRecentLog() {
    if (recent_log_.empty()) return;
    std::cout << "the plugin's last log lines:\n";
    for (const std::string& line : recent_log_) std::cout << "  " << line << "\n";
  }

  std::string ConnectionRoute() const {
    if (options_.wine)
      return "through CorvaneTunnel registered with Wine's Service Control Manager";
    if (options_.service.empty()) return "in the plugin's process";
    return "through the tunnel service " + options_.service;
  }

  // True when every recorded change was undone.
  bool ReportJournal() {
    if (options_.wine) return ReportProxyReadback();
    const JournalReview review = ReviewNetworkJournal(FileText(work_ / "recorded-commands.log"));
    std::cout << "network changes recorded: " << review.changes
              << ", left changed: " << review.left_changed.size() << "\n";
    for (const std::string& line : review.left_changed) std::cout << "  " << line << "\n";
    return review.left_changed.empty();
  }

  // Under Wine the network commands are run by Wine's own tools (its netsh accepts them and
  // changes nothing, and it has no route program), so what can be read back is the proxy setting.
  bool ReportProxyReadback() {
    if (!proxy_before_) return true;
    bool restored = true;
    std::cout << "the user's proxy setting, read back: before " << proxy_before_->Describe();
    for (const ModeReport& mode : modes_) {
      if (mode.proxy_while_connected)
        std::cout << "; " << mode.name << " mode connected "
                  << mode.proxy_while_connected->Describe();
      if (mode.proxy_after) std::cout << ", after " << mode.proxy_after->Describe();
    }
    std::cout << "\n";
    if (undoing_) {
      try {
        const ProxySetting now = ReadProxySetting();
        restored = now.Proxied() == proxy_before_->Proxied();
        std::cout << "  after the failure: " << now.Describe() << "\n";
      } catch (const JobFailure& failure) {
        std::cout << "  " << failure.what() << "\n";
        restored = false;
      }
    }
    std::cout << "network commands: run inside the service by Wine's tools, which change nothing\n";
    return restored;
  }

  int Summarise() {
    server_.reset();
    http_server_.reset();
    std::cout << "\nsummary (core " << core_version_ << ", payload "
              << HumanBytes(options_.payload_bytes) << ", connections " << ConnectionRoute()
              << ")\n";
    std::cout << "  server delay before connecting: " << server_delay_ms_ << " ms\n";
    for (const ModeReport& mode : modes_) {
      std::cout << "  " << mode.name << " mode:\n"
                << "    start to CONNECTED: " << Fixed(mode.start_to_connected_seconds, 3)
                << " s (the session's fixed pauses: "
                << Fixed(FixedPauseSeconds(mode.proxy_only), 3)
                << " s), to its SOCKS inbound accepting: " << Fixed(mode.start_to_socks_seconds, 3)
                << " s\n"
                << "    moved " << kTransfersPerMeasure * options_.payload_bytes
                << " bytes down; reported totals: up " << mode.reported_up << ", down "
                << mode.reported_down << "\n"
                << "    connected delay: "
                << DelayText(mode.connected_delay_ms,
                             ConnectedDelayMeasured(mode.proxy_only, ThroughService()))
                << "\n"
                << "    throughput: "
                << HumanBytes(static_cast<std::uint64_t>(mode.transfer.bytes_per_second))
                << "/s through the tunnel, "
                << HumanBytes(static_cast<std::uint64_t>(mode.direct.bytes_per_second))
                << "/s straight (ratio "
                << Fixed(mode.transfer.bytes_per_second / mode.direct.bytes_per_second, 3) << ")\n"
                << "    status period over " << mode.period.intervals << " intervals: min "
                << Fixed(mode.period.min_ms, 0) << " ms, max " << Fixed(mode.period.max_ms, 0)
                << " ms, mean " << Fixed(mode.period.mean_ms, 1) << " ms\n";
    }
    if (!ReportJournal()) {
      std::cout << "main job failed: a recorded network change was not undone\n";
      return 1;
    }
    std::cout << "main job passed\n";
    return 0;
  }

  Options options_;
  platform::Platform& platform_;
  fs::path work_;
  std::uint16_t http_port_ = 0;
  std::uint16_t socks_port_ = 0;
  std::optional<LocalProgram> http_server_;
  std::optional<LocalProgram> server_;
  std::optional<HostDriver> host_;
  std::string core_version_;
  std::optional<ProxySetting> proxy_before_;
  int server_delay_ms_ = -1;
  bool session_started_ = false;
  std::string last_state_;
  std::optional<Clock::time_point> first_connected_;
  std::vector<StatusEvent> mode_events_;
  std::vector<ModeReport> modes_;
  std::vector<std::string> recent_log_;
  std::atomic<bool> interrupted_{false};
  bool undoing_ = false;
};

int Run(const std::vector<std::string>& arguments) {
  std::optional<Options> options;
  try {
    options = ParseOptions(arguments);
  } catch (const std::exception&) {
    options.reset();
  }
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  return MainJob(std::move(*options)).Run();
}

}  // namespace
}  // namespace corvane::main_job

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  return corvane::main_job::Run(corvane::platform::Utf8Arguments(argc, argv));
}
