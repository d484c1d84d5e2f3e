// The three crash handlers: the text report, the minidump and the launch of the error reporter.
// They run on the crashing thread with preallocated buffers and plain system calls.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "base/debug/error_reporter.h"

namespace Halvorn::Debug {

// Reads, ahead of any crash, what the report header needs from the system (user and computer
// names); called by InstallErrorReporter.
void PrepareReportWriters(const ErrorReporterConfig& config);

void WriteTextReport(ErrorRecord* record);
void WriteMiniDump(ErrorRecord* record);
void LaunchReporterHandler(ErrorRecord* record);
// Starts the reporter with the report path and the attachments; false when nothing started.
bool LaunchReporter(const char* report_path);

// Path of the last text report ("" before one).
const char* LastTextReportPath();

// Report lines, each into a caller's buffer.
// "Time:     May  1, 2024  1:04:05.000 PM"
void FormatTimeLine(const struct tm& local, int milliseconds, char* out, size_t size);
// The formatted frame: 16-digit address, module, blanks up to column 29, symbol+displacement.
void FormatFrame(uint64_t address, const char* module, const char* symbol, uint64_t displacement, char* out,
                 size_t size);
// "DBG-ADDR<address>("module")"
void FormatHashLine(uint64_t address, const char* module, char* out, size_t size);
void FormatModuleLine(const platform::crash::Module& module, char* out, size_t size);

}  // namespace Halvorn::Debug
