// corvane-flutter-host as a real process with the test plugin: the platform thread, the window
// and its delegates, answers from other threads, events, and the command line's contract.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "embedding_test_support.h"
#include "host_run.h"
#include "json_values.h"
#include "test_environment.h"

namespace corvane {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// kMethods is passed as --channel. kEvents is the event channel that the listen and cancel script
// commands name.
constexpr char kMethods[] = "corvane_test_plugin";
constexpr char kEvents[] = "corvane_test_plugin/events";

using testing::HostRun;
using testing::JsonString;
using Line = testing::HostLine;

// The plugin library is looked up beside the test executable.
std::string TestPluginPath() { return testing::PluginLibraryPath("corvane_test_flutter_plugin"); }

// Each test gets its own temporary directory, so script.txt and lines.jsonl never leak between
// tests.
class HostProgramTest : public ::testing::Test {
 protected:
  // Runs the host with the test plugin. The script goes in a file unless `through_stdin`; the
  // lines go to a file unless `to_stdout`.
  HostRun Run(const std::string& script, std::vector<std::string> extra = {},
              bool through_stdin = false, bool to_stdout = false) {
    // The --register value is the name of the registration function looked up in the library; an
    // unknown name ends the host with exit code 2.
    std::vector<std::string> arguments = {"--plugin",   TestPluginPath(),
                                          "--register", "CorvaneTestPluginRegisterWithRegistrar",
                                          "--channel",  kMethods};
    if (!through_stdin) {
      // Binary mode keeps the script's line endings exactly as written on every platform.
      std::ofstream(directory_.path() / "script.txt", std::ios::binary) << script;
      arguments.insert(arguments.end(), {"--script", directory_.Utf8("script.txt")});
    }
    if (!to_stdout) {
      arguments.insert(arguments.end(), {"--output", directory_.Utf8("lines.jsonl")});
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // A null input means the host gets no standard-input pipe.
    HostRun run = Launch(arguments, through_stdin ? &script : nullptr);
    // On standard output the plugin's own prints are mixed in; ParseHostLines drops any line not
    // starting with '{', so only the host's JSON lines stay.
    const std::string lines =
        to_stdout ? run.out : testing::ReadWholeFile(directory_.path() / "lines.jsonl");
    run.lines = testing::ParseHostLines(lines);
    return run;
  }

  // Used directly for runs that don't fit the script-and-output pattern, such as bad plugin
  // arguments or codec mode; it parses no lines.
  static HostRun Launch(const std::vector<std::string>& arguments,
                        const std::string* input = nullptr) {
    return testing::LaunchHost(arguments, input);
  }

  testing::TempDirectory directory_{"corvane-flutter-host"};
};

TEST_F(HostProgramTest, CallsAreAnsweredOnAndOffThePlatformThread) {
  const HostRun run =
      Run("call echo {\"a\": [1, 2.5, \"x\"]}\n"
          "call echoLater 5000000000\n"
          "call echoViaWindow \"through the window\"\n"
          "call fail {\"why\": 1}\n"
          "call failBare\n"
          "call answerTwice\n"
          "call noSuchMethod\n");
  // exit_code is compared with unsigned literals throughout.
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // Seven calls give seven lines. answerTwice's second answer makes no line; it only produces a
  // message on standard error.
  ASSERT_EQ(run.lines.size(), 7u) << run.err;

  const Line echo = run.Where("reply", "echo").at(0);
  EXPECT_EQ(echo.Text("channel"), kMethods);
  EXPECT_EQ(echo["value"], flutter_host::ParseJson("{\"a\": [1, 2.5, \"x\"]}"));
  EXPECT_EQ(echo["platform_thread"], EncodableValue(true));
  EXPECT_TRUE(echo.Has("t"));

  // 5000000000 lies beyond int32 range, so this checks that it comes back as a 64-bit integer from
  // a call answered off the platform thread.
  const Line later = run.Where("reply", "echoLater").at(0);
  EXPECT_EQ(later["value"], EncodableValue(int64_t{5000000000}));
  EXPECT_EQ(later["platform_thread"], EncodableValue(false));

  // Posted from a worker thread to the view (which no delegate hears), then to the top-level
  // window it sits in, handled there by the plugin's delegate.
  const Line window = run.Where("reply", "echoViaWindow").at(0);
  EXPECT_EQ(window["platform_thread"], EncodableValue(true));
  EXPECT_EQ(window["value"], flutter_host::ParseJson("{\"value\": \"through the window\", "
                                                     "\"delegate_on_platform_thread\": true, "
                                                     "\"window_is_root\": true}"));

  const Line fail = run.Where("error", "fail").at(0);
  EXPECT_EQ(fail.Text("code"), "E_TEST");
  EXPECT_EQ(fail.Text("message"), "it failed");
  EXPECT_EQ(fail["details"], flutter_host::ParseJson("{\"why\": 1}"));
  const Line bare = run.Where("error", "failBare").at(0);
  EXPECT_EQ(bare.Text("code"), "E_BARE");
  EXPECT_TRUE(bare["message"].IsNull());
  EXPECT_TRUE(bare["details"].IsNull());

  // Exactly one match shows that the second answer was dropped rather than reported.
  const std::vector<Line> twice = run.Where("reply", "answerTwice");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0]["value"], EncodableValue("first"));
  EXPECT_NE(run.err.find("only one of Success, Error or NotImplemented"), std::string::npos);

  EXPECT_EQ(run.Where("not_implemented", "noSuchMethod").size(), 1u);
  // The plugin's own line on standard output.
  EXPECT_NE(run.out.find("test plugin registered"), std::string::npos);
}

TEST_F(HostProgramTest, ACallNeverAnsweredIsReportedAfterTheGraceAndTheHostEnds) {
  // The unanswered holdAnswer does not stop the echo after it from being answered.
  const HostRun run = Run("call holdAnswer\ncall echo 1\n");
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  EXPECT_EQ(run.Where("reply", "echo").size(), 1u);
  // No line of any kind may carry holdAnswer's method name; it appears only on standard error.
  for (const Line& line : run.lines) {
    EXPECT_NE(line.Text("method"), "holdAnswer");
  }
  EXPECT_NE(run.err.find("no answer to holdAnswer on channel corvane_test_plugin"),
            std::string::npos)
      << run.err;
  // The wrapper's own warning, when the plugin goes with the result unanswered.
  EXPECT_NE(run.err.find("never answered"), std::string::npos) << run.err;
}

TEST_F(HostProgramTest, TheViewsWindowIsAChildMovedIntoTheTopLevelWindowAfterRegistration) {
  const HostRun run = Run("call window\n");
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  ASSERT_EQ(run.Where("reply", "window").size(), 1u) << run.err;
  // These members are reported by the plugin itself from what it observes of the window when it
  // registers and when it is called.
  EXPECT_EQ(run.Where("reply", "window")[0]["value"],
            flutter_host::ParseJson("{\"has_window\": true, \"top_level\": false, "
                                    "\"root_is_top_level\": true, "
                                    "\"child_at_registration\": true}"));
}

TEST_F(HostProgramTest, EventsFromSeveralThreadsArriveInOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kCount = 50;
  // The JSON repeats kThreads and kCount literally, so changing either constant means changing
  // this string too.
  std::string script = std::string("listen ") + kEvents + "\n" +
                       "call emitFromThreads {\"threads\": 4, \"count\": 50}\n";
  // One wait per thread keeps cancel from running before all four "done" events have arrived; 30
  // is each wait's limit.
  for (int t = 0; t < kThreads; ++t) script += "wait-event done 30\n";
  script += std::string("cancel ") + kEvents + "\nquit\n";
  const HostRun run = Run(script);
  ASSERT_EQ(run.exit_code, 0u) << run.err;

  const std::vector<Line> listen = run.Where("reply", "listen");
  ASSERT_EQ(listen.size(), 1u);
  EXPECT_EQ(listen[0].Text("channel"), kEvents);
  EXPECT_EQ(run.Where("reply", "cancel").size(), 1u);

  // Events come as ["listening"] from the platform thread, then [thread, index] and finally
  // [thread, "done"] from the workers. next[t] is the index expected next from thread t; thread 2
  // must send [2,0] through [2,49] and then [2,"done"], leaving next[2] at 50.
  std::vector<int> next(kThreads, 0);
  std::vector<bool> done(kThreads, false);
  int listening = 0;
  for (const Line& event : run.Where("event")) {
    EXPECT_EQ(event.Text("channel"), kEvents);
    const auto& value = std::get<EncodableList>(event["value"]);
    if (value.size() == 1) {
      EXPECT_EQ(value[0], EncodableValue("listening"));
      EXPECT_EQ(event["platform_thread"], EncodableValue(true));
      ++listening;
      continue;
    }
    EXPECT_EQ(event["platform_thread"], EncodableValue(false));
    const int thread = std::get<int32_t>(value[0]);
    // Asserting here stops the loop at the first event that follows a thread's "done".
    ASSERT_FALSE(done[thread]) << "an event after the thread's last";
    if (value.size() == 2) {
      EXPECT_EQ(value[1], EncodableValue("done"));
      EXPECT_EQ(next[thread], kCount);
      done[thread] = true;
    } else {
      EXPECT_EQ(std::get<int32_t>(value[1]), next[thread]++);
    }
  }
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(done, std::vector<bool>(kThreads, true));
  // Each send from a worker is also reported as a fault: Flutter takes sends only on the
  // platform thread.
  const std::vector<Line> off_thread = run.Where("off_thread");
  // 4 threads × (50 events + 1 "done") = 204 reports; the "listening" event is sent on the
  // platform thread and is not counted.
  EXPECT_EQ(off_thread.size(), static_cast<std::size_t>(kThreads * (kCount + 1)));
  for (const Line& line : off_thread) {
    EXPECT_EQ(line.Text("channel"), kEvents);
    EXPECT_EQ(line.Text("sent"), "event");
  }
}

TEST_F(HostProgramTest, EventErrorsAndTheEndOfTheStreamAreReported) {
  const HostRun run = Run(std::string("listen ") + kEvents + "\n" +
                          "wait-event listening 30\n"
                          "call emitError [1]\n"
                          "call endStream\n");
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // Where with no method returns every error line. The event error must be the only one, and it
  // has no method member, unlike a failed call.
  const std::vector<Line> errors = run.Where("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text("channel"), kEvents);
  EXPECT_FALSE(errors[0].Has("method"));
  EXPECT_EQ(errors[0].Text("code"), "E_EVENT");
  EXPECT_EQ(errors[0].Text("message"), "event failed");
  EXPECT_EQ(errors[0]["details"], flutter_host::ParseJson("[1]"));
  const std::vector<Line> ends = run.Where("end_of_stream");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Text("channel"), kEvents);
}

TEST_F(HostProgramTest, AfterCancelEventsAreDroppedAndAWaitForThemTimesOut) {
  const HostRun run = Run(std::string("listen ") + kEvents + "\n" + "cancel " + kEvents + "\n" +
                          "call emitStale\n"
                          "wait-event stale 0.3\n"
                          "call echo \"still running\"\n");
  // The timed-out wait makes the whole run end with 1, even though the script goes on past it.
  EXPECT_EQ(run.exit_code, 1u) << run.err;
  // Any events that do arrive must not include the stale one sent after cancel.
  for (const Line& event : run.Where("event")) {
    EXPECT_NE(event["value"], flutter_host::ParseJson("[\"stale\"]"));
  }
  // The dropped send is reported on standard error rather than as a line.
  EXPECT_NE(run.err.find("not listened"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("wait-event stale timed out"), std::string::npos) << run.err;
  // The script goes on after the time-out.
  EXPECT_EQ(run.Where("reply", "echo").size(), 1u);
}

TEST_F(HostProgramTest, BadScriptLinesAreReportedByNumberAndTheScriptGoesOn) {
  const HostRun run =
      Run("# a comment\n"
          "call echo {broken\n"
          "jump 3\n"
          "call echo \"@@literal\"\n"
          "call echo " +
              JsonString("@" + directory_.Utf8("missing.txt")) + "\n",
          {});
  // Line 5 names a file that does not exist.
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  EXPECT_NE(run.err.find("script line 2"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("script line 3"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("script line 5"), std::string::npos) << run.err;
  const std::vector<Line> echoes = run.Where("reply", "echo");
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0]["value"], EncodableValue("@literal"));
}

TEST_F(HostProgramTest, AtPathArgumentsCarryTheFilesBytes) {
  // The echoed value must equal the file's bytes as one string. The JSON-looking start shows the
  // "@path" string is replaced by the file's contents, not parsed as JSON, and 300000 bytes shows
  // that length survives.
  const std::string payload = "{\"outbounds\": []}\n" + std::string(300000, 'x');
  std::ofstream(directory_.path() / "payload.txt", std::ios::binary) << payload;
  const HostRun run =
      Run("call echo {\"config\": " + JsonString("@" + directory_.Utf8("payload.txt")) + "}\n");
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  ASSERT_EQ(run.Where("reply", "echo").size(), 1u);
  EXPECT_EQ(run.Where("reply", "echo")[0]["value"],
            EncodableValue(EncodableMap{{EncodableValue("config"), EncodableValue(payload)}}));
}

TEST_F(HostProgramTest, ScriptFromStandardInputAndLinesOnStandardOutput) {
  // quit is the third script line, so "call echo 3" never runs; standard output holds both the
  // plugin's print and the host lines.
  const HostRun run = Run("call echo 1\ncall echoLater 2\nquit\ncall echo 3\n", {}, true, true);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // Every line that starts like one of the host's is a whole line of its own.
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  // The off-thread answer to echoLater still appears, so quit does not cut it off.
  EXPECT_EQ(run.lines[0]["value"], EncodableValue(1));
  EXPECT_EQ(run.lines[1]["value"], EncodableValue(2));
  EXPECT_NE(run.out.find("test plugin registered"), std::string::npos);
}

TEST_F(HostProgramTest, PluginsThatCannotBeUsedEndWithExitCodeTwo) {
  std::ofstream(directory_.path() / "script.txt") << "call echo 1\n";
  // Launch is used without --register or --channel; loading the library fails first and gives exit
  // code 2.
  const HostRun missing_library = Launch({"--plugin", directory_.Utf8("no-such-plugin.bin"),
                                          "--script", directory_.Utf8("script.txt")});
  EXPECT_EQ(missing_library.exit_code, 2u);
  EXPECT_NE(missing_library.err.find("cannot load the plugin"), std::string::npos);

  const HostRun missing_function =
      Launch({"--plugin", TestPluginPath(), "--register", "NoSuchRegistration", "--script",
              directory_.Utf8("script.txt")});
  EXPECT_EQ(missing_function.exit_code, 2u);
  EXPECT_NE(missing_function.err.find("NoSuchRegistration"), std::string::npos);
  EXPECT_EQ(missing_function.out, "");

  // A --plugin with no value and a script file that does not exist are also command-line failures
  // with exit code 2, unlike bad script lines, which keep 0.
  EXPECT_EQ(Launch({"--plugin"}).exit_code, 2u);
  EXPECT_EQ(
      Launch({"--plugin", TestPluginPath(), "--script", directory_.Utf8("missing.txt")}).exit_code,
      2u);
}

TEST_F(HostProgramTest, CodecModePrintsOnlyTheEncoding) {
  // With "codec" first, the host program acts as the codec tool and keeps its contract: 1 and
  // empty standard output on malformed input.
  const HostRun encode = Launch({"codec", "encode-call", "startVless", "{\"config\": \"c\"}"});
  EXPECT_EQ(encode.exit_code, 0u);
  EXPECT_EQ(encode.out,
            "070a7374617274566c6573730d010706636f6e66696707016"
            "3\n");
  const HostRun malformed = Launch({"codec", "decode", "0cff"});
  EXPECT_EQ(malformed.exit_code, 1u);
  EXPECT_EQ(malformed.out, "");
  EXPECT_NE(malformed.err, "");
}

}  // namespace
}  // namespace corvane
