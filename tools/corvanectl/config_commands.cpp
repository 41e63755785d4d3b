/*
 * Implements three commands that each take one configuration path and exit 2 on bad arguments or
 * an unreadable file. The tun command prints the configuration rewritten for the tunnel. The proxy
 * command writes a temporary copy, has the rewrite work on that file, then prints the result and
 * an api line. The discover command prints key=value lines drawn from the configuration.
 */
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include "commands.h"
#include "corvane/engine/config/config_file.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/engine/config/proxy_config.h"
#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/config/tun_config.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/platform/platform.h"

namespace corvane::ctl {
namespace {

// fwrite writes every byte, including any embedded NUL that a %s format would stop at.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int TunConfig(const Arguments& args) {
  if (args.size() != 1) return Usage();
  std::optional<std::string> config = ReadConfigurationFile(args[0]);
  if (!config) return 2;
  LogToStandardError log;
  const config::PanelMeta meta = config::ExtractPanelMeta(*config);
  Print(config::RewriteConfigForTun(std::move(*config), meta.panelHost));
  return 0;
}

int ProxyConfig(const Arguments& args) {
  if (args.size() != 1) return Usage();
  std::random_device random;
  const std::filesystem::path copy =
      std::filesystem::temp_directory_path() / ("corvanectl-" + std::to_string(random()) + ".json");
  const std::string copy_path = Utf8FromPath(copy);
  {
    // Released once written: the rewrite reads its own copy.
    const std::optional<std::string> original = ReadConfigurationFile(args[0]);
    if (!original) return 2;
    if (!config::WriteConfigFile(copy_path, *original)) {
      std::fprintf(stderr, "cannot write a temporary copy at %s\n", copy_path.c_str());
      return 2;
    }
  }
  std::string api_address(config::kDefaultApiAddress);
  // api_address starts at the default and is passed to the rewrite, and whatever it holds
  // afterwards is printed as the api line.
  config::RewriteProxyConfig(copy_path, platform::DefaultPlatform().sockets, api_address);
  const std::optional<std::string> rewritten = config::ReadFileBytes(copy_path);
  std::error_code ignored;
  // The error_code overload keeps a failed delete from throwing, and the failure does not change
  // the exit code.
  std::filesystem::remove(copy, ignored);
  if (!rewritten) {
    std::fprintf(stderr, "cannot read the rewritten copy\n");
    return 2;
  }
  Print(*rewritten);
  // The api line must start on its own line even when the rewritten text lacks a final newline.
  if (!rewritten->empty() && rewritten->back() != '\n') Print("\n");
  Print("api=" + api_address + "\n");
  return 0;
}

int Discover(const Arguments& args) {
  if (args.size() != 1) return Usage();
  std::optional<std::string> config = ReadConfigurationFile(args[0]);
  if (!config) return 2;
  LogToStandardError log;
  const config::PanelMeta meta = config::ExtractPanelMeta(*config);
  std::string subnets;
  for (const std::string& subnet : meta.bypassSubnets) {
    if (!subnets.empty()) subnets += ',';
    subnets += subnet;
  }
  const std::string server = config::ExtractServerAddress(*config);
  const std::uint16_t tun_port = config::DetectTunSocksPort(*config);
  const std::uint16_t proxy_port = config::DetectProxySocksPort(*config);
  Print("panel_host=" + meta.panelHost + "\n");
  Print("bypass_subnets=" + subnets + "\n");
  Print("server=" + server + "\n");
  Print("tun_socks_port=" + std::to_string(tun_port) + "\n");
  Print("proxy_socks_port=" + std::to_string(proxy_port) + "\n");
  Print(std::string("balanced=") + (config::IsBalancedJson(*config) ? "1" : "0") + "\n");
  return 0;
}

}  // namespace corvane::ctl
