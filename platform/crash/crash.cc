// Fault handling: the fatal-signal and terminate handlers on alternate stacks, one handling
// thread at a time, the watchdog and the installation.
#include "platform/crash/crash.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/crash/crash_internal.h"
#include "platform/thread.h"

// Texts go into fixed fields and are cut at their size on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace platform::crash {

namespace detail {
ucontext_t g_terminate_context;
void* g_terminate_frames[64];
int g_terminate_frame_count = 0;
}  // namespace detail

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;

std::atomic<FaultCallback> g_callback{nullptr};
std::atomic<bool> g_installed{false};
std::atomic<uint32_t> g_handling_thread{0};
std::atomic<HandlerFaultCallback> g_handler_fault{nullptr};
std::atomic<bool> g_handler_fault_reported{false};
int g_watchdog_exit_code = 1;

thread_local bool t_alt_stack_ready = false;

// The alternate stack a thread got here: switched off and freed when the thread ends (the main
// thread's at exit), so that no thread's stack is left behind.
struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    free(memory);
  }
};
thread_local AltStack t_alt_stack;

using detail::CaptureSignal;
using detail::CaptureSignalHandler;
using detail::g_terminate_context;
using detail::g_terminate_frame_count;
using detail::g_terminate_frames;

uint32_t ExceptionCodeOf(int signo, const siginfo_t* info, const ucontext_t* context, uint64_t* parameters,
                         uint32_t* count) {
  *count = 0;
  switch (signo) {
    case SIGSEGV: {
      // The page-fault error code: bit 1 set for a write, bit 4 for an instruction fetch.
      uint64_t error = context ? static_cast<uint64_t>(context->uc_mcontext.gregs[REG_ERR]) : 0;
      uint64_t fault = reinterpret_cast<uint64_t>(info->si_addr);
      uint64_t sp = context ? StackPointer(*context) : 0;
      if (sp && fault < sp && sp - fault < 64 * 1024 && info->si_code == SEGV_MAPERR && fault + 65536 > sp) {
        // A fault just below the stack pointer is a stack overflow into the guard area.
        if (sp - fault <= 4096 * 2) return kCodeStackOverflow;
      }
      parameters[0] = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
      parameters[1] = fault;
      *count = 2;
      return kCodeAccessViolation;
    }
    case SIGBUS:
      parameters[0] = 0;
      parameters[1] = reinterpret_cast<uint64_t>(info->si_addr);
      *count = 2;
      return kCodeInPageError;
    case SIGILL:
      return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? kCodePrivInstruction
                                                                        : kCodeIllegalInstruction;
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV:
          return kCodeIntDivideByZero;
        case FPE_INTOVF:
          return kCodeIntOverflow;
        case FPE_FLTDIV:
          return kCodeFltDivideByZero;
        default:
          return kCodeFltInvalid;
      }
    case SIGTRAP:
      return kCodeBreakpoint;
    default:
      return kCodeAbort;
  }
}

void ResetAndReraise(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
}

void Dispatch(ExceptionPointers& pointers) {
  uint32_t self = CurrentThreadId();
  uint32_t expected = 0;
  if (!g_handling_thread.compare_exchange_strong(expected, self)) {
    // A fault inside the handlers themselves (a broken heap, say): what is written stays, the
    // process ends with the handlers' exit code.
    if (expected == self) {
      // Once only: a fault inside the callback itself ends here too.
      HandlerFaultCallback on_fault = g_handler_fault.load();
      if (on_fault && !g_handler_fault_reported.exchange(true)) on_fault();
      _exit(g_watchdog_exit_code);
    }
    // Another thread is writing the reports; it ends the process. Wait for that.
    for (;;) pause();
  }
  FaultCallback callback = g_callback.load();
  if (callback) callback(pointers);
  g_handling_thread.store(0);
}

void FatalSignalHandler(int signo, siginfo_t* info, void* raw_context) {
  int saved_errno = errno;
  auto* context = static_cast<ucontext_t*>(raw_context);
  ExceptionPointers pointers;
  pointers.signal = signo;
  pointers.context = context;
  pointers.code = ExceptionCodeOf(signo, info, context, pointers.parameters, &pointers.parameter_count);
  pointers.address = context ? InstructionPointer(*context) : 0;
  Dispatch(pointers);
  errno = saved_errno;
  // Not terminated by the handlers: the system's own end of the signal.
  ResetAndReraise(signo);
}

char g_thrown_text[256];

// The text of the exception being thrown when it is a standard one, else null.
const char* ThrownText() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      snprintf(g_thrown_text, sizeof g_thrown_text, "%s", e.what());
      return g_thrown_text;
    } catch (...) {
    }
  }
  return nullptr;
}

void TerminateHandler() {
  ExceptionPointers pointers;
  pointers.thrown_text = ThrownText();
  g_terminate_frame_count = backtrace(g_terminate_frames, 64);
  getcontext(&g_terminate_context);
  pointers.code = kCodeCxxException;
  pointers.flags = 1;  // not continuable
  pointers.parameter_count = 3;
  pointers.parameters[0] = kCxxExceptionMagic;
  pointers.context = &g_terminate_context;
  pointers.address = InstructionPointer(g_terminate_context);
  Dispatch(pointers);
  ResetAndReraise(SIGABRT);
  _exit(1);
}

void WatchdogHandler(int) { _exit(g_watchdog_exit_code); }

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void PrepareThread() {
  if (t_alt_stack_ready) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize) {
    t_alt_stack_ready = true;
    return;
  }
  // Kept for the life of the thread; a thread's alternate stack cannot be shared.
  void* memory = malloc(kAltStackSize);
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) == 0) {
    t_alt_stack_ready = true;
    t_alt_stack.memory = memory;
  } else {
    free(memory);
  }
}

void Install(FaultCallback callback) {
  g_callback.store(callback);
  if (g_installed.exchange(true)) return;
  // Load the unwinder and the symbol lookup now: the first use loads a library, which must not
  // happen in a fault handler.
  void* frames[4];
  backtrace(frames, 4);
  Dl_info info;
  dladdr(reinterpret_cast<void*>(&Install), &info);
  tzset();
  detail::ReadSystemFacts();

  PrepareThread();
  platform::SetThreadStartHook(&PrepareThread);

  struct sigaction action {};
  action.sa_sigaction = FatalSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signo : kFatalSignals) sigaction(signo, &action, nullptr);

  struct sigaction capture {};
  capture.sa_sigaction = CaptureSignalHandler;
  capture.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&capture.sa_mask);
  sigaction(CaptureSignal(), &capture, nullptr);

  std::set_terminate(TerminateHandler);
}

bool Installed() { return g_installed.load(); }

void SetHandlerFaultCallback(HandlerFaultCallback callback) { g_handler_fault.store(callback); }

void ArmWatchdog(unsigned seconds, int exit_code) {
  g_watchdog_exit_code = exit_code;
  struct sigaction action {};
  action.sa_handler = WatchdogHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  alarm(seconds);
}

}  // namespace platform::crash
