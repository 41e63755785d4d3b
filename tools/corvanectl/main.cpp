// corvanectl: what support asks of a machine or a configuration, answered by the engine's own
// code.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "corvane/engine/config/config_file.h"
#include "corvane/platform/console.h"

namespace corvane::ctl {

int Usage() {
  std::fputs(
      "usage: corvanectl COMMAND [ARGS]\n"
      "  gateway            the IPv4 default gateway TUN mode keeps its server on\n"
      "  resolve HOST       the IPv4 address a server bypass route would use\n"
      "  log MESSAGE        append one line to the tunnel log\n"
      "  proxy-setting      the user's proxy setting now: flags (1 direct, 2 through the\n"
      "                     server), server and bypass\n"
      "  tun-config FILE    the configuration the TUN session would write for FILE\n"
      "  proxy-config FILE  FILE as proxy mode rewrites it, then api=ADDRESS\n"
      "  discover FILE      what the sessions find in FILE, one key=value a line\n"
      "  ipc ping|status|stop\n"
      "  ipc start [--proxy-only] FILE\n"
      "                     one exchange with the tunnel service; exit 0 for OK, 1 for a\n"
      "                     rejection, 2 for a transport failure\n"
      "  version            the core's version number, or Unknown\n"
      "  delay FILE URL     milliseconds to URL through a core running FILE, or -1\n"
      "  connect [--proxy-only] FILE\n"
      "                     connects with FILE in this process, one status line a second,\n"
      "                     until Enter, Ctrl-C or the end of input; undoes every change\n",
      stderr);
  return 2;
}

std::optional<std::string> ReadConfigurationFile(const std::string& path) {
  std::optional<std::string> text = config::ReadFileBytes(path);
  if (!text) std::fprintf(stderr, "cannot read %s\n", path.c_str());
  return text;
}

}  // namespace corvane::ctl

namespace {

int Run(const std::vector<std::string>& arguments) {
  using namespace corvane::ctl;
  corvane::platform::UseBinaryStandardOutput();
  if (arguments.size() < 2) return Usage();
  const std::map<std::string, int (*)(const Arguments&)> commands = {
      {"gateway", Gateway},
      {"resolve", Resolve},
      {"log", Log},
      {"proxy-setting", ProxySetting},
      {"tun-config", TunConfig},
      {"proxy-config", ProxyConfig},
      {"discover", Discover},
      {"ipc", Ipc},
      {"version", Version},
      {"delay", Delay},
      {"connect", Connect},
  };
  const auto command = commands.find(arguments[1]);
  if (command == commands.end()) return Usage();
  return command->second(Arguments(arguments.begin() + 2, arguments.end()));
}

}  // namespace

// File arguments may lie in folders named outside the ANSI code page, so Windows builds take
// the UTF-16 arguments (the mingw build links with -municode for this entry point).
#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  return Run(corvane::platform::Utf8Arguments(argc, argv));
}
