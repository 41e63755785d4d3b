#pragma once

// Window types as Flutter's header gives them: Windows' own there, the stand-in's elsewhere.
#include <flutter_windows.h>

#include <cstdint>
#include <string>

// The few system calls the plugin makes itself, on whichever window system there is: Win32, or
// the embedding stand-in's message queue elsewhere.
namespace corvane::plugin {

// The same id for the same name within the session; 0 on failure.
UINT RegisterUiMessage(const char* name);

// Queues `message` for the top-level window that `window` sits in at this moment, on the
// platform thread. The view's own procedure hands its messages to the default handling, and the
// runner moves the view into its window only after the plugins were registered, so the root is
// resolved at each post. On failure returns false and `error` holds the system's error number.
bool PostToRootWindow(HWND window, UINT message, std::uint32_t& error);

// One line for an attached debugger (OutputDebugStringA); nothing where there is no such channel.
void WriteDebuggerOutput(const std::string& text);

// True when the current process runs with administrator rights (an elevated token; effective
// user 0 elsewhere). Any thread.
bool IsProcessElevated();

// Starts the current executable again, elevated, with "--elevated", and asks this instance's
// message loop to end. False when the launch failed or was declined, and where no such relaunch
// exists.
bool RequestElevationRestart();

}  // namespace corvane::plugin
