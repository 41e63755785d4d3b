// The Win32 file system, paths, sockets, route table and local time backends, run for real
// under Wine (and Windows).
// std::localtime is the reference the local-time tests compare with.
#ifndef _CRT_SECURE_NO_WARNINGS
#define _CRT_SECURE_NO_WARNINGS 1
#endif

#include <gtest/gtest.h>

#include <winsock2.h>

#include <shlobj.h>
#include <windows.h>
#include <winioctl.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/local_time.h"
#include "test_environment.h"
#include "win32/file_system.h"
#include "win32/paths.h"
#include "win32/route_table.h"
#include "win32/sockets.h"
#include "win32/wide_text.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::string_literals;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDirectory;
using corvane::testing::win32::kNonAnsiName;
using corvane::testing::win32::PathFromUtf8;
using corvane::testing::win32::TestHandle;
using corvane::testing::win32::Utf8;

// Unwraps the conversion with value() instead of passing on a possibly empty name, so it should
// only be given paths the tests built themselves and know to be valid UTF-8.
std::wstring Wide(const std::string& utf8) { return Utf8ToWide(utf8).value(); }

// TempDirectory::Utf8 takes a narrow relative name, which Windows reads in the ANSI code page;
// names outside it are therefore built from wide paths here.

// ---- AppendText -----------------------------------------------------------------------------

struct TextModeCase {
  // Suffix of the generated test name; it must be unique among the cases and may hold only
  // letters, digits and underscores.
  const char* name;
  // Bytes handed to AppendText.
  std::string text;
  // Bytes expected on disk afterwards, compared exactly, so any CR the backend inserts is visible.
  std::string stored;
};

// Parameterised over TextModeCase so each translation rule gets its own named test.
class AppendTextStorage : public ::testing::TestWithParam<TextModeCase> {};

// Each case writes once into a fresh file, so the bytes read back come from that single call
// alone.
TEST_P(AppendTextStorage, StoresLineFeedsAsTextModeDoes) {
  TempDirectory temp;
  const std::string file = temp.Utf8("log.txt");
  Win32FileSystem files;
  ASSERT_TRUE(files.AppendText(file, GetParam().text));
  EXPECT_EQ(ReadWholeFile(temp.path() / "log.txt"), GetParam().stored);
}

// The NulByte strings use the s suffix so the std::string keeps the embedded NUL; built from a
// plain const char* they would stop at it and the case would test only "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTextStorage,
    ::testing::Values(TextModeCase{"Empty", "", ""}, TextModeCase{"NoLineFeed", "abc", "abc"},
                      TextModeCase{"OneLine", "line\n", "line\r\n"},
                      TextModeCase{"OnlyLineFeed", "\n", "\r\n"},
                      TextModeCase{"BlankLines", "a\n\n\nb", "a\r\n\r\n\r\nb"},
                      // Text mode adds a CR before every LF, whatever precedes it.
                      TextModeCase{"AlreadyCrLf", "a\r\n", "a\r\r\n"},
                      TextModeCase{"LoneCr", "a\rb", "a\rb"},
                      TextModeCase{"NulByte", "a\0b\n"s, "a\0b\r\n"s},
                      TextModeCase{"Utf8", "\xD0\xBF\xE8\xB7\xAF\n", "\xD0\xBF\xE8\xB7\xAF\r\n"}),
    [](const ::testing::TestParamInfo<TextModeCase>& info) {
      return std::string(info.param.name);
    });

// The non-ANSI name makes the backend use wide file APIs; the empty third append must still report
// success and add no bytes.
TEST(Win32FileSystem, AppendTextCreatesTheFileThenAppends) {
  TempDirectory temp;
  // The name is joined onto a std::filesystem path and turned back into UTF-8, which keeps
  // characters the ANSI code page lacks.
  const std::string file = Utf8(temp.path() / (kNonAnsiName + u8".log"));
  Win32FileSystem files;
  ASSERT_FALSE(std::filesystem::exists(PathFromUtf8(file)));
  ASSERT_TRUE(files.AppendText(file, "first\n"));
  ASSERT_TRUE(files.AppendText(file, "second\n"));
  ASSERT_TRUE(files.AppendText(file, ""));
  EXPECT_EQ(ReadWholeFile(PathFromUtf8(file)), "first\r\nsecond\r\n");
}

TEST(Win32FileSystem, AppendTextFailsWithoutTheFolder) {
  TempDirectory temp;
  Win32FileSystem files;
  EXPECT_FALSE(files.AppendText(temp.Utf8("absent\\log.txt"), "x\n"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "absent"));
}

// The log is held open by readers (a viewer) and by other writers (another process appending);
// neither may keep a record out.
TEST(Win32FileSystem, AppendTextSharesWithOtherOpenHandles) {
  TempDirectory temp;
  const std::string file = temp.Utf8("shared.log");
  Win32FileSystem files;
  ASSERT_TRUE(files.AppendText(file, "one\n"));

  // Opened with every share mode and write access, so the backend's own open must allow other
  // writers: it has to pass FILE_SHARE_WRITE or the open fails with a sharing violation.
  TestHandle writer(CreateFileW(Wide(file).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.valid()) << GetLastError();
  // This reader shares read and write but not delete, so the backend's open may ask for read or
  // write access but not DELETE access, and must itself share read.
  TestHandle reader(CreateFileW(Wide(file).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader.valid()) << GetLastError();
  // Both foreign handles are still open here; success shows the backend's access and share flags
  // fit alongside both.
  EXPECT_TRUE(files.AppendText(file, "two\n"));
  reader.Close();
  writer.Close();
  EXPECT_EQ(ReadWholeFile(temp.path() / "shared.log"), "one\r\ntwo\r\n");
}

TEST(Win32FileSystem, AppendTextFailsWhileAnotherHandleDeniesWriting) {
  TempDirectory temp;
  const std::string file = temp.Utf8("locked.log");
  Win32FileSystem files;
  ASSERT_TRUE(files.AppendText(file, "one\n"));
  // Sharing only read means any later open asking for write access fails while this handle lives.
  TestHandle exclusive(CreateFileW(Wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(exclusive.valid()) << GetLastError();
  // The failed record is dropped rather than queued: the final contents show "two" never arrives
  // after the handle closes.
  EXPECT_FALSE(files.AppendText(file, "two\n"));
  exclusive.Close();
  EXPECT_TRUE(files.AppendText(file, "three\n"));
  EXPECT_EQ(ReadWholeFile(temp.path() / "locked.log"), "one\r\nthree\r\n");
}

// Each record goes out in one write at the end of the file, so records written at the same
// time through separate handles follow one another whole (under Wine only thanks to the
// writers' lock).
TEST(Win32FileSystem, ConcurrentAppendsKeepRecordsWhole) {
  TempDirectory temp;
  const std::string file = temp.Utf8("busy.log");
  // Four threads times 200 records gives the 800 lines counted at the end.
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  // One slot per thread, each written only by its own thread, so the counters need no lock.
  std::array<int, kThreads> failures{};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread builds its own Win32FileSystem, so the appends go through separate handles
    // rather than one shared object.
    threads.emplace_back([t, &file, &failures] {
      Win32FileSystem files;
      // Padding length and letter differ per thread, e.g. thread 0 writes 100 'a' and thread 3
      // writes 211 'd', so two records mixed together show up as a wrong padding length or letter.
      const std::string padding(100 + 37 * t, static_cast<char>('a' + t));
      for (int r = 0; r < kRecords; ++r) {
        const std::string record =
            "thread " + std::to_string(t) + " record " + std::to_string(r) + " " + padding + "\n";
        // A failed append is counted, not asserted, because gtest assertions inside a worker
        // thread would not stop the test cleanly.
        if (!files.AppendText(file, record)) ++failures[t];
      }
    });
  }
  // All threads are joined before the file is read, so every append has returned.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;

  std::istringstream lines(ReadWholeFile(temp.path() / "busy.log"));
  std::map<int, int> next_record;
  std::string line;
  int count = 0;
  // getline splits at LF, so each line should still end with the CR that text mode put before it.
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r') << line;
    line.pop_back();
    int t = -1;
    int r = -1;
    std::istringstream fields(line);
    std::string word1, word2, padding;
    // A torn record leaves words or numbers out of place; the following checks then fail with the
    // line shown.
    fields >> word1 >> t >> word2 >> r >> padding;
    ASSERT_EQ(word1, "thread") << line;
    ASSERT_EQ(word2, "record") << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(padding, std::string(100 + 37 * t, static_cast<char>('a' + t))) << line;
    // The map's operator[] starts each thread's counter at 0, so thread t's records must appear as
    // 0, 1, 2 and so on.
    EXPECT_EQ(r, next_record[t]++) << line;  // one thread's records stay in order
  }
  // Exactly 800 lines shows no record was lost and no two were merged into one line.
  EXPECT_EQ(count, kThreads * kRecords);
}

// Another writer that holds the lock too long (or a tool that took it) delays a record by a
// bounded time; it does not lose it.
TEST(Win32FileSystem, AppendTextWritesEvenWhileTheWritersLockIsHeld) {
  TempDirectory temp;
  const std::string file = temp.Utf8("held.log");
  Win32FileSystem files;
  ASSERT_TRUE(files.AppendText(file, "one\n"));
  // FILE_APPEND_DATA with read data access is enough for LockFileEx; all share modes keep the
  // backend's own open possible.
  TestHandle holder(CreateFileW(Wide(file).c_str(), FILE_READ_DATA | FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid()) << GetLastError();
  OVERLAPPED range{};
  // Offset and OffsetHigh together give the 64-bit start offset 0x7FFFFFFFFFFFFFFE; one byte there
  // is locked, far past any data the file holds.
  range.Offset = 0xFFFFFFFE;
  range.OffsetHigh = 0x7FFFFFFF;
  // LOCKFILE_FAIL_IMMEDIATELY makes the test fail at once if the byte is already taken instead of
  // blocking.
  ASSERT_TRUE(LockFileEx(holder.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &range))
      << GetLastError();
  // The lock is held for the whole call, so success here means AppendText gave up waiting and
  // wrote anyway.
  EXPECT_TRUE(files.AppendText(file, "two\n"));
  // Unlocked with the same range before closing, as LockFileEx pairs require.
  UnlockFileEx(holder.get(), 0, 1, 0, &range);
  holder.Close();
  EXPECT_EQ(ReadWholeFile(temp.path() / "held.log"), "one\r\ntwo\r\n");
}

// ---- Other file operations ------------------------------------------------------------------

TEST(Win32FileSystem, MakeDirectoryCreatesOneLevel) {
  TempDirectory temp;
  Win32FileSystem files;
  // A folder named only by non-ANSI characters, created through the UTF-8 interface.
  const std::string folder = Utf8(temp.path() / kNonAnsiName);
  EXPECT_TRUE(files.MakeDirectory(folder));
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUtf8(folder)));
  // The narrow API would have found nothing under this name.
  EXPECT_NE(GetFileAttributesW(Wide(folder).c_str()), INVALID_FILE_ATTRIBUTES);

  // MakeDirectory reports false on an existing folder rather than treating it as success.
  EXPECT_FALSE(files.MakeDirectory(folder));  // exists already
  EXPECT_FALSE(files.MakeDirectory(temp.Utf8("absent\\child")));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "absent"));
}

TEST(Win32FileSystem, SizeOfReportsBytesOnDisk) {
  TempDirectory temp;
  Win32FileSystem files;
  const std::string empty = temp.Utf8("empty");
  const std::string text = Utf8(temp.path() / (kNonAnsiName + u8".txt"));
  // An empty AppendText still creates the file, giving a zero-byte file whose size is 0 rather
  // than nullopt.
  ASSERT_TRUE(files.AppendText(empty, ""));
  // Six bytes go in; text mode adds a CR before each LF, so eight are stored.
  ASSERT_TRUE(files.AppendText(text, "ab\ncd\n"));
  EXPECT_EQ(files.SizeOf(empty), 0u);
  EXPECT_EQ(files.SizeOf(text), 8u);  // two CR LF pairs
  // A missing file gives nullopt, which keeps it apart from an empty file.
  EXPECT_EQ(files.SizeOf(temp.Utf8("absent")), std::nullopt);
}

// The size comes in two 32-bit halves; a file past 4 GiB shows whether they are put together.
TEST(Win32FileSystem, SizeOfJoinsBothHalves) {
  TempDirectory temp;
  const std::string file = temp.Utf8("large.bin");
  // 5 GiB plus 123 bytes is 5368709243; its high half is 1 and its low half 1073741947, so a
  // backend reading only the low half would report 1073741947.
  constexpr std::uint64_t kSize = (std::uint64_t{5} << 30) + 123;
  {
    // CREATE_NEW fails if the file exists, so the test never resizes a file it did not make.
    TestHandle handle(CreateFileW(Wide(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(handle.valid()) << GetLastError();
    DWORD ignored = 0;
    // Sparse where the file system allows, so the test does not fill the disk.
    DeviceIoControl(handle.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(kSize);
    // Moving the pointer to kSize and setting the end there sets the length without writing any
    // data.
    ASSERT_TRUE(SetFilePointerEx(handle.get(), end, nullptr, FILE_BEGIN));
    // Without sparse support the file system must reserve the full length, which may not fit; that
    // is reported as a skip, not a failure.
    if (!SetEndOfFile(handle.get())) {
      GTEST_SKIP() << "no room for a sparse 5 GiB file here (error " << GetLastError() << ")";
    }
  }
  Win32FileSystem files;
  EXPECT_EQ(files.SizeOf(file), kSize);
}

TEST(Win32FileSystem, RemoveFileDeletesOnlyWhatExists) {
  TempDirectory temp;
  Win32FileSystem files;
  const std::string file = Utf8(temp.path() / (kNonAnsiName + u8".old"));
  ASSERT_TRUE(files.AppendText(file, "x"));
  // The first removal succeeds; the second, with the file gone, must report false.
  EXPECT_TRUE(files.RemoveFile(file));
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(file)));
  EXPECT_FALSE(files.RemoveFile(file));
}

TEST(Win32FileSystem, RenameNoReplaceNeverOverwrites) {
  TempDirectory temp;
  Win32FileSystem files;
  const std::string current = temp.Utf8("tunnel.log");
  const std::string previous = temp.Utf8("tunnel.log.old");
  ASSERT_TRUE(files.AppendText(current, "new"));
  ASSERT_TRUE(files.AppendText(previous, "old"));

  // The target already exists, so the rename is refused and both files keep their own contents.
  EXPECT_FALSE(files.RenameNoReplace(current, previous));
  EXPECT_EQ(ReadWholeFile(temp.path() / "tunnel.log"), "new");
  EXPECT_EQ(ReadWholeFile(temp.path() / "tunnel.log.old"), "old");

  ASSERT_TRUE(files.RemoveFile(previous));
  // With the target removed, the same rename succeeds and the source name disappears.
  EXPECT_TRUE(files.RenameNoReplace(current, previous));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "tunnel.log"));
  EXPECT_EQ(ReadWholeFile(temp.path() / "tunnel.log.old"), "new");

  // The source was moved away above, so renaming it again fails.
  EXPECT_FALSE(files.RenameNoReplace(current, temp.Utf8("elsewhere")));  // source gone
}

TEST(Win32FileSystem, RenameNoReplaceKeepsNonAnsiNames) {
  TempDirectory temp;
  Win32FileSystem files;
  const std::string from = temp.Utf8("plain.txt");
  const std::string to = Utf8(temp.path() / (kNonAnsiName + u8".txt"));
  ASSERT_TRUE(files.AppendText(from, "moved"));
  // The non-ANSI name is on the target side, so the rename itself must use the wide API.
  EXPECT_TRUE(files.RenameNoReplace(from, to));
  EXPECT_EQ(ReadWholeFile(PathFromUtf8(to)), "moved");
}

// A path cut at a NUL or with its bytes guessed at would name some other file.
class RefusedPaths : public ::testing::TestWithParam<std::pair<const char*, std::string>> {};

// Every operation is tried on the bad name and each must refuse it, both as source and as target
// of a rename.
TEST_P(RefusedPaths, AreNotUsed) {
  TempDirectory temp;
  Win32FileSystem files;
  const std::string existing = temp.Utf8("existing");
  ASSERT_TRUE(files.AppendText(existing, "keep"));
  // The empty case is passed as is; the others are joined to the temp folder so a backend that cut
  // at the NUL would reach a real path there: "made" for EmbeddedNul, the existing file for
  // NulAfterExisting.
  const std::string bad = GetParam().second.empty() ? "" : temp.Utf8("") + GetParam().second;

  EXPECT_FALSE(files.MakeDirectory(bad));
  EXPECT_EQ(files.SizeOf(bad), std::nullopt);
  EXPECT_FALSE(files.AppendText(bad, "x"));
  EXPECT_FALSE(files.RemoveFile(bad));
  EXPECT_FALSE(files.RenameNoReplace(existing, bad));
  // The ".2" target does not exist, so only the bad source can make this rename fail.
  EXPECT_FALSE(files.RenameNoReplace(bad, existing + ".2"));
  // Nothing was created under the part before a NUL, and the existing file is intact.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "made"));
  EXPECT_EQ(ReadWholeFile(temp.path() / "existing"), "keep");
}

// The s suffix keeps the embedded NULs; without it the std::string would end at the NUL and the
// path would look valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPaths,
    ::testing::Values(std::pair<const char*, std::string>{"Empty", ""},
                      std::pair<const char*, std::string>{"EmbeddedNul", "\\made\0.txt"s},
                      std::pair<const char*, std::string>{"NulAfterExisting", "\\existing\0"s},
                      std::pair<const char*, std::string>{"InvalidUtf8", "\\made\xFF"},
                      std::pair<const char*, std::string>{"Latin1", "\\caf\xE9"}),
    [](const auto& info) { return std::string(info.param.first); });

// ---- Paths ----------------------------------------------------------------------------------

TEST(Win32Paths, TunnelLogLivesUnderProgramData) {
  // Expects the machine's program data folder at C:\ProgramData, as on a default install.
  Win32Paths paths;
  const TunnelLogLocation log = paths.TunnelLog();
  EXPECT_EQ(log.base_directory, "C:\\ProgramData\\Corvane");
  EXPECT_EQ(log.log_directory, "C:\\ProgramData\\Corvane\\logs");
  EXPECT_EQ(log.current_file, "C:\\ProgramData\\Corvane\\logs\\tunnel.log");
  EXPECT_EQ(log.previous_file, "C:\\ProgramData\\Corvane\\logs\\tunnel.log.old");
  // Asked of the system, as the journal's folder is: the same parent for both.
  EXPECT_EQ(log.base_directory + "\\service", paths.ServiceDataDirectory());
}

// Windows need not live on C:, and a ProgramData there may be any user's folder.
TEST(Win32Paths, TunnelLogFollowsTheSystemsProgramDataFolder) {
  // TunnelLogUnder builds the same layout from any root passed in, so the drive letter is taken
  // from that root, not assumed.
  const TunnelLogLocation other_drive = TunnelLogUnder("D:\\ProgramData");
  EXPECT_EQ(other_drive.base_directory, "D:\\ProgramData\\Corvane");
  EXPECT_EQ(other_drive.log_directory, "D:\\ProgramData\\Corvane\\logs");
  EXPECT_EQ(other_drive.current_file, "D:\\ProgramData\\Corvane\\logs\\tunnel.log");
  EXPECT_EQ(other_drive.previous_file, "D:\\ProgramData\\Corvane\\logs\\tunnel.log.old");
  // Unknown: no log rather than a guessed folder.
  const TunnelLogLocation unknown = TunnelLogUnder("");
  EXPECT_TRUE(unknown.base_directory.empty());
  EXPECT_TRUE(unknown.current_file.empty());
}

// The journal folders: the machine's program data and the user's local (not roaming) data, as
// the shell names them.
TEST(Win32Paths, DataFoldersAreTheShellsProgramDataAndLocalAppData) {
  Win32Paths paths;
  // SHGetFolderPathW requires a buffer of at least MAX_PATH wide characters.
  std::array<wchar_t, MAX_PATH> folder{};
  ASSERT_EQ(
      SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder.data()),
      S_OK);
  EXPECT_EQ(paths.ServiceDataDirectory(), WideToUtf8(folder.data()) + "\\Corvane\\service");
  // The buffer is reused; the call writes a NUL-terminated path, so leftovers from the first call
  // do not matter.
  ASSERT_EQ(
      SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder.data()),
      S_OK);
  EXPECT_EQ(paths.UserDataDirectory(), WideToUtf8(folder.data()) + "\\Corvane");
  // Local and roaming data differ, so this catches a backend that picked the roaming folder.
  EXPECT_NE(paths.UserDataDirectory(), paths.RoamingAppDataDirectory() + "\\Corvane");
}

// The journal's append: bytes unchanged (no CR added), flushed, the file created when absent.
TEST(Win32FileSystem, DurableAppendsAddBytesUnchanged) {
  const testing::TempDirectory directory;
  Win32FileSystem files;
  const std::string path = directory.Utf8("journal");
  ASSERT_TRUE(files.AppendDurably(path, "first\n"));
  ASSERT_TRUE(files.AppendDurably(path, "second\n"));
  EXPECT_EQ(testing::ReadWholeFile(directory.path() / "journal"), "first\nsecond\n");
  // A missing folder is not created, so the append fails.
  EXPECT_FALSE(files.AppendDurably(directory.Utf8("missing\\journal"), "x\n"));
  // The 0xFF byte cannot appear in UTF-8, so the name is refused before any file is opened.
  EXPECT_FALSE(files.AppendDurably(directory.Utf8() + "\\bad\xff", "x\n")) << "not UTF-8";
}

TEST(Win32Paths, ExecutableDirectoryHoldsTheRunningProgram) {
  Win32Paths paths;
  const std::string directory = paths.ExecutableDirectory();
  ASSERT_FALSE(directory.empty());
  // No trailing separator, so callers can join names with a single backslash.
  EXPECT_NE(directory.back(), '\\');
  EXPECT_NE(directory.back(), '/');

  // Compared with what a different call reports for this process.
  std::array<wchar_t, 32768> image{};
  DWORD length = static_cast<DWORD>(image.size());
  ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, image.data(), &length));
  const std::filesystem::path program(std::wstring(image.data(), length));
  // equivalent compares the file system objects themselves, so differences in letter case or path
  // spelling do not cause a false failure.
  EXPECT_TRUE(std::filesystem::equivalent(PathFromUtf8(directory), program.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(directory) / program.filename()));
}

// ---- Sockets --------------------------------------------------------------------------------

class Resolvable : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// Host names are resolved and dotted IPv4 literals come back unchanged.
TEST_P(Resolvable, GivesTheFirstIPv4Address) {
  Win32Sockets sockets;
  EXPECT_EQ(sockets.ResolveFirstIPv4(GetParam().first), GetParam().second);
}

// No name generator is given, so gtest numbers these cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolvable,
    ::testing::Values(std::pair<std::string, std::string>{"localhost", "127.0.0.1"},
                      std::pair<std::string, std::string>{"127.0.0.1", "127.0.0.1"},
                      std::pair<std::string, std::string>{"10.20.30.40", "10.20.30.40"}));

class UnresolvableHosts : public ::testing::TestWithParam<std::pair<const char*, std::string>> {};

// Any failure to resolve comes back as an empty string, not an error value.
TEST_P(UnresolvableHosts, GiveNothing) {
  Win32Sockets sockets;
  EXPECT_EQ(sockets.ResolveFirstIPv4(GetParam().second), "");
}

// "localhost\0.example" cut at the NUL would resolve to the loopback address.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnresolvableHosts,
    ::testing::Values(std::pair<const char*, std::string>{"Empty", ""},
                      std::pair<const char*, std::string>{"EmbeddedNul", "localhost\0.example"s},
                      std::pair<const char*, std::string>{"TrailingNul", "localhost\0"s},
                      std::pair<const char*, std::string>{"InvalidUtf8", "localhost\xC3"},
                      std::pair<const char*, std::string>{"Latin1", "caf\xE9"}),
    [](const auto& info) { return std::string(info.param.first); });

// Each thread uses its own Win32Sockets and writes only its own element; all are joined before the
// results are read.
TEST(Win32Sockets, ResolvesFromSeveralThreadsAtOnce) {
  std::array<std::string, 4> results;
  std::vector<std::thread> threads;
  for (std::string& result : results) {
    threads.emplace_back([&result] { result = Win32Sockets().ResolveFirstIPv4("localhost"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "127.0.0.1");
}

// A TCP socket of the test's own on 127.0.0.1, bound to a port the system chooses.
class OccupiedLoopbackPort {
 public:
  // The zeroed address leaves the port at 0, so bind lets the system pick one; getsockname reads
  // it back. Any failed step returns early with port_ still 0, which the tests assert against.
  explicit OccupiedLoopbackPort(bool listening) {
    // Remembered so the destructor calls WSACleanup only to match a WSAStartup that succeeded.
    started_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0;
    if (!started_) return;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    // listen runs only when asked for, giving the bound-only and listening cases.
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(socket_, 1) != 0) ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    // sin_port is in network byte order; ntohs turns it into the number callers use.
    port_ = ntohs(address.sin_port);
  }
  // Copying is deleted because two copies would close the same socket and call WSACleanup twice.
  OccupiedLoopbackPort(const OccupiedLoopbackPort&) = delete;
  OccupiedLoopbackPort& operator=(const OccupiedLoopbackPort&) = delete;
  // The socket is closed before WSACleanup, while Winsock is still started for it.
  ~OccupiedLoopbackPort() {
    Release();
    if (started_) WSACleanup();
  }
  std::uint16_t port() const { return port_; }
  // Resetting to INVALID_SOCKET makes Release idempotent, so a test's early Release and the
  // destructor's later one close the socket only once.
  void Release() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  WSADATA data_{};
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// The parameter chooses between a socket that only binds and one that also listens.
class OccupiedPorts : public ::testing::TestWithParam<bool> {};

// Both states must count as occupied; after Release the port must be free again at once.
TEST_P(OccupiedPorts, AreNotAvailableUntilReleased) {
  OccupiedLoopbackPort occupied(GetParam());
  ASSERT_NE(occupied.port(), 0) << WSAGetLastError();
  Win32Sockets sockets;
  EXPECT_FALSE(sockets.IsLoopbackPortAvailable(occupied.port()));
  occupied.Release();
  EXPECT_TRUE(sockets.IsLoopbackPortAvailable(occupied.port()));
}

INSTANTIATE_TEST_SUITE_P(Cases, OccupiedPorts, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Listening" : "BoundOnly");
                         });

TEST(Win32Sockets, FindsAFreeLoopbackPort) {
  Win32Sockets sockets;
  // 0 stands for failure, so a usable port is never 0.
  const std::uint16_t port = sockets.FindFreeLoopbackPort();
  ASSERT_NE(port, 0);
  // Closed again, so free for the caller (unless another program grabbed it meanwhile, which
  // the ephemeral range makes unlikely).
  EXPECT_TRUE(sockets.IsLoopbackPortAvailable(port));
}

// Port 0 asks the system to choose, so it can never name a port that is free to use.
TEST(Win32Sockets, PortZeroIsNeverAvailable) {
  EXPECT_FALSE(Win32Sockets().IsLoopbackPortAvailable(0));
}

// ---- Routes ---------------------------------------------------------------------------------

std::string Dotted(const Ipv4Address& address) {
  // std::to_string prints each octet as a number; streaming a byte-sized value directly could
  // print it as a character. Index 0 is the first dotted octet.
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

TEST(Win32RouteTable, EntriesAreWellFormed) {
  Win32RouteTable table;
  // Checks whatever routes the machine has; with an empty table the test checks nothing and
  // passes.
  for (const Ipv4Route& route : table.Ipv4Routes()) {
    SCOPED_TRACE(Dotted(route.destination) + "/" + std::to_string(route.prefix_length));
    // Above 32 the shift below would not be meaningful.
    ASSERT_LE(route.prefix_length, 32);
    // No address bits beyond the prefix.
    const std::uint32_t destination =
        (std::uint32_t{route.destination[0]} << 24) | (std::uint32_t{route.destination[1]} << 16) |
        (std::uint32_t{route.destination[2]} << 8) | route.destination[3];
    const std::uint32_t host_bits =
        route.prefix_length == 32 ? 0 : (0xFFFFFFFFu >> route.prefix_length);
    EXPECT_EQ(destination & host_bits, 0u);
  }
}

// The test script passes the Linux host's default gateway, which Wine's table mirrors.
TEST(Win32RouteTable, DefaultRouteGoesThroughTheHostGateway) {
  // Unset and empty mean different things, so each gets its own skip message.
  const char* expected = std::getenv("CORVANE_EXPECTED_GATEWAY");
  if (expected == nullptr) {
    GTEST_SKIP() << "CORVANE_EXPECTED_GATEWAY is not set; the test script sets it to the "
                    "host's default gateway";
  }
  if (*expected == '\0') {
    GTEST_SKIP() << "CORVANE_EXPECTED_GATEWAY is empty: the host has no default gateway";
  }
  Win32RouteTable table;
  std::optional<Ipv4Route> best;
  for (const Ipv4Route& route : table.Ipv4Routes()) {
    if (route.prefix_length == 0 && route.destination == Ipv4Address{} &&
        (!best || route.metric < best->metric)) {
      best = route;
    }
  }
  ASSERT_TRUE(best.has_value()) << "no 0.0.0.0/0 route";
  // Compared as dotted text, the form the environment variable holds.
  EXPECT_EQ(Dotted(best->gateway), expected);
}

// ---- Local time -----------------------------------------------------------------------------

void ExpectSameTime(const std::tm& actual, const std::tm& expected) {
  // Field by field, so a failure names the field that differs.
  EXPECT_EQ(actual.tm_year, expected.tm_year);
  EXPECT_EQ(actual.tm_mon, expected.tm_mon);
  EXPECT_EQ(actual.tm_mday, expected.tm_mday);
  EXPECT_EQ(actual.tm_hour, expected.tm_hour);
  EXPECT_EQ(actual.tm_min, expected.tm_min);
  EXPECT_EQ(actual.tm_sec, expected.tm_sec);
  EXPECT_EQ(actual.tm_wday, expected.tm_wday);
  EXPECT_EQ(actual.tm_yday, expected.tm_yday);
  EXPECT_EQ(actual.tm_isdst, expected.tm_isdst);
}

class LocalTimes : public ::testing::TestWithParam<std::time_t> {};

// Both sides run in the same process, so they use the same time zone whatever it is.
TEST_P(LocalTimes, MatchTheCRuntime) {
  const std::time_t seconds = GetParam();
  const std::tm actual = ToLocalTime(seconds);
  // std::localtime returns a pointer to a shared static buffer; it is read before any other call
  // could overwrite it.
  const std::tm* expected = std::localtime(&seconds);
  ASSERT_NE(expected, nullptr);
  ExpectSameTime(actual, *expected);
}

// The epoch, a day later, 2023-11-14, the first second past 32-bit time, 2100-01-01 and a
// mid-summer day (daylight saving time where the zone has it).
INSTANTIATE_TEST_SUITE_P(Cases, LocalTimes,
                         ::testing::Values(std::time_t{86400}, std::time_t{1700000000},
                                           std::time_t{2147483648LL}, std::time_t{4102444800LL},
                                           std::time_t{1720000000}));

class RefusedTimes : public ::testing::TestWithParam<std::time_t> {};

// The runtime marks these with -1 in every field; callers get a plain zeroed tm instead.
TEST_P(RefusedTimes, GiveAZeroedTm) {
  const std::time_t seconds = GetParam();
  ASSERT_EQ(std::localtime(&seconds), nullptr);
  // std::tm{} has every field 0, so tm_isdst must be 0 as well, not negative.
  ExpectSameTime(ToLocalTime(seconds), std::tm{});
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTimes,
                         ::testing::Values(std::time_t{-1}, std::time_t{-86400},
                                           std::time_t{100000000000LL}));

}  // namespace
}  // namespace corvane::platform::win32
