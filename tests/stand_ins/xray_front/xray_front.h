#pragma once

#include <string>
#include <vector>

// `xray` for the tests: Xray's command lines, as the sessions give them, carried out by the
// v2ray core (v2ray, v2ctl), which reads the same configurations.
namespace corvane::xray_front {

// Exit codes of the core: a configuration it refuses, and a command line nobody knows.
constexpr int kExitInvalidConfig = 23;
constexpr int kExitUsage = 2;

// Carries out the command line `arguments` (without the program's name); the exit code.
int RunFront(const std::vector<std::string>& arguments);

}  // namespace corvane::xray_front
