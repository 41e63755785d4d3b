#pragma once

#include <memory>

#include "corvane/engine/session_interfaces.h"

namespace corvane {

// The sessions the process-wide engine is built with. A null session is absent: the facade
// answers for it without it.
std::unique_ptr<ProxySession> MakeDefaultProxySession();
std::unique_ptr<TunSession> MakeDefaultTunSession();

}  // namespace corvane
