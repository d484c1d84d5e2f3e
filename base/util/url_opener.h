// Opening a web address in the user's browser through the desktop's opener program.
#pragma once

#include <string>

namespace Halvorn::URL {

// Opens an http or https address with the opener (xdg-open unless set otherwise). The address
// is handed over as one argument of its own, no shell in between; anything that is not an
// http(s) address (file: and other schemes, control characters, blanks) is refused. True when
// the opener took the request: it exited with status 0, or is still running after two seconds
// (an opener that waits for the browser).
bool OpenInBrowser(const char* url);

// The opener program (tests use a recording script). Empty: the default.
void SetOpenerCommand(const std::string& command);

}  // namespace Halvorn::URL
