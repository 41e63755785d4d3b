#include "win32/restricted_token.h"

namespace corvane::platform::win32 {
namespace {

struct FreeSidOnExit {
  PSID sid = nullptr;
  ~FreeSidOnExit() {
    if (sid != nullptr) FreeSid(sid);
  }
};

}  // namespace

DWORD CreateRestrictedPrimaryToken(UniqueHandle& token) {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY,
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
  HANDLE restricted = nullptr;
  // A group the token does not hold is ignored, so this also works for a user who is no
  // administrator.
  if (!CreateRestrictedToken(own_token.get(), DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0, nullptr, 0,
                             nullptr, &restricted)) {
    return GetLastError();
  }
  token = UniqueHandle(restricted);
  return ERROR_SUCCESS;
}

}  // namespace corvane::platform::win32
