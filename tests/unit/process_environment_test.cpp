// Variables handed to one child only, on the platform's own process backend (POSIX here,
// Win32 under Wine): the child sees them over the caller's environment, which stays as it was.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "corvane/platform/processes.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

using std::chrono::milliseconds;

// Sets the variable in this process's own environment, overwriting any value it had.
void SetOwnVariable(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

// What the test child prints for its steps, launched with `environment`.
std::string ChildOutput(const std::string& steps,
                        std::vector<std::pair<std::string, std::string>> environment) {
  // The child's quoted path followed by its steps; only standard output is captured.
  LaunchRequest request(
      QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " " + steps,
      OutputCapture::kStdoutOnly);
  request.environment = std::move(environment);
  LaunchOutcome launched = DefaultPlatform().processes.Launch(request);
  // On a failed launch, the returned text carries the error, so the mismatch shows it.
  if (!launched.process) return "launch failed: " + std::to_string(launched.system_error);
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  std::string text;
  std::array<char, 256> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each read waits up to 200 ms and empty reads just loop; reading stops at end of stream, an
  // error, or the 20-second deadline. A missing pipe skips the loop.
  while (out && std::chrono::steady_clock::now() < deadline) {
    const ReadResult read = out->Read(buffer, milliseconds(200));
    if (read.status == ReadResult::Status::kData) text.append(buffer.data(), read.size);
    if (read.status == ReadResult::Status::kEnd || read.status == ReadResult::Status::kError) break;
  }
  // The text is returned only after the child has been waited for, up to 20 seconds.
  launched.process->WaitForExit(std::chrono::seconds(20));
  return text;
}

TEST(ProcessEnvironment, TheChildSeesItsOwnVariablesOverTheCallersEnvironment) {
  SetOwnVariable("CORVANE_PROBE_INHERITED", "inherited");
  SetOwnVariable("CORVANE_PROBE_REPLACED", "old");
  // Each env step prints the named variable's value and out:| prints a bar. The passed value keeps
  // its spaces, backslashes and '=' intact, the passed REPLACED overrides the inherited "old", and
  // INHERITED comes from the caller.
  EXPECT_EQ(ChildOutput("env:CORVANE_PROBE_NEW out:| env:CORVANE_PROBE_REPLACED out:| "
                        "env:CORVANE_PROBE_INHERITED",
                        {{"CORVANE_PROBE_NEW", "C:\\Program Files\\App=1"},
                         {"CORVANE_PROBE_REPLACED", "new"}}),
            "C:\\Program Files\\App=1|new|inherited");
  // The caller's own environment is untouched, and a launch without variables passes it on.
  EXPECT_EQ(std::getenv("CORVANE_PROBE_NEW"), nullptr);
  EXPECT_STREQ(std::getenv("CORVANE_PROBE_REPLACED"), "old");
  // With no variables passed, the child gets the caller's environment unchanged, and an unknown
  // name prints <unset>.
  EXPECT_EQ(ChildOutput("env:CORVANE_PROBE_REPLACED out:| env:CORVANE_PROBE_NEW", {}),
            "old|<unset>");
}

#if defined(_WIN32)
TEST(ProcessEnvironment, NamesCompareWithoutRegardToCaseOnWindows) {
  SetOwnVariable("CORVANE_PROBE_CASE", "old");
  // The lower-case name replaces the inherited upper-case variable instead of being added beside
  // it.
  EXPECT_EQ(ChildOutput("env:CORVANE_PROBE_CASE", {{"corvane_probe_case", "new"}}), "new");
}
#endif

TEST(ProcessEnvironment, NamesTheSystemCannotCarryAreRefused) {
  // An empty name, one containing '=' and a 3-byte name with an embedded NUL are each rejected;
  // Launch returns no process.
  for (const std::string& name : {std::string(""), std::string("A=B"), std::string("A\0B", 3)}) {
    LaunchRequest request(QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")));
    request.environment = {{name, "value"}};
    EXPECT_FALSE(DefaultPlatform().processes.Launch(request).process) << name;
  }
}

}  // namespace
}  // namespace corvane::platform
