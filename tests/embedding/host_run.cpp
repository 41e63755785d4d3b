/*
 * Runs the corvane-flutter-host program as a child process for the tests and turns its output into
 * HostLine records. LaunchHost builds a command line from individually quoted arguments and can
 * feed a script on standard input. It polls both output pipes until the process exits or two
 * minutes pass, then drains them. ParseHostLines keeps only lines beginning with '{' as JSON
 * objects, which HostRun::Where and the HostLine accessors filter and read. RunHostScript combines
 * these with a script file and an output file in a temporary directory.
 */
#include "host_run.h"

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "json_values.h"

namespace corvane::testing {
namespace {

// Appends what `pipe` holds now (waiting at most `wait` for it); false once nothing came.
bool Drain(platform::OutputPipe& pipe, std::string& text, std::chrono::milliseconds wait) {
  // Each Read waits at most `wait`. Any status other than kData ends the loop, so the result says
  // whether at least one chunk came.
  std::array<char, 4096> buffer{};
  bool got = false;
  for (;;) {
    const auto read = pipe.Read(buffer, wait);
    if (read.status != platform::ReadResult::Status::kData) return got;
    text.append(buffer.data(), read.size);
    got = true;
  }
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string json;
  flutter_host::AppendJsonString(json, text);
  return json;
}

std::string PluginLibraryPath(const std::string& name) {
  const std::string directory = platform::DefaultPlatform().paths.ExecutableDirectory();
#if defined(_WIN32)
  return directory + "\\" + name + ".dll";
#else
  return directory + "/" + name + ".so";
#endif
}

bool HostLine::Has(const char* name) const {
  return members.count(flutter::EncodableValue(name)) > 0;
}

const flutter::EncodableValue& HostLine::operator[](const char* name) const {
  // A missing member yields this default-constructed value, which is null. It is static, so the
  // returned reference stays valid.
  static const flutter::EncodableValue kAbsent;
  auto found = members.find(flutter::EncodableValue(name));
  return found == members.end() ? kAbsent : found->second;
}

std::string HostLine::Text(const char* name) const {
  const auto* text = std::get_if<std::string>(&(*this)[name]);
  // An absent or non-string member gives a placeholder, so comparing it with real text fails
  // instead of throwing.
  return text ? *text : "<not a string>";
}

std::vector<HostLine> HostRun::Where(const std::string& kind, const std::string& method) const {
  std::vector<HostLine> found;
  for (const HostLine& line : lines) {
    // An empty method matches every line of the kind, including lines with no method member.
    if (line.Text("kind") == kind && (method.empty() || line.Text("method") == method)) {
      found.push_back(line);
    }
  }
  return found;
}

std::vector<HostLine> ParseHostLines(const std::string& text) {
  std::vector<HostLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() != '{') continue;  // a plugin's own output
    // A '{' line that parses to anything other than a map makes std::get throw.
    lines.push_back({std::get<flutter::EncodableMap>(flutter_host::ParseJson(line))});
  }
  return lines;
}

HostRun LaunchHost(const std::vector<std::string>& arguments, const std::string* input,
                   const HostProcess& process) {
  std::string command = platform::QuoteWindowsArgument(FixtureProgram("corvane-flutter-host"));
  for (const std::string& argument : arguments) {
    command += " " + platform::QuoteWindowsArgument(argument);
  }
  // A standard-input pipe is requested only when input is given.
  platform::LaunchRequest request(command, platform::OutputCapture::kSeparate, input != nullptr);
  request.working_directory = process.working_directory;
  request.environment = process.environment;
  auto launched = platform::DefaultPlatform().processes.Launch(request);
  HostRun run;
  // A failed launch returns a HostRun with empty output and no lines.
  if (!launched.process) return run;
  if (input) {
    auto stdin_pipe = launched.process->TakeStdin();
    stdin_pipe->Write(*input);
  }  // closed here: the host reads the end of its script
  auto out = launched.process->TakeStdout();
  auto err = launched.process->TakeStderr();
  // Both pipes are read while the host runs, and drained once it has ended. Their end is not
  // waited for: under Wine a console host may hold the pipes open long after the program.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    // The exit check does not wait. The pipes are drained after it, so output written just before
    // exit is read on that same pass.
    exited = launched.process->WaitForExit(std::chrono::milliseconds(0));
    Drain(*out, run.out, std::chrono::milliseconds(10));
    Drain(*err, run.err, std::chrono::milliseconds(10));
  }
  // Because of short-circuiting, err is read only on passes where out gave nothing. The loop ends
  // once both stay quiet for 50 ms.
  while (Drain(*out, run.out, std::chrono::milliseconds(50)) ||
         Drain(*err, run.err, std::chrono::milliseconds(50))) {
  }
  // When the deadline passes before exit, or ExitCode has no value, 998 is reported instead.
  run.exit_code = launched.process->ExitCode().value_or(998);
  return run;
}

HostRun RunHostScript(TempDirectory& directory, const std::string& plugin,
                      const std::string& registration, const std::string& channel,
                      const std::string& script, const HostProcess& process) {
  // Binary mode writes the script's bytes unchanged.
  std::ofstream(directory.path() / "script.txt", std::ios::binary) << script;
  HostRun run =
      LaunchHost({"--plugin", plugin, "--register", registration, "--channel", channel, "--script",
                  directory.Utf8("script.txt"), "--output", directory.Utf8("lines.jsonl")},
                 nullptr, process);
  run.lines = ParseHostLines(ReadWholeFile(directory.path() / "lines.jsonl"));
  return run;
}

}  // namespace corvane::testing
