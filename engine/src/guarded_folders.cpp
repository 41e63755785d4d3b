#include "corvane/engine/guarded_folders.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/utf8_path.h"

namespace corvane {
namespace {

using platform::GuardedFolder;

// A name next to `path` that nothing has yet: the refused folder's own name, a mark and a number
// no other process picks at the same moment.
std::string AsideName(const std::string& path) {
  static std::mutex mutex;
  static std::mt19937_64 numbers{std::random_device{}()};
  std::lock_guard lock(mutex);
  return path + ".refused-" + std::to_string(numbers());
}

// A session needs its temporary configuration only while it starts (the core reads it at its
// launch, the proxy session reads the rewritten file back a second later). Other processes'
// sessions may be starting at this moment in the same folder, so only files far older than any
// start are taken for a dead process's leftovers.
constexpr std::chrono::minutes kLeftoverAge(10);

bool OlderThanAnyStart(const std::filesystem::path& file) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(file, error);
  if (error) return false;
  return std::filesystem::file_time_type::clock::now() - written > kLeftoverAge;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool StripAffixes(std::string_view& name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix)
    return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return true;
}

// Digits, or digits "_" digits.
bool NumberWithOptionalSuffix(std::string_view text, bool suffix_required) {
  const std::size_t underscore = text.find('_');
  if (underscore == std::string_view::npos) return !suffix_required && AllDigits(text);
  return AllDigits(text.substr(0, underscore)) && AllDigits(text.substr(underscore + 1));
}

}  // namespace

SecuredFolder SecureFolder(platform::FileSystem& files, const std::string& path,
                           platform::FolderSharing sharing) {
  SecuredFolder secured{files.MakeGuardedFolder(path, sharing), {}};
  if (secured.result.outcome != GuardedFolder::Outcome::kRefused) return secured;
  const std::string aside = AsideName(path);
  if (!files.MoveAside(path, aside)) return secured;
  secured.moved_to = aside;
  const std::string problem = secured.result.problem;
  secured.result = files.MakeGuardedFolder(path, sharing);
  // What was found there still explains the move.
  if (secured.result.outcome == GuardedFolder::Outcome::kReady) secured.result.problem = problem;
  return secured;
}

std::optional<std::string> PrepareTemporaryConfigFolder(
    platform::FileSystem& files, const std::string& temp_directory, const std::string& name,
    const std::function<bool(std::string_view)>& is_leftover) {
  if (temp_directory.empty()) {
    Diagnostic("Error writing config file: no temporary directory");
    return std::nullopt;
  }
  const std::string folder = Utf8FromPath(PathFromUtf8(temp_directory) / PathFromUtf8(name));
  const SecuredFolder secured = SecureFolder(files, folder, platform::FolderSharing::kNobody);
  if (!secured.moved_to.empty()) {
    Diagnostic("Temporary folder " + folder + " was refused (" + secured.result.problem +
               ") and moved to " + secured.moved_to);
  }
  if (secured.result.outcome != GuardedFolder::Outcome::kReady) {
    Diagnostic("Error writing config file: temporary folder " + folder +
               (secured.result.outcome == GuardedFolder::Outcome::kRefused ? " is refused: "
                                                                           : " cannot be made: ") +
               secured.result.problem);
    return std::nullopt;
  }
  for (const std::string& file : files.FileNamesIn(folder)) {
    if (!is_leftover(file)) continue;
    const std::filesystem::path path = PathFromUtf8(folder) / PathFromUtf8(file);
    if (OlderThanAnyStart(path)) files.RemoveFile(Utf8FromPath(path));
  }
  return folder;
}

bool IsTunConfigName(std::string_view name) {
  return StripAffixes(name, "vpn_config_", ".json") && AllDigits(name);
}

bool IsProxyConfigName(std::string_view name) {
  std::string_view staged = name;
  if (StripAffixes(staged, ".xray_config_", ".part")) return NumberWithOptionalSuffix(staged, true);
  return StripAffixes(name, "xray_config_", ".json") && NumberWithOptionalSuffix(name, false);
}

}  // namespace corvane
