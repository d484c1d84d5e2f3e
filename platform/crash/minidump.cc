// The minidump: the published layout (header, stream directory, system information, thread list
// with AMD64 contexts, module list, memory of the stacks and of the code around the fault, the
// exception stream and comment streams), written from the captured threads without allocating.
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crash/crash.h"
#include "platform/crash/crash_internal.h"

// Texts go into fixed fields and are cut at their size on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace platform::crash {

namespace {

// System facts read at installation, for the dump.
struct SystemFacts {
  // These defaults stand in the dump until ReadSystemFacts has run.
  uint32_t processors = 1;
  uint32_t major = 0, minor = 0, build = 0;
  char version[200] = "";
};
SystemFacts g_system;

}  // namespace

// Done ahead of time because sscanf is not safe to call in a signal handler.
void detail::ReadSystemFacts() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  g_system.processors = n > 0 ? static_cast<uint32_t>(n) : 1;
  struct utsname name {};
  if (uname(&name) == 0) {
    unsigned a = 0, b = 0, c = 0;
    // A release of "5.15.0-91-generic" gives 5, 15 and 0. Numbers that are not there stay 0.
    sscanf(name.release, "%u.%u.%u", &a, &b, &c);
    g_system.major = a;
    g_system.minor = b;
    g_system.build = c;
    int n = snprintf(g_system.version, sizeof g_system.version, "%s %s %s %s", name.sysname, name.release, name.version,
                     name.machine);
    (void)n;  // a longer text is cut
  }
}

namespace {

#pragma pack(push, 4)
// This and the following structures go to the file as raw memory, so field order, widths and the
// 4-byte packing are the file format itself.
struct MdHeader {
  uint32_t signature, version, stream_count, directory_rva, checksum, time_stamp;
  uint64_t flags;
};
// rva is an offset from the start of the file, as returned by DumpWriter::Append.
struct MdLocation {
  uint32_t size, rva;
};
struct MdDirectory {
  uint32_t type;
  MdLocation location;
};
// Used both inside a thread entry and in the memory list, so one stack copy in the file is
// referred to from two places.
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
// The packing matters here: with natural alignment four padding bytes would precede reserved0 and
// the size would be 112.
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
// A change that shifts the layout stops the build here instead of producing unreadable dumps.
static_assert(sizeof(MdHeader) == 32);
static_assert(sizeof(MdThread) == 48);
static_assert(sizeof(MdModule) == 108);
static_assert(sizeof(MdException) == 168);
static_assert(sizeof(MdSystemInfo) == 56);

constexpr uint32_t kStreamThreadList = 3, kStreamModuleList = 4, kStreamMemoryList = 5, kStreamException = 6,
                   kStreamSystemInfo = 7;
constexpr size_t kContextSize = 1232;
// Modules beyond this number are left out of the dump, since EnumerateModules is given it as its
// limit.
constexpr int kMaxModules = 256;

// Writes by position, so fd must be seekable and its own file offset does not move. end is both
// the next free position and the next rva. ok stays false after the first failure.
struct DumpWriter {
  int fd;
  uint32_t end = 0;
  bool ok = true;
  // Returns where the data begins. end advances by the full size even when a write fails, so later
  // offsets stay consistent and only ok tells of the failure.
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
      // pwrite may take only part of the data; the loop continues with the rest.
      p += n;
      left -= static_cast<size_t>(n);
      offset += n;
    }
    end += static_cast<uint32_t>(size);
    // Keep every object 4-byte aligned.
    static const char zeros[4] = {};
    // From 32, 13 bytes end at 45 and three zeros bring end to 48. The nested call leaves end
    // aligned, so it does not recurse again.
    if (end % 4) Append(zeros, 4 - end % 4);
    return at;
  }
  // Overwrites bytes already laid out and leaves end alone. WriteMinidump uses it to fill in the
  // directory.
  void Put(uint32_t at, const void* data, size_t size) {
    if (pwrite(fd, data, size, at) != static_cast<ssize_t>(size)) ok = false;
  }
};

// A length-prefixed UTF-16 string; UTF-8 sequences are decoded, malformed bytes kept as is.
uint32_t AppendString(DumpWriter& w, const char* text) {
  // Static to spare the small signal stack; each call overwrites it, so calls must not overlap.
  static uint16_t units[600];
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // Leaves room for a surrogate pair and the terminator: the last round starts at n = 596 at most,
  // so the zero lands at index 598 or lower.
  while (*p && n + 2 < sizeof units / sizeof units[0] - 1) {
    uint32_t c = *p++;
    // The lead byte tells how many continuation bytes follow, and the mask below removes its
    // length bits. 0xC3 0xA9 has one: 0x03 shifted by 6, joined with 0x29, gives 0xE9.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= 0x3F >> more;
    // Stops at any byte that is not a continuation, the terminating zero included, so a cut
    // sequence cannot run past the end of the text.
    for (; more > 0 && (*p & 0xC0) == 0x80; --more) c = (c << 6) | (*p++ & 0x3F);
    if (c >= 0x10000) {
      // Code points above 0xFFFF need two units: 0x1F600 becomes 0xF600, which splits into 0xD83D
      // and 0xDE00.
      c -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      units[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      units[n++] = static_cast<uint16_t>(c);
    }
  }
  units[n] = 0;
  // The length counts bytes without the terminator: "ab" stores 4, followed by 6 bytes.
  uint32_t length = static_cast<uint32_t>(n * 2);
  uint32_t at = w.Append(&length, 4);
  // The string body follows its length directly (no alignment between them).
  w.end = at + 4;
  w.Append(units, (n + 1) * 2);
  return at;
}

// Callers name T explicitly because it sets how many bytes are written. memcpy makes any offset
// valid regardless of alignment.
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
  // The packed order is CS, GS, FS, SS, but the record wants FS before GS, hence the crossed
  // shifts. DS and ES stay zero.
  PutAt<uint16_t>(out, 0x3E, static_cast<uint16_t>((segments >> 32) & 0xFFFF));
  PutAt<uint16_t>(out, 0x40, static_cast<uint16_t>((segments >> 16) & 0xFFFF));
  PutAt<uint16_t>(out, 0x42, static_cast<uint16_t>((segments >> 48) & 0xFFFF));
  PutAt<uint32_t>(out, 0x44, static_cast<uint32_t>(g[REG_EFL]));
  // The record's own order, with RCX and RDX ahead of RBX. The last index, 16, puts RIP at 0xF8.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
    PutAt<uint64_t>(out, 0x78 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  if (fx) {
    memcpy(out + 0x100, fx, 512);
    uint32_t mxcsr;
    // MXCSR lies at byte 24 of the save area, and the record keeps a second copy of it outside
    // that area.
    memcpy(&mxcsr, fx + 24, 4);
    PutAt<uint32_t>(out, 0x34, mxcsr);
  }
}

// Scratch storage for one dump at a time, static so that nothing is allocated and the signal stack
// stays small.
uint8_t g_context_buffer[kContextSize];
MdThread g_dump_threads[kMaxThreads];
// One stack range per thread plus one for the code bytes. MemoryRanges::Add does not check the
// bound; it relies on this sum.
MdMemory g_dump_memory[kMaxThreads + 1];
MdModule g_dump_modules[kMaxModules];
Module g_modules[kMaxModules];
uint8_t g_code_bytes[256];

// The memory ranges of the dump, gathered by the streams that add them.
struct MemoryRanges {
  MdMemory* ranges = g_dump_memory;
  int count = 0;
  void Add(const MdMemory& range) { ranges[count++] = range; }
};

// A list stream: a 32-bit count followed directly by the entries.
MdLocation AppendList(DumpWriter& w, uint32_t count, const void* entries, size_t entry_size) {
  uint32_t rva = w.Append(&count, 4);
  w.end = rva + 4;
  w.Append(entries, entry_size * count);
  return {static_cast<uint32_t>(4 + entry_size * count), rva};
}

MdDirectory WriteSystemInfo(DumpWriter& w) {
  MdSystemInfo system{};
  system.architecture = 9;  // AMD64
  system.level = 6;
  // The field has 8 bits; without the cap 300 processors would be stored as 44.
  system.processors = static_cast<uint8_t>(g_system.processors > 255 ? 255 : g_system.processors);
  system.product_type = 1;
  system.major = g_system.major;
  system.minor = g_system.minor;
  system.build = g_system.build;
  system.platform_id = 0x8201;  // Linux
  // The string goes out first because the structure has to contain its position.
  system.csd_version_rva = AppendString(w, g_system.version);
  uint32_t system_rva = w.Append(&system, sizeof system);
  return {kStreamSystemInfo, {sizeof system, system_rva}};
}

// Context and stack memory of each captured thread, then the list; the crashed thread's context
// position goes to *crashed_context_rva.
MdDirectory WriteThreads(DumpWriter& w, uint32_t crashed_thread, MemoryRanges& memory, uint32_t* crashed_context_rva) {
  const CapturedThread* threads = nullptr;
  // Uses what the last CaptureAllThreads left; before any capture the list is written with a count
  // of 0.
  const int thread_count = detail::CapturedThreads(&threads);
  for (int i = 0; i < thread_count; ++i) {
    const CapturedThread& t = threads[i];
    MdThread& md = g_dump_threads[i];
    // The array is static, so values of an earlier dump must be cleared.
    md = MdThread{};
    md.id = t.id;
    if (t.has_context) {
      BuildContext(t.context, t.has_fx ? t.fx : nullptr, g_context_buffer);
      md.context = {kContextSize, w.Append(g_context_buffer, kContextSize)};
      // Stays 0 if the crashed thread has no captured context, which WriteException takes as none.
      if (t.id == crashed_thread) *crashed_context_rva = md.context.rva;
    }
    if (t.stack_size) {
      md.stack = {t.stack_start, {static_cast<uint32_t>(t.stack_size), w.Append(t.stack, t.stack_size)}};
      memory.Add(md.stack);
    }
  }
  return {kStreamThreadList, AppendList(w, static_cast<uint32_t>(thread_count), g_dump_threads, sizeof(MdThread))};
}

// The bytes around the faulting instruction.
void WriteCodeBytes(DumpWriter& w, const ExceptionPointers& pointers, MemoryRanges& memory) {
  if (!pointers.address) return;
  // 64 bytes before the address and up to 192 from it onward: 0x401000 gives 0x400FC0 to 0x4010C0.
  // Near zero the start is clamped so the subtraction cannot wrap.
  uint64_t start = pointers.address > 64 ? pointers.address - 64 : 0;
  size_t got = ReadMemory(start, g_code_bytes, sizeof g_code_bytes);
  if (got) memory.Add({start, {static_cast<uint32_t>(got), w.Append(g_code_bytes, got)}});
}

// Every loaded image with its path and a debug record: the build id as the GUID, age 0, the
// image's own path as the debug file.
MdDirectory WriteModules(DumpWriter& w) {
  int module_count = EnumerateModules(g_modules, kMaxModules);
  for (int i = 0; i < module_count; ++i) {
    const Module& m = g_modules[i];
    MdModule& md = g_dump_modules[i];
    md = MdModule{};
    md.base = m.base;
    md.size = m.size;
    md.name_rva = AppendString(w, m.path);
    // The 512 bytes at the end match the size of Module::path, so the longest path fits with its
    // terminator.
    static uint8_t cv[4 + 16 + 4 + 512];
    // Clears what the previous module left, so a short or absent build id is padded with zeros.
    memset(cv, 0, 24);
    memcpy(cv, "RSDS", 4);
    // The GUID field holds 16 bytes, so a 20-byte build id loses its last 4.
    memcpy(cv + 4, m.build_id, static_cast<size_t>(m.build_id_size > 16 ? 16 : m.build_id_size));
    size_t name_length = strlen(m.path);
    memcpy(cv + 24, m.path, name_length + 1);
    md.cv_record = {static_cast<uint32_t>(24 + name_length + 1), w.Append(cv, 24 + name_length + 1)};
  }
  return {kStreamModuleList, AppendList(w, static_cast<uint32_t>(module_count), g_dump_modules, sizeof(MdModule))};
}

MdDirectory WriteException(DumpWriter& w, const ExceptionPointers& pointers, uint32_t crashed_thread,
                           uint32_t crashed_context_rva) {
  MdException exception{};
  exception.thread_id = crashed_thread;
  exception.code = pointers.code;
  exception.flags = pointers.flags;
  exception.address = pointers.address;
  exception.parameter_count = pointers.parameter_count;
  for (uint32_t i = 0; i < pointers.parameter_count && i < 15; ++i) exception.parameters[i] = pointers.parameters[i];
  // Offset 0 is the file header and can never be a context, so 0 serves as the mark for none and
  // the size becomes 0 too.
  exception.context = {crashed_context_rva ? static_cast<uint32_t>(kContextSize) : 0u, crashed_context_rva};
  uint32_t exception_rva = w.Append(&exception, sizeof exception);
  return {kStreamException, {sizeof exception, exception_rva}};
}

// A comment stream per text, with its terminator, numbered from 0x1000.
MdDirectory WriteComment(DumpWriter& w, int index, const char* text) {
  size_t size = strlen(text) + 1;
  return {0x1000u + static_cast<uint32_t>(index), {static_cast<uint32_t>(size), w.Append(text, size)}};
}

}  // namespace

// Call it after CaptureAllThreads. Header and empty directory are written first, then the streams,
// and last the directory again with the real positions. fd stays open; false means that some write
// failed.
bool WriteMinidump(int fd, const ExceptionPointers& pointers, uint32_t crashed_thread, const char* const* comments,
                   int comment_count) {
  // The directory array has room for five fixed streams and 16 comments; further comments are
  // dropped.
  if (comment_count > 16) comment_count = 16;
  DumpWriter w{fd};
  const int stream_count = 5 + comment_count;
  MdDirectory directory[5 + 16] = {};
  // The 32 is the directory's position, which holds because the header is 32 bytes and is appended
  // first.
  MdHeader header{0x504D444D, 0xA793, static_cast<uint32_t>(stream_count), 32, 0, static_cast<uint32_t>(time(nullptr)),
                  0};
  w.Append(&header, sizeof header);
  // Reserves the space only; the entries are still zero here.
  uint32_t directory_rva = w.Append(directory, sizeof(MdDirectory) * stream_count);

  MemoryRanges memory;
  uint32_t crashed_context_rva = 0;
  directory[0] = WriteSystemInfo(w);
  directory[1] = WriteThreads(w, crashed_thread, memory, &crashed_context_rva);
  WriteCodeBytes(w, pointers, memory);
  directory[2] = WriteModules(w);
  // Has to follow WriteThreads and WriteCodeBytes, which gather the ranges listed here.
  directory[3] = {kStreamMemoryList,
                  AppendList(w, static_cast<uint32_t>(memory.count), memory.ranges, sizeof(MdMemory))};
  directory[4] = WriteException(w, pointers, crashed_thread, crashed_context_rva);
  for (int i = 0; i < comment_count; ++i) directory[5 + i] = WriteComment(w, i, comments[i]);
  // With two comments this rewrites 7 entries of 12 bytes, 84 bytes from offset 32.
  w.Put(directory_rva, directory, sizeof(MdDirectory) * stream_count);
  return w.ok;
}

}  // namespace platform::crash
