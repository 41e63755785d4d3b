#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "corvane/engine/proxy/proxy_service.h"

namespace corvane::ctl {

// Both answer through a proxy session of their own, as the application's engine would: nothing
// here starts, stops or touches a connection that runs elsewhere.

int Version(const Arguments& args) {
  if (!args.empty()) return Usage();
  LogToStandardError log;
  proxy::ProxyService session(proxy::DefaultProxyServiceDependencies());
  const std::string version = session.GetCoreVersion();
  std::printf("%s\n", version.c_str());
  return version == "Unknown" ? 1 : 0;
}

int Delay(const Arguments& args) {
  if (args.size() != 2) return Usage();
  const std::optional<std::string> config = ReadConfigurationFile(args[0]);
  if (!config) return 2;
  LogToStandardError log;
  proxy::ProxyService session(proxy::DefaultProxyServiceDependencies());
  const int delay = session.GetServerDelay(*config, args[1]);
  std::printf("%d\n", delay);
  return delay > 0 ? 0 : 1;
}

}  // namespace corvane::ctl
