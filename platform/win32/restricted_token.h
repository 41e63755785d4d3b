#pragma once

#include <windows.h>

#include "win32/handles.h"

namespace corvane::platform::win32 {

// The integrity level a restricted child runs at. Windows labels every process object with its
// creator's level and forbids reading and writing it from below, so a core at Low cannot open the
// service, tun2socks or any other SYSTEM process to write its memory, start a thread in it or
// copy its handles, whatever their access lists grant SYSTEM. Files and registry keys carry no
// label unless someone set one, which Windows treats as Medium and closed to writing only: the
// core still reads its configuration and the files next to it, and a loopback listener needs no
// write to anything labelled.
inline constexpr DWORD kRestrictedChildIntegrityLevel = SECURITY_MANDATORY_LOW_RID;

// A primary token for a child that should run with less than this process may: a restricted
// version of this process's own token with every privilege removed except change-notify (which
// Windows always leaves), the Administrators group kept for denying access only, and the
// integrity level lowered to kRestrictedChildIntegrityLevel. For CreateProcessAsUserW, a
// restricted version of the caller's own primary token waives SeAssignPrimaryTokenPrivilege (that
// is what lets an ordinary application start restricted children); the caller is documented as
// typically holding SeIncreaseQuotaPrivilege, which the service's SYSTEM account has. The user SID
// stays: under SYSTEM, the child reads what access lists grant SYSTEM by name, and the integrity
// level is what keeps it from writing there. Returns ERROR_SUCCESS and the token, or the system's
// error number.
DWORD CreateRestrictedPrimaryToken(UniqueHandle& token);

}  // namespace corvane::platform::win32
