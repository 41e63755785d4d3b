#pragma once

#include <signal.h>
#include <sys/types.h>

namespace corvane::platform::posix {

// What a child started by SpawnOwnedChild is given. Every pointer must stay valid until the
// call returns; the descriptors are the child's standard streams (each at least 3, so that
// putting one in place never overwrites another).
struct OwnedChildPlan {
  const char* program = nullptr;  // a path with a slash: no search happens after the fork
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* working_directory = nullptr;  // null: the caller's
  sigset_t signal_mask{};                   // the requesting thread's, as posix_spawn would pass
  bool ends_with_parent = false;            // killed (SIGKILL) when this process dies
  bool no_new_privileges = false;           // can gain no privilege through exec
};

// fork and exec for what posix_spawn cannot set up (the parent-death signal, no new
// privileges). Linux sends the parent-death signal when the THREAD that forked the child ends,
// not the process; session and worker threads come and go, so every such fork is made by one
// thread that lives as long as the process. Returns 0 and the child's pid, or the error number
// of the first step that failed (the child, if one was created, has been reaped then).
int SpawnOwnedChild(const OwnedChildPlan& plan, pid_t& pid);

}  // namespace corvane::platform::posix
