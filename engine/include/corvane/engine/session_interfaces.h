#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvane {

// What the engine facade asks of the proxy-mode session.
class ProxySession {
 public:
  virtual ~ProxySession() = default;
  virtual bool Start(const std::string& configuration) = 0;
  virtual void Stop() = 0;
  virtual void GetStats(std::uint64_t& uplink, std::uint64_t& downlink) = 0;
  virtual std::string GetCoreVersion() = 0;
  virtual int GetServerDelay(const std::string& configuration, const std::string& url) = 0;
  virtual int GetConnectedServerDelay(const std::string& url) = 0;
  // The local SOCKS port the session pointed the system proxy at, from the moment it knows the
  // port until it is stopped; 0 otherwise.
  virtual std::uint16_t SocksPort() = 0;
};

// What the engine facade asks of the TUN-mode session.
class TunSession {
 public:
  virtual ~TunSession() = default;
  // Empty when the session's run thread was launched, else a user-readable reason.
  virtual std::string Start(const std::string& configuration) = 0;
  // Full stop: processes, network configuration, threads joined.
  virtual void Stop() = 0;
  // Immediate teardown without waiting for the session's threads.
  virtual void ForceStop() = 0;
  virtual void GetStats(std::uint64_t& uplink, std::uint64_t& downlink) = 0;
  virtual bool IsTunnelReady() = 0;
  // Whether the persistent adapter exists.
  virtual bool IsAdapterPresent() = 0;
  // Invoked on the session's run thread whenever that thread ends.
  virtual void SetExitCallback(std::function<void()> callback) = 0;
};

}  // namespace corvane
