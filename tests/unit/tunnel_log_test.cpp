/*
 * Exercises the tunnel log writer against a real temporary folder, where each record is a
 * 19-character local timestamp, one blank and the message bytes, appended to tunnel.log. The
 * fixture builds a log location of four UTF-8 paths under the temporary directory and a writer
 * over the default platform's file functions. Tests read the file back through Lines, which splits
 * on the platform's line ending. They cover size-based rotation into tunnel.log.old, recreation of
 * deleted folders, silent loss when the folder cannot exist, and whole, ordered records when
 * threads or two processes append at once.
 */
#include "corvane/engine/tunnel_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "corvane/platform/command_line.h"
#include "corvane/platform/local_time.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// Windows records end in CR LF, so splitting on this exact sequence leaves any bare LF inside a
// line.
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

class TunnelLogTest : public ::testing::Test {
 protected:
  // The four paths are the base folder, the logs folder, the current file and the rotated file, in
  // that order; Current and Previous rebuild the last two as filesystem paths for the checks.
  TunnelLogTest()
      : location_{directory_.Utf8("Corvane"), directory_.Utf8("Corvane/logs"),
                  directory_.Utf8("Corvane/logs/tunnel.log"),
                  directory_.Utf8("Corvane/logs/tunnel.log.old")},
        writer_(platform::DefaultPlatform().files, location_) {}

  fs::path Current() const { return directory_.path() / "Corvane" / "logs" / "tunnel.log"; }
  fs::path Previous() const { return directory_.path() / "Corvane" / "logs" / "tunnel.log.old"; }

  // The file's lines, without their line endings; fails the test on a bare LF under Windows.
  std::vector<std::string> Lines(const fs::path& file) const {
    const std::string text = testing::ReadWholeFile(file);
    std::vector<std::string> lines;
    // Each pass takes the text up to the next line ending and moves start past it; with "a\nb\n"
    // on POSIX this yields "a" and "b" and leaves start at 4, the text's size.
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(kNewline, start)) != std::string::npos;
         start = end + kNewline.size()) {
      lines.push_back(text.substr(start, end - start));
    }
    // Bytes after the last line ending mean the final record was not terminated; they are not
    // returned as a line.
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return lines;
  }

  void CreateFileOfSize(const fs::path& file, std::uintmax_t size) {
    fs::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary); }
    fs::resize_file(file, size);
  }

  testing::TempDirectory directory_;
  platform::TunnelLogLocation location_;
  TunnelLogWriter writer_;
};

const std::regex& RecordPattern() {
  // A date, a blank, the time, one blank, then group 1 captures the message; the function-local
  // static compiles the pattern once for all tests.
  static const std::regex pattern(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  return pattern;
}

TEST_F(TunnelLogTest, WritesTimestampBlankAndMessage) {
  writer_.Write("CorvaneTunnel service starting");
  writer_.Write("");
  const auto lines = Lines(Current());
  ASSERT_EQ(lines.size(), 2u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, RecordPattern())) << lines[0];
  EXPECT_EQ(match[1].str(), "CorvaneTunnel service starting");
  // 20 is the 19-character timestamp plus the separating blank, with nothing after it.
  EXPECT_EQ(lines[1].size(), 20u) << "an empty message leaves the timestamp and one blank";
  EXPECT_EQ(lines[1].back(), ' ');
}

TEST(FormatLogTimestamp, IsLocalTimeInWholeSeconds) {
  // 86400 * 365 seconds after the epoch plus 999 ms: the expected text comes from the whole second
  // alone, so the fraction must be truncated, not rounded up to the next second.
  const auto when =
      std::chrono::system_clock::from_time_t(86400 * 365) + std::chrono::milliseconds(999);
  const std::tm local = platform::ToLocalTime(86400 * 365);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(FormatLogTimestamp(when), expected);
  // "YYYY-MM-DD HH:MM:SS" is 19 characters, which is why the other tests find the message at
  // offset 20.
  EXPECT_EQ(FormatLogTimestamp(when).size(), 19u);
}

TEST_F(TunnelLogTest, MessageBytesAreWrittenUnchanged) {
  // An embedded NUL, bytes that are not valid UTF-8 and a two-byte sequence; the explicit length 8
  // keeps the NUL inside the string.
  const std::string message = std::string("nul\0byte", 8) + " \xff\xfe invalid utf-8 \xD0\x9F";
  writer_.Write(message);
  const auto lines = Lines(Current());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), message);
}

TEST_F(TunnelLogTest, AMessageWithALineBreakSpansTwoLines) {
  writer_.Write("first half\nsecond half");
  const auto lines = Lines(Current());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], RecordPattern()));
  // The text after the break gets no timestamp of its own, so the second line is exactly the rest
  // of the message.
  EXPECT_EQ(lines[1], "second half");
}

TEST_F(TunnelLogTest, AFileAtTheThresholdIsNotRotated) {
  // A file of exactly kRotationThreshold bytes is still appended to, so rotation starts only once
  // the size exceeds the threshold.
  CreateFileOfSize(Current(), TunnelLogWriter::kRotationThreshold);
  writer_.Write("appended");
  EXPECT_FALSE(fs::exists(Previous()));
  EXPECT_GT(fs::file_size(Current()), TunnelLogWriter::kRotationThreshold);
}

TEST_F(TunnelLogTest, AFileOneByteOverIsRotatedReplacingTheOlderGeneration) {
  // One byte over the threshold rotates before the write; the 10-byte older generation is
  // overwritten, so the rotated file takes the old current file's size and the new current file
  // holds only the new record.
  CreateFileOfSize(Current(), TunnelLogWriter::kRotationThreshold + 1);
  CreateFileOfSize(Previous(), 10);
  writer_.Write("first of the new file");
  EXPECT_EQ(fs::file_size(Previous()), TunnelLogWriter::kRotationThreshold + 1);
  const auto lines = Lines(Current());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "first of the new file");
}

TEST_F(TunnelLogTest, DeletedFoldersAreRecreatedByTheNextRecord) {
  writer_.Write("before");
  // Removing the whole base folder between writes means the next Write must create both folders
  // again; only the second record is in the file.
  fs::remove_all(directory_.path() / "Corvane");
  writer_.Write("after");
  const auto lines = Lines(Current());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "after");
}

TEST_F(TunnelLogTest, AnUnwritableLocationDropsTheRecordQuietly) {
  // The log folder's place is taken by a file, so nothing can be created there.
  fs::create_directories(directory_.path() / "Corvane");
  { std::ofstream(directory_.path() / "Corvane" / "logs") << "not a folder"; }
  // Write neither throws nor reports when its target cannot be created, and it leaves the blocking
  // file in place rather than making a folder there.
  EXPECT_NO_THROW(writer_.Write("dropped"));
  EXPECT_FALSE(fs::is_directory(directory_.path() / "Corvane" / "logs"));
}

TEST_F(TunnelLogTest, ConcurrentThreadsWriteWholeLines) {
  // 6 threads of 150 records give 900 lines; each message ends in 200 copies of a letter chosen by
  // its thread, so a line mixed from two writes fails the pattern.
  constexpr int kThreads = 6;
  constexpr int kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRecords; ++i) {
        writer_.Write("thread " + std::to_string(t) + " record " + std::to_string(i) + " " +
                      std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = Lines(Current());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // The backreference \3{199} demands that the captured letter repeat 199 more times, 200 in all,
  // after the timestamp's two fields.
  const std::regex whole(R"(^\S+ \S+ thread (\d) record (\d+) ([a-f])\3{199}$)");
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    // The letter must belong to the thread named in the same line, for example thread 2 writes
    // 'c'.
    EXPECT_EQ(match[3].str()[0], 'a' + std::stoi(match[1].str()));
    seen.insert(match[1].str() + "/" + match[2].str());
  }
  // Equal sizes mean no thread and record pair appears twice, so with 900 lines every record was
  // written exactly once.
  EXPECT_EQ(seen.size(), lines.size());
}

TEST_F(TunnelLogTest, TwoProcessesAppendingAtOnceLoseAndTearNothing) {
  constexpr int kRecords = 1500;
  // The helper program is started twice with the same base folder, a tag and a record count; the
  // program path and folder are quoted as Windows command-line arguments.
  const std::string program =
      platform::QuoteWindowsArgument(testing::FixtureProgram("corvane_log_append"));
  const std::string base = platform::QuoteWindowsArgument(location_.base_directory);
  auto& processes = platform::DefaultPlatform().processes;
  auto first = processes.Launch({program + " " + base + " alpha " + std::to_string(kRecords)});
  auto second = processes.Launch({program + " " + base + " beta " + std::to_string(kRecords)});
  ASSERT_NE(first.process, nullptr) << first.system_error;
  ASSERT_NE(second.process, nullptr) << second.system_error;
  // Each child gets 60 seconds; a timeout fails the test instead of hanging it.
  ASSERT_TRUE(first.process->WaitForExit(std::chrono::seconds(60)));
  ASSERT_TRUE(second.process->WaitForExit(std::chrono::seconds(60)));
  EXPECT_EQ(first.process->ExitCode(), 0u);
  EXPECT_EQ(second.process->ExitCode(), 0u);

  const auto lines = Lines(Current());
  // Each child's record is its tag, "record", its number, 40 equals signs and "end"; two writes
  // interleaved inside one line break this match.
  const std::regex whole(R"(^\S+ \S+ (alpha|beta) record (\d+) ={40} end$)");
  std::map<std::string, std::vector<int>> numbers;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << "torn line: " << line;
    // Numbers are collected per tag in file order, so the check below sees both the count and the
    // order.
    numbers[match[1].str()].push_back(std::stoi(match[2].str()));
  }
  for (const char* tag : {"alpha", "beta"}) {
    const std::vector<int>& got = numbers[tag];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kRecords)) << tag;
    // Within one process records must appear as 0, 1, and so on up to kRecords - 1; lines of the
    // two processes may interleave freely.
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(got[i], i) << tag << " lost or reordered";
  }
}

}  // namespace
}  // namespace corvane
