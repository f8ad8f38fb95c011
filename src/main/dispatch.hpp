// The single table of the program's page commands, and the own-page rule.
#pragma once

#include "platform/shell/shell.hpp"

namespace talvo {

// Takes every call that passed the permission check. False when the name is none of ours (the
// shell then answers "Command <name> not found"); true when the call is answered now or later.
bool invoke_handler(const shell::Invoke& call);

// True when the window is labelled "main" and the document that made the call is an https page
// on the panel host. False for a handle that comes from no call.
bool is_own_page(const shell::WindowHandle& window);

shell::Result<shell::Json> talvo_app_ready(const shell::WindowHandle& window);
shell::Result<shell::Json> talvo_gate_open(const shell::WindowHandle& window);

} // namespace talvo
