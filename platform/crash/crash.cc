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

#include "platform/thread.h"

// Texts go into fixed fields and are cut at their size on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace platform::crash {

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

int CaptureSignal() { return SIGRTMIN + 5; }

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
ucontext_t g_terminate_context;
// The stack of the thread in the terminate handler, taken there: its context comes from
// getcontext, not from a signal frame the unwinder could find again.
void* g_terminate_frames[64];
int g_terminate_frame_count = 0;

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

// Thread capture: one request at a time, answered by the target thread's signal handler.
struct CaptureRequest {
  std::atomic<uint32_t> target{0};
  std::atomic<int> answered{0};
  std::atomic<uint64_t> generation{0};  // advanced by ReleaseThreads
  CapturedThread* slot = nullptr;
};
CaptureRequest g_request;
std::atomic<int> g_parked{0};

CapturedThread g_threads[kMaxThreads];
int g_thread_count = 0;

void SleepMicros(long micros) {
  struct timespec ts {
    0, micros * 1000
  };
  nanosleep(&ts, nullptr);
}

void CopyFx(const ucontext_t& context, CapturedThread* slot) {
  slot->has_fx = context.uc_mcontext.fpregs != nullptr;
  if (slot->has_fx) memcpy(slot->fx, context.uc_mcontext.fpregs, sizeof slot->fx);
}

void CaptureSignalHandler(int, siginfo_t*, void* raw_context) {
  int saved_errno = errno;
  uint32_t self = CurrentThreadId();
  if (g_request.target.load() != self) {
    errno = saved_errno;
    return;  // a late request whose time was up
  }
  uint64_t generation = g_request.generation.load();
  auto* context = static_cast<ucontext_t*>(raw_context);
  CapturedThread* slot = g_request.slot;
  slot->context = *context;
  slot->has_context = true;
  CopyFx(*context, slot);
  slot->frame_count = WalkStack(context, slot->frames, 50);
  g_parked.fetch_add(1);
  g_request.answered.store(1);
  // Held here, with the stack untouched, until the reports are written.
  for (int i = 0; i < 20000 && g_request.generation.load() == generation; ++i) SleepMicros(250);
  g_parked.fetch_sub(1);
  errno = saved_errno;
}

void CopyStack(CapturedThread* slot) {
  slot->stack_start = 0;
  slot->stack_size = 0;
  if (!slot->has_context) return;
  uint64_t sp = StackPointer(slot->context);
  // The red zone below the stack pointer may hold live data of a leaf function.
  uint64_t start = sp > 128 ? sp - 128 : sp;
  slot->stack_start = start;
  slot->stack_size = ReadMemory(start, slot->stack, kStackCopy);
}

bool ParseUnsigned(const char* text, uint32_t* out) {
  uint32_t value = 0;
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*text - '0');
  }
  *out = value;
  return true;
}

// System facts read at installation, for the dump.
struct SystemFacts {
  uint32_t processors = 1;
  uint32_t major = 0, minor = 0, build = 0;
  char version[200] = "";
};
SystemFacts g_system;

void ReadSystemFacts() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  g_system.processors = n > 0 ? static_cast<uint32_t>(n) : 1;
  struct utsname name {};
  if (uname(&name) == 0) {
    unsigned a = 0, b = 0, c = 0;
    sscanf(name.release, "%u.%u.%u", &a, &b, &c);
    g_system.major = a;
    g_system.minor = b;
    g_system.build = c;
    int n = snprintf(g_system.version, sizeof g_system.version, "%s %s %s %s", name.sysname, name.release, name.version,
                     name.machine);
    (void)n;  // a longer text is cut
  }
}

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
  if (sigaltstack(&stack, nullptr) == 0)
    t_alt_stack_ready = true;
  else
    free(memory);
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
  ReadSystemFacts();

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

uint64_t InstructionPointer(const ucontext_t& c) { return static_cast<uint64_t>(c.uc_mcontext.gregs[REG_RIP]); }
uint64_t StackPointer(const ucontext_t& c) { return static_cast<uint64_t>(c.uc_mcontext.gregs[REG_RSP]); }
uint64_t FramePointer(const ucontext_t& c) { return static_cast<uint64_t>(c.uc_mcontext.gregs[REG_RBP]); }
uint16_t CodeSegment(const ucontext_t& c) { return static_cast<uint16_t>(c.uc_mcontext.gregs[REG_CSGSFS] & 0xFFFF); }

void SnapshotRegisters(const ucontext_t& c, RegisterSnapshot* out) {
  static constexpr struct {
    const char* name;
    int reg;
  } kOrder[] = {
      {"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI}, {"RDI", REG_RDI},
      {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13},
      {"R14", REG_R14}, {"R15", REG_R15}, {"RBP", REG_RBP}, {"RSP", REG_RSP}, {"RIP", REG_RIP}, {"FLG", REG_EFL},
  };
  out->count = 0;
  for (const auto& r : kOrder) {
    RegisterEntry& e = out->entries[out->count++];
    snprintf(e.name, sizeof e.name, "%s", r.name);
    e.width = 16;
    e.value = static_cast<uint64_t>(c.uc_mcontext.gregs[r.reg]);
  }
  uint64_t segments = static_cast<uint64_t>(c.uc_mcontext.gregs[REG_CSGSFS]);
  const char* names[] = {"CS", "GS", "FS"};
  for (int i = 0; i < 3; ++i) {
    RegisterEntry& e = out->entries[out->count++];
    snprintf(e.name, sizeof e.name, "%s", names[i]);
    e.width = 4;
    e.value = (segments >> (16 * i)) & 0xFFFF;
  }
}

int WalkStack(const ucontext_t* context, uint64_t* out, int max) {
  void* raw[128];
  int n = backtrace(raw, 128);
  int start = 1;  // this function's own frame
  int count = 0;
  if (context == &g_terminate_context) {
    // Skip the terminate handler's own frame.
    for (int i = 1; i < g_terminate_frame_count && count < max; ++i)
      out[count++] = reinterpret_cast<uint64_t>(g_terminate_frames[i]);
    return count;
  }
  if (context) {
    uint64_t ip = InstructionPointer(*context);
    start = -1;
    for (int i = 0; i < n; ++i) {
      if (reinterpret_cast<uint64_t>(raw[i]) == ip) {
        start = i;
        break;
      }
    }
    if (start < 0) {
      // The unwinder did not cross the signal frame: the interrupted instruction alone.
      if (max > 0) out[count++] = ip;
      return count;
    }
  }
  for (int i = start; i < n && count < max; ++i) out[count++] = reinterpret_cast<uint64_t>(raw[i]);
  return count;
}

void ResolveSymbol(uint64_t address, Symbol* out) {
  out->module[0] = '\0';
  out->name[0] = '\0';
  out->module_base = 0;
  out->displacement = 0;
  Dl_info info{};
  if (!address || !dladdr(reinterpret_cast<void*>(address), &info)) return;
  const char* path = info.dli_fname ? info.dli_fname : "";
  const char* slash = strrchr(path, '/');
  snprintf(out->module, sizeof out->module, "%s", slash ? slash + 1 : path);
  out->module_base = reinterpret_cast<uint64_t>(info.dli_fbase);
  if (info.dli_sname) {
    snprintf(out->name, sizeof out->name, "%s", info.dli_sname);
    out->displacement = address - reinterpret_cast<uint64_t>(info.dli_saddr);
  }
}

namespace {

struct ModuleWalk {
  Module* out;
  int max;
  int count;
};

int OnModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* walk = static_cast<ModuleWalk*>(data);
  if (walk->count >= walk->max) return 1;
  uint64_t low = UINT64_MAX, high = 0;
  Module& m = walk->out[walk->count];
  m.build_id_size = 0;
  m.build_stamp = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      if (ph.p_vaddr < low) low = ph.p_vaddr;
      if (ph.p_vaddr + ph.p_memsz > high) high = ph.p_vaddr + ph.p_memsz;
    } else if (ph.p_type == PT_NOTE && m.build_id_size == 0) {
      const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      const char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const char* name = p + sizeof(ElfW(Nhdr));
        const char* desc = name + ((note->n_namesz + 3) & ~3u);
        if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
          int size = note->n_descsz > 20 ? 20 : static_cast<int>(note->n_descsz);
          memcpy(m.build_id, desc, static_cast<size_t>(size));
          m.build_id_size = size;
          break;
        }
        p = desc + ((note->n_descsz + 3) & ~3u);
      }
    }
  }
  if (high == 0) return 0;
  m.base = info->dlpi_addr + low;
  m.size = static_cast<uint32_t>(high - low);
  const char* name = info->dlpi_name;
  if (!name || !*name) {
    if (walk->count == 0) {
      ssize_t n = readlink("/proc/self/exe", m.path, sizeof m.path - 1);
      m.path[n > 0 ? n : 0] = '\0';
    } else {
      m.path[0] = '\0';
    }
  } else {
    snprintf(m.path, sizeof m.path, "%s", name);
  }
  ++walk->count;
  return 0;
}

}  // namespace

int EnumerateModules(Module* out, int max) {
  ModuleWalk walk{out, max, 0};
  dl_iterate_phdr(OnModule, &walk);
  return walk.count;
}

size_t ReadMemory(uint64_t address, void* out, size_t size) {
  const size_t page = 4096;
  size_t done = 0;
  while (done < size) {
    uint64_t at = address + done;
    size_t chunk = page - (at % page);
    if (chunk > size - done) chunk = size - done;
    struct iovec local {
      static_cast<char*>(out) + done, chunk
    };
    struct iovec remote {
      reinterpret_cast<void*>(at), chunk
    };
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < chunk) break;
  }
  return done;
}

int CaptureAllThreads(const ucontext_t* crash_context, CapturedThread** out) {
  *out = g_threads;
  uint32_t self = CurrentThreadId();
  CapturedThread* first = &g_threads[0];
  first->id = self;
  first->has_context = crash_context != nullptr;
  if (crash_context) {
    first->context = *crash_context;
    CopyFx(*crash_context, first);
  } else {
    first->has_fx = false;
  }
  first->frame_count = WalkStack(crash_context, first->frames, 50);
  CopyStack(first);
  int count = 1;

  int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buffer[4096];
    pid_t pid = getpid();
    int opened = 0;
    for (;;) {
      long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        auto* entry = reinterpret_cast<Entry*>(buffer + at);
        at += entry->reclen;
        uint32_t tid = 0;
        if (!ParseUnsigned(entry->name, &tid) || tid == self) continue;
        if (count >= kMaxThreads || opened >= 128) continue;
        ++opened;
        CapturedThread* slot = &g_threads[count];
        slot->id = tid;
        slot->has_context = false;
        slot->has_fx = false;
        slot->frame_count = 0;
        g_request.slot = slot;
        g_request.answered.store(0);
        g_request.target.store(tid);
        if (syscall(SYS_tgkill, pid, tid, CaptureSignal()) != 0) continue;
        // A thread that does not answer in time (signal blocked, stopped) is left out.
        for (int i = 0; i < 800 && !g_request.answered.load(); ++i) SleepMicros(250);
        g_request.target.store(0);
        if (!g_request.answered.load()) continue;
        CopyStack(slot);
        ++count;
      }
    }
    close(dir);
  }
  g_thread_count = count;
  return count;
}

void ReleaseThreads() {
  g_request.generation.fetch_add(1);
  for (int i = 0; i < 4000 && g_parked.load() > 0; ++i) SleepMicros(250);
}

// ---- Minidump ------------------------------------------------------------------------------

namespace {

#pragma pack(push, 4)
struct MdHeader {
  uint32_t signature, version, stream_count, directory_rva, checksum, time_stamp;
  uint64_t flags;
};
struct MdLocation {
  uint32_t size, rva;
};
struct MdDirectory {
  uint32_t type;
  MdLocation location;
};
struct MdMemory {
  uint64_t start;
  MdLocation location;
};
struct MdThread {
  uint32_t id, suspend_count, priority_class, priority;
  uint64_t teb;
  MdMemory stack;
  MdLocation context;
};
struct MdFixedFileInfo {
  uint32_t words[13];
};
struct MdModule {
  uint64_t base;
  uint32_t size, checksum, time_stamp, name_rva;
  MdFixedFileInfo version;
  MdLocation cv_record, misc_record;
  uint64_t reserved0, reserved1;
};
struct MdException {
  uint32_t thread_id, alignment;
  uint32_t code, flags;
  uint64_t record, address;
  uint32_t parameter_count, unused;
  uint64_t parameters[15];
  MdLocation context;
};
struct MdSystemInfo {
  uint16_t architecture, level, revision;
  uint8_t processors, product_type;
  uint32_t major, minor, build, platform_id, csd_version_rva;
  uint16_t suite_mask, reserved;
  uint32_t cpu[6];
};
#pragma pack(pop)
static_assert(sizeof(MdHeader) == 32);
static_assert(sizeof(MdThread) == 48);
static_assert(sizeof(MdModule) == 108);
static_assert(sizeof(MdException) == 168);
static_assert(sizeof(MdSystemInfo) == 56);

constexpr uint32_t kStreamThreadList = 3, kStreamModuleList = 4, kStreamMemoryList = 5, kStreamException = 6,
                   kStreamSystemInfo = 7;
constexpr size_t kContextSize = 1232;
constexpr int kMaxModules = 256;

struct DumpWriter {
  int fd;
  uint32_t end = 0;
  bool ok = true;
  uint32_t Append(const void* data, size_t size) {
    uint32_t at = end;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    off_t offset = at;
    while (left > 0) {
      ssize_t n = pwrite(fd, p, left, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
      offset += n;
    }
    end += static_cast<uint32_t>(size);
    // Keep every object 4-byte aligned.
    static const char zeros[4] = {};
    if (end % 4) Append(zeros, 4 - end % 4);
    return at;
  }
  void Put(uint32_t at, const void* data, size_t size) {
    if (pwrite(fd, data, size, at) != static_cast<ssize_t>(size)) ok = false;
  }
};

// A length-prefixed UTF-16 string; UTF-8 sequences are decoded, malformed bytes kept as is.
uint32_t AppendString(DumpWriter& w, const char* text) {
  static uint16_t units[600];
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p && n + 2 < sizeof units / sizeof units[0] - 1) {
    uint32_t c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= 0x3F >> more;
    for (; more > 0 && (*p & 0xC0) == 0x80; --more) c = (c << 6) | (*p++ & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      units[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      units[n++] = static_cast<uint16_t>(c);
    }
  }
  units[n] = 0;
  uint32_t length = static_cast<uint32_t>(n * 2);
  uint32_t at = w.Append(&length, 4);
  // The string body follows its length directly (no alignment between them).
  w.end = at + 4;
  w.Append(units, (n + 1) * 2);
  return at;
}

template <typename T>
void PutAt(uint8_t* buffer, size_t offset, T value) {
  memcpy(buffer + offset, &value, sizeof value);
}

// The AMD64 thread context record.
void BuildContext(const ucontext_t& c, const uint8_t* fx, uint8_t* out) {
  memset(out, 0, kContextSize);
  const greg_t* g = c.uc_mcontext.gregs;
  PutAt<uint32_t>(out, 0x30, 0x10000F);  // AMD64: control, integer, segments, floating point
  uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  PutAt<uint16_t>(out, 0x38, static_cast<uint16_t>(segments & 0xFFFF));
  PutAt<uint16_t>(out, 0x3E, static_cast<uint16_t>((segments >> 32) & 0xFFFF));
  PutAt<uint16_t>(out, 0x40, static_cast<uint16_t>((segments >> 16) & 0xFFFF));
  PutAt<uint16_t>(out, 0x42, static_cast<uint16_t>((segments >> 48) & 0xFFFF));
  PutAt<uint32_t>(out, 0x44, static_cast<uint32_t>(g[REG_EFL]));
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
    PutAt<uint64_t>(out, 0x78 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  if (fx) {
    memcpy(out + 0x100, fx, 512);
    uint32_t mxcsr;
    memcpy(&mxcsr, fx + 24, 4);
    PutAt<uint32_t>(out, 0x34, mxcsr);
  }
}

uint8_t g_context_buffer[kContextSize];
MdThread g_dump_threads[kMaxThreads];
MdMemory g_dump_memory[kMaxThreads + 1];
MdModule g_dump_modules[kMaxModules];
Module g_modules[kMaxModules];
uint8_t g_code_bytes[256];

}  // namespace

bool WriteMinidump(int fd, const ExceptionPointers& pointers, uint32_t crashed_thread, const char* const* comments,
                   int comment_count) {
  if (comment_count > 16) comment_count = 16;
  DumpWriter w{fd};
  const int stream_count = 5 + comment_count;
  MdDirectory directory[5 + 16] = {};
  MdHeader header{0x504D444D, 0xA793, static_cast<uint32_t>(stream_count), 32, 0, static_cast<uint32_t>(time(nullptr)),
                  0};
  w.Append(&header, sizeof header);
  uint32_t directory_rva = w.Append(directory, sizeof(MdDirectory) * stream_count);

  // System information.
  MdSystemInfo system{};
  system.architecture = 9;  // AMD64
  system.level = 6;
  system.processors = static_cast<uint8_t>(g_system.processors > 255 ? 255 : g_system.processors);
  system.product_type = 1;
  system.major = g_system.major;
  system.minor = g_system.minor;
  system.build = g_system.build;
  system.platform_id = 0x8201;  // Linux
  system.csd_version_rva = AppendString(w, g_system.version);
  uint32_t system_rva = w.Append(&system, sizeof system);
  directory[0] = {kStreamSystemInfo, {sizeof system, system_rva}};

  // Threads: context and stack memory of each, then the list.
  int memory_count = 0;
  uint32_t crashed_context_rva = 0;
  for (int i = 0; i < g_thread_count; ++i) {
    const CapturedThread& t = g_threads[i];
    MdThread& md = g_dump_threads[i];
    md = MdThread{};
    md.id = t.id;
    if (t.has_context) {
      BuildContext(t.context, t.has_fx ? t.fx : nullptr, g_context_buffer);
      md.context = {kContextSize, w.Append(g_context_buffer, kContextSize)};
      if (t.id == crashed_thread) crashed_context_rva = md.context.rva;
    }
    if (t.stack_size) {
      md.stack = {t.stack_start, {static_cast<uint32_t>(t.stack_size), w.Append(t.stack, t.stack_size)}};
      g_dump_memory[memory_count++] = md.stack;
    }
  }
  uint32_t thread_count = static_cast<uint32_t>(g_thread_count);
  uint32_t thread_list_rva = w.Append(&thread_count, 4);
  w.end = thread_list_rva + 4;
  w.Append(g_dump_threads, sizeof(MdThread) * thread_count);
  directory[1] = {kStreamThreadList, {static_cast<uint32_t>(4 + sizeof(MdThread) * thread_count), thread_list_rva}};

  // Bytes around the faulting instruction.
  if (pointers.address) {
    uint64_t start = pointers.address > 64 ? pointers.address - 64 : 0;
    size_t got = ReadMemory(start, g_code_bytes, sizeof g_code_bytes);
    if (got) {
      g_dump_memory[memory_count++] = {start, {static_cast<uint32_t>(got), w.Append(g_code_bytes, got)}};
    }
  }

  // Modules.
  int module_count = EnumerateModules(g_modules, kMaxModules);
  for (int i = 0; i < module_count; ++i) {
    const Module& m = g_modules[i];
    MdModule& md = g_dump_modules[i];
    md = MdModule{};
    md.base = m.base;
    md.size = m.size;
    md.name_rva = AppendString(w, m.path);
    // Debug record: the build id as the GUID, age 0, the image's own path as the debug file.
    static uint8_t cv[4 + 16 + 4 + 512];
    memset(cv, 0, 24);
    memcpy(cv, "RSDS", 4);
    memcpy(cv + 4, m.build_id, static_cast<size_t>(m.build_id_size > 16 ? 16 : m.build_id_size));
    size_t name_length = strlen(m.path);
    memcpy(cv + 24, m.path, name_length + 1);
    md.cv_record = {static_cast<uint32_t>(24 + name_length + 1), w.Append(cv, 24 + name_length + 1)};
  }
  uint32_t module_total = static_cast<uint32_t>(module_count);
  uint32_t module_list_rva = w.Append(&module_total, 4);
  w.end = module_list_rva + 4;
  w.Append(g_dump_modules, sizeof(MdModule) * module_total);
  directory[2] = {kStreamModuleList, {static_cast<uint32_t>(4 + sizeof(MdModule) * module_total), module_list_rva}};

  // Memory list.
  uint32_t memory_total = static_cast<uint32_t>(memory_count);
  uint32_t memory_list_rva = w.Append(&memory_total, 4);
  w.end = memory_list_rva + 4;
  w.Append(g_dump_memory, sizeof(MdMemory) * memory_total);
  directory[3] = {kStreamMemoryList, {static_cast<uint32_t>(4 + sizeof(MdMemory) * memory_total), memory_list_rva}};

  // Exception.
  MdException exception{};
  exception.thread_id = crashed_thread;
  exception.code = pointers.code;
  exception.flags = pointers.flags;
  exception.address = pointers.address;
  exception.parameter_count = pointers.parameter_count;
  for (uint32_t i = 0; i < pointers.parameter_count && i < 15; ++i) exception.parameters[i] = pointers.parameters[i];
  exception.context = {crashed_context_rva ? static_cast<uint32_t>(kContextSize) : 0u, crashed_context_rva};
  uint32_t exception_rva = w.Append(&exception, sizeof exception);
  directory[4] = {kStreamException, {sizeof exception, exception_rva}};

  for (int i = 0; i < comment_count; ++i) {
    size_t size = strlen(comments[i]) + 1;
    directory[5 + i] = {0x1000u + static_cast<uint32_t>(i), {static_cast<uint32_t>(size), w.Append(comments[i], size)}};
  }
  w.Put(directory_rva, directory, sizeof(MdDirectory) * stream_count);
  return w.ok;
}

}  // namespace platform::crash
