/*
 * Test doubles for the proxy and tunnel sessions the facade drives. Each one records every
 * configuration passed to Start under its own mutex and counts its Stop calls. It answers start
 * results, traffic counters, readiness and the SOCKS port from public fields that a test sets
 * before or while the facade runs. Version and delay answers are fixed values.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/engine/session_interfaces.h"

namespace corvane::testing {

// Sessions that record what the facade asks of them and answer as told.
class ScriptedProxySession final : public ProxySession {
 public:
  bool Start(const std::string& configuration) override {
    // The lock guards only started_with, so a test reading that vector while the facade may still
    // call Start must take the same mutex.
    std::lock_guard lock(mutex);
    started_with.push_back(configuration);
    return start_result;
  }
  void Stop() override { ++stops; }
  void GetStats(std::uint64_t& up, std::uint64_t& down) override {
    up = uplink;
    down = downlink;
  }
  std::string GetCoreVersion() override { return "25.1.1"; }
  int GetServerDelay(const std::string&, const std::string&) override { return 100; }
  int GetConnectedServerDelay(const std::string&) override { return 50; }
  std::uint16_t SocksPort() override { return socks_port; }

  std::mutex mutex;
  std::vector<std::string> started_with;
  // Atomic so a test can flip the outcome between two starts without locking.
  std::atomic<bool> start_result{true};
  std::atomic<int> stops{0};
  std::atomic<std::uint64_t> uplink{0}, downlink{0};
  std::atomic<std::uint16_t> socks_port{0};
};

class ScriptedTunSession final : public TunSession {
 public:
  std::string Start(const std::string& configuration) override {
    // start_error is read under this lock, so a test that changes it while Start may run must hold
    // mutex as well.
    std::lock_guard lock(mutex);
    started_with.push_back(configuration);
    return start_error;
  }
  void Stop() override { ++stops; }
  void ForceStop() override { ++force_stops; }
  void GetStats(std::uint64_t& up, std::uint64_t& down) override {
    up = uplink;
    down = downlink;
  }
  bool IsTunnelReady() override { return ready; }
  // Always reports no adapter, whatever was started.
  bool IsAdapterPresent() override { return false; }
  // The callback is dropped, so this fake never signals an exit on its own.
  void SetExitCallback(std::function<void()>) override {}

  std::mutex mutex;
  std::vector<std::string> started_with;
  std::string start_error;
  std::atomic<bool> ready{false};
  std::atomic<int> stops{0}, force_stops{0};
  std::atomic<std::uint64_t> uplink{0}, downlink{0};
};

}  // namespace corvane::testing
