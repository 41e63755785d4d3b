#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "corvane/platform/ipc_transport.h"

namespace corvane::platform::win32 {

// Creates one server instance of a pipe: CreateNamedPipeW with the transport's access list and
// flags. `first_instance` asks for FILE_FLAG_FIRST_PIPE_INSTANCE, which Windows refuses with
// ERROR_ACCESS_DENIED when the name exists already. INVALID_HANDLE_VALUE with the error in
// GetLastError() on failure.
HANDLE CreateServerPipeInstance(const std::wstring& name, bool first_instance);

// The access list of every instance of the service's pipe: SYSTEM may do anything; logged-on
// users may read and write data, but not create instances of their own, so nobody else can
// serve under the name.
inline constexpr wchar_t kServerPipeSecurity[] =
    L"O:BAG:BAD:(A;;GA;;;SY)(A;;0x12008b;;;BU)(A;;0x12008b;;;AU)";

// The access list for a pipe created by the account `creator_sid` (a SID in its string form):
// kServerPipeSecurity, and for a creator other than SYSTEM (the service run from a console, or a
// test) also the rights a server instance asks for, FILE_CREATE_PIPE_INSTANCE among them, for
// that account alone; without them the listener could not make its next instance. Owned by
// Administrators when `administrators_own`, otherwise by the creator (a process that may not
// name Administrators as owner). Text that is not a SID adds no entry.
std::wstring ServerPipeSecurity(std::wstring_view creator_sid, bool administrators_own);

// The rights a client asks for: exactly what the access list gives users, no more.
inline constexpr DWORD kClientPipeAccess = GENERIC_READ | FILE_WRITE_DATA;

// Named pipes. Endpoints are local pipe names ("\\.\pipe\NAME"); anything else, including a
// pipe on another computer, is refused with ERROR_INVALID_NAME.
//
// The listener's first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a name that
// another process holds is reported as taken and never shared with it. From then on an instance
// is always listening: the next one is created as soon as a client connects, before that client
// is served, so the name is never free for someone else to take and a client that arrives
// meanwhile connects at once (it is served when its turn comes). An instance whose client left
// before its turn is likewise closed only once its replacement exists.
//
// A server connection is closed without being disconnected: what the server wrote stays
// readable for the client, which then sees the end of the connection at once. Flush therefore
// has nothing to wait for.
class Win32IpcTransport final : public IpcTransport {
 public:
  using InstanceCreator = std::function<HANDLE(const std::wstring& name, bool first_instance)>;

  Win32IpcTransport() = default;
  // Listeners create their instances through `create` (tests put rules in front of it).
  explicit Win32IpcTransport(InstanceCreator create) : create_(std::move(create)) {}

  std::unique_ptr<IpcListener> Listen(const std::string& endpoint) override;
  using IpcTransport::Connect;
  ConnectResult Connect(const std::string& endpoint, std::chrono::milliseconds timeout,
                        const ServerMayAppear& server_may_appear) override;
  std::string DefaultEndpoint() override;
  bool EndpointRestrictsPeers() override;

 private:
  InstanceCreator create_ = &CreateServerPipeInstance;
};

}  // namespace corvane::platform::win32
