#include "default_sessions.h"

namespace corvane {

// Neither session kind is available in this build yet.
std::unique_ptr<ProxySession> MakeDefaultProxySession() { return nullptr; }
std::unique_ptr<TunSession> MakeDefaultTunSession() { return nullptr; }

}  // namespace corvane
