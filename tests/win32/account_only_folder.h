#pragma once

// A temporary folder that only the account running this process may open, as the service keeps
// the configuration it hands to the core (there the account is SYSTEM, and the Administrators
// are let in too; a restricted child holds them for denying only, so they are left out here).
#include <windows.h>

#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "secured_folder.h"
#include "test_environment.h"

namespace corvane::testing::win32 {

// The string form of this process's user SID; empty when it cannot be read.
inline std::wstring OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read =
      size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != FALSE;
  CloseHandle(token);
  wchar_t* text = nullptr;
  if (!read || !ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                       &text)) {
    return {};
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

class AccountOnlyFolder {
 public:
  explicit AccountOnlyFolder(const std::string& prefix) : folder_(prefix) {
    const std::wstring user = OwnUserSid();
    secured_ = !user.empty() &&
               Secure(folder_.path(), (L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")").c_str());
  }
  AccountOnlyFolder(const AccountOnlyFolder&) = delete;
  AccountOnlyFolder& operator=(const AccountOnlyFolder&) = delete;

  bool secured() const { return secured_; }
  // Files made here take the folder's access list.
  bool Write(const std::string& name, const std::string& content) const {
    std::ofstream out(folder_.path() / name, std::ios::binary);
    out << content;
    return static_cast<bool>(out.flush());
  }
  std::string Utf8(const std::string& name) const { return folder_.Utf8(name); }

 private:
  TempDirectory folder_;
  bool secured_ = false;
};

}  // namespace corvane::testing::win32
