#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::flutter_host {

// `codec encode-call METHOD [JSON]`, `codec encode JSON`: the standard codec's bytes in hex.
// `codec decode HEX`, `codec decode-envelope HEX`: the decoded value (or envelope) as JSON; HEX
// "-" reads the hex from `in`. `arguments` are what follows "codec". Returns the exit code: 0,
// 1 for input that is not valid, 2 for a usage error.
int RunCodecTool(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                 std::ostream& err);

}  // namespace corvane::flutter_host
