#include <iostream>
#include <string>
#include <vector>

#include "codec_tool.h"
#include "corvane/platform/console.h"
#include "host_session.h"

namespace {

constexpr char kUsage[] =
    "usage: corvane-flutter-host --plugin PATH [--register NAME] [--channel NAME]"
    " [--script FILE] [--output FILE]\n"
    "       corvane-flutter-host codec encode-call METHOD [JSON] | encode JSON |"
    " decode HEX | decode-envelope HEX\n";

int Run(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && arguments[1] == "codec") {
    corvane::platform::UseBinaryStandardOutput();
    return corvane::flutter_host::RunCodecTool(
        std::vector<std::string>(arguments.begin() + 2, arguments.end()), std::cin, std::cout,
        std::cerr);
  }
  corvane::flutter_host::HostOptions options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (i + 1 >= arguments.size()) {
      std::cerr << "corvane-flutter-host: " << flag << " needs a value\n" << kUsage;
      return corvane::flutter_host::kCannotStart;
    }
    const std::string& value = arguments[++i];
    if (flag == "--plugin") {
      options.plugin = value;
    } else if (flag == "--register") {
      options.register_function = value;
    } else if (flag == "--channel") {
      options.channel = value;
    } else if (flag == "--script") {
      options.script = value;
    } else if (flag == "--output") {
      options.output = value;
    } else {
      std::cerr << "corvane-flutter-host: unknown option " << flag << "\n" << kUsage;
      return corvane::flutter_host::kCannotStart;
    }
  }
  if (options.plugin.empty()) {
    std::cerr << kUsage;
    return corvane::flutter_host::kCannotStart;
  }
  return corvane::flutter_host::RunHost(options);
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  return Run(corvane::platform::Utf8Arguments(argc, argv));
}
