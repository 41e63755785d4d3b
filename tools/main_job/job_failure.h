#pragma once

#include <stdexcept>

namespace corvane::main_job {

// Ends the main job: its text is the reason shown to the person running it.
class JobFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane::main_job
