// Stand-in for tun2socks, started by the TUN-mode session in tests. It checks the command line
// the session builds, "brings up" the adapter and runs until it is ended; no traffic moves.
//
//   tun2socks -device tun://NAME -proxy socks5://HOST:PORT [-loglevel LEVEL]
//
// On Linux the adapter is an entry in the development adapter registry that the Linux adapters
// backend reads: a file named NAME in $CORVANE_ADAPTER_REGISTRY (default
// /var/tmp/corvane/adapters) holding this process's id. Windows has no such registry and Wine
// cannot create adapters, so there the stand-in only logs.
//
// Switches, read from the environment:
//   CORVANE_TUN2SOCKS_EXIT_AFTER_MS=N  ends with exit code 1 N ms after the adapter came up
//                                      (taking it down again), so a session sees it up first;
//                                      with the next switch or on Windows, N ms after the start
//   CORVANE_TUN2SOCKS_NO_ADAPTER=1     never brings the adapter up, just runs (Linux)
//
// Exit codes: 0 after SIGTERM, SIGINT or SIGHUP (the adapter is taken down first); 1 at the end
// of CORVANE_TUN2SOCKS_EXIT_AFTER_MS or when the adapter is held by another live process;
// 2 for a command line or switch it refuses.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they rely on.
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Pipes are block-buffered; a caller waiting for a line must get it when it is printed.
void Log(std::ostream& stream, std::string_view text) {
  stream << "tun2socks stand-in: " << text << std::endl;
}

int Refuse(std::string_view why) {
  Log(std::cerr, why);
  Log(std::cerr, "usage: tun2socks -device tun://NAME -proxy socks5://HOST:PORT [-loglevel LEVEL]");
  return kExitUsage;
}

struct Arguments {
  std::string adapter;
  std::string proxy;
  std::string loglevel = "info";
};

std::optional<unsigned long> ParseNumber(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// Empty on success, else why the command line is refused.
std::string Parse(int argc, char** argv, Arguments& out) {
  bool have_device = false;
  bool have_proxy = false;
  bool have_loglevel = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    if (const std::size_t equals = flag.find('='); equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.erase(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "no value after " + flag;
    }
    if (flag.starts_with("--")) flag.erase(0, 1);

    if (flag == "-device" && !have_device) {
      constexpr std::string_view kScheme = "tun://";
      if (!value.starts_with(kScheme)) return "device is not tun://NAME: " + value;
      out.adapter = value.substr(kScheme.size());
      // The name becomes a file name in the registry.
      if (out.adapter.empty() || out.adapter == "." || out.adapter == ".." ||
          out.adapter.find_first_of("/\\:") != std::string::npos) {
        return "unusable adapter name: " + value;
      }
      have_device = true;
    } else if (flag == "-proxy" && !have_proxy) {
      constexpr std::string_view kScheme = "socks5://";
      const std::size_t colon = value.rfind(':');
      if (!value.starts_with(kScheme) || colon == std::string::npos || colon < kScheme.size() + 1) {
        return "proxy is not socks5://HOST:PORT: " + value;
      }
      const std::optional<unsigned long> port =
          ParseNumber(std::string_view(value).substr(colon + 1));
      if (!port || *port == 0 || *port > 65535) return "bad proxy port: " + value;
      out.proxy = value;
      have_proxy = true;
    } else if (flag == "-loglevel" && !have_loglevel) {
      if (value != "debug" && value != "info" && value != "warning" && value != "warn" &&
          value != "error" && value != "silent") {
        return "unknown loglevel: " + value;
      }
      out.loglevel = value;
      have_loglevel = true;
    } else {
      return "unknown or repeated argument: " + flag;
    }
  }
  if (!have_device) return "-device is missing";
  if (!have_proxy) return "-proxy is missing";
  return "";
}

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  return std::string(value);
}

#if defined(_WIN32)

std::uint64_t OwnProcessId() { return GetCurrentProcessId(); }

// Windows ends the stand-in with TerminateProcess, which no code of ours outlives; only the
// switch's deadline needs waiting for.
int RunUntilEnded(std::optional<unsigned long> exit_after_ms) {
  if (exit_after_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*exit_after_ms));
    return -1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#else

std::uint64_t OwnProcessId() { return static_cast<std::uint64_t>(getpid()); }

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The signal that ended the wait, or -1 when the deadline passed. The signals are blocked from
// the start and taken synchronously, so the registry file can be removed in plain code.
int RunUntilEnded(std::optional<unsigned long> exit_after_ms) {
  const sigset_t set = EndingSignals();
  if (!exit_after_ms) {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    return signal_number;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(*exit_after_ms);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return -1;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds.count());
    wait.tv_nsec = static_cast<long>((left - seconds).count());
    const int signal_number = sigtimedwait(&set, nullptr, &wait);
    if (signal_number > 0) return signal_number;
    // EAGAIN: the deadline; EINTR: some other signal. The loop tells them apart.
  }
}

bool ProcessLives(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint64_t> ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return {};
  const std::optional<unsigned long> pid = ParseNumber(text);
  if (!pid) return {};
  return static_cast<std::uint64_t>(*pid);
}

std::filesystem::path RegistryDirectory() {
  const std::optional<std::string> configured = Environment("CORVANE_ADAPTER_REGISTRY");
  if (configured && !configured->empty()) return *configured;
  return "/var/tmp/corvane/adapters";
}

// Empty on success, else why the adapter could not be brought up.
std::string RegisterAdapter(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return "cannot create " + file.parent_path().string() + ": " + error.message();
  if (const std::optional<std::uint64_t> holder = ReadPid(file);
      holder && *holder != OwnProcessId() && ProcessLives(*holder)) {
    return "adapter " + file.filename().string() + " is held by live process " +
           std::to_string(*holder);
  }
  // Written aside and renamed into place, so a reader never sees a partly written id.
  const std::filesystem::path temporary = file.string() + ".tmp-" + std::to_string(OwnProcessId());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << OwnProcessId();
    if (!out.flush()) return "cannot write " + temporary.string();
  }
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return "cannot register " + file.string();
  }
  return "";
}

// Only our own entry goes: another process may have taken the name over in the meantime.
void UnregisterAdapter(const std::filesystem::path& file) {
  if (ReadPid(file) != OwnProcessId()) return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The real program writes bare line feeds; so do we, so that readers see what they will get.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
  // Before anything else, so that an early SIGTERM is held for the wait instead of killing us
  // with the registry file in place.
  const sigset_t ending = EndingSignals();
  sigprocmask(SIG_BLOCK, &ending, nullptr);
#endif

  Arguments arguments;
  if (const std::string refused = Parse(argc, argv, arguments); !refused.empty()) {
    return Refuse(refused);
  }
  std::optional<unsigned long> exit_after_ms;
  if (const auto text = Environment("CORVANE_TUN2SOCKS_EXIT_AFTER_MS")) {
    exit_after_ms = ParseNumber(*text);
    if (!exit_after_ms) return Refuse("CORVANE_TUN2SOCKS_EXIT_AFTER_MS is not a number: " + *text);
  }
  const bool no_adapter = Environment("CORVANE_TUN2SOCKS_NO_ADAPTER").value_or("") == "1";

  std::ostringstream started;
  started << "pid " << OwnProcessId() << ", loglevel " << arguments.loglevel;
  Log(std::cout, started.str());

#if defined(_WIN32)
  (void)no_adapter;
  Log(std::cout, "device " + arguments.adapter + " requested (no adapter is created here), proxy " +
                     arguments.proxy);
#else
  const std::filesystem::path entry = RegistryDirectory() / arguments.adapter;
  if (no_adapter) {
    Log(std::cout, "device " + arguments.adapter +
                       " left down (CORVANE_TUN2SOCKS_NO_ADAPTER), proxy " + arguments.proxy);
  } else {
    if (const std::string failed = RegisterAdapter(entry); !failed.empty()) {
      Log(std::cerr, failed);
      return kExitFailed;
    }
    Log(std::cout, "device " + arguments.adapter + " up, proxy " + arguments.proxy);
  }
#endif
  Log(std::cerr, "forwarding nothing: traffic is not relayed by the stand-in");

  const int ended_by = RunUntilEnded(exit_after_ms);
#if !defined(_WIN32)
  if (!no_adapter) UnregisterAdapter(entry);
#endif
  if (ended_by < 0) {
    Log(std::cerr, "exiting after CORVANE_TUN2SOCKS_EXIT_AFTER_MS=" +
                       std::to_string(exit_after_ms.value_or(0)));
    return kExitFailed;
  }
  Log(std::cout, "signal " + std::to_string(ended_by) + ", device " + arguments.adapter + " down");
  return kExitDone;
}
