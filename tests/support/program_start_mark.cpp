// Compiled into every test program. When CORVANE_PROGRAM_STARTED_MARK names a file, the program
// creates it before main, that is once the loader has brought the program up and its own code
// runs. The harness that runs the Windows tests under Wine reads it: a run that ended without the
// mark never reached a single test, so the failure is Wine's start-up and not a test's.
#include <cstdlib>
#include <fstream>

namespace {

struct ProgramStartMark {
  ProgramStartMark() {
    const char* path = std::getenv("CORVANE_PROGRAM_STARTED_MARK");
    if (path != nullptr && *path != '\0') std::ofstream(path) << "started\n";
  }
};

const ProgramStartMark program_start_mark;

}  // namespace
