#pragma once

// Folders and files with the access lists the service installation judges: a copy of a program in
// a folder secured as Windows secures its own, or opened to everyone.
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "test_environment.h"
#include "win32/wide_text.h"

namespace corvane::testing::win32 {

namespace fs = std::filesystem;

// Owned by the administrators; the system and the administrators may do anything, users read and
// run. Protected, so nothing is inherited from above.
constexpr wchar_t kSafeFolder[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr wchar_t kSafeFile[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
// The same, and everyone may modify. (Wine keeps no access lists: it shows a file's Unix
// permissions as one, owned by the account running it, with "everyone" for the others' bits, so
// this is the unsafe grant both systems can show.)
constexpr wchar_t kUsersModifyFolder[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)";
constexpr wchar_t kUsersModifyFile[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;WD)";

inline bool Secure(const fs::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return false;
  }
  const BOOL set = SetFileSecurityW(
      path.c_str(),
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      descriptor);
  LocalFree(descriptor);
  return set != FALSE;
}

// A folder with the given access list and a copy of a program in it with its own.
class SecuredCopy {
 public:
  SecuredCopy(const wchar_t* folder_sddl, const wchar_t* file_sddl, const std::string& program) {
    const fs::path folder = fs::path(folder_.Utf8()) / "Corvane";
    fs::create_directory(folder);
    image_ = folder / fs::path(program).filename();
    fs::copy_file(fs::path(program), image_);
    secured_ = Secure(image_, file_sddl) && Secure(folder, folder_sddl);
  }
  ~SecuredCopy() {
    // Back to an access list that lets the test's own clean-up remove both.
    Secure(image_.parent_path(), L"D:(A;OICI;FA;;;WD)");
    Secure(image_, L"D:(A;;FA;;;WD)");
  }
  bool secured() const { return secured_; }
  std::string image() const { return platform::win32::WideToUtf8(image_.wstring()); }
  std::string folder() const { return platform::win32::WideToUtf8(image_.parent_path().wstring()); }

 private:
  TempDirectory folder_{"corvane-install"};
  fs::path image_;
  bool secured_ = false;
};

}  // namespace corvane::testing::win32
