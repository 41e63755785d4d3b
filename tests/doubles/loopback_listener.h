#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "corvane/platform/sockets.h"

// The system's side of the loopback server: a listening socket on 127.0.0.1 and its accepted
// connections. One implementation per system: loopback_listener_posix.cpp, _win32.cpp.
namespace corvane::testing {

// A listening socket (a descriptor or a SOCKET) on a port the system chose, stored in `port`;
// -1 when none could be made.
std::intptr_t ListenOnLoopback(std::uint16_t& port);

// The next connection, as a byte stream; null when none arrived within `wait`.
std::unique_ptr<platform::ByteStream> AcceptWithin(std::intptr_t listener,
                                                   std::chrono::milliseconds wait);

void CloseListener(std::intptr_t listener);

}  // namespace corvane::testing
