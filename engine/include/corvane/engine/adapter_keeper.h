#pragma once

namespace corvane {

// Keeps the persistent "Corvane" adapter while no session runs, and lets go of it while a
// session's tun2socks holds the adapter itself.
class AdapterKeeper {
 public:
  virtual ~AdapterKeeper() = default;
  // True when the adapter is held afterwards.
  virtual bool EnsurePersistentAdapter() = 0;
  virtual void ReleaseForVpnSession() = 0;
};

}  // namespace corvane
