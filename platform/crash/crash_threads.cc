// Thread capture and the process's own view: every other thread is asked by a signal to copy
// its context and stack and to wait, parked, until the reports are written; stack walks,
// symbols, modules and memory reads for the reports.
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crash/crash.h"
#include "platform/crash/crash_internal.h"

// Texts go into fixed fields and are cut at their size on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace platform::crash {

using detail::CaptureSignal;
using detail::g_terminate_context;
using detail::g_terminate_frame_count;
using detail::g_terminate_frames;

namespace {

// Thread capture: one request at a time, answered by the target thread's signal handler.
struct CaptureRequest {
  // CaptureAllThreads stores the slot and clears the answer before it stores this id, so a handler
  // that finds its own id here also finds the matching slot.
  std::atomic<uint32_t> target{0};
  std::atomic<int> answered{0};
  // A parked thread waits for this to differ from the value it read on entry. A counter, unlike a
  // flag, needs no reset between captures.
  std::atomic<uint64_t> generation{0};  // advanced by ReleaseThreads
  CapturedThread* slot = nullptr;
};
CaptureRequest g_request;
// Threads now held in the capture handler. ReleaseThreads waits for this to fall to zero.
std::atomic<int> g_parked{0};

// Static because each entry carries a 32 KiB stack copy, so 100 of them take over 3 MB, far more
// than a signal stack should hold.
CapturedThread g_threads[kMaxThreads];
int g_thread_count = 0;

// The seconds field is fixed at zero, so micros must stay below 1000000 or nanosleep rejects the
// value. A signal can end the sleep early, so loops built on it give nominal times.
void SleepMicros(long micros) {
  struct timespec ts {
    0, micros * 1000
  };
  nanosleep(&ts, nullptr);
}

// The floating-point state sits behind a pointer, so assigning the ucontext_t does not by itself
// fill the slot's own copy. It has to be taken while the signal frame still exists.
void CopyFx(const ucontext_t& context, CapturedThread* slot) {
  slot->has_fx = context.uc_mcontext.fpregs != nullptr;
  if (slot->has_fx) memcpy(slot->fx, context.uc_mcontext.fpregs, sizeof slot->fx);
}

// For another thread this runs on the capturing thread, after the target has parked and its stack
// no longer moves. With sp 0x7000 the copy starts at 0x6F80 and is shorter than 32 KiB if an
// unreadable page comes first.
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

// Accepts digits only, which also drops the "." and ".." entries of the task folder. *out is
// written only on success.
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

}  // namespace

namespace detail {

// Runs on the target thread. It fills the slot, reports the answer and then stays inside the
// handler, so the capturing thread can read the stack from outside. errno is restored because the
// interrupted code may be about to read it.
void CaptureSignalHandler(int, siginfo_t*, void* raw_context) {
  int saved_errno = errno;
  uint32_t self = CurrentThreadId();
  if (g_request.target.load() != self) {
    errno = saved_errno;
    return;  // a late request whose time was up
  }
  // Read before the answer is posted. If it were read afterwards, a quick release could already
  // have advanced it and this thread would sit out the whole wait.
  uint64_t generation = g_request.generation.load();
  auto* context = static_cast<ucontext_t*>(raw_context);
  CapturedThread* slot = g_request.slot;
  slot->context = *context;
  slot->has_context = true;
  CopyFx(*context, slot);
  // The walk is done here because backtrace only unwinds the thread that calls it.
  slot->frame_count = WalkStack(context, slot->frames, 50);
  // Counted before the answer is visible, so a release that follows an answer cannot miss this
  // thread.
  g_parked.fetch_add(1);
  g_request.answered.store(1);
  // Held here, with the stack untouched, until the reports are written.
  for (int i = 0; i < 20000 && g_request.generation.load() == generation; ++i) SleepMicros(250);
  // Reached after a release or after 20000 sleeps of 250 microseconds, nominally 5 seconds, so a
  // release that never comes does not hold the thread forever.
  g_parked.fetch_sub(1);
  errno = saved_errno;
}

int CapturedThreads(const CapturedThread** out) {
  *out = g_threads;
  return g_thread_count;
}

}  // namespace detail

uint64_t InstructionPointer(const ucontext_t& c) { return static_cast<uint64_t>(c.uc_mcontext.gregs[REG_RIP]); }
uint64_t StackPointer(const ucontext_t& c) { return static_cast<uint64_t>(c.uc_mcontext.gregs[REG_RSP]); }
uint64_t FramePointer(const ucontext_t& c) { return static_cast<uint64_t>(c.uc_mcontext.gregs[REG_RBP]); }
// One 64-bit slot packs four 16-bit selectors with CS lowest: 0x002B000000000033 gives 0x33.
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
  // Steps through the packed selectors 16 bits at a time: shift 0 is CS, 16 is GS, 32 is FS. With
  // the 18 registers above this makes 21 entries.
  for (int i = 0; i < 3; ++i) {
    RegisterEntry& e = out->entries[out->count++];
    snprintf(e.name, sizeof e.name, "%s", names[i]);
    e.width = 4;
    e.value = (segments >> (16 * i)) & 0xFFFF;
  }
}

// Must run on the thread the context belongs to, since the frames come from that thread's live
// stack.
int WalkStack(const ucontext_t* context, uint64_t* out, int max) {
  void* raw[128];
  int n = backtrace(raw, 128);
  int start = 1;  // this function's own frame
  int count = 0;
  // Recognised by address, not by content: a copy of the terminate context would take the signal
  // path below.
  if (context == &g_terminate_context) {
    // Skip the terminate handler's own frame.
    for (int i = 1; i < g_terminate_frame_count && count < max; ++i)
      out[count++] = reinterpret_cast<uint64_t>(g_terminate_frames[i]);
    return count;
  }
  if (context) {
    uint64_t ip = InstructionPointer(*context);
    start = -1;
    // Everything inside the interrupted instruction belongs to the handler and is dropped. If raw
    // holds WalkStack, handler, signal return, ip, caller, then start becomes 3 and out begins
    // with ip.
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
  // On failure the fields cleared above stand, so the caller sees empty texts and zeros.
  if (!address || !dladdr(reinterpret_cast<void*>(address), &info)) return;
  const char* path = info.dli_fname ? info.dli_fname : "";
  const char* slash = strrchr(path, '/');
  snprintf(out->module, sizeof out->module, "%s", slash ? slash + 1 : path);
  out->module_base = reinterpret_cast<uint64_t>(info.dli_fbase);
  // An address can lie in a known module without a nearby exported symbol; then only the module
  // fields are filled. For 0x401234 in a symbol at 0x401200 the displacement is 0x34.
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

// Called by dl_iterate_phdr for each loaded object; a nonzero return ends the iteration. The entry
// is filled in place and counted only at the end, so a skipped object's entry is reused by the
// next one.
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
      // Segment addresses are relative to the load address. Segments 0 to 0x1000 and 0x2000 to
      // 0x2800 give a size of 0x2800, gap included.
      if (ph.p_vaddr < low) low = ph.p_vaddr;
      if (ph.p_vaddr + ph.p_memsz > high) high = ph.p_vaddr + ph.p_memsz;
    } else if (ph.p_type == PT_NOTE && m.build_id_size == 0) {
      const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      const char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const char* name = p + sizeof(ElfW(Nhdr));
        // Name and descriptor are each padded to 4 bytes: a name of 5 bytes occupies 8.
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
    // The main program comes first and has an empty name, so its path is read from /proc instead.
    if (walk->count == 0) {
      ssize_t n = readlink("/proc/self/exe", m.path, sizeof m.path - 1);
      // readlink adds no terminator, and a failure (-1) leaves an empty path.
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

// The kernel does the copy, so an unmapped address yields an error instead of another fault.
size_t ReadMemory(uint64_t address, void* out, size_t size) {
  const size_t page = 4096;
  size_t done = 0;
  while (done < size) {
    uint64_t at = address + done;
    // Chunks end at page borders, so a bad page costs nothing before it: 0x40 bytes from 0x1FF0
    // are read as 0x10, then 0x30.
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

  // Read with raw system calls because opendir would allocate.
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
        // Advanced before the checks, so that each continue below moves on to the next record.
        at += entry->reclen;
        uint32_t tid = 0;
        if (!ParseUnsigned(entry->name, &tid) || tid == self) continue;
        // Silent threads take no table entry, so attempts have their own limit. Each waits
        // nominally up to 200 ms.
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
        // No thread has id 0, so a handler that starts after this returns at once.
        g_request.target.store(0);
        // The count has not moved, so the next thread reuses this slot.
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

// Waits nominally up to one second for the parked threads to leave their handlers. With none
// parked it returns at once.
void ReleaseThreads() {
  g_request.generation.fetch_add(1);
  for (int i = 0; i < 4000 && g_parked.load() > 0; ++i) SleepMicros(250);
}

}  // namespace platform::crash
