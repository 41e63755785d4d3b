#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "corvane/engine/adapter_keeper.h"
#include "corvane/platform/routes.h"
#include "corvane/platform/sockets.h"

namespace corvane::testing {

// Names resolve to the addresses a test lists; every loopback port is free.
class FixedResolver final : public platform::Sockets {
 public:
  explicit FixedResolver(std::map<std::string, std::string, std::less<>> answers = {})
      : answers_(std::move(answers)) {}
  std::string ResolveFirstIPv4(std::string_view host) override {
    const auto found = answers_.find(host);
    return found == answers_.end() ? std::string() : found->second;
  }
  bool IsLoopbackPortAvailable(std::uint16_t) override { return true; }
  std::uint16_t FindFreeLoopbackPort() override { return 0; }

 private:
  std::map<std::string, std::string, std::less<>> answers_;
};

// A routing table whose only default route goes through 192.168.1.1.
class FixedGatewayTable final : public platform::RouteTable {
 public:
  std::vector<platform::Ipv4Route> Ipv4Routes() override {
    return {{{0, 0, 0, 0}, 0, {192, 168, 1, 1}, 5}};
  }
};

// Counts what a session asks of the persistent adapter.
class CountingAdapterKeeper final : public AdapterKeeper {
 public:
  bool EnsurePersistentAdapter() override {
    ++ensures;
    return true;
  }
  void ReleaseForVpnSession() override { ++releases; }
  std::atomic<int> ensures{0};
  std::atomic<int> releases{0};
};

}  // namespace corvane::testing
