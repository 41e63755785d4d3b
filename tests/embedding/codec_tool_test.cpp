/*
 * Tests RunCodecTool directly: arguments and standard input come from strings, and standard
 * output, standard error and the exit code are captured. The Tool helper builds the three streams,
 * runs one invocation and packs the results into a ToolRun. The cases check that encodings print
 * as hex digits followed by a newline and that decoding prints compact JSON. They also check the
 * exit-code contract: 1 with empty standard output for malformed input, and 2 for an unknown mode
 * or no arguments.
 */
#include "codec_tool.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::flutter_host {
namespace {

struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;
};

ToolRun Tool(const std::vector<std::string>& arguments, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int exit_code = RunCodecTool(arguments, in, out, err);
  return {exit_code, out.str(), err.str()};
}

TEST(CodecTool, EncodingsAreHexDigitsOnly) {
  EXPECT_EQ(Tool({"encode", "[1, \"a\"]"}).out, "0c020301000000070161\n");
  EXPECT_EQ(Tool({"encode-call", "m", "2.0"}).out, "07016d06000000000000000000000040\n");
  EXPECT_EQ(Tool({"encode-call", "getStatus"}).out, "070967657453746174757300\n");
}

TEST(CodecTool, DecodingPrintsJson) {
  EXPECT_EQ(Tool({"decode", "0c020301000000070161"}).out, "[1,\"a\"]\n");
  // With "-" the hex is read from standard input, and spaces and line breaks between its digits
  // are accepted.
  EXPECT_EQ(Tool({"decode", "-"}, "0c 02 03 01000000\n07 01 61\n").out, "[1,\"a\"]\n");
  EXPECT_EQ(Tool({"decode-envelope", "0007026f6b"}).out, "{\"kind\":\"reply\",\"value\":\"ok\"}\n");
  EXPECT_EQ(Tool({"decode-envelope", "0107014500030900000000"}).out,
            "{\"kind\":\"error\",\"code\":\"E\",\"message\":null,\"details\":9}\n");
}

TEST(CodecTool, MalformedInputIsExitCodeOneWithNothingOnStandardOutput) {
  const std::vector<std::vector<std::string>> runs = {
      {"decode", "0703"},        {"decode", "0g"},  {"decode", "000"},
      {"decode-envelope", "05"}, {"encode", "[1,"}, {"encode-call", "m", "nope"}};
  for (const auto& arguments : runs) {
    // arguments[1] labels each failure, so every entry in runs needs at least two arguments.
    SCOPED_TRACE(arguments[1]);
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
  EXPECT_EQ(Tool({"transcode", "00"}).exit_code, 2);
  EXPECT_EQ(Tool({}).exit_code, 2);
}

}  // namespace
}  // namespace corvane::flutter_host
