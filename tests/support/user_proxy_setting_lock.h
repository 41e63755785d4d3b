#pragma once

// Windows only: included by the tests that change the account's real proxy setting through
// WinINet.
#include <windows.h>

#include <gtest/gtest.h>

namespace corvane::testing {

// The account's proxy setting is one for every process: tests in different programs that set
// and read it back run one at a time, across processes, while an object of this lives.
class UserProxySettingLock {
 public:
  UserProxySettingLock()
      : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\CorvaneTestsProxySetting")) {
    if (mutex_ == nullptr) {
      ADD_FAILURE() << "no lock for the proxy setting: " << GetLastError();
      return;
    }
    // A holder that crashed leaves the mutex abandoned: it is ours then, as it should be.
    const DWORD waited = WaitForSingleObject(mutex_, 120000);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!held_) ADD_FAILURE() << "the proxy setting stayed locked for two minutes";
  }
  ~UserProxySettingLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  UserProxySettingLock(const UserProxySettingLock&) = delete;
  UserProxySettingLock& operator=(const UserProxySettingLock&) = delete;

 private:
  HANDLE mutex_;
  bool held_ = false;
};

}  // namespace corvane::testing
