#pragma once

namespace corvane::platform {

// Makes standard output pass bytes through unchanged (no LF to CR LF translation on Windows),
// for tools whose output must match a file byte for byte.
void UseBinaryStandardOutput();

}  // namespace corvane::platform
