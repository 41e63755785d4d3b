/*
 * Checks the host's script parser. ParseScriptLine turns one line into an action variant, gives no
 * value for blank and comment lines, and throws ScriptError for anything malformed. Strings in a
 * call's JSON arguments that start with "@" are replaced by the named file's bytes, which the last
 * test checks with a real temporary file.
 */
#include "host_script.h"

#include <gtest/gtest.h>

#include <fstream>

#include "embedding_test_support.h"
#include "json_values.h"
#include "test_environment.h"

namespace corvane::flutter_host {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;
using std::chrono::milliseconds;

// Each command's fields as parsed: the call's JSON becomes an EncodableValue, and seconds become
// milliseconds, so 0.25 gives 250 and 7.5 gives 7500.
TEST(HostScript, EachCommandParses) {
  auto call =
      std::get<CallAction>(*ParseScriptLine("call startVless {\"config\": \"x\", \"n\": 2}"));
  EXPECT_EQ(call.method, "startVless");
  EXPECT_EQ(call.arguments,
            EncodableValue(EncodableMap{{EncodableValue("config"), EncodableValue("x")},
                                        {EncodableValue("n"), EncodableValue(2)}}));
  // Leading and trailing spaces are ignored, and a call with no JSON carries null arguments.
  EXPECT_TRUE(std::get<CallAction>(*ParseScriptLine("  call getStatus  ")).arguments.IsNull());
  EXPECT_EQ(std::get<ListenAction>(*ParseScriptLine("listen skiffline/status")).channel,
            "skiffline/status");
  EXPECT_EQ(std::get<CancelAction>(*ParseScriptLine("cancel events")).channel, "events");
  EXPECT_EQ(std::get<WaitAction>(*ParseScriptLine("wait 0.25")).duration, milliseconds(250));
  // A trailing carriage return, as in a script saved with Windows line endings, is dropped before
  // the timeout is read.
  const auto wait_event = std::get<WaitEventAction>(*ParseScriptLine("wait-event connected 7.5\r"));
  EXPECT_EQ(wait_event.state, "connected");
  EXPECT_EQ(wait_event.timeout, milliseconds(7500));
  // Without a number, resources has no settle timeout at all rather than a zero one.
  EXPECT_FALSE(std::get<ResourcesAction>(*ParseScriptLine("resources")).settle_timeout);
  EXPECT_EQ(std::get<ResourcesAction>(*ParseScriptLine("resources 30")).settle_timeout,
            milliseconds(30000));
  EXPECT_TRUE(std::holds_alternative<QuitAction>(*ParseScriptLine("quit")));
  EXPECT_FALSE(ParseScriptLine("").has_value());
  EXPECT_FALSE(ParseScriptLine("   # a comment").has_value());
}

// Missing operands, extra operands, unknown commands and unreadable numbers each throw rather than
// being skipped.
TEST(HostScript, LinesThatDoNotParseAreErrors) {
  const char* lines[] = {"call",           "call m {bad json", "listen",   "listen a b",
                         "wait",           "wait soon",        "wait -1",  "wait 1e9",
                         "wait-event x",   "wait-event x y",   "quit now", "dance",
                         "resources soon", "resources 1 2"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_THROW(ParseScriptLine(line), ScriptError);
  }
}

TEST(HostScript, AtPathStringsReadTheFile) {
  testing::TempDirectory directory;
  const std::string path = directory.Utf8("config.json");
  // Written in binary so the newline stays one byte and the control byte reaches the expected
  // string as written.
  std::ofstream(directory.path() / "config.json", std::ios::binary) << "{\"big\": \"\x01\"}\n";
  std::string at_path;
  // The path goes through AppendJsonString so that a Windows path's backslashes are escaped inside
  // the script's JSON.
  AppendJsonString(at_path, "@" + path);
  auto call = std::get<CallAction>(*ParseScriptLine(
      "call m {\"config\": " + at_path + ", \"at\": \"@@home\", \"list\": [" + at_path + "]}"));
  const auto& map = std::get<EncodableMap>(call.arguments);
  EXPECT_EQ(map.at(EncodableValue("config")), EncodableValue("{\"big\": \"\x01\"}\n"));
  // A doubled "@@" escapes the marker: one "@" is dropped and no file is read.
  EXPECT_EQ(map.at(EncodableValue("at")), EncodableValue("@home"));
  // The replacement also reaches strings nested inside lists.
  EXPECT_EQ(std::get<flutter::EncodableList>(map.at(EncodableValue("list")))[0],
            EncodableValue("{\"big\": \"\x01\"}\n"));
  std::string missing;
  AppendJsonString(missing, "@" + directory.Utf8("missing"));
  // A path to a file that does not exist is a script error, not an empty string.
  EXPECT_THROW(ParseScriptLine("call m " + missing), ScriptError);
}

}  // namespace
}  // namespace corvane::flutter_host
