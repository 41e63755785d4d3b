#include "corvane/engine/proxy/proxy_temp_config.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

#include "corvane/engine/guarded_folders.h"
#include "corvane/engine/temporary_configs.h"
#include "corvane/engine/utf8_path.h"

namespace corvane::proxy {
namespace {

// How many names of one millisecond are tried before giving up.
constexpr int kNamesPerMillisecond = 1000;

// A name no other writer in this or another process picks: the file is written under it, then
// renamed without replacing to its final name.
std::string StagingName() {
  static const std::uint64_t process_tag = [] {
    std::random_device random;
    return (std::uint64_t{random()} << 32) ^ random();
  }();
  static std::atomic<std::uint64_t> sequence{0};
  return ".xray_config_" + std::to_string(process_tag) + "_" + std::to_string(++sequence) + ".part";
}

}  // namespace

std::optional<std::string> WriteProxyTempConfig(platform::FileSystem& files,
                                                const std::string& temp_directory,
                                                const std::string& config,
                                                RestoreJournal* journal) {
  const std::optional<std::string> prepared = PrepareTemporaryConfigFolder(
      files, temp_directory, std::string(kProxyConfigFolder), IsProxyConfigName);
  if (!prepared) return std::nullopt;
  const std::filesystem::path folder = PathFromUtf8(*prepared);
  const std::string staging = Utf8FromPath(folder / StagingName());
  const UndoEntry staged = UndoEntry::RemoveTemporaryConfig(staging);
  if (journal != nullptr) journal->Record(staged);
  // Created new and owner-only: the staging name is never opened if it exists in any form.
  if (!files.CreateOwnerOnlyFile(staging, config)) {
    if (journal != nullptr) journal->Withdraw({staged});
    return std::nullopt;
  }

  const std::string stem =
      "xray_config_" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  for (int n = 1; n <= kNamesPerMillisecond; ++n) {
    const std::string name = n == 1 ? stem + ".json" : stem + "_" + std::to_string(n) + ".json";
    const std::string path = Utf8FromPath(folder / name);
    // A name taken already is another writer's file: it must never be named in our journal.
    if (files.KindOf(path) != platform::EntryKind::kAbsent) continue;
    const UndoEntry final_name = UndoEntry::RemoveTemporaryConfig(path);
    if (journal != nullptr) journal->Record(final_name);
    if (files.RenameNoReplace(staging, path)) {
      if (journal != nullptr) journal->Withdraw({staged});
      return path;
    }
    // Taken between the look and the rename.
    if (journal != nullptr) journal->Withdraw({final_name});
  }
  files.RemoveFile(staging);
  if (journal != nullptr) journal->Withdraw({staged});
  return std::nullopt;
}

}  // namespace corvane::proxy
