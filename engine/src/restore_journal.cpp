#include "corvane/engine/restore_journal.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/guarded_folders.h"
#include "corvane/engine/network_probes.h"
#include "corvane/engine/temporary_configs.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/platform/paths.h"

namespace corvane {
namespace {

constexpr std::string_view kMagic = "corvane-restore-journal";
constexpr std::string_view kRouteDelete = "route-delete";
constexpr std::string_view kDefaultRouteDelete = "default-route-delete";
constexpr std::string_view kIpv6DefaultRouteDelete = "ipv6-default-route-delete";
constexpr std::string_view kDnsServersDelete = "dns-servers-delete";
constexpr std::string_view kSystemProxyClear = "system-proxy-clear";
constexpr std::string_view kTemporaryConfigDelete = "temp-config-delete";
constexpr std::string_view kWithdrawn = "withdrawn";
constexpr std::string_view kUnknownBoot = "-";
// An empty text of a proxy setting; a text that is "-" itself is written "%2D".
constexpr std::string_view kEmptyText = "-";
// A proxy setting's text longer than this is not the user's: the journal line is refused.
constexpr std::size_t kMaxProxyText = 32 * 1024;
// A skipped line is logged only this far, so a garbage file cannot flood the log.
constexpr std::size_t kLoggedLineLength = 80;
constexpr std::size_t kLoggedSkippedLines = 20;

void Report(const std::string& line) {
  Diagnostic(line);
  TunnelLog(line);
}

// The words of a line split at single blanks; an empty word (two blanks, a leading or trailing
// blank) makes the line invalid, so each entry has exactly one spelling.
std::optional<std::vector<std::string_view>> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    if (word.empty()) return std::nullopt;
    words.push_back(word);
    if (blank == std::string_view::npos) return words;
    line.remove_prefix(blank + 1);
  }
}

template <typename Number>
std::optional<Number> Decimal(std::string_view text) {
  // Only plain digits: no sign, no leading zeros that could spell one number two ways.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return {};
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// A proxy entry up to its flags: the texts after them may hold credentials.
std::string_view WithoutProxyTexts(std::string_view line) {
  std::string_view rest = line;
  if (rest.substr(0, kWithdrawn.size() + 1) == std::string(kWithdrawn) + " ")
    rest.remove_prefix(kWithdrawn.size() + 1);
  if (rest.substr(0, kSystemProxyClear.size()) != kSystemProxyClear) return line;
  std::size_t end = static_cast<std::size_t>(rest.data() - line.data());
  for (int blanks = 0; blanks < 3; ++blanks) {
    end = line.find(' ', end + 1);
    if (end == std::string_view::npos) return line;
  }
  return line.substr(0, end);
}

// Bytes other than these are written as %XX, so a text never holds a blank or a line end.
bool PlainInText(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".:;*/_=,~").find(c) != std::string_view::npos;
}

std::string EncodeText(std::string_view text) {
  if (text.empty()) return std::string(kEmptyText);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    if (PlainInText(c)) {
      encoded += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0xf];
  }
  return encoded;
}

// The text EncodeText wrote; nullopt for any other spelling (lower-case digits, an escaped byte
// that needs none), so that each text has exactly one.
std::optional<std::string> DecodeText(std::string_view word) {
  if (word == kEmptyText) return std::string();
  std::string text;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      text += word[i];
      continue;
    }
    if (i + 2 >= word.size()) return std::nullopt;
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = digit(word[i + 1]);
    const int low = digit(word[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (text.size() > kMaxProxyText || EncodeText(text) != word) return std::nullopt;
  return text;
}

std::string Printable(std::string_view line) {
  line = WithoutProxyTexts(line);
  std::string shown;
  for (const char c : line.substr(0, kLoggedLineLength)) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  if (line.size() > kLoggedLineLength) shown += "...";
  return shown;
}

// The first `limit` bytes of the file and whether there was more; nullopt when it cannot be read.
std::optional<std::pair<std::string, bool>> ReadPrefix(const std::string& path, std::size_t limit) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  const bool more = text.size() > limit;
  if (more) text.resize(limit);
  return std::make_pair(std::move(text), more);
}

}  // namespace

UndoEntry UndoEntry::DeleteRoute(std::string address) {
  UndoEntry entry;
  entry.kind = Kind::kDeleteRoute;
  entry.address = std::move(address);
  return entry;
}

UndoEntry UndoEntry::Of(Kind kind) {
  UndoEntry entry;
  entry.kind = kind;
  return entry;
}

UndoEntry UndoEntry::ClearSystemProxy(std::uint16_t port,
                                      std::optional<platform::ProxySetting> previous) {
  UndoEntry entry;
  entry.kind = Kind::kClearSystemProxy;
  entry.port = port;
  if (previous != platform::ProxySetting{}) entry.previous_proxy = std::move(previous);
  return entry;
}

UndoEntry UndoEntry::RemoveTemporaryConfig(std::string path) {
  UndoEntry entry;
  entry.kind = Kind::kRemoveTemporaryConfig;
  entry.path = std::move(path);
  return entry;
}

std::string FormatJournalHeader(const platform::ProcessStamp& writer) {
  const bool known = platform::IsBootIdentity(writer.boot);
  return std::string(kMagic) + " " + std::to_string(kRestoreJournalVersion) + " " +
         std::to_string(writer.id) + " " + std::to_string(writer.start) + " " +
         (known ? writer.boot : std::string(kUnknownBoot));
}

std::string FormatWithdrawal(const UndoEntry& entry) {
  return std::string(kWithdrawn) + " " + FormatUndoEntry(entry);
}

std::string FormatUndoEntry(const UndoEntry& entry) {
  switch (entry.kind) {
    case UndoEntry::Kind::kDeleteRoute:
      return std::string(kRouteDelete) + " " + entry.address;
    case UndoEntry::Kind::kDeleteDefaultRoute:
      return std::string(kDefaultRouteDelete);
    case UndoEntry::Kind::kDeleteIpv6DefaultRoute:
      return std::string(kIpv6DefaultRouteDelete);
    case UndoEntry::Kind::kDeleteDnsServers:
      return std::string(kDnsServersDelete);
    case UndoEntry::Kind::kClearSystemProxy: {
      std::string line = std::string(kSystemProxyClear) + " " + std::to_string(entry.port);
      if (const auto& previous = entry.previous_proxy) {
        line += " " + std::to_string(previous->flags) + " " + EncodeText(previous->server) + " " +
                EncodeText(previous->bypass) + " " + EncodeText(previous->script);
      }
      return line;
    }
    case UndoEntry::Kind::kRemoveTemporaryConfig:
      return std::string(kTemporaryConfigDelete) + " " + entry.path;
  }
  return {};
}

std::string DescribeUndoEntry(const UndoEntry& entry) {
  if (entry.kind != UndoEntry::Kind::kClearSystemProxy || !entry.previous_proxy)
    return FormatUndoEntry(entry);
  return std::string(kSystemProxyClear) + " " + std::to_string(entry.port) + " " +
         std::to_string(entry.previous_proxy->flags) + " (texts not shown)";
}

std::optional<UndoEntry> ParseUndoEntry(std::string_view line) {
  // A path may hold blanks: it is the whole rest of the line, and it names a file to delete,
  // so only one of our own temporary configurations passes.
  if (line.substr(0, kTemporaryConfigDelete.size() + 1) ==
      std::string(kTemporaryConfigDelete) + " ") {
    const std::string_view path = line.substr(kTemporaryConfigDelete.size() + 1);
    if (!IsTemporaryConfigPath(path)) return std::nullopt;
    return UndoEntry::RemoveTemporaryConfig(std::string(path));
  }
  const std::optional<std::vector<std::string_view>> words = Words(line);
  if (!words) return std::nullopt;
  const std::string_view kind = words->front();
  if (words->size() == 1) {
    if (kind == kDefaultRouteDelete) return UndoEntry::Of(UndoEntry::Kind::kDeleteDefaultRoute);
    if (kind == kIpv6DefaultRouteDelete)
      return UndoEntry::Of(UndoEntry::Kind::kDeleteIpv6DefaultRoute);
    if (kind == kDnsServersDelete) return UndoEntry::Of(UndoEntry::Kind::kDeleteDnsServers);
    return std::nullopt;
  }
  if (kind == kSystemProxyClear && words->size() == 6) {
    const std::optional<std::uint16_t> port = Decimal<std::uint16_t>((*words)[1]);
    const std::optional<std::uint32_t> flags = Decimal<std::uint32_t>((*words)[2]);
    std::optional<std::string> server = DecodeText((*words)[3]);
    std::optional<std::string> bypass = DecodeText((*words)[4]);
    std::optional<std::string> script = DecodeText((*words)[5]);
    if (!port || *port == 0 || !flags || !server || !bypass || !script) return std::nullopt;
    platform::ProxySetting previous{*flags, std::move(*server), std::move(*bypass),
                                    std::move(*script)};
    // The plain direct connection has the short form only.
    if (previous == platform::ProxySetting{}) return std::nullopt;
    return UndoEntry::ClearSystemProxy(*port, std::move(previous));
  }
  if (words->size() != 2) return std::nullopt;
  const std::string_view value = (*words)[1];
  // The address reaches a command line: nothing but a dotted quad passes.
  if (kind == kRouteDelete && IsIPv4Literal(value))
    return UndoEntry::DeleteRoute(std::string(value));
  if (kind == kSystemProxyClear) {
    const std::optional<std::uint16_t> port = Decimal<std::uint16_t>(value);
    if (port && *port != 0) return UndoEntry::ClearSystemProxy(*port);
  }
  return std::nullopt;
}

JournalContents ParseJournal(std::string_view text, bool cut_short) {
  JournalContents contents;
  contents.cut_short = cut_short;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A last line without its line feed was cut off while it was written.
    const bool complete = end != std::string_view::npos;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(complete ? end + 1 : text.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const auto words = Words(line);
      if (complete && words && (words->size() == 4 || words->size() == 5) &&
          (*words)[0] == kMagic) {
        const auto version = Decimal<int>((*words)[1]);
        const auto id = Decimal<std::uint32_t>((*words)[2]);
        const auto start = Decimal<std::uint64_t>((*words)[3]);
        if (version && *version > kRestoreJournalVersion) {
          contents.header = JournalContents::Header::kNewerVersion;
          return contents;
        }
        // Version 1 named no boot; later versions name one, or "-" for a writer that knew none.
        const bool boot_fits = words->size() == 4
                                   ? version == 1
                                   : version >= 2 && ((*words)[4] == kUnknownBoot ||
                                                      platform::IsBootIdentity((*words)[4]));
        if (boot_fits && id && start) {
          contents.header = JournalContents::Header::kValid;
          contents.writer = {*id, *start};
          if (words->size() == 5 && (*words)[4] != kUnknownBoot)
            contents.writer.boot = std::string((*words)[4]);
          continue;
        }
      }
      contents.skipped.push_back(Printable(line));
      continue;
    }
    if (complete && line.substr(0, kWithdrawn.size() + 1) == std::string(kWithdrawn) + " ") {
      // Leaves out the entry recorded before it; a withdrawal of nothing recorded changes
      // nothing, and one that does not parse is skipped like any other line.
      if (const auto withdrawn = ParseUndoEntry(line.substr(kWithdrawn.size() + 1))) {
        std::erase(contents.entries, *withdrawn);
        continue;
      }
      contents.skipped.push_back(Printable(line));
      continue;
    }
    const std::optional<UndoEntry> entry = complete ? ParseUndoEntry(line) : std::nullopt;
    if (!entry) {
      contents.skipped.push_back(Printable(line));
      continue;
    }
    if (std::find(contents.entries.begin(), contents.entries.end(), *entry) ==
        contents.entries.end()) {
      contents.entries.push_back(*entry);
    }
  }
  return contents;
}

bool EnsureJournalFolder(platform::FileSystem& files, const std::string& folder) {
  if (!files.RunsAsSystemAccount()) {
    // The user's own application data: no other account can plant anything there.
    std::error_code error;
    std::filesystem::create_directories(PathFromUtf8(folder), error);
    return !error;
  }
  // The system account's journal says which commands it will run after a crash: its folder and
  // the program folder above it (shared with the log) must be out of every user's reach.
  const std::string parent = Utf8FromPath(PathFromUtf8(folder).parent_path());
  const SecuredFolder base = SecureFolder(files, parent, platform::FolderSharing::kOthersMayList);
  if (base.result.outcome != platform::GuardedFolder::Outcome::kReady) return false;
  return SecureFolder(files, folder, platform::FolderSharing::kNobody).result.outcome ==
         platform::GuardedFolder::Outcome::kReady;
}

RestoreJournal::RestoreJournal(platform::FileSystem& files, platform::ProcessLiveness& liveness,
                               std::string folder, std::string file_name)
    : files_(files),
      liveness_(liveness),
      folder_(std::move(folder)),
      path_(folder_.empty() ? std::string() : folder_ + platform::PathSeparator() + file_name) {}

bool RestoreJournal::Record(const UndoEntry& entry) {
  return Record(std::vector<UndoEntry>{entry});
}

bool RestoreJournal::Record(const std::vector<UndoEntry>& entries) {
  std::lock_guard lock(mutex_);
  if (path_.empty() || entries.empty()) return false;
  std::string lines;
  std::string described;  // for the log, without a proxy setting's texts
  for (const UndoEntry& entry : entries) {
    lines += FormatUndoEntry(entry) + "\n";
    described += (described.empty() ? "" : "\n") + DescribeUndoEntry(entry);
  }
  std::string text;
  if (!open_) {
    if (files_.SizeOf(path_)) {
      // Left by a process whose journal has not been replayed yet, or still running: either
      // way not ours to add to.
      Report("Restore journal: " + path_ +
             " belongs to another process; not recorded: " + described);
      return false;
    }
    EnsureJournalFolder(files_, folder_);
    text = FormatJournalHeader(liveness_.Current()) + "\n";
  }
  text += lines;
  if (!files_.AppendDurably(path_, text)) {
    Report("Restore journal: could not record in " + path_ + ": " + described);
    return false;
  }
  open_ = true;
  outstanding_.insert(entries.begin(), entries.end());
  return true;
}

void RestoreJournal::WriteWithdrawals(const std::vector<UndoEntry>& entries) {
  if (outstanding_.empty()) {
    open_ = false;
    if (!files_.RemoveFile(path_))
      Report("Restore journal: could not remove " + path_ + " after the orderly undo");
    return;
  }
  if (entries.empty()) return;
  std::string lines;
  std::string described;
  for (const UndoEntry& entry : entries) {
    lines += FormatWithdrawal(entry) + "\n";
    described +=
        (described.empty() ? "" : "\n") + std::string(kWithdrawn) + " " + DescribeUndoEntry(entry);
  }
  // Not written, the entry stays in the file: a later replay applies an undo that is no longer
  // needed, which each undo tolerates.
  if (!files_.AppendDurably(path_, lines))
    Report("Restore journal: could not record in " + path_ + ": " + described);
}

void RestoreJournal::Close() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  std::vector<UndoEntry> undone;
  for (auto entry = outstanding_.begin(); entry != outstanding_.end();) {
    if (entry->kind == UndoEntry::Kind::kRemoveTemporaryConfig) {
      ++entry;
      continue;
    }
    undone.push_back(*entry);
    entry = outstanding_.erase(entry);
  }
  WriteWithdrawals(undone);
}

void RestoreJournal::Withdraw(const std::vector<UndoEntry>& entries) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  std::vector<UndoEntry> withdrawn;
  for (const UndoEntry& entry : entries) {
    if (outstanding_.erase(entry) != 0) withdrawn.push_back(entry);
  }
  if (!withdrawn.empty()) WriteWithdrawals(withdrawn);
}

void RestoreJournal::SetAside(const std::string& why) {
  // A fresh name each time, so an earlier file set aside never blocks this one.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string aside = path_ + ".bad-" + std::to_string(attempt);
    if (files_.RenameNoReplace(path_, aside)) {
      Report("Restore journal: " + why + "; set aside as " + aside);
      return;
    }
    if (!files_.SizeOf(aside)) break;  // not in the way: renaming itself failed
  }
  // It must not be replayed again: remove it rather than keep it under its own name.
  files_.RemoveFile(path_);
  Report("Restore journal: " + why + "; could not set it aside, removed " + path_);
}

RestoreJournal::Replay RestoreJournal::ReplayLeftover(const UndoAction& undo) {
  std::lock_guard lock(mutex_);
  if (path_.empty() || open_) return Replay::kNone;
  const auto read = ReadPrefix(path_, kRestoreJournalReadLimit);
  if (!read) return Replay::kNone;
  const JournalContents contents = ParseJournal(read->first, read->second);
  if (contents.header == JournalContents::Header::kNewerVersion) {
    SetAside("a journal of a newer version was not replayed");
    return Replay::kSetAside;
  }
  if (contents.header == JournalContents::Header::kMissing) {
    SetAside("a journal without a valid header was not replayed");
    return Replay::kSetAside;
  }
  if (liveness_.IsRunning(contents.writer)) return Replay::kWriterRunning;

  for (std::size_t i = 0; i < contents.skipped.size() && i < kLoggedSkippedLines; ++i)
    Report("Restore journal: skipped an entry that does not parse: " + contents.skipped[i]);
  if (contents.skipped.size() > kLoggedSkippedLines) {
    Report("Restore journal: skipped " +
           std::to_string(contents.skipped.size() - kLoggedSkippedLines) + " more entries");
  }
  if (contents.cut_short) {
    Report("Restore journal: only the first " + std::to_string(kRestoreJournalReadLimit) +
           " bytes of " + path_ + " were read");
  }
  // Undone latest first, as the changes were made on top of each other.
  for (auto entry = contents.entries.rbegin(); entry != contents.entries.rend(); ++entry) {
    const UndoResult result = undo(*entry);
    if (!result.done.empty()) Report("Restored after an unclean exit: " + result.done);
    if (!result.left_alone.empty())
      Report("Left as it is after an unclean exit: " + result.left_alone);
  }
  if (!contents.skipped.empty() || contents.cut_short) {
    SetAside("parts of a journal could not be read");
    return Replay::kSetAside;
  }
  if (!files_.RemoveFile(path_)) SetAside("a replayed journal could not be removed");
  return Replay::kReplayed;
}

}  // namespace corvane
