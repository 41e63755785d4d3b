// The stand-ins for the Xray core and tun2socks, started the way the session starts them:
// through the process port, with Windows command-line text. The core behind the `xray` front is
// v2ray: Debian's on Linux, under Wine the Windows build made from Debian's Go sources; the
// scripted Windows core and tun2socks are our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>

#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core_traffic.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using platform::DefaultPlatform;
using platform::LaunchRequest;
using platform::OutputCapture;
using platform::OutputPipe;
using platform::Process;
using platform::QuoteWindowsArgument;
using platform::ReadResult;
using std::chrono::milliseconds;

// Every wait is bounded by this; a stand-in that hangs fails the test instead of stalling it.
constexpr milliseconds kBound(20000);

std::string StandIn(const std::string& name) {
  const std::string directory = DefaultPlatform().paths.ExecutableDirectory();
#if defined(_WIN32)
  return directory + "\\stand_ins\\" + name + ".exe";
#else
  return directory + "/stand_ins/" + name;
#endif
}

// Every platform's process port takes one Windows-style command line, so the program path is
// quoted and the argument text is appended verbatim after one blank. Empty arguments add nothing,
// so Command("xray", "") is just the quoted path. Callers must quote any paths inside `arguments`
// themselves, as Quoted does.
std::string Command(const std::string& program, const std::string& arguments) {
  return QuoteWindowsArgument(StandIn(program)) + (arguments.empty() ? "" : " " + arguments);
}

// u8string yields char8_t, so the bytes are copied into a plain std::string. This keeps non-ASCII
// names, such as the folder in the Windows code-page test, as UTF-8 instead of passing them
// through a narrow code page.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Quoting keeps a path with blanks, such as "tun config.json" or "corvane front table", inside one
// argument of the command line.
std::string Quoted(const fs::path& path) { return QuoteWindowsArgument(Utf8(path)); }

void WriteFile(const fs::path& path, const std::string& text) {
  // Binary mode writes the text byte for byte, with no newline translation on Windows. The stream
  // is a temporary, so the file is closed and complete before the call returns. A failure to open
  // goes unreported; the later read or validation then shows it.
  std::ofstream(path, std::ios::binary) << text;
}

// Reads a pipe on a thread of its own until the pipe ends, so that a child never blocks on a
// full pipe while the test waits for something else.
class PipeCollector {
 public:
  // The reader thread starts in the initializer list and uses pipe_ at once. Member order makes
  // this work: pipe_ is declared before thread_, so it is already set.
  explicit PipeCollector(std::unique_ptr<OutputPipe> pipe)
      : pipe_(std::move(pipe)), thread_([this] { Collect(); }) {}
  ~PipeCollector() {
    // Collect checks stop_ between reads of at most 100 ms, so the join below waits at most about
    // one read slice for a child that keeps writing. If the pipe has already ended, the thread has
    // left its loop and the join returns at once.
    stop_ = true;
    thread_.join();
  }
  PipeCollector(const PipeCollector&) = delete;
  PipeCollector& operator=(const PipeCollector&) = delete;

  // Waits until the text so far satisfies `holds` (false once the pipe has ended without it).
  template <typename Predicate>
  bool WaitUntil(Predicate holds, milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    // Collect notifies after every chunk and at the end, and the predicate is rechecked each time
    // under the mutex. The final `&& holds(text_)` makes a pipe that ended without the text return
    // false at once, instead of waiting out the bound. A timeout without a match is false as well.
    return changed_.wait_for(lock, bound, [&] { return holds(text_) || ended_; }) && holds(text_);
  }
  // Matches anywhere in everything gathered so far. Text printed before the call therefore counts,
  // and a needle split across two reads is still found once both parts have arrived.
  bool WaitFor(std::string_view needle, milliseconds bound = kBound) {
    return WaitUntil(
        [needle](const std::string& text) { return text.find(needle) != std::string::npos; },
        bound);
  }
  // True once Collect has seen the pipe end, or found no pipe at all. False if the bound passes
  // first.
  bool WaitForEnd(milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ended_; });
  }
  std::string Text() {
    // Returns a copy taken under the lock, so the caller can look at it while the reader thread
    // keeps appending.
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  // A null pipe counts as ended on the first pass, so waits on it return at once.
  void Collect() {
    std::array<char, 4096> buffer{};
    while (!stop_) {
      const ReadResult read =
          pipe_ ? pipe_->Read(buffer, milliseconds(100)) : ReadResult{ReadResult::Status::kEnd, 0};
      // A timeout skips the lock and the notify. The loop then checks stop_ again, which is what
      // lets the destructor end the thread.
      if (read.status == ReadResult::Status::kTimeout) continue;
      std::lock_guard lock(mutex_);
      if (read.status == ReadResult::Status::kData) {
        text_.append(buffer.data(), read.size);
      } else {
        ended_ = true;
      }
      changed_.notify_all();
      // Stops reading after the end, so nothing is read from a pipe that has closed.
      if (ended_) break;
    }
  }

  std::unique_ptr<OutputPipe> pipe_;
  // Guards text_ and ended_, which the reader thread writes and the waiting test thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  // Atomic because the destructor sets it without taking mutex_ while Collect reads it in its
  // loop.
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts with everything above in place
};

// A started stand-in with both output streams collected. Ended, if still running, when the
// object goes, so no test leaves a process behind.
class Child {
 public:
  // With kSeparate, standard output and standard error come back as two pipes, and each gets its
  // own collector. A child that fills one stream therefore never blocks while the test waits on
  // the other.
  explicit Child(const std::string& command_line) {
    platform::LaunchOutcome launched =
        DefaultPlatform().processes.Launch(LaunchRequest{command_line, OutputCapture::kSeparate});
    system_error_ = launched.system_error;
    process_ = std::move(launched.process);
    // If the launch fails, process_ stays null and system_error_ keeps the platform's code. The
    // accessors below dereference without checks, so callers test started() first.
    if (process_) {
      out_ = std::make_unique<PipeCollector>(process_->TakeStdout());
      err_ = std::make_unique<PipeCollector>(process_->TakeStderr());
    }
  }
  ~Child() {
    // Only a child that is still running is ended, with a bounded wait. Members are destroyed
    // after this body in reverse order: err_ and out_ first, which join their threads, then
    // process_.
    if (process_ && process_->IsRunning()) {
      process_->Terminate(1);
      process_->WaitForExit(kBound);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return process_ != nullptr; }
  std::uint32_t system_error() const { return system_error_; }
  Process& process() { return *process_; }
  PipeCollector& out() { return *out_; }
  PipeCollector& err() { return *err_; }

  // The exit code once the child has ended and both streams have been read to their ends
  // (nothing, when either did not happen within the bound).
  std::optional<std::uint32_t> Finish() {
    // Waits for the exit first, then for both pipes to end, so Text() then holds everything the
    // child wrote. Each wait has its own kBound, so a call can take up to three bounds.
    if (!process_->WaitForExit(kBound)) return std::nullopt;
    const bool out_ended = out_->WaitForEnd();
    const bool err_ended = err_->WaitForEnd();
    if (!out_ended || !err_ended) return std::nullopt;
    return process_->ExitCode();
  }

 private:
  std::unique_ptr<Process> process_;
  std::uint32_t system_error_ = 0;
  std::unique_ptr<PipeCollector> out_;
  std::unique_ptr<PipeCollector> err_;
};

struct Outcome {
  // Empty when the launch failed or the child did not finish within the bounds.
  std::optional<std::uint32_t> exit_code;
  std::string out;
  std::string err;
};

// Runs a stand-in to its end.
Outcome RunToEnd(const std::string& command_line) {
  // If the launch fails, the failure is recorded and an Outcome with no exit code comes back.
  // Callers that assert on has_value() then stop instead of reading a code that does not exist.
  Child child(command_line);
  if (!child.started()) {
    ADD_FAILURE() << "cannot start " << command_line << ": " << child.system_error();
    return {};
  }
  Outcome outcome;
  outcome.exit_code = child.Finish();
  EXPECT_TRUE(outcome.exit_code.has_value()) << command_line << " did not end";
  // The text is read even when the child did not finish, so the failure messages still show
  // whatever it printed.
  outcome.out = child.out().Text();
  outcome.err = child.err().Text();
  return outcome;
}

// Sets an environment variable of this process (children inherit it) for the object's life.
class ScopedEnvironment {
 public:
  // The old value is kept, or none if the variable was unset. The destructor then restores the
  // exact state: a variable that was unset before is removed again, not left empty.
  ScopedEnvironment(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    // This process's environment is changed, so a child launched afterwards inherits the value.
    // Nested scopes for the same name must end in reverse order.
    Set(value);
  }
  ~ScopedEnvironment() { Set(previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
#if defined(_WIN32)
    // Children get the Win32 block; std::getenv reads the C runtime's copy. Both are set.
    SetEnvironmentVariableA(name_.c_str(), value ? value->c_str() : nullptr);
    // An empty value given to _putenv_s removes the variable from the C runtime's copy. A null
    // value given to SetEnvironmentVariableA removes it from the Win32 block. So nullopt means
    // unset in both.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> previous_;
};

// Splits on '\n' without adding an empty entry for a final newline. "a\nb\n" gives {"a", "b"}, ""
// gives no lines, and "\n\nx" gives {"", "", "x"}. A '\r' before the newline stays in the line;
// Trim removes it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Strips leading blanks and tabs, and trailing blanks and carriage returns. A CRLF-ended line such
// as "  {\r" compares as "{".
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

bool AllDigits(std::string_view text) {
  // Empty text is not a number, so a value member with no digits after it is rejected. There is no
  // sign handling.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of counter `name` in either printed form of statsquery.
std::optional<std::uint64_t> Counter(const std::string& text, std::string_view name) {
  // The key ends with the name's closing quote, so a name that is only a prefix of a longer one
  // does not match. The search finds the first listing of the name, in either form.
  const std::string key = "\"name\": \"" + std::string(name) + "\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::string value_key = "\"value\": ";
  // Takes the first value member after the name. In both forms this is the same entry's value:
  // `"name": "x", "value": 42` and the per-line form with the comma at the end of the name line
  // both give 42.
  const std::size_t value = text.find(value_key, at + key.size());
  if (value == std::string::npos) return std::nullopt;
  std::size_t end = value + value_key.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string digits = text.substr(value + value_key.size(), end - value - value_key.size());
  if (!AllDigits(digits)) return std::nullopt;
  return std::stoull(digits);
}

// Checks the one-line form: a single line holding {"stat": [...]}.
void ExpectOneLineForm(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  // Lines drops a final newline, so `{"stat": [...]}` followed by "\n" counts as exactly one line.
  // ASSERT_EQ returns from this void helper before lines[0] is used.
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(lines[0].starts_with("{\"stat\": [")) << text;
  EXPECT_TRUE(lines[0].ends_with("]}")) << text;
}

// Checks the per-line form for counter `name`: its "name" member on a line of its own and its
// "value" member, a plain number, on the next. Returns the value.
std::optional<std::uint64_t> PerLineCounter(const std::string& text, std::string_view name) {
  const std::vector<std::string> lines = Lines(text);
  // The shortest per-line output has at least three lines: "{", then `"stat": [`, then the closing
  // "}".
  EXPECT_GE(lines.size(), 3u) << text;
  if (lines.size() < 3) return std::nullopt;
  EXPECT_EQ(Trim(lines.front()), "{") << text;
  EXPECT_EQ(Trim(lines[1]), "\"stat\": [") << text;
  EXPECT_EQ(Trim(lines.back()), "}") << text;
  const std::string name_line = "\"name\": \"" + std::string(name) + "\",";
  // Starting at 1 keeps lines[i - 1] in range, and `i + 1 < size` keeps the value line in range. A
  // name line looks like `"name": "outbound>>>proxy>>>traffic>>>uplink",` and is followed by
  // `"value": 5000`, which returns 5000.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (Trim(lines[i]) != name_line) continue;
    EXPECT_EQ(Trim(lines[i - 1]), "{") << text;
    const std::string value_line = Trim(lines[i + 1]);
    const std::string value_key = "\"value\": ";
    EXPECT_TRUE(value_line.starts_with(value_key)) << text;
    // std::min keeps substr from throwing when the value line is shorter than its key. That case
    // gives empty digits, which AllDigits rejects.
    const std::string digits = value_line.substr(std::min(value_key.size(), value_line.size()));
    EXPECT_TRUE(AllDigits(digits)) << value_line;
    if (!AllDigits(digits)) return std::nullopt;
    return std::stoull(digits);
  }
  return std::nullopt;
}

// The names the per-line form lists.
std::vector<std::string> PerLineNames(const std::string& text) {
  std::vector<std::string> names;
  const std::string key = "\"name\": \"";
  for (const std::string& line : Lines(text)) {
    const std::string trimmed = Trim(line);
    // Only lines shaped like the per-line name member match. A one-line output adds nothing,
    // because its single line starts with `{"stat"`.
    if (trimmed.starts_with(key) && trimmed.ends_with("\",")) {
      // Drops the key in front and the closing quote and comma at the end (the 2). `"name":
      // "a>>>downlink",` gives `a>>>downlink`.
      names.push_back(trimmed.substr(key.size(), trimmed.size() - key.size() - 2));
    }
  }
  return names;
}

std::string Validate(const fs::path& config) {
  // The validation command line the session uses: the front checks the file and prints a verdict,
  // with no core left running.
  return Command("xray", "run -test -config " + Quoted(config));
}

// The counter names the core reports for the outbound tagged "proxy". The tests read them in both
// printed forms.
constexpr std::string_view kProxyUplink = "outbound>>>proxy>>>traffic>>>uplink";
constexpr std::string_view kProxyDownlink = "outbound>>>proxy>>>traffic>>>downlink";

// ---------------------------------------------------------------------------------------------
// Both platforms: the parts of the contracts that do not depend on a real core.

TEST(XrayStandIn, VersionCommandStartsWithTheVersionLine) {
  // Only the start of the first line is fixed: "Xray ", then some text containing " (". Later
  // lines may hold anything.
  const Outcome outcome = RunToEnd(Command("xray", "version"));
  EXPECT_EQ(outcome.exit_code, 0u) << outcome.err;
  const std::vector<std::string> lines = Lines(outcome.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Xray ")) << lines[0];
  EXPECT_NE(lines[0].find(" ("), std::string::npos) << lines[0];
}

// "Xray", white space, then a dotted three-part number.
bool HasXrayVersion(const std::string& text) {
  // Tries each occurrence of "Xray", searching again from the next character, so text with "Xray"
  // in several places is still scanned to its end.
  for (std::size_t at = text.find("Xray"); at != std::string::npos;
       at = text.find("Xray", at + 1)) {
    std::size_t i = at + 4;
    // At least one blank or tab must follow, so "Xray4.34.0" and "Xrays 1.2.3" are skipped.
    if (i >= text.size() || (text[i] != ' ' && text[i] != '\t')) continue;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    int parts = 0;
    // Reads up to three digit groups joined by dots; anything may follow the third. "Xray 4.34.0
    // (x)" reaches three parts. "Xray 4.34" stops after two groups, because no dot follows 34.
    while (parts < 3) {
      const std::size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == digits) break;
      ++parts;
      if (parts < 3) {
        if (i >= text.size() || text[i] != '.') break;
        ++i;
      }
    }
    if (parts == 3) return true;
  }
  return false;
}

TEST(XrayStandIn, DashVersionNamesXrayAndAThreePartNumber) {
  const Outcome outcome = RunToEnd(Command("xray", "-version"));
  EXPECT_EQ(outcome.exit_code, 0u) << outcome.err;
  EXPECT_TRUE(HasXrayVersion(outcome.out)) << outcome.out;
  // "version" is not a digit group, so this text must fail. That shows the helper can reject a
  // version.
  EXPECT_FALSE(HasXrayVersion("Xray version 4.34")) << "the check itself must be able to fail";
}

TEST(XrayStandIn, RefusesCommandLinesOutsideTheContract) {
  // Each line lacks a required part, has an extra or unknown one, or gives a flag without its
  // value. Examples are a statsquery with no server, an empty pattern with no server, and the
  // reset switch.
  const std::string cases[] = {
      "",
      "frobnicate",
      "run",
      "run -test",
      "run -test -config",
      "run -test -config a.json -extra",
      "api",
      "api statsquery",
      "api statsquery -pattern \"\"",
      "api stats -server=127.0.0.1:10086",
      "api statsquery -server=127.0.0.1:10086 -reset",
      "version extra",
  };
  for (const std::string& arguments : cases) {
    const Outcome outcome = RunToEnd(Command("xray", arguments));
    // Exit code 2 with "usage" on standard error is the front's answer to every command line it
    // does not accept.
    EXPECT_EQ(outcome.exit_code, 2u) << "xray " << arguments << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find("usage"), std::string::npos) << arguments;
  }
}

TEST(Tun2socksStandIn, RefusesArgumentsOutsideTheContract) {
  const std::string cases[] = {
      "",
      "-device tun://Corvane",
      "-proxy socks5://127.0.0.1:1080",
      "-device tun://Corvane -proxy socks5://127.0.0.1:1080 -loglevel chatty",
      "-device tun://Corvane -proxy socks5://127.0.0.1:1080 -loglevel",
      "-device tun://Corvane -proxy socks5://127.0.0.1:1080 -mtu 1500",
      "-device tun://Corvane -device tun://Other -proxy socks5://127.0.0.1:1080",
      "-device Corvane -proxy socks5://127.0.0.1:1080",
      "-device tun:// -proxy socks5://127.0.0.1:1080",
      "-device tun://../Corvane -proxy socks5://127.0.0.1:1080",
      "-device tun://Corvane -proxy http://127.0.0.1:1080",
      "-device tun://Corvane -proxy socks5://127.0.0.1",
      "-device tun://Corvane -proxy socks5://127.0.0.1:0",
      "-device tun://Corvane -proxy socks5://127.0.0.1:65536",
      "-device tun://Corvane -proxy socks5://:1080",
  };
  TempDirectory registry("corvane-registry");
  const ScopedEnvironment scoped("CORVANE_ADAPTER_REGISTRY", registry.Utf8());
  for (const std::string& arguments : cases) {
    const Outcome outcome = RunToEnd(Command("tun2socks", arguments));
    EXPECT_EQ(outcome.exit_code, 2u) << "tun2socks " << arguments << "\n" << outcome.out;
    EXPECT_NE(outcome.err.find("usage"), std::string::npos) << arguments;
  }
  // Every case above was refused, so no adapter entry may exist.
  EXPECT_TRUE(fs::is_empty(registry.path())) << "a refused command line brings nothing up";
}

std::string Tun2socksArguments(int port) {
  // The blank-separated flag form. RunsUntilTerminated uses the -flag=value form instead.
  return "-device tun://Corvane -proxy socks5://127.0.0.1:" + std::to_string(port) +
         " -loglevel info";
}

TEST(Tun2socksStandIn, ExitAfterSwitchEndsItWithCodeOne) {
  TempDirectory registry("corvane-registry");
  const ScopedEnvironment scoped_registry("CORVANE_ADAPTER_REGISTRY", registry.Utf8());
  for (const char* after : {"0", "300"}) {
    // Set inside the loop, so each pass launches with its own value, and the variable is restored
    // at the end of each pass.
    const ScopedEnvironment scoped("CORVANE_TUN2SOCKS_EXIT_AFTER_MS", after);
    const Outcome outcome = RunToEnd(Command("tun2socks", Tun2socksArguments(10808)));
    EXPECT_EQ(outcome.exit_code, 1u) << after;
    EXPECT_NE(outcome.out.find("device Corvane"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("socks5://127.0.0.1:10808"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("CORVANE_TUN2SOCKS_EXIT_AFTER_MS=" + std::string(after)),
              std::string::npos)
        << outcome.err;
    // The entry is named after the device, and it must be gone once the run has ended.
    EXPECT_FALSE(fs::exists(registry.path() / "Corvane")) << "its adapter goes with it";
  }
}

TEST(Tun2socksStandIn, RefusesAnExitAfterValueThatIsNoNumber) {
  const ScopedEnvironment scoped("CORVANE_TUN2SOCKS_EXIT_AFTER_MS", "soon");
  // A delay that is not a number is refused with code 2, and the message on standard error repeats
  // the value it could not read.
  const Outcome outcome = RunToEnd(Command("tun2socks", Tun2socksArguments(10808)));
  EXPECT_EQ(outcome.exit_code, 2u);
  EXPECT_NE(outcome.err.find("soon"), std::string::npos) << outcome.err;
}

TEST(Tun2socksStandIn, RunsUntilTerminated) {
  TempDirectory registry("corvane-registry");
  const ScopedEnvironment scoped_registry("CORVANE_ADAPTER_REGISTRY", registry.Utf8());
  Child child(Command("tun2socks",
                      "-device=tun://Corvane -proxy=socks5://127.0.0.1:2080 "
                      "-loglevel=warning"));
  ASSERT_TRUE(child.started()) << child.system_error();
  // The newline after the port shows the port was printed whole. The proxy, the log level and a
  // line on standard error are all awaited before the liveness check.
  EXPECT_TRUE(child.out().WaitFor("proxy socks5://127.0.0.1:2080\n")) << child.out().Text();
  EXPECT_TRUE(child.err().WaitFor("\n")) << "a line on standard error too";
  EXPECT_TRUE(child.out().WaitFor("loglevel warning")) << child.out().Text();
  // False from a 300 ms wait means the child is still running, which is the point of this test: it
  // does not end by itself.
  EXPECT_FALSE(child.process().WaitForExit(milliseconds(300)));
  EXPECT_TRUE(child.process().Terminate(1));
  EXPECT_TRUE(child.process().WaitForExit(kBound));
}

// ---------------------------------------------------------------------------------------------
// Both platforms: `xray` over the real core (Debian's v2ray on Linux; under Wine the v2ray.exe
// and v2ctl.exe built from Debian's Go sources, next to xray.exe).

bool V2rayInstalled() {
#if defined(_WIN32)
  return fs::exists(StandIn("v2ray")) && fs::exists(StandIn("v2ctl"));
#else
  // Both programs must be in the same directory: v2ray in one directory and v2ctl in the other
  // does not count.
  for (const char* directory : {"/usr/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(directory) / "v2ray") && fs::exists(fs::path(directory) / "v2ctl")) {
      return true;
    }
  }
  return false;
#endif
}

constexpr const char* kNoV2ray =
    "the v2ray core is missing: scripts/install-deps.sh installs Debian's package, the Windows "
    "build makes v2ray.exe and v2ctl.exe next to xray.exe";

// Each call asks the platform port for one loopback port. The tests call it once for every port
// they need.
std::uint16_t FreePort() { return DefaultPlatform().sockets.FindFreeLoopbackPort(); }

// A configuration of the shape the TUN-mode session writes: Xray's stats, policy, api, dns
// and routing blocks and a dokodemo-door API inbound, plus a SOCKS inbound, with "proxy" a
// freedom outbound so that traffic stays on loopback.
std::string TunShapedConfig(std::uint16_t socks_port, std::uint16_t api_port) {
  // The ports are spliced into the raw string. The api inbound routes to the api outbound, the
  // listed addresses and domain route to "direct", and all other TCP and UDP goes to "proxy". Both
  // are freedom outbounds, so echo traffic through the SOCKS inbound reaches the loopback echo
  // server and is counted under "proxy". The policy block turns on the uplink and downlink
  // counters the stats tests read.
  return R"({
"dns": {
  "servers": [
    "8.8.8.8",
    "1.1.1.1"
  ]
},
"api": { "tag": "api", "services": ["StatsService"] },
"policy": { "system": { "statsOutboundUplink": true, "statsOutboundDownlink": true,
                        "statsInboundUplink": true, "statsInboundDownlink": true } },
"stats": {},
"routing": {
  "domainStrategy": "IPIfNonMatch",
  "rules": [
    {
      "type": "field",
      "inboundTag": ["api"],
      "outboundTag": "api"
    },
    {
      "type": "field",
      "ip": ["203.0.113.7"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "domain": ["panel.example.com"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "ip": ["8.8.8.8", "1.1.1.1"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "network": "tcp,udp",
      "outboundTag": "proxy"
    }
  ]
},
  "log": { "loglevel": "info" },
  "inbounds": [
    {
      "tag": "api",
      "port": )" +
         std::to_string(api_port) + R"(,
      "listen": "127.0.0.1",
      "protocol": "dokodemo-door",
      "settings": { "address": "127.0.0.1" }
    },
    {
      "tag": "socks-in",
      "port": )" +
         std::to_string(socks_port) + R"(,
      "listen": "127.0.0.1",
      "protocol": "socks",
      "settings": { "auth": "noauth", "udp": true }
    }
  ],
  "outbounds": [
    { "tag": "proxy", "protocol": "freedom", "settings": {} },
    { "tag": "direct", "protocol": "freedom", "settings": {} },
    { "tag": "block", "protocol": "blackhole", "settings": {} }
  ]
}
)";
}

TEST(XrayOverV2ray, ValidationPassesTheCoresVerdictThrough) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  // Blanks in both the folder and the file name make a quoting mistake on the command line show up
  // as a failure.
  TempDirectory directory("corvane stand-in");  // a blank in the path
  const fs::path good = directory.path() / "tun config.json";
  WriteFile(good, TunShapedConfig(FreePort(), FreePort()));
  const Outcome valid = RunToEnd(Validate(good));
  EXPECT_EQ(valid.exit_code, 0u) << valid.out << valid.err;

  const fs::path truncated = directory.path() / "truncated.json";
  WriteFile(truncated, R"({"inbounds": [)");
  const fs::path unknown = directory.path() / "unknown.json";
  WriteFile(unknown, R"({"inbounds": [{"protocol": "no-such-protocol", "port": 1}]})");
  // Truncated JSON, an unknown protocol and a file that does not exist must each end with some
  // nonzero code. Asserting has_value first makes a hung run fail clearly instead of comparing an
  // empty optional.
  for (const fs::path& bad : {truncated, unknown, directory.path() / "missing.json"}) {
    const Outcome invalid = RunToEnd(Validate(bad));
    ASSERT_TRUE(invalid.exit_code.has_value());
    EXPECT_NE(invalid.exit_code, 0u) << bad;
  }
}

TEST(XrayOverV2ray, AssetsComeFromXrayLocationAsset) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  TempDirectory directory("corvane-assets");
  const fs::path config = directory.path() / "geo.json";
  // geoip:private needs geoip.dat, and the asset folder is the empty temp folder. Validation must
  // therefore fail, and the message must name the full path inside that folder, which shows the
  // location came from XRAY_LOCATION_ASSET.
  WriteFile(config, R"({
  "routing": { "rules": [ { "type": "field", "ip": ["geoip:private"], "outboundTag": "direct" } ] },
  "outbounds": [ { "tag": "direct", "protocol": "freedom", "settings": {} } ]
})");
  const ScopedEnvironment assets("XRAY_LOCATION_ASSET", directory.Utf8());
  const Outcome outcome = RunToEnd(Validate(config));
  EXPECT_NE(outcome.exit_code, 0u);
  EXPECT_NE((outcome.out + outcome.err).find(Utf8(directory.path() / "geoip.dat")),
            std::string::npos)
      << outcome.out << outcome.err;
}

#if !defined(_WIN32)
// The pid of our child is the core's own: the front replaced itself with v2ray.
bool EventuallyNamed(std::uint32_t pid, const std::string& name) {
  // /proc/<pid>/comm holds the process's short name followed by a newline. It is polled every 20
  // ms because the name changes only once the front has handed over.
  const fs::path comm = "/proc/" + std::to_string(pid) + "/comm";
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadWholeFile(comm) == name + "\n") return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}
#endif

TEST(XrayOverV2ray, CoreServesSocksAndCountsTrafficForBothStatsForms) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  TempDirectory directory("corvane-core");
  const std::uint16_t socks_port = FreePort();
  const std::uint16_t api_port = FreePort();
  const fs::path config = directory.path() / "config.json";
  WriteFile(config, TunShapedConfig(socks_port, api_port));

  // Runs the core the way the session does, with -config and the quoted path. The rest of the test
  // needs the SOCKS and api ports both accepting.
  Child core(Command("xray", "-config " + Quoted(config)));
  ASSERT_TRUE(core.started()) << core.system_error();
#if !defined(_WIN32)
  EXPECT_TRUE(EventuallyNamed(core.process().Id(), "v2ray"));
#endif
  ASSERT_TRUE(EventuallyAccepts(socks_port)) << core.out().Text() << core.err().Text();
  ASSERT_TRUE(EventuallyAccepts(api_port));

  EchoServer echo;
  const std::string payload(5000, 'p');
  // 5000 bytes each way through the SOCKS inbound. The freedom "proxy" outbound is what should
  // count them.
  EXPECT_EQ(EchoThroughSocks(socks_port, echo.port(), payload), payload);

  const std::string server = "127.0.0.1:" + std::to_string(api_port);
  // Counters land once the core has moved the bytes; poll until both show them.
  Outcome line_form;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  do {
    line_form = RunToEnd(Command("xray", "api statsquery -server=" + server));
    // Any failing query ends the test at once, since later polls would fail the same way.
    ASSERT_EQ(line_form.exit_code, 0u) << line_form.err;
    // value_or(0) treats a counter that is not listed yet as not reached. The loop stops once both
    // directions reach the payload size.
    if (Counter(line_form.out, kProxyUplink).value_or(0) >= payload.size() &&
        Counter(line_form.out, kProxyDownlink).value_or(0) >= payload.size()) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  // These checks run on the last output whether the loop broke or timed out, so a timeout shows up
  // as failing comparisons with the printed statistics.
  ExpectOneLineForm(line_form.out);
  EXPECT_GE(Counter(line_form.out, kProxyUplink).value_or(0), payload.size()) << line_form.out;
  EXPECT_GE(Counter(line_form.out, kProxyDownlink).value_or(0), payload.size()) << line_form.out;
  // No traffic went through "direct", so its counter must be listed with value 0 rather than left
  // out.
  EXPECT_EQ(Counter(line_form.out, "outbound>>>direct>>>traffic>>>uplink"), 0u)
      << "zero counters are listed with value 0: " << line_form.out;

  const Outcome member_form =
      RunToEnd(Command("xray", "api statsquery -s " + server + " -pattern \"\""));
  ASSERT_EQ(member_form.exit_code, 0u) << member_form.err;
  const std::optional<std::uint64_t> uplink = PerLineCounter(member_form.out, kProxyUplink);
  // value_or(1) on the right means that when the one-line counter is missing, 0 >= 1 fails, so two
  // missing counters cannot pass as 0 >= 0.
  EXPECT_GE(uplink.value_or(0), Counter(line_form.out, kProxyUplink).value_or(1))
      << "cumulative, not reset by the earlier query: " << member_form.out;
  EXPECT_GE(PerLineCounter(member_form.out, kProxyDownlink).value_or(0), payload.size());
  EXPECT_GE(PerLineCounter(member_form.out, "inbound>>>socks-in>>>traffic>>>uplink").value_or(0),
            payload.size())
      << member_form.out;

  // A pattern narrows the listing. Every name printed must end in ">>>downlink", and at least one
  // must be printed.
  const Outcome downlinks =
      RunToEnd(Command("xray", "api statsquery -s " + server + " -pattern downlink"));
  ASSERT_EQ(downlinks.exit_code, 0u) << downlinks.err;
  const std::vector<std::string> names = PerLineNames(downlinks.out);
  EXPECT_FALSE(names.empty()) << downlinks.out;
  for (const std::string& name : names) EXPECT_TRUE(name.ends_with(">>>downlink")) << name;

  EXPECT_TRUE(core.process().Terminate(1));
  EXPECT_TRUE(core.process().WaitForExit(kBound));
  // Once the process has ended, the SOCKS port must stop accepting.
  EXPECT_TRUE(EventuallyRefuses(socks_port)) << "the core has gone with the process";
  // Looked for after the exit: the collectors keep the text, and "started" must have been printed
  // at some point during the run.
  EXPECT_TRUE(core.out().WaitFor("started")) << core.out().Text();
}

TEST(XrayOverV2ray, StatsQueryFailsWhenNoCoreAnswers) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  const Outcome outcome =
      RunToEnd(Command("xray", "api statsquery -server=127.0.0.1:" + std::to_string(FreePort())));
  ASSERT_TRUE(outcome.exit_code.has_value());
  EXPECT_NE(outcome.exit_code, 0u);
  // A failed query must print nothing on standard output and must give its reason on standard
  // error.
  EXPECT_EQ(outcome.out, "") << "no half-made statistics";
  EXPECT_NE(outcome.err, "");
}

TEST(XrayOverV2ray, VersionComesFromTheCore) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  const Outcome outcome = RunToEnd(Command("xray", "version"));
  const std::vector<std::string> lines = Lines(outcome.out);
  ASSERT_FALSE(lines.empty()) << outcome.err;
  // The exact first line the front prints over the installed core: its own version form, and after
  // it in brackets the core it runs over.
  EXPECT_EQ(lines[0], "Xray 4.34.0 (stand-in over V2Ray 4.34.0)");
}

// A configuration whose API has only an address ("api"."listen"), as proxy mode writes it: the
// core gets an inbound there, and the session's file stays as the session wrote it.
std::string ListenOnlyApiConfig(std::uint16_t socks_port, std::uint16_t api_port) {
  // The raw string carries a // comment line, which the front must accept as the core does. The
  // api has only a listen address and no dokodemo inbound; the test checks the core still serves
  // the api there.
  return R"({
  // The core reads comments; the front must too.
  "log": {"loglevel": "warning"},
  "api": {"tag": "api", "listen": "127.0.0.1:)" +
         std::to_string(api_port) + R"(", "services": ["StatsService"]},
  "stats": {},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(socks_port) + R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
}

TEST(XrayOverV2ray, AnApiListenAddressIsServedAndTheSessionsFileStaysAsWritten) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  TempDirectory directory("corvane-api-listen");
  TempDirectory temporary("corvane-front-temp");
  // Where the front would leave a copy of the configuration, if it left one.
  const ScopedEnvironment tmpdir("TMPDIR", temporary.Utf8());
  const ScopedEnvironment tmp("TMP", temporary.Utf8());
  const std::uint16_t socks_port = FreePort();
  const std::uint16_t api_port = FreePort();
  const fs::path config = directory.path() / "proxy config.json";
  const std::string text = ListenOnlyApiConfig(socks_port, api_port);
  WriteFile(config, text);
  {
    Child core(Command("xray", "-config " + Quoted(config)));
    ASSERT_TRUE(core.started()) << core.system_error();
    ASSERT_TRUE(EventuallyAccepts(socks_port)) << core.out().Text() << core.err().Text();
    ASSERT_TRUE(EventuallyAccepts(api_port)) << core.err().Text();
    EchoServer echo;
    const std::string payload(3000, 'q');
    EXPECT_EQ(EchoThroughSocks(socks_port, echo.port(), payload), payload);
    const std::string server = "127.0.0.1:" + std::to_string(api_port);
    Outcome stats;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    do {
      stats = RunToEnd(Command("xray", "api statsquery -s " + server + " -pattern \"\""));
      ASSERT_EQ(stats.exit_code, 0u) << stats.err;
      // Polls until the per-line proxy downlink counter reaches the 3000 bytes echoed back.
      if (PerLineCounter(stats.out, kProxyDownlink).value_or(0) >= payload.size()) break;
      std::this_thread::sleep_for(milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_GE(PerLineCounter(stats.out, kProxyDownlink).value_or(0), payload.size()) << stats.out;
    // Checked while the core runs, and again after it has ended: the file must keep the exact
    // bytes written, comment line included.
    EXPECT_EQ(ReadWholeFile(config), text);
    EXPECT_TRUE(core.process().Terminate(1));
    EXPECT_TRUE(core.process().WaitForExit(kBound));
    EXPECT_TRUE(EventuallyRefuses(api_port)) << "the core has gone with the process";
  }
  EXPECT_EQ(ReadWholeFile(config), text);
  EXPECT_TRUE(fs::is_empty(temporary.path())) << "no copy of the configuration is left behind";
}

// One table of command lines, run against the front on Linux and under Wine: what it accepts,
// what it refuses, the exit codes and the printed forms.
TEST(XrayOverV2ray, OneTableOfCommandLines) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  // The folder name has blanks, so every quoted path in the rows also tests quoting.
  TempDirectory directory("corvane front table");
  const std::uint16_t socks_port = FreePort();
  const std::uint16_t api_port = FreePort();
  const fs::path running = directory.path() / "running.json";
  // running.json feeds the core that answers the statsquery rows. It is also validated in one row
  // while the core keeps running.
  WriteFile(running, ListenOnlyApiConfig(socks_port, api_port));
  WriteFile(directory.path() / "good.json", TunShapedConfig(FreePort(), FreePort()));
  WriteFile(directory.path() / "truncated.json", R"({"inbounds": [)");
  WriteFile(directory.path() / "trailing comma.json", R"({"log": {},})");
  WriteFile(directory.path() / "list.json", "[]");
  WriteFile(directory.path() / "empty.json", "");
  WriteFile(directory.path() / "unknown.json",
            R"({"inbounds": [{"protocol": "no-such-protocol", "port": 1}]})");
  // Well-formed, but v2ray panics on it where Xray reports an invalid configuration.
  WriteFile(directory.path() / "misshapen.json", R"({"inbounds": 5})");
  const auto path = [&](const char* name) { return Quoted(directory.path() / name); };
  const std::string api = "127.0.0.1:" + std::to_string(api_port);
  // A second free port with nothing listening, for the row that must produce no statistics.
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());

  Child core(Command("xray", "run -config " + Quoted(running)));
  ASSERT_TRUE(core.started()) << core.system_error();
  ASSERT_TRUE(EventuallyAccepts(api_port)) << core.out().Text() << core.err().Text();

  enum class Prints {
    kUsage,          // the usage text on standard error, nothing on standard output
    kVersion,        // "Xray N.N.N (...)" first
    kVerdict,        // the core's own words, whatever they are
    kRefusedConfig,  // a reason on standard error
    kOneLine,        // statistics on one line
    kMemberPerLine,  // statistics a member per line
    kNoStatistics,   // nothing on standard output, a reason on standard error
  };
  const struct {
    std::string arguments;
    std::optional<std::uint32_t> exit_code;  // nothing: any code but 0 (v2ctl's own)
    Prints prints;
  } cases[] = {
      {"", 2, Prints::kUsage},
      {"frobnicate", 2, Prints::kUsage},
      {"run", 2, Prints::kUsage},
      {"run -test", 2, Prints::kUsage},
      {"run -test -config", 2, Prints::kUsage},
      {"run -test -config " + path("good.json") + " -extra", 2, Prints::kUsage},
      {"-test", 2, Prints::kUsage},
      {"api", 2, Prints::kUsage},
      {"api statsquery", 2, Prints::kUsage},
      {"api statsquery -pattern \"\"", 2, Prints::kUsage},
      {"api statsquery -s", 2, Prints::kUsage},
      {"api stats -server=" + api, 2, Prints::kUsage},
      {"api statsquery -server=" + api + " -reset", 2, Prints::kUsage},
      {"version extra", 2, Prints::kUsage},
      {"version", 0, Prints::kVersion},
      {"-version", 0, Prints::kVersion},
      {"run -test -config " + path("good.json"), 0, Prints::kVerdict},
      {"-test -config " + path("good.json"), 0, Prints::kVerdict},
      {"-test -config=" + path("good.json"), 0, Prints::kVerdict},
      {"run -test -c " + path("good.json"), 0, Prints::kVerdict},
      {"run -test -config " + path("unknown.json"), 23, Prints::kVerdict},
      {"run -test -config " + path("misshapen.json"), 23, Prints::kVerdict},
      {"run -test -config " + path("running.json"), 0, Prints::kVerdict},
      {"run -test -config " + path("truncated.json"), 23, Prints::kRefusedConfig},
      {"run -test -config " + path("trailing comma.json"), 23, Prints::kRefusedConfig},
      {"run -test -config " + path("list.json"), 23, Prints::kRefusedConfig},
      {"run -test -config " + path("empty.json"), 23, Prints::kRefusedConfig},
      {"run -test -config " + path("missing.json"), 23, Prints::kRefusedConfig},
      {"run -test -config " + Quoted(directory.path()), 23, Prints::kRefusedConfig},
      {"-config " + path("truncated.json"), 23, Prints::kRefusedConfig},
      {"run -config " + path("missing.json"), 23, Prints::kRefusedConfig},
      {"-config " + path("unknown.json"), 23, Prints::kVerdict},
      {"api statsquery -server=" + api, 0, Prints::kOneLine},
      {"api statsquery -s " + api, 0, Prints::kOneLine},
      {"api statsquery --server " + api, 0, Prints::kOneLine},
      {"api statsquery -s " + api + " -pattern \"\"", 0, Prints::kMemberPerLine},
      {"api statsquery -pattern=proxy -server=" + api, 0, Prints::kMemberPerLine},
      {"api statsquery -server=" + dead, std::nullopt, Prints::kNoStatistics},
  };
  for (const auto& row : cases) {
    // Labels every failure with the row's arguments, since all rows share one test.
    SCOPED_TRACE("xray " + row.arguments);
    const Outcome outcome = RunToEnd(Command("xray", row.arguments));
    // A row that hangs ends the whole test, because the checks below need an exit code.
    ASSERT_TRUE(outcome.exit_code.has_value());
    if (row.exit_code) {
      EXPECT_EQ(outcome.exit_code, row.exit_code) << outcome.out << outcome.err;
    } else {
      EXPECT_NE(outcome.exit_code, 0u) << outcome.out << outcome.err;
    }
    switch (row.prints) {
      case Prints::kUsage:
        EXPECT_EQ(outcome.out, "");
        // The usage text must name "xray", and standard output must stay empty.
        EXPECT_NE(outcome.err.find("usage: xray"), std::string::npos) << outcome.err;
        break;
      case Prints::kVersion:
        ASSERT_FALSE(Lines(outcome.out).empty());
        EXPECT_TRUE(Lines(outcome.out)[0].starts_with("Xray ")) << outcome.out;
        EXPECT_TRUE(HasXrayVersion(Lines(outcome.out)[0])) << outcome.out;
        break;
      case Prints::kVerdict:
        // Whatever the core says, something must appear on one of the two streams.
        EXPECT_NE(outcome.out + outcome.err, "");
        break;
      case Prints::kRefusedConfig:
        EXPECT_NE(outcome.err.find("config"), std::string::npos) << outcome.err;
        // These files are refused with a reason naming the configuration. Output mentioning
        // "panic" fails the row.
        EXPECT_EQ(outcome.err.find("panic"), std::string::npos) << outcome.err;
        break;
      case Prints::kOneLine:
        ExpectOneLineForm(outcome.out);
        // No traffic passed through this core, so the proxy uplink must be listed with exactly 0.
        // That also shows zero counters are printed.
        EXPECT_EQ(Counter(outcome.out, kProxyUplink), 0u) << outcome.out;
        break;
      case Prints::kMemberPerLine:
        // A pattern of "proxy" still includes the proxy uplink, so the per-line rows can expect
        // the same exact 0.
        EXPECT_EQ(PerLineCounter(outcome.out, kProxyUplink), 0u) << outcome.out;
        break;
      case Prints::kNoStatistics:
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err, "");
        break;
    }
  }
  // None of the rows may have disturbed the running core, including validating its own file and
  // querying its api.
  EXPECT_TRUE(core.process().IsRunning()) << core.err().Text();
}

#if defined(_WIN32)
// The session ends the core by ending the process it started, the front: the core goes too.
TEST(XrayOverV2ray, EndingTheFrontEndsTheCore) {
  ASSERT_TRUE(V2rayInstalled()) << kNoV2ray;
  TempDirectory directory("corvane-front-end");
  const std::uint16_t socks_port = FreePort();
  WriteFile(directory.path() / "config.json", TunShapedConfig(socks_port, FreePort()));
  // Ends the process the session started, the front. If the core were a separate process that kept
  // running, the SOCKS port would still accept.
  Child core(Command("xray", "-config " + Quoted(directory.path() / "config.json")));
  ASSERT_TRUE(core.started()) << core.system_error();
  ASSERT_TRUE(EventuallyAccepts(socks_port)) << core.out().Text() << core.err().Text();
  EXPECT_TRUE(core.process().Terminate(1));
  EXPECT_TRUE(core.process().WaitForExit(kBound));
  EXPECT_TRUE(EventuallyRefuses(socks_port)) << "v2ray.exe still serves its inbound";
}
#endif

#if !defined(_WIN32)
// ---------------------------------------------------------------------------------------------
// Linux: tun2socks's adapter registry entry.

std::optional<std::string> ReadIfExists(const fs::path& path) {
  // Nothing for a file that is absent, so callers can tell "gone" apart from "empty".
  if (!fs::exists(path)) return std::nullopt;
  return ReadWholeFile(path);
}

// Polls for `path` to hold `text` (or, with nullopt, to be gone), at most `kBound`.
bool EventuallyHolds(const fs::path& path, const std::optional<std::string>& text) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Compares the whole file content. A pid is expected as the exact text, with no trailing
    // newline.
    if (ReadIfExists(path) == text) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(Tun2socksStandInLinux, RegistersTheAdapterWithItsPidAndRemovesItOnSigterm) {
  TempDirectory parent("corvane-registry");
  // A folder that does not exist yet: the stand-in creates it.
  const fs::path registry = parent.path() / "adapters";
  const ScopedEnvironment scoped("CORVANE_ADAPTER_REGISTRY", Utf8(registry));
  Child child(Command("tun2socks", Tun2socksArguments(10808)));
  ASSERT_TRUE(child.started());
  const std::string pid = std::to_string(child.process().Id());
  EXPECT_TRUE(EventuallyHolds(registry / "Corvane", pid));
  EXPECT_TRUE(child.out().WaitFor("device Corvane up, proxy socks5://127.0.0.1:10808"))
      << child.out().Text();
  const std::vector<fs::path> expected = {registry / "Corvane"};
  // directory_iterator(registry) with a default end builds the list of everything in the folder.
  // It must equal the single entry, so a temporary or lock file left beside it would fail.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(registry), {}), expected)
      << "nothing but the entry is left in the registry";

  // SIGTERM must give a clean exit: code 0, the entry removed, and a "down" line on standard
  // output.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.process().Id()), SIGTERM), 0);
  EXPECT_EQ(child.Finish(), 0u);
  EXPECT_FALSE(fs::exists(registry / "Corvane"));
  EXPECT_NE(child.out().Text().find("device Corvane down"), std::string::npos);
}

TEST(Tun2socksStandInLinux, AKilledStandInLeavesAStaleEntryTheNextOneTakesOver) {
  TempDirectory registry("corvane-registry");
  const ScopedEnvironment scoped("CORVANE_ADAPTER_REGISTRY", registry.Utf8());
  const fs::path entry = registry.path() / "Corvane";
  std::string first_pid;
  {
    Child first(Command("tun2socks", Tun2socksArguments(10808)));
    ASSERT_TRUE(first.started());
    first_pid = std::to_string(first.process().Id());
    ASSERT_TRUE(EventuallyHolds(entry, first_pid));
    // The old entry then names a pid that no longer runs.
    EXPECT_TRUE(first.process().Terminate(1));  // SIGKILL: no chance to clean up
    EXPECT_TRUE(first.process().WaitForExit(kBound));
  }
  EXPECT_EQ(ReadIfExists(entry), first_pid) << "the stale entry stays";

  // A second instance for the same device must not be turned away by the stale entry. It rewrites
  // the entry with its own pid.
  Child second(Command("tun2socks", Tun2socksArguments(10808)));
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(EventuallyHolds(entry, std::to_string(second.process().Id())));
  // SIGINT ends it as cleanly as SIGTERM: exit code 0 and the entry removed.
  ASSERT_EQ(::kill(static_cast<pid_t>(second.process().Id()), SIGINT), 0);
  EXPECT_EQ(second.Finish(), 0u);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Tun2socksStandInLinux, RefusesAnAdapterHeldByALiveProcess) {
  TempDirectory registry("corvane-registry");
  const ScopedEnvironment scoped("CORVANE_ADAPTER_REGISTRY", registry.Utf8());
  const fs::path entry = registry.path() / "Corvane";
  const std::string own_pid = std::to_string(::getpid());
  WriteFile(entry, own_pid);
  const Outcome outcome = RunToEnd(Command("tun2socks", Tun2socksArguments(10808)));
  // Code 1 and a message naming the holder's pid. The existing entry must keep its content.
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_NE(outcome.err.find("held by live process " + own_pid), std::string::npos) << outcome.err;
  EXPECT_EQ(ReadIfExists(entry), own_pid) << "the holder's entry is left alone";
}

TEST(Tun2socksStandInLinux, NoAdapterSwitchRunsWithoutAnEntry) {
  TempDirectory registry("corvane-registry");
  const ScopedEnvironment scoped("CORVANE_ADAPTER_REGISTRY", registry.Utf8());
  const ScopedEnvironment no_adapter("CORVANE_TUN2SOCKS_NO_ADAPTER", "1");
  Child child(Command("tun2socks", Tun2socksArguments(10808)));
  ASSERT_TRUE(child.started());
  // The line comes after the point where the entry would have been written.
  EXPECT_TRUE(child.err().WaitFor("forwarding nothing")) << child.err().Text();
  // Written before that line, but to the other stream, which is read on a thread of its own.
  EXPECT_TRUE(child.out().WaitFor("left down")) << child.out().Text();
  EXPECT_TRUE(child.process().IsRunning());
  EXPECT_TRUE(fs::is_empty(registry.path()));
  ASSERT_EQ(::kill(static_cast<pid_t>(child.process().Id()), SIGTERM), 0);
  EXPECT_EQ(child.Finish(), 0u);
}

TEST(Tun2socksStandInLinux, ExitAfterSwitchBringsTheAdapterUpFirst) {
  TempDirectory registry("corvane-registry");
  const ScopedEnvironment scoped("CORVANE_ADAPTER_REGISTRY", registry.Utf8());
  // Long enough to see the entry; the test ends it sooner when it has.
  const ScopedEnvironment after("CORVANE_TUN2SOCKS_EXIT_AFTER_MS", "60000");
  Child child(Command("tun2socks", Tun2socksArguments(10808)));
  ASSERT_TRUE(child.started());
  // The entry appears while the delay is still running, so the adapter comes up before the wait.
  EXPECT_TRUE(EventuallyHolds(registry.path() / "Corvane", std::to_string(child.process().Id())));
  ASSERT_EQ(::kill(static_cast<pid_t>(child.process().Id()), SIGTERM), 0);
  EXPECT_EQ(child.Finish(), 0u) << "a signal during the wait still ends it cleanly";
  EXPECT_FALSE(fs::exists(registry.path() / "Corvane"));
}

#endif

#if defined(_WIN32)
// ---------------------------------------------------------------------------------------------
// Windows: the scripted core, in a folder of its own, for the faults a real core cannot be made
// to show on demand.

std::string Scripted(const std::string& arguments) {
  // The scripted xray sits in its own folder beside the test binary. Arguments are always appended
  // after one blank.
  return QuoteWindowsArgument(DefaultPlatform().paths.ExecutableDirectory() +
                              "\\scripted\\stand_ins\\xray.exe") +
         " " + arguments;
}

std::string ScriptedValidate(const fs::path& config) {
  return Scripted("run -test -config " + Quoted(config));
}

// The cases below cover bracket and brace pairing. Brackets inside strings and an escaped quote
// are skipped, a marker value gives 23, and crossed, extra or unclosed brackets and an
// unterminated string give 23.
TEST(XrayStandInWindows, ValidationChecksThatBracesAndBracketsPairUp) {
  TempDirectory directory("corvane-stand-in");
  const struct {
    const char* name;
    std::string text;
    std::uint32_t code;
  } cases[] = {
      {"good.json", R"({"inbounds": [{"port": 10808}], "outbounds": [{"tag": "proxy"}]})", 0},
      {"strings.json", R"({"note": "a } and a ] and \" inside", "list": ["[", "{"]})", 0},
      {"marked.json", R"({"remarks": "corvane-invalid"})", 23},
      {"unclosed.json", R"({"inbounds": [)", 23},
      {"crossed.json", R"({"inbounds": [}])", 23},
      {"extra.json", R"({}})", 23},
      {"unterminated.json", R"({"inbounds": "open)", 23},
  };
  for (const auto& config : cases) {
    WriteFile(directory.path() / config.name, config.text);
    const Outcome outcome = RunToEnd(ScriptedValidate(directory.path() / config.name));
    EXPECT_EQ(outcome.exit_code, config.code) << config.name << "\n" << outcome.err;
  }
  // A file that does not exist gives code 2 here, with the file's name on standard error. The real
  // core in the table gives 23 for the same case.
  const Outcome missing = RunToEnd(ScriptedValidate(directory.path() / "missing.json"));
  EXPECT_EQ(missing.exit_code, 2u);
  EXPECT_NE(missing.err.find("missing.json"), std::string::npos) << missing.err;
}

TEST(XrayStandInWindows, ValidationReadsPathsOutsideTheAnsiCodePage) {
  TempDirectory directory("corvane-stand-in");
  const fs::path folder = directory.path() / fs::path(u8"конфиг é");
  fs::create_directories(folder);
  WriteFile(folder / "config.json", "{}");
  const Outcome outcome = RunToEnd(ScriptedValidate(folder / "config.json"));
  EXPECT_EQ(outcome.exit_code, 0u) << outcome.err;
}

TEST(XrayStandInWindows, CoreRunPrintsOnBothStreamsAndRunsUntilTerminated) {
  TempDirectory directory("corvane-stand-in");
  WriteFile(directory.path() / "config.json", R"({"inbounds": []})");
  Child core(Scripted("-config " + Quoted(directory.path() / "config.json")));
  ASSERT_TRUE(core.started()) << core.system_error();
  // The whole line, with its ending, before its ending is looked at.
  EXPECT_TRUE(core.out().WaitUntil([](const std::string& text) {
    // "started" followed by a newline. Only then does the carriage-return check below see the
    // whole line ending.
    const std::size_t started = text.find("started");
    return started != std::string::npos && text.find('\n', started) != std::string::npos;
  })) << core.out().Text();
  EXPECT_TRUE(core.err().WaitFor("config.json")) << core.err().Text();
  // Go writes bare line feeds, so any '\r' in the output fails the test.
  EXPECT_EQ(core.out().Text().find('\r'), std::string::npos) << "bare line feeds, as Go writes";
  // False from a 300 ms wait shows the core keeps running until it is ended.
  EXPECT_FALSE(core.process().WaitForExit(milliseconds(300)));
  EXPECT_TRUE(core.process().Terminate(1));
  EXPECT_TRUE(core.process().WaitForExit(kBound));
}

TEST(XrayStandInWindows, CoreRunEndsAtOnceOnAnUnusableConfiguration) {
  TempDirectory directory("corvane-stand-in");
  WriteFile(directory.path() / "config.json", R"({"remarks": "corvane-invalid"})");
  const Outcome invalid = RunToEnd(Scripted("-config " + Quoted(directory.path() / "config.json")));
  EXPECT_EQ(invalid.exit_code, 23u);
  EXPECT_NE(invalid.err.find("corvane-invalid"), std::string::npos) << invalid.err;
  const Outcome missing =
      RunToEnd(Scripted("run -config " + Quoted(directory.path() / "missing.json")));
  // A missing file given to run ends with code 2.
  EXPECT_EQ(missing.exit_code, 2u);
}

std::uint64_t NowMs() {
  // Milliseconds of wall-clock time since the epoch, the same scale as the marker the scripted
  // core reads from CORVANE_XRAY_STATS_SINCE_MS.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(XrayStandInWindows, StatsGrowWithTheTimeSinceTheMarker) {
  // Placed 5000 ms in the past, so the counters have something to show.
  const std::uint64_t marker = NowMs() - 5000;
  const ScopedEnvironment since("CORVANE_XRAY_STATS_SINCE_MS", std::to_string(marker));
  const std::uint64_t before = NowMs();
  const Outcome outcome = RunToEnd(Scripted("api statsquery -server=127.0.0.1:10086"));
  const std::uint64_t after = NowMs();
  ASSERT_EQ(outcome.exit_code, 0u) << outcome.err;
  ExpectOneLineForm(outcome.out);
  const std::optional<std::uint64_t> uplink = Counter(outcome.out, kProxyUplink);
  ASSERT_TRUE(uplink.has_value()) << outcome.out;
  // before and after bracket the run. With the marker at T-5000, before at T and after at T+80,
  // the uplink must lie in [5000, 5080], which ties it to the milliseconds elapsed since the
  // marker.
  EXPECT_GE(*uplink, before - marker);
  EXPECT_LE(*uplink, after - marker);
  // The downlink must be exactly four times the uplink, and direct traffic must stay at 0.
  EXPECT_EQ(Counter(outcome.out, kProxyDownlink), 4 * *uplink) << outcome.out;
  EXPECT_EQ(Counter(outcome.out, "outbound>>>direct>>>traffic>>>uplink"), 0u) << outcome.out;
  EXPECT_EQ(outcome.out.find('\r'), std::string::npos);
}

TEST(XrayStandInWindows, StatsAreZeroBeforeTheMarker) {
  // A marker an hour ahead must give 0 in both directions.
  const ScopedEnvironment since("CORVANE_XRAY_STATS_SINCE_MS", std::to_string(NowMs() + 3600000));
  const Outcome outcome = RunToEnd(Scripted("api statsquery -server=127.0.0.1:10086"));
  ASSERT_EQ(outcome.exit_code, 0u) << outcome.err;
  EXPECT_EQ(Counter(outcome.out, kProxyUplink), 0u) << outcome.out;
  EXPECT_EQ(Counter(outcome.out, kProxyDownlink), 0u) << outcome.out;
}

TEST(XrayStandInWindows, WithoutAMarkerStatsCountFromSystemStart) {
  // nullopt removes the variable for this test only. The scope restores the old value afterwards.
  const ScopedEnvironment since("CORVANE_XRAY_STATS_SINCE_MS", std::nullopt);
  const Outcome first = RunToEnd(Scripted("api statsquery -server=127.0.0.1:10086"));
  const Outcome second = RunToEnd(Scripted("api statsquery -server=127.0.0.1:10086"));
  ASSERT_EQ(first.exit_code, 0u);
  ASSERT_EQ(second.exit_code, 0u);
  EXPECT_GT(Counter(first.out, kProxyUplink).value_or(0), 0u) << first.out;
  // Two queries in a row: the second must not be lower, since the counts keep growing and a query
  // does not reset them.
  EXPECT_GE(Counter(second.out, kProxyUplink).value_or(0),
            Counter(first.out, kProxyUplink).value_or(0))
      << "cumulative";
}

TEST(XrayStandInWindows, StatsRefuseAMarkerThatIsNoNumber) {
  const ScopedEnvironment since("CORVANE_XRAY_STATS_SINCE_MS", "yesterday");
  const Outcome outcome = RunToEnd(Scripted("api statsquery -server=127.0.0.1:10086"));
  // A marker that is not a number is refused with code 2 before anything is printed.
  EXPECT_EQ(outcome.exit_code, 2u);
  EXPECT_EQ(outcome.out, "");
}

TEST(XrayStandInWindows, StatsRefuseAnAddressWithoutPort) {
  // A server address without a port gives code 1, with nothing on standard output.
  const Outcome outcome = RunToEnd(Scripted("api statsquery -server=localhost"));
  EXPECT_EQ(outcome.exit_code, 1u);
  EXPECT_EQ(outcome.out, "");
}

TEST(XrayStandInWindows, PatternQueryPrintsOneMemberPerLine) {
  // Placed 2000 ms in the past, so the uplink counters must be at least 2000.
  const std::uint64_t marker = NowMs() - 2000;
  const ScopedEnvironment since("CORVANE_XRAY_STATS_SINCE_MS", std::to_string(marker));
  const Outcome all = RunToEnd(Scripted("api statsquery -s 127.0.0.1:10085 -pattern \"\""));
  ASSERT_EQ(all.exit_code, 0u) << all.err;
  const std::optional<std::uint64_t> uplink = PerLineCounter(all.out, kProxyUplink);
  EXPECT_GE(uplink.value_or(0), 2000u) << all.out;
  EXPECT_EQ(PerLineCounter(all.out, kProxyDownlink), 4 * uplink.value_or(0)) << all.out;
  EXPECT_GE(PerLineCounter(all.out, "inbound>>>socks-in>>>traffic>>>uplink").value_or(0), 2000u);
  // The empty pattern lists six counters in all. The downlink pattern below must list three of
  // them, each ending in ">>>downlink".
  EXPECT_EQ(PerLineNames(all.out).size(), 6u) << all.out;

  const Outcome downlinks =
      RunToEnd(Scripted("api statsquery -s 127.0.0.1:10085 -pattern downlink"));
  const std::vector<std::string> names = PerLineNames(downlinks.out);
  EXPECT_EQ(names.size(), 3u) << downlinks.out;
  for (const std::string& name : names) EXPECT_TRUE(name.ends_with(">>>downlink")) << name;

  const Outcome none = RunToEnd(Scripted("api statsquery -s 127.0.0.1:10085 -pattern nothing"));
  EXPECT_EQ(none.exit_code, 0u);
  // A pattern that matches nothing still exits with 0. It prints the per-line frame with an empty
  // list, exactly these bytes, ending in a newline.
  EXPECT_EQ(none.out, "{\n  \"stat\": [\n  ]\n}\n");
}

#endif

}  // namespace
}  // namespace corvane::testing
