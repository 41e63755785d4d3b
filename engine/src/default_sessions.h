#pragma once

#include <memory>

#include "corvane/engine/session_interfaces.h"

namespace corvane {

// The sessions the process-wide engine is built with. A null session is absent: the facade
// answers for it without it.
// `restricted_core`: every core the sessions start runs with restricted rights.
std::unique_ptr<ProxySession> MakeDefaultProxySession(bool restricted_core);
std::unique_ptr<TunSession> MakeDefaultTunSession(bool restricted_core);

}  // namespace corvane
