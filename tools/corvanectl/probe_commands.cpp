/*
 * Commands that each print one fact about the machine or append one log line: the default gateway,
 * a host's IPv4 address, the user's proxy setting, or a tunnel log entry. Each command answers a
 * wrong argument count with the usage text.
 */
#include <cstdio>
#include <optional>
#include <vector>

#include "commands.h"
#include "corvane/engine/network_probes.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "corvane/platform/system_proxy.h"

namespace corvane::ctl {
namespace {
// An empty value counts as failure. The failure message goes to standard error with exit status 1;
// otherwise the value goes to standard output with exit status 0.
int PrintOrFail(const std::string& value, const char* failure) {
  if (value.empty()) {
    std::fprintf(stderr, "%s\n", failure);
    return 1;
  }
  std::printf("%s\n", value.c_str());
  return 0;
}
}  // namespace

int Gateway(const Arguments& args) {
  if (!args.empty()) return Usage();
  return PrintOrFail(GetDefaultGateway(), "no IPv4 default gateway found");
}

int Resolve(const Arguments& args) {
  if (args.size() != 1) return Usage();
  return PrintOrFail(ResolveToIPv4(args[0]), "the host has no IPv4 address");
}

int ProxySetting(const Arguments& args) {
  if (!args.empty()) return Usage();
  // nullopt means the setting could not be read, which gives exit status 1 rather than an empty
  // description.
  const std::optional<std::vector<platform::ProxyOption>> options =
      platform::DefaultPlatform().system_proxy.Query();
  if (!options) {
    std::fputs("the proxy setting cannot be read\n", stderr);
    return 1;
  }
  std::printf("%s\n", platform::DescribeProxyOptions(*options).c_str());
  return 0;
}

int Log(const Arguments& args) {
  if (args.size() != 1) return Usage();
  TunnelLog(args[0]);
  return 0;
}

}  // namespace corvane::ctl
