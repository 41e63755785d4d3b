// corvanectl: what support asks of a machine, answered by the engine's own code.
//   corvanectl gateway         the IPv4 default gateway the TUN mode would keep its server on
//   corvanectl resolve HOST    the IPv4 address the server bypass route would use
//   corvanectl log MESSAGE     append one line to the tunnel log
#include <cstdio>
#include <string>
#include <string_view>

#include "corvane/engine/network_probes.h"
#include "corvane/engine/tunnel_log.h"

namespace {
int Usage() {
  std::fputs("usage: corvanectl gateway | resolve HOST | log MESSAGE\n", stderr);
  return 2;
}

int PrintOrFail(const std::string& value, const char* failure) {
  if (value.empty()) {
    std::fprintf(stderr, "%s\n", failure);
    return 1;
  }
  std::printf("%s\n", value.c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view command = argv[1];
  if (command == "gateway" && argc == 2) {
    return PrintOrFail(corvane::GetDefaultGateway(), "no IPv4 default gateway found");
  }
  if (command == "resolve" && argc == 3) {
    return PrintOrFail(corvane::ResolveToIPv4(argv[2]), "the host has no IPv4 address");
  }
  if (command == "log" && argc == 3) {
    corvane::TunnelLog(argv[2]);
    return 0;
  }
  return Usage();
}
