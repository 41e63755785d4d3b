/*
 * Inserts a member block into JSON text, dropping the block's trailing comma when the next
 * non-blank character closes an object or array, so a block placed before a closing brace keeps
 * the text valid.
 */
#include "corvane/engine/config/text_insert.h"

namespace corvane::config {
namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

void InsertBlock(std::string& text, std::size_t at, std::string_view block) {
  std::size_t next = at;
  while (next < text.size() && IsBlank(text[next])) ++next;
  const bool closes = next < text.size() && (text[next] == '}' || text[next] == ']');
  std::size_t last = block.size();
  while (last > 0 && IsBlank(block[last - 1])) --last;
  // For example, "\n  \"stats\": {}," placed before "}" goes in as "\n  \"stats\": {}", with any
  // blanks after the comma kept.
  if (closes && last > 0 && block[last - 1] == ',') {
    std::string trimmed(block.substr(0, last - 1));
    trimmed.append(block.substr(last));
    text.insert(at, trimmed);
    return;
  }
  text.insert(at, block);
}

bool InsertAfterFirstBrace(std::string& text, std::string_view block) {
  const std::size_t brace = text.find('{');
  // False only when the text has no '{' at all.
  if (brace == std::string::npos) return false;
  InsertBlock(text, brace + 1, block);
  return true;
}

}  // namespace corvane::config
