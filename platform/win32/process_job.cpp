#include "win32/process_job.h"

namespace corvane::platform::win32 {
namespace {

struct OwnedChildrenJob {
  HANDLE job = nullptr;
  DWORD error = ERROR_SUCCESS;
};

OwnedChildrenJob CreateOwnedChildrenJob() {
  OwnedChildrenJob result;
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

DWORD AssignToOwnedChildrenJob(HANDLE process) {
  // Created once (thread-safe static) and never closed: its handle closes with the process.
  static const OwnedChildrenJob owned = CreateOwnedChildrenJob();
  if (owned.job == nullptr) return owned.error;
  return AssignProcessToJobObject(owned.job, process) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace corvane::platform::win32
