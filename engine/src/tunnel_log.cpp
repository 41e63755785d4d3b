#include "corvane/engine/tunnel_log.h"

#include <array>
#include <ctime>
#include <utility>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/guarded_folders.h"
#include "corvane/platform/local_time.h"
#include "corvane/platform/platform.h"

namespace corvane {

std::string FormatLogTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when));
  const std::tm local = platform::ToLocalTime(seconds);
  std::array<char, 64> buffer{};
  const std::size_t length =
      std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer.data(), length);
}

TunnelLogWriter::TunnelLogWriter(platform::FileSystem& files, platform::TunnelLogLocation location,
                                 WallClock clock, Folders folders)
    : files_(files), location_(std::move(location)), clock_(std::move(clock)), folders_(folders) {}

void TunnelLogWriter::ReportOnce(const std::string& problem) {
  if (!reported_.insert(problem).second) return;
  Diagnostic("Tunnel log: " + problem);
  to_record_.push_back("Tunnel log: " + problem);
}

bool TunnelLogWriter::FoldersReady() {
  // Repeated on every record, so a deleted folder comes back with the next line.
  if (folders_ == Folders::kPlain) {
    files_.MakeDirectory(location_.base_directory);
    files_.MakeDirectory(location_.log_directory);
    return true;
  }
  const std::pair<const std::string*, platform::FolderSharing> folders[] = {
      {&location_.base_directory, platform::FolderSharing::kOthersMayList},
      {&location_.log_directory, platform::FolderSharing::kOthersMayAppendFiles},
  };
  for (const auto& [folder, sharing] : folders) {
    const SecuredFolder secured = SecureFolder(files_, *folder, sharing);
    const platform::GuardedFolder& made = secured.result;
    if (!secured.moved_to.empty())
      ReportOnce(*folder + " was refused (" + made.problem + ") and moved to " + secured.moved_to);
    if (made.outcome == platform::GuardedFolder::Outcome::kReady) continue;
    // Nothing is written into a folder someone else controls: they could read it, or turn the
    // log's names into links to any file.
    ReportOnce(*folder +
               (made.outcome == platform::GuardedFolder::Outcome::kRefused
                    ? " is refused, records are dropped: "
                    : " cannot be secured, records are dropped: ") +
               made.problem);
    return false;
  }
  return true;
}

void TunnelLogWriter::Rotate() {
  // The rename does not replace, so the older generation goes first. Either step may fail
  // while the other process holds the file; rotation is then tried again next time.
  files_.RemoveFile(location_.previous_file);
  if (files_.RenameNoReplace(location_.current_file, location_.previous_file)) return;
  const platform::EntryKind previous = files_.KindOf(location_.previous_file);
  if (previous != platform::EntryKind::kFolder && previous != platform::EntryKind::kOther) return;
  // A folder or link at the old generation's name is not removed or followed, and waiting for it
  // would let the log grow without bound: the current file starts over instead.
  ReportOnce(location_.previous_file + " is in the way of rotation; the log is emptied instead");
  files_.TruncateFile(location_.current_file);
}

void TunnelLogWriter::Write(std::string_view message) {
  try {
    std::lock_guard lock(mutex_);
    if (!FoldersReady()) return;
    const std::optional<std::uint64_t> size = files_.SizeOf(location_.current_file);
    if (size && *size > kRotationThreshold) Rotate();
    std::string record;
    const std::string timestamp = FormatLogTimestamp(clock_());
    for (const std::string& report : to_record_) record += timestamp + " " + report + "\n";
    record += timestamp;
    record.reserve(record.size() + message.size() + 2);
    record.push_back(' ');
    record.append(message);
    record.push_back('\n');
    if (files_.AppendText(location_.current_file, record)) {
      to_record_.clear();
      return;
    }
    const platform::EntryKind current = files_.KindOf(location_.current_file);
    if (current == platform::EntryKind::kFolder || current == platform::EntryKind::kOther)
      ReportOnce(location_.current_file + " is not a file; records are dropped");
  } catch (...) {
    // The log never reports failure: the record is dropped.
  }
}

namespace {

std::mutex& SinkMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Guarded by SinkMutex(); empty means the log file.
std::function<void(std::string_view)>& Redirect() {
  static auto* sink = new std::function<void(std::string_view)>();
  return *sink;
}

}  // namespace

void TunnelLog(std::string_view message) {
  {
    std::lock_guard lock(SinkMutex());
    if (Redirect()) {
      try {
        Redirect()(message);
      } catch (...) {
      }
      return;
    }
  }
  // Never destroyed, so lines written from other static destructors still land.
  static TunnelLogWriter* writer = [] {
    platform::Platform& system = platform::DefaultPlatform();
    // Only the system's account needs guarded folders: a user's own process gains nothing from
    // locking a folder against that same user.
    return new TunnelLogWriter(
        system.files, system.paths.TunnelLog(), std::chrono::system_clock::now,
        system.files.RunsAsSystemAccount() ? TunnelLogWriter::Folders::kGuarded
                                           : TunnelLogWriter::Folders::kPlain);
  }();
  writer->Write(message);
}

ScopedTunnelLogSink::ScopedTunnelLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  previous_ = std::exchange(Redirect(), std::move(sink));
}

ScopedTunnelLogSink::~ScopedTunnelLogSink() {
  std::lock_guard lock(SinkMutex());
  Redirect() = std::move(previous_);
}

}  // namespace corvane
