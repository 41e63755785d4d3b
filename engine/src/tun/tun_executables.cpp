/*
 * Locates the xray and tun2socks executables and checks that their companion files are present
 * before a session starts. ProcessSearchRoots captures the working and program directories.
 * FindExecutable tries a fixed, ordered list of candidate locations under them and returns the
 * first regular file. CheckPrerequisites turns the results into a user-facing message, empty when
 * everything is in place. JoinPath and FolderOf build and split paths, accepting both '/' and the
 * platform separator, and QuotedPath escapes a path for a command line.
 */
#include "corvane/engine/tun/tun_executables.h"

#include <filesystem>
#include <system_error>
#include <vector>
#include "corvane/engine/utf8_path.h"

#include "corvane/engine/diagnostics.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"

namespace corvane::tun {
namespace {

// Only absence and non-regular files make the search move on; a status that cannot be read for
// another reason counts as absence too, so the search never stops halfway.
bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(PathFromUtf8(path), error);
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
  // An empty folder yields the bare name, so an unknown working directory makes the first
  // candidate a relative name.
  if (folder.empty()) return name;
  const char separator = platform::PathSeparator();
  // No doubled separator: "dir/" plus "a" gives "dir/a", while "dir" gets the platform separator
  // inserted before "a".
  if (folder.back() == separator || folder.back() == '/') return folder + name;
  return folder + separator + name;
}

std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of(std::string("/") + platform::PathSeparator());
  // A path with no separator gives an empty folder. "a/b/c" gives "a/b", and "/c" also gives an
  // empty folder, since the cut falls at index 0.
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

SearchRoots ProcessSearchRoots() {
  SearchRoots roots;
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  // Each root is set only when it could be read; with no program directory, FindExecutable skips
  // the program-directory candidates.
  if (!error) roots.working_directory = Utf8FromPath(here);
  const std::string program = platform::DefaultPlatform().paths.ExecutableDirectory();
  if (!program.empty()) roots.program_directory = program;
  return roots;
}

std::optional<std::string> FindExecutable(const std::string& file_name, const SearchRoots& roots) {
  const std::string& w = roots.working_directory;
  // Order is priority: working-directory candidates come before program-directory ones, so a copy
  // near the current folder wins. FolderOf(w) is the working directory's parent.
  std::vector<std::string> candidates = {
      JoinPath(w, file_name),
      JoinPath(JoinPath(w, "xray"), file_name),
      JoinPath(JoinPath(JoinPath(w, "windows"), "xray"), file_name),
      JoinPath(JoinPath(FolderOf(w), "xray"), file_name),
  };
  if (roots.program_directory) {
    const std::string& d = *roots.program_directory;
    // The bundled assets folder under the program directory, searched last.
    const std::string assets = JoinPath(JoinPath(d, "data"), "flutter_assets");
    candidates.push_back(JoinPath(d, file_name));
    candidates.push_back(JoinPath(JoinPath(d, "xray"), file_name));
    candidates.push_back(JoinPath(assets, file_name));
    candidates.push_back(JoinPath(JoinPath(assets, "xray"), file_name));
    candidates.push_back(JoinPath(JoinPath(JoinPath(assets, "windows"), "xray"), file_name));
  }
  for (const std::string& candidate : candidates) {
    if (IsRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string QuotedPath(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    // Each backslash and double quote gets a backslash before it, so the path a"b becomes "a\"b"
    // with the outer quotes added.
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string CheckPrerequisites(const std::optional<std::string>& xray_path,
                               const std::optional<std::string>& tun2socks_path) {
  // Checks stop at the first problem, in this order: xray, tun2socks, the two data files, then
  // wintun.dll.
  if (!xray_path) {
    Diagnostic("Xray executable not found.");
    return "xray.exe not found. Place it in the xray folder next to corvane.exe (with geoip.dat "
           "and geosite.dat).";
  }
  if (!tun2socks_path) {
    Diagnostic("Tun2Socks executable not found.");
    return "tun2socks.exe not found. Place it in the xray folder next to corvane.exe (with "
           "wintun.dll).";
  }
  // The data files and wintun.dll are looked for next to xray only, whatever folder tun2socks was
  // found in.
  const std::string folder = FolderOf(*xray_path);
  std::error_code error;
  // The shared error_code is not read, so a check that fails with an error counts as the file
  // missing.
  if (!std::filesystem::exists(PathFromUtf8(JoinPath(folder, "geoip.dat")), error) ||
      !std::filesystem::exists(PathFromUtf8(JoinPath(folder, "geosite.dat")), error)) {
    return "geoip.dat / geosite.dat missing in the xray folder next to corvane.exe.";
  }
  if (!std::filesystem::exists(PathFromUtf8(JoinPath(folder, "wintun.dll")), error)) {
    return "wintun.dll missing in the xray folder next to corvane.exe.";
  }
  return {};
}

}  // namespace corvane::tun
