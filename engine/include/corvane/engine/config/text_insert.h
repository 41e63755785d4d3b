#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::config {

// Inserts `block` at `at`. Inserted blocks end in a comma so that what followed stays a
// separate member; when only white space and a closing brace or bracket follow, that comma
// would make the JSON invalid, so it is left out.
void InsertBlock(std::string& text, std::size_t at, std::string_view block);

// Inserts `block` right after the first "{" of the text; false when there is none.
bool InsertAfterFirstBrace(std::string& text, std::string_view block);

}  // namespace corvane::config
