/*
 * Builds the command lines that start the xray core: the core and config paths are quoted, and
 * fixed arguments are added for a config test, a session, a version query and two statistics
 * queries.
 */
#include "corvane/engine/xray_core.h"

namespace corvane::xray {
namespace {
// Wraps the text in double quotes and changes nothing inside it, so a path with spaces stays one
// word.
std::string Quoted(std::string_view path) {
  std::string text;
  text.reserve(path.size() + 2);
  text.push_back('"');
  text.append(path);
  text.push_back('"');
  return text;
}
}  // namespace

std::string ValidationCommandLine(std::string_view core_path, std::string_view config_path) {
  return Quoted(core_path) + " run -test -config " + Quoted(config_path);
}

std::string SessionCommandLine(std::string_view core_path, std::string_view config_path) {
  return Quoted(core_path) + " -config " + Quoted(config_path);
}

// `arguments` is appended as it stands, unquoted, so it must already be complete argument text,
// such as what TunStatsQueryArguments returns.
std::string OneShotCommandLine(std::string_view core_path, std::string_view arguments) {
  return Quoted(core_path) + " " + std::string(arguments);
}

std::string TunStatsQueryArguments() {
  return "api statsquery -server=" + std::string(kTunApiServer);
}

std::string ProxyStatsQueryArguments(std::string_view host, int port) {
  return "api statsquery -s " + std::string(host) + ":" + std::to_string(port) + " -pattern \"\"";
}

std::string VersionCommandLine(std::string_view core_path) {
  return Quoted(core_path) + " -version";
}

}  // namespace corvane::xray
