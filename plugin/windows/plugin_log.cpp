#include "plugin_log.h"

#include <iostream>
#include <string>

#include "corvane/engine/tunnel_log.h"
#include "desktop.h"

namespace corvane::plugin {

void LogMessage(std::string_view text) {
  std::string line = "[Skiffline] ";
  line += text;
  line += '\n';
  // Flushed at once: the host reads the plugin's lines while it runs.
  std::cout << line << std::flush;
  WriteDebuggerOutput(line);
  TunnelLog(std::string("[plugin] ").append(text));
}

}  // namespace corvane::plugin
