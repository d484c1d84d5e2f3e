#pragma once

// The whole program after its command line was read: the run's peers (the agent manager, the
// product drivers, analytics; scripted stand-ins where a sandboxed test asks for them), then the
// window when there is a display, else (and always for a peer-scripted run) the headless
// controller, which answers the language choice and the install form by itself. Answers the process's exit status.

namespace Wickstart {

int RunSetupProgram();

}  // namespace Wickstart
