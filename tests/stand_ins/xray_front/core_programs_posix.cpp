// The front's programs on POSIX: the core replaces the front (exec), so that the process the
// session started and may end is the core itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core_programs.h"
#include "posix/paths.h"
#include "xray_front.h"

// The process environment, passed unchanged to programs started with posix_spawn.
extern char** environ;

namespace corvane::xray_front {
namespace {

bool IsExecutableFile(const std::string& path) {
  // stat follows links, so a link to an executable regular file counts; access checks execute
  // permission for the real user.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // argv[0] is the full program path. The vector points into `program` and `arguments`, which must
  // outlive it, and it ends with the null that execv and posix_spawn require.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    // A write interrupted by a signal is retried; a zero or failing write returns false and leaves
    // the rest unwritten.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A file with `text` that no folder lists, positioned at its start; -1 on failure.
int UnlinkedFileWith(std::string_view text) {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* folder = std::getenv("TMPDIR");
  const std::string directory = folder && *folder ? folder : "/tmp";
  int fd = -1;
#if defined(O_TMPFILE)
  // Where the system supports it, O_TMPFILE makes a file that never has a name; otherwise mkstemp
  // makes a named file that is unlinked at once, so only the descriptor reaches it.
  fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    std::string name = directory + "/xray-config-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return -1;
  // Rewinding lets the core read the configuration from its first byte.
  if (!WriteAll(fd, text) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string OwnFolder() { return platform::posix::PosixPaths().ExecutableDirectory(); }

std::optional<std::string> FindCoreProgram(std::string_view name) {
  // The front's own folder is searched first, then each PATH entry in order, then two fixed
  // folders.
  std::vector<std::string> folders{OwnFolder()};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      // An empty entry between two colons is kept here and skipped by the search loop below.
      folders.emplace_back(rest.substr(0, colon));
      // A trailing colon leaves nothing after it and ends the loop, so "/a:" gives only "/a".
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  folders.emplace_back("/usr/bin");
  folders.emplace_back("/usr/local/bin");
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> Variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The final argument 1 replaces any existing value.
void SetVariable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

int RunAsCore(const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::string>& standard_input) {
  if (standard_input) {
    const int fd = UnlinkedFileWith(*standard_input);
    // After dup2 the file is standard input, and the original descriptor is closed so that only fd
    // 0 holds it when execv replaces the process.
    if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) {
      WriteError("xray: cannot hand the configuration to the core: " +
                 std::string(std::strerror(errno)) + "\n");
      return kExitNotStarted;
    }
    ::close(fd);
  }
  std::vector<char*> argv = Argv(program, arguments);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, with errno saying why.
  WriteError("xray: cannot run " + program + ": " + std::strerror(errno) + "\n");
  return kExitNotStarted;
}

CapturedRun RunCapturingOutput(const std::string& program,
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds bound) {
  CapturedRun run;
  int pipe_ends[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the write end that the file action
  // duplicates onto its standard output.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<char*> argv = Argv(program, arguments);
  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  // The parent's write end is already closed, so the child's copy is the only writer, and its end
  // brings end of file to the loop below.
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    WriteError("xray: cannot run " + program + ": " + std::strerror(spawned) + "\n");
    return run;
  }

  // One deadline bounds both reading and reaping.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd readable{pipe_ends[0], POLLIN, 0};
    // poll waits at most the time left: with a 3000 ms bound and 1200 ms gone, it waits 1800 ms. A
    // timeout returns 0, and the loop rechecks the deadline.
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = ::read(pipe_ends[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes read means end of file: every writer has closed.
    if (got <= 0) break;
    run.output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  // The output has ended; the program ends with it, but is waited for within the bound too.
  int status = 0;
  bool reaped = false;
  while (!timed_out && !reaped) {
    // WNOHANG with a 5 ms sleep lets the wait stop at the deadline; a waitpid error other than
    // EINTR also ends it.
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) {
      reaped = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
    } else {
      ::usleep(5000);
    }
  }
  if (timed_out) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    WriteError("xray: " + program + " gave no answer in time\n");
  }
  if (timed_out) {
    // A timeout counts as failure, with code 1.
    run.exit_code = 1;
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else {
    // Death by a signal maps to 128 plus the signal number, as shells report it; SIGKILL (9) gives
    // 137.
    run.exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return run;
}

void WriteOut(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteError(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace corvane::xray_front

int main(int argc, char** argv) {
  // argv[0] is dropped, so RunFront gets only the arguments.
  return corvane::xray_front::RunFront(std::vector<std::string>(argv + 1, argv + argc));
}
