#pragma once

#include <string>
#include <string_view>

// The core reads JSON with comments (`#` and `//` to the end of the line, `/* ... */`) and
// panics, instead of reporting an invalid configuration, on text it cannot read. These let the
// front tell that case apart before the core sees the text.
namespace corvane::xray_front {

// `text` with every comment outside strings turned into blanks (line feeds kept), so that
// positions and line numbers stay the same.
std::string BlankComments(std::string_view text);

// Whether `text` (comments already blanked) is one JSON object and nothing else. On false,
// `why` says what is wrong and where.
bool IsJsonObjectText(std::string_view text, std::string& why);

}  // namespace corvane::xray_front
