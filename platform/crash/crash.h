// Fatal-signal handling of the process: the handlers on an alternate stack for the fault signals,
// the terminate handler for uncaught C++ exceptions, register snapshots, stack walks, the module
// list, the capture of every thread and the minidump writer.
//
// Everything that runs after a fault works on buffers made at installation: no heap, no locks of
// the C library's heap, so that a fault inside the allocator still ends in a report.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

namespace platform::crash {

// Exception codes of the faults (the system's numbering, kept by the reports).
inline constexpr uint32_t kCodeAccessViolation = 0xC0000005;
inline constexpr uint32_t kCodeInPageError = 0xC0000006;
inline constexpr uint32_t kCodeIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kCodeIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kCodeIntOverflow = 0xC0000095;
inline constexpr uint32_t kCodeFltDivideByZero = 0xC000008E;
inline constexpr uint32_t kCodeFltInvalid = 0xC0000090;
inline constexpr uint32_t kCodePrivInstruction = 0xC0000096;
inline constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
inline constexpr uint32_t kCodeBreakpoint = 0x80000003;
inline constexpr uint32_t kCodeAbort = 0x40000015;  // fatal application exit
inline constexpr uint32_t kCodeCxxException = 0xE06D7363;
inline constexpr uint64_t kCxxExceptionMagic = 0x19930520;

// One fault, as the handlers see it.
struct ExceptionPointers {
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;  // instruction address
  uint32_t parameter_count = 0;
  uint64_t parameters[15] = {};
  int signal = 0;  // 0 for an uncaught C++ exception
  const ucontext_t* context = nullptr;
  const char* thrown_text = nullptr;  // text of a thrown standard exception, null otherwise
};

// Called on the faulting thread, on the alternate stack. It must not return for a fatal
// signal; when it does, the default action of the signal ends the process.
using FaultCallback = void (*)(const ExceptionPointers& pointers);

// Installs the handlers and the terminate handler, gives the calling thread an alternate stack,
// makes every thread started through platform::Thread do the same, and loads the unwinder so
// that the first stack walk after a fault needs nothing loaded. Later calls only replace the
// callback.
void Install(FaultCallback callback);
bool Installed();
// Gives the calling thread an alternate signal stack (threads not started by platform::Thread
// call this themselves).
void PrepareThread();

// Called once on the handling thread when a fault happens inside the handlers themselves,
// just before the process ends with the handlers' exit code. It may use only calls that are
// safe in a signal handler.
using HandlerFaultCallback = void (*)();
void SetHandlerFaultCallback(HandlerFaultCallback callback);

// Arms a watchdog: the process ends with `exit_code` after `seconds` whatever the handlers are
// doing (a lock held forever by a stopped thread must not freeze the process).
void ArmWatchdog(unsigned seconds, int exit_code);

// Register snapshot of one thread.
struct RegisterEntry {
  char name[7];
  int width;  // hexadecimal digits: 2, 4, 8 or 16
  uint64_t value;
};
struct RegisterSnapshot {
  int count = 0;
  RegisterEntry entries[128];
};
void SnapshotRegisters(const ucontext_t& context, RegisterSnapshot* out);
uint64_t InstructionPointer(const ucontext_t& context);
uint64_t StackPointer(const ucontext_t& context);
uint64_t FramePointer(const ucontext_t& context);
uint16_t CodeSegment(const ucontext_t& context);

// Return addresses of the stack, innermost first. With a context (taken in a signal handler
// on this thread) the walk starts at the interrupted instruction; without one at the caller.
int WalkStack(const ucontext_t* context, uint64_t* out, int max);

// Symbol of an address: module file name (without folder), module base, symbol and
// displacement. Empty texts when unknown.
struct Symbol {
  char module[256];
  uint64_t module_base;
  char name[256];
  uint64_t displacement;
};
void ResolveSymbol(uint64_t address, Symbol* out);

// Loaded modules, in the loader's order.
struct Module {
  uint64_t base;
  uint32_t size;
  char path[512];
  uint8_t build_id[20];
  int build_id_size;
  uint32_t build_stamp;  // from the project's own ELF note; 0 when the image has none
};
// Fills at most `max` modules; the count.
int EnumerateModules(Module* out, int max);

// Copies memory of this process that may be unmapped; the number of bytes copied (it stops at
// the first unreadable page).
size_t ReadMemory(uint64_t address, void* out, size_t size);

// All threads of the process, the calling one first, with registers and a copy of the top of
// their stacks. Other threads are held in a signal handler until ReleaseThreads.
inline constexpr int kMaxThreads = 100;
inline constexpr size_t kStackCopy = 32 * 1024;
struct CapturedThread {
  uint32_t id;
  ucontext_t context;
  bool has_context;
  uint64_t frames[50];
  int frame_count;
  uint64_t stack_start;
  size_t stack_size;
  bool has_fx;
  uint8_t fx[512];  // x87/SSE state in the 512-byte save layout
  uint8_t stack[kStackCopy];
};
// Captures into the preallocated table; `crash_context` stands for the calling thread's
// registers. The table stays valid until the next capture.
int CaptureAllThreads(const ucontext_t* crash_context, CapturedThread** out);
void ReleaseThreads();

// The minidump of the last captured threads, the modules and the exception, with one user
// stream (type 0x1000 + index) per comment, each with its terminating zero.
bool WriteMinidump(int fd, const ExceptionPointers& pointers, uint32_t crashed_thread, const char* const* comments,
                   int comment_count);

// Async-signal-safe helpers for handler code.
uint32_t CurrentThreadId();
void WriteAll(int fd, const char* data, size_t size);

}  // namespace platform::crash
