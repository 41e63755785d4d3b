#pragma once

#include <optional>
#include <string>

namespace corvane::config {

// Every byte of the file, unchanged; nullopt when it does not exist or cannot be read. `path`
// is UTF-8.
std::optional<std::string> ReadFileBytes(const std::string& path);

// The whole file with every CR LF pair read as LF, on every platform; nullopt when it does not
// exist or cannot be read. `path` is UTF-8.
std::optional<std::string> ReadConfigFile(const std::string& path);

// Creates or truncates the file and writes `text` byte for byte.
bool WriteConfigFile(const std::string& path, const std::string& text);

}  // namespace corvane::config
