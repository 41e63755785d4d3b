#include "win32/restricted_token.h"

#include <utility>
#include <vector>

namespace corvane::platform::win32 {
namespace {

struct FreeSidOnExit {
  PSID sid = nullptr;
  ~FreeSidOnExit() {
    if (sid != nullptr) FreeSid(sid);
  }
};

// Every privilege the token holds except change-notify, which lets a process pass through
// folders it may not list and which Windows keeps in every restricted token.
DWORD PrivilegesToRemove(HANDLE token, std::vector<LUID_AND_ATTRIBUTES>& removed) {
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  if (size == 0) return GetLastError();
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
    return GetLastError();
  }
  LUID change_notify{};
  if (!LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &change_notify)) {
    return GetLastError();
  }
  const auto* held = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  for (DWORD i = 0; i < held->PrivilegeCount; ++i) {
    const LUID luid = held->Privileges[i].Luid;
    if (luid.LowPart == change_notify.LowPart && luid.HighPart == change_notify.HighPart) continue;
    removed.push_back(LUID_AND_ATTRIBUTES{luid, 0});
  }
  return ERROR_SUCCESS;
}

// Lowering a token's level needs no privilege; only raising it does.
DWORD LowerIntegrityLevel(HANDLE token, DWORD level) {
  SID_IDENTIFIER_AUTHORITY label_authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  FreeSidOnExit label;
  if (!AllocateAndInitializeSid(&label_authority, 1, level, 0, 0, 0, 0, 0, 0, 0, &label.sid)) {
    return GetLastError();
  }
  TOKEN_MANDATORY_LABEL mandatory{};
  mandatory.Label.Sid = label.sid;
  mandatory.Label.Attributes = SE_GROUP_INTEGRITY;
  const DWORD size = static_cast<DWORD>(sizeof mandatory) + GetLengthSid(label.sid);
  if (!SetTokenInformation(token, TokenIntegrityLevel, &mandatory, size)) return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CreateRestrictedPrimaryToken(UniqueHandle& token) {
  HANDLE own = nullptr;
  // The restricted token is opened with these same rights; adjust-default is what lets its
  // integrity level be set.
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT,
                        &own)) {
    return GetLastError();
  }
  const UniqueHandle own_token(own);
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  FreeSidOnExit administrators;
  if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators.sid)) {
    return GetLastError();
  }
  SID_AND_ATTRIBUTES deny_only{};
  deny_only.Sid = administrators.sid;
  std::vector<LUID_AND_ATTRIBUTES> removed;
  if (const DWORD error = PrivilegesToRemove(own_token.get(), removed); error != ERROR_SUCCESS) {
    return error;
  }
  HANDLE restricted = nullptr;
  // Windows takes the flag and ignores the list; Wine (8.0) ignores the flag and takes the list.
  // Either way every privilege but change-notify is gone. A group the token does not hold is
  // ignored, so this also works for a user who is no administrator.
  if (!CreateRestrictedToken(own_token.get(), DISABLE_MAX_PRIVILEGE, 1, &deny_only,
                             static_cast<DWORD>(removed.size()),
                             removed.empty() ? nullptr : removed.data(), 0, nullptr, &restricted)) {
    return GetLastError();
  }
  UniqueHandle restricted_token(restricted);
  // A child that cannot be lowered is not started: without the level, the SYSTEM user SID would
  // give it back everything the service has.
  if (const DWORD error =
          LowerIntegrityLevel(restricted_token.get(), kRestrictedChildIntegrityLevel);
      error != ERROR_SUCCESS) {
    return error;
  }
  token = std::move(restricted_token);
  return ERROR_SUCCESS;
}

}  // namespace corvane::platform::win32
