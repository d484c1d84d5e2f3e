// Pieces shared by the crash reporter's sources (not for callers of platform/crash).
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

#include "platform/crash/crash.h"

namespace platform::crash::detail {

// The signal with which a thread is asked to capture itself and wait.
inline int CaptureSignal() { return SIGRTMIN + 5; }
void CaptureSignalHandler(int signo, siginfo_t* info, void* raw_context);

// The stack of the thread in the terminate handler, taken there: its context comes from
// getcontext, not from a signal frame the unwinder could find again.
extern ucontext_t g_terminate_context;
extern void* g_terminate_frames[64];
extern int g_terminate_frame_count;

// The threads CaptureAllThreads last took, for the dump.
int CapturedThreads(const CapturedThread** out);

// Processor count and kernel version for the dump, read at installation (not in a handler).
void ReadSystemFacts();

}  // namespace platform::crash::detail
