#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/files.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/platform/system_proxy.h"

namespace corvane {

// The undo of one change to the machine's network settings, as a typed record: the command line
// that carries it out is built only when it is applied, by the same builders the session uses.
struct UndoEntry {
  enum class Kind {
    kDeleteRoute,             // a host or subnet route through the physical gateway
    kDeleteDefaultRoute,      // the IPv4 default route through the adapter
    kDeleteIpv6DefaultRoute,  // the IPv6 default route to the adapter
    kDeleteDnsServers,        // the adapter's DNS servers
    kClearSystemProxy,        // the proxy setting pointed at a local SOCKS port
    kRemoveTemporaryConfig,   // a temporary configuration, which holds the server credentials
  };
  Kind kind = Kind::kDeleteDefaultRoute;
  std::string address;     // kDeleteRoute: an IPv4 literal
  std::uint16_t port = 0;  // kClearSystemProxy: the SOCKS port, never 0
  std::string path;        // kRemoveTemporaryConfig: UTF-8, passes IsTemporaryConfigPath
  // kClearSystemProxy: the setting to put back; none for a plain direct connection, the one
  // that was put back before the setting could be kept.
  std::optional<platform::ProxySetting> previous_proxy;
  bool operator==(const UndoEntry&) const = default;
  auto operator<=>(const UndoEntry&) const = default;

  static UndoEntry DeleteRoute(std::string address);
  static UndoEntry Of(Kind kind);
  // A previous setting that is a plain direct connection with no texts is kept as none, so
  // that each entry has one form.
  static UndoEntry ClearSystemProxy(std::uint16_t port,
                                    std::optional<platform::ProxySetting> previous = std::nullopt);
  static UndoEntry RemoveTemporaryConfig(std::string path);
};

// Version 2 adds the writer's boot to the header and the temporary configuration entries;
// version 3 the proxy setting to put back. Journals of versions 1 and 2 are still read and
// replayed.
inline constexpr int kRestoreJournalVersion = 3;
// More than this is not read: what a session records is a few hundred bytes.
inline constexpr std::size_t kRestoreJournalReadLimit = 1024 * 1024;

// "corvane-restore-journal VERSION PID START BOOT" naming the process that writes the journal;
// BOOT is "-" when the writer's boot is unknown. Version 1 had no BOOT.
std::string FormatJournalHeader(const platform::ProcessStamp& writer);
// One line, without the line feed: "route-delete 10.1.2.3", "default-route-delete", ...,
// "system-proxy-clear PORT" or "system-proxy-clear PORT FLAGS SERVER BYPASS SCRIPT" (each text
// percent-encoded, "-" when empty), "temp-config-delete PATH" (the rest of the line, blanks
// included, is the path).
std::string FormatUndoEntry(const UndoEntry& entry);
// The entry for a log: as FormatUndoEntry, but a proxy setting to put back is shown by its
// flags only, as its texts may hold credentials.
std::string DescribeUndoEntry(const UndoEntry& entry);
// nullopt for a line that is not exactly an entry of this version with valid fields.
std::optional<UndoEntry> ParseUndoEntry(std::string_view line);
// "withdrawn ENTRY": a change recorded earlier that was undone in the orderly way, or was never
// made after all (a file name that another process took first); a replay leaves it out.
std::string FormatWithdrawal(const UndoEntry& entry);

struct JournalContents {
  enum class Header { kValid, kMissing, kNewerVersion };
  Header header = Header::kMissing;
  platform::ProcessStamp writer;
  std::vector<UndoEntry> entries;    // valid and distinct, in the order they were recorded
  std::vector<std::string> skipped;  // lines that did not parse, shortened for the log
  bool cut_short = false;            // the text went beyond the read limit
};
// `cut_short` is for a caller that read only the first kRestoreJournalReadLimit bytes.
JournalContents ParseJournal(std::string_view text, bool cut_short = false);

// What applying an undo did, for the log: the command line run or the setting changed; empty
// `done` with a reason in `left_alone` when the change needed no undo any more.
struct UndoResult {
  std::string done;
  std::string left_alone;
};
using UndoAction = std::function<UndoResult(const UndoEntry&)>;

// Creates the folder the journals live in (with its parents); for the system account, that folder
// and the one above it guarded against every other account. False when it cannot be made.
bool EnsureJournalFolder(platform::FileSystem& files, const std::string& folder);

// The journal of one kind of change (a TUN session's network settings, a proxy setting): before
// each change its undo is appended and flushed to the file, and once the orderly undo has run
// the file is removed. A journal that a process left behind when it ended without that undo is
// replayed by the next one: each undo is applied once and the file goes.
//
// Any thread may call; the calls take effect one at a time.
class RestoreJournal {
 public:
  RestoreJournal(platform::FileSystem& files, platform::ProcessLiveness& liveness,
                 std::string folder, std::string file_name);
  RestoreJournal(const RestoreJournal&) = delete;
  RestoreJournal& operator=(const RestoreJournal&) = delete;

  // Appends the undo and returns once it is on the disk; the first one also writes the header
  // naming this process. False when it could not be written (the change then goes ahead
  // unrecorded) or the journal is another running process's.
  bool Record(const UndoEntry& entry);
  // Several undos in one append and one flush, for changes made one after the other: each
  // flush waits for the disk, and a session's start makes a dozen changes.
  bool Record(const std::vector<UndoEntry>& entries);
  // The orderly undo has run for every change except the temporary configurations still
  // recorded, which their own Withdraw ends: the file this process wrote goes once nothing it
  // names is left.
  void Close();
  // The change `entry` recorded has been undone in the orderly way, or was never made: a replay
  // leaves it out, and the file goes when it was the last one. Nothing for an entry this
  // process has not recorded or has closed already.
  void Withdraw(const std::vector<UndoEntry>& entries);

  enum class Replay { kNone, kWriterRunning, kReplayed, kSetAside };
  // Replays the journal when the process that wrote it has ended: every valid entry is applied
  // once, latest first, and logged; then the file is removed, or renamed aside when any part of
  // it could not be read, so that it is never replayed twice. A journal from a newer version or
  // without a valid header is set aside with nothing applied.
  Replay ReplayLeftover(const UndoAction& undo);

  std::string Path() const { return path_; }

 private:
  void SetAside(const std::string& why);
  // Writes the withdrawal of `entries` (already left out of `outstanding_`), or removes the file
  // when nothing recorded is left.
  void WriteWithdrawals(const std::vector<UndoEntry>& entries);

  platform::FileSystem& files_;
  platform::ProcessLiveness& liveness_;
  const std::string folder_;
  const std::string path_;
  std::mutex mutex_;
  bool open_ = false;                // this process has written the header
  std::set<UndoEntry> outstanding_;  // recorded and neither withdrawn nor closed
};

}  // namespace corvane
