#include "win32/process_job.h"

namespace corvane::platform::win32 {
namespace {

struct OwnedChildrenJobObject {
  HANDLE job = nullptr;
  DWORD error = ERROR_SUCCESS;
};

OwnedChildrenJobObject CreateOwnedChildrenJob() {
  OwnedChildrenJobObject result;
  // Not inheritable: a child holding a handle to the job would keep its members alive.
  result.job = CreateJobObjectW(nullptr, nullptr);
  if (result.job == nullptr) {
    result.error = GetLastError();
    return result;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(result.job, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    result.error = GetLastError();
    CloseHandle(result.job);
    result.job = nullptr;
  }
  return result;
}

}  // namespace

DWORD OwnedChildrenJob(HANDLE& job) {
  // Created once (thread-safe static) and never closed: its handle closes with the process.
  static const OwnedChildrenJobObject owned = CreateOwnedChildrenJob();
  job = owned.job;
  return owned.job != nullptr ? ERROR_SUCCESS : owned.error;
}

DWORD AssignToOwnedChildrenJob(HANDLE process) {
  HANDLE job = nullptr;
  if (const DWORD error = OwnedChildrenJob(job); error != ERROR_SUCCESS) return error;
  return AssignProcessToJobObject(job, process) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace corvane::platform::win32
