/*
 * Writes the text report and the minidump of a failure and starts the reporter program on them.
 * User and computer names are looked up in advance; the text report then goes out as header,
 * summary, thread stacks, modules and, last, registers and memory. The minidump is written
 * separately and registered as an attachment, and the launch step passes the report's path and the
 * attachments on. The steps share paths, symbol and module tables in static storage, and stopped
 * threads are released before the steps that allocate.
 */
#include "base/debug/crash_report.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/debug/error_report_attachments.h"
#include "base/process/process.h"

// Texts go into fixed fields and are cut at their size on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace Halvorn::Debug {

namespace {

using platform::crash::CapturedThread;
using platform::crash::Module;
using platform::crash::Symbol;

// Both names keep this placeholder when their lookup fails.
char g_user[128] = "<unknown>";
char g_computer[128] = "<unknown>";
// Filled by WriteTextReport and read by LaunchReporterHandler, so the report has to be written
// first. While it is empty, LaunchReporter starts nothing.
char g_report_path[520];
char g_dump_path[520];
// These counters turn a second writer away instead of making it wait, so a failure during
// reporting cannot block on itself.
std::atomic<int> g_header_writers{0};
std::atomic<int> g_dump_writers{0};
constexpr int kMaxModules = 256;
Module g_modules[kMaxModules];
// Overwritten by each lookup, so a frame's line must be formatted before the next address is
// resolved.
Symbol g_symbol;

// The open report file. Write formats one line into a fixed buffer.
class InspectorReport {
 public:
  // Only borrows the descriptor; whoever opened it closes it.
  explicit InspectorReport(int fd) : fd_(fd) {}
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, 510, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so 700 is brought down to the 509
    // characters really stored. The line end then still fits in the buffer.
    size_t length = n < 0 ? 0 : n > 509 ? 509 : static_cast<size_t>(n);
    buffer[length++] = '\n';
    Raw(buffer, length);
  }
  template <typename... Args>
  void Format(fmt::format_string<Args...> format, Args&&... args) {
    char buffer[1024];
    auto result = fmt::format_to_n(buffer, sizeof buffer, format, std::forward<Args>(args)...);
    // The reported size is that of the uncut text, so 1500 becomes 1024. No terminator is needed,
    // since the length is passed on.
    Raw(buffer, result.size > sizeof buffer ? sizeof buffer : result.size);
  }
  void Raw(const char* data, size_t size) { platform::crash::WriteAll(fd_, data, size); }
  void WriteLine(const char* text) {
    Raw(text, strlen(text));
    Raw("\n", 1);
  }
  // A section named "Exception.Summary" opens with "<Exception.Summary:>" and closes with
  // "<:Exception.Summary>".
  void BeginSection(const char* name) { Format("<{}:>\n", name); }
  void EndSection(const char* name) { Format("\n<:{}>\n\n", name); }
  void WriteSection(const char* name, const char* text) {
    BeginSection(name);
    Raw(text, strlen(text));
    EndSection(name);
  }
  void WriteSummary(const char* text) { WriteSection("Exception.Summary", text); }
  void WriteHeader(const char* application, uint32_t project_id, const char* module, const char* build,
                   const char* platform_name, const char* os) {
    Format(
        "<Application>{}\n<HalvornError.ProjectId>{}\n<HalvornError.Module>{}\n"
        "<HalvornError.BuildNumber>{}\n<HalvornError.Platform>{}\n<HalvornError.DesktopOS>{}\n"
        "<HalvornError.IssueType>Exception\n<HalvornError.Priority>None\n\n",
        application, project_id, module, build, platform_name, os);
  }

 private:
  int fd_;
};

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void Repeat(InspectorReport& report, char c, int count) {
  char line[128];
  // The count must stay below 128 to leave room for the terminator; the calls here use 40 and 78.
  memset(line, c, static_cast<size_t>(count));
  line[count] = '\0';
  report.WriteLine(line);
}

void WriteReportHeader(InspectorReport& report, const char* title, const char* program) {
  // Only a writer that finds the count at zero goes on. Another takes back its increment and
  // leaves the header out.
  if (g_header_writers.fetch_add(1) != 0) {
    g_header_writers.fetch_sub(1);
    return;
  }
  Repeat(report, '=', 78);
  if (title[0]) {
    report.WriteLine(title);
    report.WriteLine("");
  }
  // Labels are padded to ten columns, so the values line up below each other.
  report.Write("%-10s%s", "Exe:", program);
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char line[96];
  FormatTimeLine(local, static_cast<int>(now.tv_usec / 1000), line, sizeof line);
  report.WriteLine(line);
  report.Write("%-10s%s", "User:", g_user);
  report.Write("%-10s%s", "Computer:", g_computer);
  Repeat(report, '-', 78);
  g_header_writers.fetch_sub(1);
}

// Display and hash lines of one stack.
void WriteFrames(InspectorReport& report, const uint64_t* frames, int count, bool hash) {
  // Writes 128 frames at most, which also bounds the output for endless recursion.
  for (int i = 0; i < count && i < 128; ++i) {
    if (IsThreadEntryPoint(frames[i])) break;  // the thread's bottom
    // A return address may lie just past the end of a call's function (a call that does not
    // return ends it): look up the byte before it, but for the interrupted instruction.
    uint64_t lookup = i > 0 && frames[i] ? frames[i] - 1 : frames[i];
    platform::crash::ResolveSymbol(lookup, &g_symbol);
    // Adds back the byte taken off for the lookup. Return address 0x1010 is looked up as 0x100F;
    // in a function starting at 0x1000 that gives 15, and the extra 1 makes the printed offset 16.
    if (g_symbol.name[0]) g_symbol.displacement += frames[i] - lookup;
    char line[600];
    // Without a symbol name, the ordinary listing also falls back to the form with only address
    // and module.
    if (hash || !g_symbol.name[0])
      FormatHashLine(frames[i], g_symbol.module, line, sizeof line);
    else
      FormatFrame(frames[i], g_symbol.module, g_symbol.name, g_symbol.displacement, line, sizeof line);
    report.WriteLine(line);
  }
}

void WriteMemory(InspectorReport& report, uint64_t start, size_t size) {
  // Works in full rows of 16 bytes, so 1024 bytes give 64 lines.
  for (size_t at = 0; at < size; at += 16) {
    uint8_t bytes[16];
    // A short read ends the dump with a note, and the rows already written stay. This matters for
    // a bad code address or a stack close to its end.
    if (platform::crash::ReadMemory(start + at, bytes, 16) != 16) {
      report.WriteLine("<can't read from this address>");
      return;
    }
    char line[160];
    int n = snprintf(line, sizeof line, "%016llX: ", static_cast<unsigned long long>(start + at));
    for (int g = 0; g < 4; ++g)
      n += snprintf(line + n, sizeof line - n, "%02X %02X %02X %02X  ", bytes[g * 4], bytes[g * 4 + 1],
                    bytes[g * 4 + 2], bytes[g * 4 + 3]);
    // Codes 32 to 126 are shown as characters and the others as dots, so control bytes cannot
    // break up the line. A row takes 18 + 52 + 16 = 86 characters, well within the buffer.
    for (int i = 0; i < 16; ++i) line[n++] = bytes[i] >= 32 && bytes[i] < 127 ? static_cast<char>(bytes[i]) : '.';
    line[n] = '\0';
    report.WriteLine(line);
  }
}

void PartTitle(InspectorReport& report, const char* title) {
  report.WriteLine("");
  Repeat(report, '-', 40);
  report.Write("    %s", title);
  Repeat(report, '-', 40);
  report.WriteLine("");
}

std::atomic<int> g_classic_writers{0};

// Registers, code bytes and stack bytes of the crashed thread.
void WriteClassicDump(InspectorReport& report, const ErrorRecord* record) {
  // Admits a single writer in the same way as the report header, but with its own counter.
  if (g_classic_writers.fetch_add(1) != 0) {
    g_classic_writers.fetch_sub(1);
    return;
  }
  Repeat(report, '-', 78);
  const ThreadContext* context = record->crash_context;
  // A record without a crash context, or without registers, leaves this part out.
  if (context && context->registers.count) {
    PartTitle(report, "x86 Registers");
    char line[256];
    int n = 0;
    for (int i = 0; i < context->registers.count; ++i) {
      const auto& r = context->registers.entries[i];
      n += snprintf(line + n, sizeof line - n, "%9s = %0*llx", r.name, r.width,
                    static_cast<unsigned long long>(r.value));
      // Four registers make a row, and the last row is written even when short: 18 registers give
      // four full rows and one of two. Setting `n` to 0 starts the next row at the beginning of
      // the buffer.
      if (i % 4 == 3 || i + 1 == context->registers.count) {
        report.WriteLine(line);
        n = 0;
      } else {
        n += snprintf(line + n, sizeof line - n, " ");
      }
    }
  }
  const ExceptionPointers* pointers = context ? context->exception : nullptr;
  if (pointers && pointers->context) {
    PartTitle(report, "Memory Dump");
    uint64_t ip = platform::crash::InstructionPointer(*pointers->context);
    uint64_t sp = platform::crash::StackPointer(*pointers->context);
    report.Write("Code: %d bytes starting at (RIP = %016llX)", 16, static_cast<unsigned long long>(ip));
    WriteMemory(report, ip, 16);
    report.WriteLine("");
    report.Write("Stack: %d bytes starting at (RSP = %016llX)", 1024, static_cast<unsigned long long>(sp));
    WriteMemory(report, sp, 1024);
  }
  Repeat(report, '-', 78);
  g_classic_writers.fetch_sub(1);
}

void WriteReportSections(InspectorReport& report, ErrorRecord* record) {
  report.WriteSummary(record->data.summary);
  const ExceptionPointers* pointers = record->crash_context ? record->crash_context->exception : nullptr;
  // Stays null for an error without an exception; the capture below is then called without a crash
  // context.
  const ucontext_t* crash_context = pointers ? pointers->context : nullptr;

  CapturedThread* threads = nullptr;
  int count = platform::crash::CaptureAllThreads(crash_context, &threads);
  // The crashed thread is the first captured one.
  const CapturedThread& crashed = threads[0];

  report.BeginSection("Exception.Assertion");
  WriteFrames(report, crashed.frames, crashed.frame_count, false);
  report.EndSection("Exception.Assertion");
  report.BeginSection("Exception.HashBlock");
  // The lengths here and below are counted by hand, 27 with the line end and 13, and must change
  // along with the texts.
  report.Raw("DBG-OPTIONS<FunctionsOnly>\n", 27);
  // The same stack a second time, now as addresses and modules only, without symbol names.
  WriteFrames(report, crashed.frames, crashed.frame_count, true);
  report.Raw("DBG-OPTIONS<>", 13);
  report.EndSection("Exception.HashBlock");

  report.WriteLine("");
  report.Format("Showing {} threads...\n", count);
  report.WriteLine("======================");
  report.WriteLine("");
  for (int i = 0; i < count; ++i) {
    report.WriteLine("");
    // Numbers start at 1, so "Thread 1" is the crashed thread and its stack appears here once
    // more.
    report.Format("Thread {}/{} - Thread Id: {}\n", i + 1, count, threads[i].id);
    report.WriteLine("======================");
    report.WriteLine("");
    WriteFrames(report, threads[i].frames, threads[i].frame_count, false);
  }
  report.WriteLine("");
}

// The one place that starts the reporter program. Like every other start it is checked first:
// the reporter lies in a folder other users may write to, and a planted program must not run
// with this process's rights. The check and the start use the same open file.
bool StartReporterProcess(const char* path, std::vector<std::string> arguments) {
  // Static, so the result outlives this call.
  static Halvorn::Process::LaunchResult result;
  Halvorn::Process::LaunchOptions options;
  options.arguments = std::move(arguments);
  options.require_signature = true;
  if (Halvorn::Process::Launch(path, options, &result)) return true;
  // A failed launch is not fatal: both status numbers go to the debug text and the caller gets
  // false.
  char line[160];
  snprintf(line, sizeof line, "Error reporter not started (launch error %d, signature status %d)\n",
           static_cast<int>(result.code.load()), static_cast<int>(result.signature.status));
  WriteDebugText(line);
  return false;
}

}  // namespace

void PrepareReportWriters(const ErrorReporterConfig&) {
  // Looked up ahead of time, so that writing a report only has to copy the names from static
  // storage.
  char buffer[1024];
  struct passwd entry, *found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
  // tested.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
    snprintf(g_user, sizeof g_user, "%s", found->pw_name);
  if (gethostname(g_computer, sizeof g_computer) != 0) snprintf(g_computer, sizeof g_computer, "<unknown>");
  // gethostname need not terminate a name it had to cut.
  g_computer[sizeof g_computer - 1] = '\0';
}

const char* LastTextReportPath() { return g_report_path; }

void FormatTimeLine(const struct tm& t, int milliseconds, char* out, size_t size) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // On the 12-hour clock 0 and 12 are both shown as 12, and 14 becomes 2. March 9, 2024 at
  // 14:05:07.042 gives "Mar  9, 2024  2:05:07.042 PM".
  int hour = t.tm_hour % 12;
  snprintf(out, size, "%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", kMonths[t.tm_mon % 12], t.tm_mday,
           t.tm_year + 1900, hour == 0 ? 12 : hour, t.tm_min, t.tm_sec, milliseconds, t.tm_hour < 12 ? 'A' : 'P');
}

void FormatFrame(uint64_t address, const char* module, const char* symbol, uint64_t displacement, char* out,
                 size_t size) {
  // Address and space take 17 characters and the padding runs to 29, so symbols line up for module
  // names of up to 12 characters. Longer names push the symbol to the right.
  int n = snprintf(out, size, "%016llX %s", static_cast<unsigned long long>(address), module);
  if (n < 0) n = 0;
  while (n < 29 && static_cast<size_t>(n) + 1 < size) out[n++] = ' ';
  snprintf(out + n, size - n, " %s+%llu", symbol, static_cast<unsigned long long>(displacement));
}

void FormatHashLine(uint64_t address, const char* module, char* out, size_t size) {
  snprintf(out, size, "DBG-ADDR<%llx>(\"%s\")", static_cast<unsigned long long>(address), module);
}

void FormatModuleLine(const Module& m, char* out, size_t size) {
  uint8_t guid[16] = {};
  // Only the first 16 bytes of the build id are used, so a 20-byte one is cut, and a shorter one
  // is filled up with zeros.
  memcpy(guid, m.build_id, static_cast<size_t>(m.build_id_size > 16 ? 16 : m.build_id_size));
  uint32_t d1;
  uint16_t d2, d3;
  // The first three groups are read as integers in the machine's byte order, so on x86 the bytes
  // 01 02 03 04 print as 04030201. The last eight bytes print in memory order. memcpy avoids
  // reading integers from unaligned positions.
  memcpy(&d1, guid, 4);
  memcpy(&d2, guid + 4, 2);
  memcpy(&d3, guid + 6, 2);
  const char* name = BaseName(m.path);
  int n = snprintf(out, size,
                   "DBG-MODULE<%016llX %08x \"%s\" \"%s\" %u {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x} %u %u",
                   static_cast<unsigned long long>(m.base), m.size, name, m.build_id_size ? name : "", 0u, d1, d2, d3,
                   guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15], 0u, 0u);
  // A line that did not fit is left cut, without stamp or closing bracket, because nothing can be
  // appended.
  if (n < 0 || static_cast<size_t>(n) >= size) return;
  if (m.build_stamp) n += snprintf(out + n, size - n, " %8x", m.build_stamp);
  if (static_cast<size_t>(n) < size) snprintf(out + n, size - n, ">");
}

void WriteTextReport(ErrorRecord* record) {
  const ErrorReporterConfig& config = InstalledConfig();
  // An exception makes this a crash report; any other failure is named as an error.
  bool crash = record->crash_context && record->crash_context->exception;
  snprintf(g_report_path, sizeof g_report_path, "%s", record->data.report_folder);
  ReportFileName(crash ? "Crash" : "Error", "txt", record, g_report_path, sizeof g_report_path);
  // Close-on-exec keeps the descriptor out of any program this process starts.
  int fd = open(g_report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  InspectorReport report(fd);
  char title[300];
  snprintf(title, sizeof title, "%s: %s (build %u)", config.application_name, config.application_detail,
           config.build_number);
  WriteReportHeader(report, title, record->data.program_path);
  report.WriteLine("");
  report.WriteLine(record->data.critical_error);
  report.WriteHeader(config.application, config.project_id, config.module, config.build_text, config.platform, "Linux");
  WriteReportSections(report, record);
  report.BeginSection("Exception.DebugModules");
  // Fills the static table, so modules beyond its 256 entries are not listed.
  int modules = platform::crash::EnumerateModules(g_modules, kMaxModules);
  for (int i = 0; i < modules; ++i) {
    char line[800];
    FormatModuleLine(g_modules[i], line, sizeof line);
    report.WriteLine(line);
  }
  report.EndSection("Exception.DebugModules");
  report.WriteLine("");
  WriteClassicDump(report, record);
  close(fd);
}

void WriteMiniDump(ErrorRecord* record) {
  const ExceptionPointers* pointers = record->crash_context ? record->crash_context->exception : nullptr;
  // Without an exception there is nothing to dump, and no attachment is added.
  if (!pointers) return;
  const ErrorReporterConfig& config = InstalledConfig();
  static char comment[300];
  snprintf(comment, sizeof comment, "%s: %s (build %d)", config.application_name, config.application_detail,
           static_cast<int>(config.build_number));
  snprintf(g_dump_path, sizeof g_dump_path, "%s", record->data.report_folder);
  ReportFileName("Crash", "dmp", record, g_dump_path, sizeof g_dump_path);
  // A second writer skips the file but still passes the decrement below, so each call undoes its
  // own increment.
  if (g_dump_writers.fetch_add(1) == 0) {
    int fd = open(g_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      comment[127] = '\0';  // at most 127 characters
      const char* comments[] = {comment};
      platform::crash::WriteMinidump(fd, *pointers, record->crash_context->thread_id, comments, 1);
      close(fd);
    }
  }
  g_dump_writers.fetch_sub(1);
  // The stopped threads may hold the heap's lock; let them go before anything allocates.
  platform::crash::ReleaseThreads();
  ErrorReportAttachments::Add(g_dump_path);
}

void LaunchReporterHandler(ErrorRecord*) {
  // Needed here as well, because WriteMiniDump returns before its own release when there is no
  // exception. LaunchReporter allocates strings and vectors.
  platform::crash::ReleaseThreads();
  LaunchReporter(g_report_path);
}

bool LaunchReporter(const char* report_path) {
  const ErrorReporterConfig& config = InstalledConfig();
  // Returns false without starting anything when no reporter is configured or there is no report
  // path.
  if (!config.reporter_path[0] || !report_path || !report_path[0]) return false;
  std::vector<std::string> arguments;
  arguments.emplace_back(report_path);
  std::vector<std::string> attachments = ErrorReportAttachments::Get();
  // The report comes first, then one "-attachment" followed by all attachment paths, then "-auto":
  // for example, report.txt -attachment a.dmp b.log -auto. The switch is left out when there are
  // no attachments.
  if (!attachments.empty()) {
    arguments.emplace_back("-attachment");
    for (std::string& a : attachments) arguments.push_back(std::move(a));
  }
  if (config.automatic) arguments.emplace_back("-auto");
  return StartReporterProcess(config.reporter_path, std::move(arguments));
}

}  // namespace Halvorn::Debug
