// The crash reporter: its configuration, installation, the error record and the common texts.
// A fault anywhere in the process fills one error record, writes a summary to standard error,
// runs the registered handlers (text report, minidump, reporter launch) and ends the process
// with exit code 1.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/crash/crash.h"

namespace Halvorn::Debug {

struct ErrorReporterConfig {
  char reporter_path[260];
  char module_folder[260];  // with its trailing separator
  char report_folder[260];  // empty: the "Errors" folder
  char application_name[64];
  char application_detail[64];
  uint32_t application_number;
  uint32_t build_number;
  uint32_t project_id;
  char build_text[64];
  char priority[16];
  char platform[32];
  char module[32];
  char application[96];
  bool automatic;
};

enum ErrorKind : uint32_t {
  kErrorFatalException = 0x13370001,
  kErrorAssertionFailure = 0x13370002,
};

using ExceptionPointers = platform::crash::ExceptionPointers;

struct ThreadContext {
  platform::crash::RegisterSnapshot registers;
  uint8_t area[3072];
  uint32_t thread_id;
  const ExceptionPointers* exception;  // null when not taken at an exception
};

struct ErrorRecord {
  const char* exception_text;
  int line;
  uint32_t kind;
  int exit_code;
  const char* details_text;
  ThreadContext* crash_context;
  struct {
    char summary[128];
    char title[128];
    char critical_error[2048];
    char program_path[260];
    char module_folder[260];
    char module_name[64];
    char timestamp[64];
    char report_folder[260];
  } data;
};

using ErrorHandlerFunction = void (*)(ErrorRecord* record);
using ErrorPredicate = bool (*)(ErrorRecord* record);
struct ErrorHandler {
  ErrorHandlerFunction handler;
  ErrorPredicate predicate;
};
inline constexpr int kMaxErrorHandlers = 15;
// Written in the current folder when the crash handlers themselves fail.
inline constexpr char kHandlerFailureFile[] = "exception-failed.txt";

void InitErrorReporterConfig(ErrorReporterConfig* config, uint32_t application_number, uint32_t build_number);
// The first call installs; a later one only replaces the reporter path of the installed copy.
void InstallErrorReporter(const ErrorReporterConfig& config);
bool ErrorReporterInstalled();
// The installed copy (zeroed before installation).
const ErrorReporterConfig& InstalledConfig();
bool RegisterErrorHandler(const ErrorHandler& handler);
void FindFirstExistingFile(const char* const* names, int count, const char* folder, char* out);
void RecordThreadEntryPoints();
bool IsThreadEntryPoint(uint64_t address);
void WriteDebugText(const char* text);

ErrorRecord* CreateErrorRecord();
bool HandleErrorOnce(ErrorRecord* record);
bool HandleError(ErrorRecord* record);
int TopLevelExceptionFilter(const ExceptionPointers* pointers);

void ExceptionCodeName(uint32_t code, char* buffer, size_t size);
const char* ErrorKindName(uint32_t kind);
void FormatCriticalErrorText(ErrorRecord* record);
void FormatErrorSummary(ErrorRecord* record);
void FormatErrorTitle(ErrorRecord* record);
void CreateReportFolder(ErrorRecord* record);
// "<timestamp> <name>.<extension>" joined to the folder in `folder` (in/out).
void ReportFileName(const char* name, const char* extension, const ErrorRecord* record, char* folder, size_t size);
// Local time as "YYYY-MM-DD HH.MM.SS".
void FormatTimestamp(const struct tm& local, char* buffer, size_t size);
// Describes an exception into the exception text (120 bytes) and details (256 bytes).
void DescribeException(const ExceptionPointers& pointers, char* text, char* details);

// For tests: forget the installation state, the handlers and the record.
void ResetErrorReporterForTesting();

}  // namespace Halvorn::Debug
