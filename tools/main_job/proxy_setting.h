#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The user's proxy setting as `corvanectl proxy-setting` prints it ("system proxy: flags=N
// server="..." bypass="..."), read back where the system keeps it for real (under Wine), so the
// job sees what the user's programs see rather than what the plugin says it did.
namespace corvane::main_job {

struct ProxySetting {
  std::uint32_t flags = 0;
  std::string server;

  // The setting sends the user's traffic to `server` (the server text is kept even when
  // the setting is direct, so the flags decide).
  bool Proxied() const;
  std::string Describe() const;
};

std::optional<ProxySetting> ParseProxySetting(std::string_view line);

}  // namespace corvane::main_job
