#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corvane/engine/core_command.h"
#include "corvane/engine/proxy/proxy_stats.h"

namespace corvane::proxy {

// The core's command-line API client, pointed at the API listener of a running core.
class XrayApiClient {
 public:
  // Runs the core once with the given arguments (bounded), for the session that owns the client.
  using Runner = std::function<CoreCommandResult(const std::string& arguments)>;

  // `api_address` is host ":" port: the host is the text before the first colon, the port the
  // number after it (10085 when there is no colon or no number there).
  XrayApiClient(std::string_view api_address, Runner runner);

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Runs the core with `command`; a run cut off at its limit is reported on standard error.
  CoreCommandResult RunXrayApiCommand(const std::string& command) const;

  struct StatsQuery {
    CoreCommandResult::Outcome outcome = CoreCommandResult::Outcome::kNotStarted;
    StatsCounters counters;  // parsed from whatever was printed
  };
  // Every counter, none reset.
  StatsQuery QueryStats() const;

  // The first line the core's version sub-command prints, or empty.
  std::string QueryVersion() const;

 private:
  std::string host_;
  int port_;
  Runner runner_;
};

}  // namespace corvane::proxy
