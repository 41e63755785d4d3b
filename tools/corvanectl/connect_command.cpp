#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"
#include "corvane/engine/vpn_engine.h"
#include "corvane/platform/termination.h"
#include "status_line.h"

namespace corvane::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// Why the connection is to end; the first reason given wins.
class EndRequest {
 public:
  void Request(const char* reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = reason;
    changed_.notify_all();
  }
  // The reason, once there is one, or nullopt when `until` passes first.
  std::optional<const char*> WaitUntil(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return reason_.has_value(); });
    return reason_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<const char*> reason_;
};

constexpr char kUserEnded[] = "disconnect requested";
constexpr char kSessionEnded[] = "the connection ended on its own";

// A line of input, or the end of input, ends the connection. The reader blocks in the read for as
// long as input stays open, so nobody waits for it: it is detached and holds its own share of the
// request.
void WatchStandardInput(std::shared_ptr<EndRequest> end) {
  std::thread([end = std::move(end)] {
    std::string line;
    std::getline(std::cin, line);
    end->Request(kUserEnded);
  }).detach();
}

}  // namespace

int Connect(const Arguments& args) {
  const bool proxy_only = !args.empty() && args[0] == "--proxy-only";
  if (args.size() != (proxy_only ? 2u : 1u)) return Usage();
  const std::optional<std::string> config = ReadConfigurationFile(args.back());
  if (!config) return 2;

  LogToStandardError log;
  auto end = std::make_shared<EndRequest>();
  platform::TerminationRequests termination([end] { end->Request(kUserEnded); });
  VpnEngine& engine = VpnEngine::Instance();
  engine.SetUnexpectedExitCallback([end] { end->Request(kSessionEnded); });

  std::string error;
  const Clock::time_point asked = Clock::now();
  const bool started = engine.Start(*config, proxy_only, &error);
  if (!started) {
    if (!proxy_only) engine.ForceCleanup();
    termination.ReadyToEnd();
    std::fprintf(stderr, "corvanectl: %s\n", error.empty() ? "could not connect" : error.c_str());
    return 1;
  }
  const Clock::time_point connected = Clock::now();
  std::fprintf(
      stderr, "connected in %lld ms; Enter, Ctrl-C or the end of input disconnects\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(connected - asked).count()));
  WatchStandardInput(end);

  std::uint64_t last_up = 0;
  std::uint64_t last_down = 0;
  Clock::time_point next_line = connected + std::chrono::seconds(1);
  std::optional<const char*> reason;
  while (!(reason = end->WaitUntil(next_line))) {
    if (!engine.IsRunning()) end->Request(kSessionEnded);
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    engine.GetStats(up, down);
    const bool ready = proxy_only || engine.IsTunnelReady();
    const tools::StatusReading reading{
        ready ? "CONNECTED" : "CONNECTING",
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connected).count(),
        up >= last_up ? up - last_up : up,
        down >= last_down ? down - last_down : down,
        up,
        down};
    std::printf("%s\n", tools::FormatStatusLine(reading).c_str());
    std::fflush(stdout);
    last_up = up;
    last_down = down;
    next_line += std::chrono::seconds(1);
  }

  // The stop undoes every change the session made, whichever way it ended. The TUN clean-up ends
  // this account's cores of the core folder, so it is not run for a proxy session, which has its
  // own.
  engine.SetUnexpectedExitCallback(nullptr);
  engine.Stop();
  if (!proxy_only) engine.ForceCleanup();
  termination.ReadyToEnd();
  std::fprintf(stderr, "disconnected (%s); changes undone\n", *reason);
  return *reason == kSessionEnded ? 1 : 0;
}

}  // namespace corvane::ctl
