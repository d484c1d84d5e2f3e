/*
 * Turns a crash into reports and then ends the process, working mainly from static storage.
 * InstallErrorReporter comes first: it copies the configuration, hooks the platform's crash
 * handling and registers three report handlers. A fault then passes through OnFault to
 * TopLevelExceptionFilter, which describes the exception, claims the single error record and gives
 * it to HandleErrorOnce. HandleError fills in the record's texts, the later ones built from the
 * earlier, runs the handlers in order of registration and calls _exit. If these steps fail
 * themselves, WriteHandlerFailure saves the exception texts.
 */
#include "base/debug/error_reporter.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/debug/crash_report.h"

// Texts go into fixed fields and are cut at their size on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace Halvorn::Debug {

namespace {

ErrorReporterConfig g_config;
std::atomic<bool> g_installed{false};
ErrorHandler g_handlers[kMaxErrorHandlers];
std::atomic<int> g_handler_count{0};
// Null while the record is free, otherwise the address of g_record_storage. CreateErrorRecord
// claims it by compare and swap, so two faults at once cannot both fill the one record.
std::atomic<ErrorRecord*> g_record{nullptr};
ErrorRecord g_record_storage;
// Goes from 0 to 1 in HandleErrorOnce and admits one caller at a time to HandleError.
std::atomic<int> g_busy{0};
ThreadContext g_crash_context;
// Static, so that WriteHandlerFailure can still reach both texts after a later step has failed.
// DescribeException repeats the sizes 120 and 256 as plain numbers, so they must change together.
char g_exception_text[120];
char g_details_text[256];

constexpr int kMaxEntryPoints = 8;
uint64_t g_entry_points[kMaxEntryPoints];
// Counts attempts, not stored addresses: it can pass kMaxEntryPoints, and readers must also stop
// at the array's end.
std::atomic<int> g_entry_point_count{0};

// Bounded copy; a longer text is cut at the field's size.
void CopyText(char* out, size_t size, const char* text) {
  // A null text gives an empty string. The size must be at least 1, because the terminator is
  // written in every case: with size 4, "abcdef" becomes "abc".
  size_t i = 0;
  for (; text && text[i] && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

bool AlwaysHandle(ErrorRecord*) { return true; }

// Makes one level only, since mkdir does not create parents. A failed mkdir still counts as
// success when the path is already a directory, which may be reported as a permission error
// instead of EEXIST.
bool MakeFolder(const char* path) {
  if (mkdir(path, 0755) == 0) return true;
  struct stat st;
  return (errno == EEXIST || errno == EACCES || errno == EPERM) && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// readlink adds no terminator, so one byte is held back for it. On failure the result is an empty
// string.
void ProgramPath(char* out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

// Must stay out of line: the return address is useful only if this routine has its own frame,
// called straight from the system's thread start. fetch_add gives each thread its own slot, and
// threads beyond the eighth store nothing.
__attribute__((noinline)) void* RecordEntryPoint(void*) {
  int at = g_entry_point_count.fetch_add(1);
  if (at < kMaxEntryPoints) g_entry_points[at] = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  return nullptr;
}

// Adapts the platform's callback, which passes a reference and expects no result, to the filter's
// signature.
void OnFault(const ExceptionPointers& pointers) { TopLevelExceptionFilter(&pointers); }

void WriteText(int fd, const char* text) { platform::crash::WriteAll(fd, text, strlen(text)); }

// The handlers themselves failed: leave the exception they were describing in
// "exception-failed.txt" in the current folder. Only calls that are safe in a signal handler.
void WriteHandlerFailure() {
  // O_TRUNC replaces the text of an earlier failure, so the file describes the latest one only.
  int fd = open(kHandlerFailureFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteText(fd, "Exception handler died\r\nOriginal exception:\r\n");
  WriteText(fd, g_exception_text);
  WriteText(fd, "\r\n");
  WriteText(fd, g_details_text);
  close(fd);
}

}  // namespace

// Zeroing first leaves the fields not set below as empty strings, zeros or false. A caller changes
// those after this call, not before it.
void InitErrorReporterConfig(ErrorReporterConfig* config, uint32_t application_number, uint32_t build_number) {
  memset(config, 0, sizeof *config);
  CopyText(config->application_name, sizeof config->application_name, "Wickstart");
  config->application_number = application_number;
  config->build_number = build_number;
  char path[260];
  ProgramPath(path, sizeof path);
  char* slash = strrchr(path, '/');
  // Cuts just after the last slash and so keeps the separator: "/opt/app/main" becomes
  // "/opt/app/". CreateReportFolder relies on it when it appends "Errors" directly.
  if (slash) slash[1] = '\0';
  CopyText(config->module_folder, sizeof config->module_folder, path);
  // The order is the preference: the second name is tried only if the first does not exist. With
  // neither present, reporter_path stays empty.
  const char* names[] = {"VyrError.exe", "VyrErrord.exe"};
  FindFirstExistingFile(names, 2, config->module_folder, config->reporter_path);
}

void InstallErrorReporter(const ErrorReporterConfig& config) {
  if (g_installed.load()) {
    CopyText(g_config.reporter_path, sizeof g_config.reporter_path, config.reporter_path);
    return;
  }
  // The copy and the writers' preparation come before the crash hook, because a fault may arrive
  // as soon as Install has run and would read g_config.
  g_config = config;
  PrepareReportWriters(g_config);
  platform::crash::Install(&OnFault);
  platform::crash::SetHandlerFaultCallback(&WriteHandlerFailure);
  // Registration order is run order, so the launch handler comes after both report writers have
  // had their turn.
  RegisterErrorHandler({&WriteTextReport, &AlwaysHandle});
  RegisterErrorHandler({&WriteMiniDump, &AlwaysHandle});
  RegisterErrorHandler({&LaunchReporterHandler, &AlwaysHandle});
  g_installed.store(true);
}

bool ErrorReporterInstalled() { return g_installed.load(); }
// A reference to the live copy, not a snapshot: a later InstallErrorReporter call changes the
// reporter path seen through it.
const ErrorReporterConfig& InstalledConfig() { return g_config; }

// Reserves a slot by raising the count. A failed exchange reloads the current count into "at", so
// the limit is tested again on every round; once 15 handlers are registered the answer is false.
bool RegisterErrorHandler(const ErrorHandler& handler) {
  int at = g_handler_count.load();
  do {
    if (at >= kMaxErrorHandlers) return false;
  } while (!g_handler_count.compare_exchange_weak(at, at + 1));
  g_handlers[at] = handler;
  return true;
}

// The buffer "out" must hold 260 bytes. It is emptied first, so an empty string means that no
// candidate was found. stat accepts any kind of entry, including a directory.
void FindFirstExistingFile(const char* const* names, int count, const char* folder, char* out) {
  out[0] = '\0';
  for (int i = 0; i < count; ++i) {
    char joined[260];
    size_t length = strlen(folder);
    int n = snprintf(joined, sizeof joined, "%s%s%s", folder, length && folder[length - 1] == '/' ? "" : "/", names[i]);
    if (n < 0 || n >= static_cast<int>(sizeof joined)) continue;  // too long: never cut
    struct stat st;
    if (stat(joined, &st) == 0) {
      CopyText(out, 260, joined);
      return;
    }
  }
}

void RecordThreadEntryPoints() {
  // The return address of a thread's first routine lies in the system's thread start; a stack
  // walk that reaches it has reached the thread's bottom.
  pthread_t thread;
  // The join makes sure the address is stored before this returns, so IsThreadEntryPoint can be
  // used straight away.
  if (pthread_create(&thread, nullptr, &RecordEntryPoint, nullptr) == 0) pthread_join(thread, nullptr);
}

bool IsThreadEntryPoint(uint64_t address) {
  // Zero is refused up front, so a null return address never matches a slot that is still zero.
  if (!address) return false;
  int n = g_entry_point_count.load();
  for (int i = 0; i < n && i < kMaxEntryPoints; ++i)
    if (g_entry_points[i] == address) return true;
  return false;
}

void WriteDebugText(const char* text) {
  if (text) platform::crash::WriteAll(2, text, strlen(text));
}

// Answers null while another fault holds the record. Only the data block is cleared in bulk; the
// other fields get explicit defaults, such as line -1, which keeps the line number out of the
// summary.
ErrorRecord* CreateErrorRecord() {
  ErrorRecord* expected = nullptr;
  ErrorRecord* record = &g_record_storage;
  if (!g_record.compare_exchange_strong(expected, record)) return nullptr;
  memset(&record->data, 0, sizeof record->data);
  record->exception_text = nullptr;
  record->details_text = nullptr;
  record->line = -1;
  record->kind = kErrorFatalException;
  record->exit_code = 1;
  record->crash_context = nullptr;
  return record;
}

const char* ErrorKindName(uint32_t kind) {
  switch (kind) {
    case kErrorFatalException:
      return "Fatal Exception";
    case kErrorAssertionFailure:
      return "Assertion Failure";
    default:
      return "Unknown Error";
  }
}

// Searches the table from the top and copies the name, cut to the buffer. A code without a row
// still gets a text, so the caller never has to handle an empty name.
void ExceptionCodeName(uint32_t code, char* buffer, size_t size) {
  static constexpr struct {
    uint32_t code;
    const char* name;
  } kNames[] = {
      {0x80000001, "GUARD_PAGE"},
      {0x80000002, "DATATYPE_MISALIGNMENT"},
      {0x80000003, "BREAKPOINT"},
      {0x80000004, "SINGLE_STEP"},
      {0xC0000005, "ACCESS_VIOLATION"},
      {0xC0000006, "IN_PAGE_ERROR"},
      {0xC0000008, "INVALID_HANDLE"},
      {0xC000001D, "ILLEGAL_INSTRUCTION"},
      {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
      {0xC0000026, "INVALID_DISPOSITION"},
      {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
      {0xC000008D, "FLT_DENORMAL_OPERAND"},
      {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
      {0xC000008F, "FLT_INEXACT_RESULT"},
      {0xC0000090, "FLT_INVALID_OPERATION"},
      {0xC0000091, "FLT_OVERFLOW"},
      {0xC0000092, "FLT_STACK_CHECK"},
      {0xC0000093, "FLT_UNDERFLOW"},
      {0xC0000094, "INT_DIVIDE_BY_ZERO"},
      {0xC0000095, "INT_OVERFLOW"},
      {0xC0000096, "PRIV_INSTRUCTION"},
      {0xC00000FD, "STACK_OVERFLOW"},
  };
  for (const auto& row : kNames) {
    if (row.code == code) {
      CopyText(buffer, size, row.name);
      return;
    }
  }
  // The system's own text for the code: the abort of the run-time library.
  CopyText(buffer, size, code == platform::crash::kCodeAbort ? "Aborted" : "unknown exception");
}

void DescribeException(const ExceptionPointers& p, char* text, char* details) {
  uint16_t cs = p.context ? platform::crash::CodeSegment(*p.context) : 0;
  // The parameter count is tested before the first parameter is read. Such an exception is
  // described by its thrown text, not by a code name, which is why this branch returns early.
  if (p.code == platform::crash::kCodeCxxException && p.parameter_count > 2 &&
      p.parameters[0] == platform::crash::kCxxExceptionMagic) {
    snprintf(text, 120, "Unhandled C++ Exception at %04X:%016llX", cs, static_cast<unsigned long long>(p.address));
    snprintf(details, 256, "%s", p.thrown_text ? p.thrown_text : "Unknown Exception");
    return;
  }
  char name[40];
  ExceptionCodeName(p.code, name, sizeof name);
  // With code 0xC0000005 and code segment 0x33 the text begins "0xc0000005 (ACCESS_VIOLATION) at
  // 0033:", followed by the address as 16 hex digits.
  snprintf(text, 120, "0x%x (%s) at %04X:%016llX", p.code, name, cs, static_cast<unsigned long long>(p.address));
  details[0] = '\0';
  if (p.code == platform::crash::kCodeAccessViolation && p.parameter_count == 2) {
    // The first parameter gives the kind of access: 0 is a read, 8 an execution, and other values
    // are worded as a write. The second is the address that was touched.
    const char* what = p.parameters[0] == 0 ? "read" : p.parameters[0] == 8 ? "executed" : "written";
    snprintf(details, 256,
             "The instruction at \"0x%016llX\" referenced memory at \"0x%016llX\".\n"
             "The memory could not be %s.",
             static_cast<unsigned long long>(p.address), static_cast<unsigned long long>(p.parameters[1]), what);
  }
}

int TopLevelExceptionFilter(const ExceptionPointers* pointers) {
  // A fault inside these steps reaches WriteHandlerFailure through the crash handlers; an
  // exception thrown by them is caught here.
  try {
    // Comes before the other steps so that WriteHandlerFailure has an exception to report if one
    // of them fails.
    DescribeException(*pointers, g_exception_text, g_details_text);
    ErrorRecord* record = CreateErrorRecord();
    if (!record) return 0;
    ThreadContext* context = &g_crash_context;
    // Without a register context the count is set to 0, so readers of the snapshot find no
    // registers.
    if (pointers->context)
      platform::crash::SnapshotRegisters(*pointers->context, &context->registers);
    else
      context->registers.count = 0;
    context->thread_id = platform::crash::CurrentThreadId();
    context->exception = pointers;
    record->exception_text = g_exception_text;
    record->details_text = g_details_text;
    record->crash_context = context;
    HandleErrorOnce(record);
    // Reached when HandleErrorOnce turned the record away because handling was already running;
    // HandleError itself ends the process.
    g_record.store(nullptr);
  } catch (...) {
    WriteHandlerFailure();
  }
  return 0;
}

bool HandleErrorOnce(ErrorRecord* record) {
  int expected = 0;
  // A second caller gets false at once and does not wait, so a fault raised while reports are
  // being written cannot start the handlers again.
  if (!g_busy.compare_exchange_strong(expected, 1)) return false;
  bool result = HandleError(record);
  g_busy.store(0);
  return result;
}

void FormatTimestamp(const struct tm& t, char* buffer, size_t size) {
  // struct tm counts years from 1900 and months from 0, hence the two corrections. The time uses
  // dots because the text becomes part of report file names.
  snprintf(buffer, size, "%04d-%02d-%02d %02d.%02d.%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec);
}

// Tries three places in turn: the configured folder, "Errors" beside the program, then the
// program's own folder. The last is used without a test, so report_folder is filled in even when
// nothing could be created.
void CreateReportFolder(ErrorRecord* record) {
  char* out = record->data.report_folder;
  if (g_config.report_folder[0] && MakeFolder(g_config.report_folder)) {
    CopyText(out, 260, g_config.report_folder);
    return;
  }
  char errors[260];
  int n = snprintf(errors, sizeof errors, "%sErrors", record->data.module_folder);
  if (n > 0 && n < static_cast<int>(sizeof errors) && MakeFolder(errors)) {
    CopyText(out, 260, errors);
    return;
  }
  CopyText(out, 260, record->data.module_folder);
}

void FormatErrorTitle(ErrorRecord* record) {
  // A title that is already set is kept. Otherwise kind 0x13370001 gives "ERROR #1 (0x13370001)
  // Fatal Exception": the low 16 bits are the short number.
  if (record->data.title[0]) return;
  snprintf(record->data.title, sizeof record->data.title, "ERROR #%u (0x%08x) %s", record->kind & 0xFFFF, record->kind,
           ErrorKindName(record->kind));
}

void FormatErrorSummary(ErrorRecord* record) {
  char line[24] = "";
  if (record->line > 0) snprintf(line, sizeof line, "(%u)", static_cast<unsigned>(record->line));
  // At most 127 characters: a longer summary is cut.
  int n = snprintf(record->data.summary, sizeof record->data.summary, "%s%s : error %u: %s",
                   record->exception_text ? record->exception_text : "", line, record->kind, record->data.title);
  (void)n;
}

void FormatCriticalErrorText(ErrorRecord* record) {
  char* out = record->data.critical_error;
  const size_t size = sizeof record->data.critical_error;
  size_t at = 0;
  // snprintf answers the length it wanted, which can exceed the space left. Holding "at" to size -
  // 1 keeps "size - at" at 1 or more, so once the text is full the later calls write just a
  // terminator.
  auto add = [&](int n) {
    if (n > 0) at += static_cast<size_t>(n);
    if (at >= size) at = size - 1;
  };
  add(snprintf(out + at, size - at, "This application has encountered a critical error:\n\n%s\n", record->data.title));
  add(snprintf(out + at, size - at, "Program:\t%s\n", record->data.program_path));
  const char* details = record->details_text ? record->details_text : "";
  const char* text = record->exception_text ? record->exception_text : "";
  // For an assertion the two general texts take other roles: exception_text is the source file and
  // details_text the failed expression.
  if (record->kind == kErrorAssertionFailure) {
    add(snprintf(out + at, size - at, "File:\t%s\nLine:\t%d\n", text, record->line));
    add(snprintf(out + at, size - at, "Expression:\t%s\n", details));
  } else {
    add(snprintf(out + at, size - at, "Exception:\t%s\n", text));
    add(snprintf(out + at, size - at, "\n%s\n\n", details));
  }
  add(snprintf(out + at, size - at, "Crashed Thread:\t0x%08x\n",
               record->crash_context ? record->crash_context->thread_id : 0u));
}

void ReportFileName(const char* name, const char* extension, const ErrorRecord* record, char* folder, size_t size) {
  // Appends in place, so the caller puts the folder in the buffer first and must refill it before
  // building another name. A slash is added only if a non-empty folder lacks one.
  size_t length = strlen(folder);
  snprintf(folder + length, size - length, "%s%s %s.%s", length && folder[length - 1] != '/' ? "/" : "",
           record->data.timestamp, name ? name : " Log", extension);
}

bool HandleError(ErrorRecord* record) {
  // Whatever a handler waits for, the process ends: a lock held by a stopped thread must not
  // freeze it.
  platform::crash::ArmWatchdog(10, record->exit_code);
  // The order below matters: the module folder comes from the program path, CreateReportFolder
  // needs that folder, the summary includes the title, and the critical text uses both title and
  // program path.
  ProgramPath(record->data.program_path, sizeof record->data.program_path);
  CopyText(record->data.module_folder, sizeof record->data.module_folder, record->data.program_path);
  if (char* slash = strrchr(record->data.module_folder, '/')) slash[1] = '\0';
  const char* base = strrchr(record->data.program_path, '/');
  CopyText(record->data.module_name, sizeof record->data.module_name, base ? base + 1 : record->data.program_path);
  // Drops the last extension only: "tool.v2.bin" becomes "tool.v2".
  if (char* dot = strrchr(record->data.module_name, '.')) *dot = '\0';

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  FormatTimestamp(local, record->data.timestamp, sizeof record->data.timestamp);
  CreateReportFolder(record);
  FormatErrorTitle(record);
  FormatErrorSummary(record);
  WriteDebugText(record->data.summary);
  WriteDebugText("\n");
  FormatCriticalErrorText(record);

  int count = g_handler_count.load();
  for (int i = 0; i < count && i < kMaxErrorHandlers; ++i) {
    // A null predicate means the handler runs for every record.
    if (g_handlers[i].handler && (!g_handlers[i].predicate || g_handlers[i].predicate(record)))
      g_handlers[i].handler(record);
  }
  // _exit skips exit handlers and static destructors, which could block or fault again in a
  // damaged process. Nothing returns to the caller.
  _exit(record->exit_code);
}

// The handler array is not wiped; a count of 0 hides its entries until they are overwritten. The
// platform's crash hooks and the recorded thread entry points stay as they are.
void ResetErrorReporterForTesting() {
  g_handler_count.store(0);
  g_installed.store(false);
  g_record.store(nullptr);
  g_busy.store(0);
  memset(&g_config, 0, sizeof g_config);
}

}  // namespace Halvorn::Debug
