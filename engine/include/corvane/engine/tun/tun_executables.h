#pragma once

#include <optional>
#include <string>

namespace corvane::tun {

// Where the programs next to the application are looked for.
struct SearchRoots {
  std::string working_directory;
  std::optional<std::string> program_directory;  // the running executable's folder, if known
};

// The roots of the running process: its working directory and its executable's folder.
SearchRoots ProcessSearchRoots();

// The first of nine candidate places holding `file_name` as a regular file: the working
// directory, its xray and windows\xray folders, its parent's xray folder, then the program's
// folder, its xray folder and the Flutter assets folders.
std::optional<std::string> FindExecutable(const std::string& file_name, const SearchRoots& roots);

// The path in double quotes, with backslashes and quotes inside escaped by a backslash.
std::string QuotedPath(const std::string& path);

// Empty when the core, tun2socks and the core's companion files are in place; otherwise the
// message for the user.
std::string CheckPrerequisites(const std::optional<std::string>& xray_path,
                               const std::optional<std::string>& tun2socks_path);

// The folder part of a path, and a path joined to a name, with the platform's separator.
std::string FolderOf(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace corvane::tun
