#pragma once

#include <windows.h>

#include "win32/handles.h"

namespace corvane::platform::win32 {

// A primary token for a child that should run with less than this process may: a restricted
// version of this process's own token with every privilege removed except change-notify (which
// Windows always leaves) and the Administrators group kept for denying access only. For
// CreateProcessAsUserW, a restricted version of the caller's own primary token waives
// SeAssignPrimaryTokenPrivilege (that is what lets an ordinary application start restricted
// children); the caller is documented as typically holding SeIncreaseQuotaPrivilege, which the
// service's SYSTEM account has. The user SID stays: under SYSTEM, the child keeps what access
// lists grant SYSTEM by name. Returns ERROR_SUCCESS and the token, or the system's error number.
DWORD CreateRestrictedPrimaryToken(UniqueHandle& token);

}  // namespace corvane::platform::win32
