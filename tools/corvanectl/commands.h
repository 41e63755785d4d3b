#pragma once

#include <string>
#include <vector>

namespace corvane::ctl {

using Arguments = std::vector<std::string>;

// Each answers the process exit code. Results go to standard output, diagnostics to
// standard error.
int Gateway(const Arguments& args);
int Resolve(const Arguments& args);
int Log(const Arguments& args);
int TunConfig(const Arguments& args);
int ProxyConfig(const Arguments& args);
int Discover(const Arguments& args);
int Ipc(const Arguments& args);

// Exit code 2 with a usage line.
int Usage();

}  // namespace corvane::ctl
