// crash-demo --mode=segv-read|segv-write|abort|std-exception|second-thread|heap-corrupt|handler-fault|
//                   two-threads
//            [--threads=N]
//            [--reporter-folder=DIR] [--trust-store=CA-FILE]
// Installs the crash reporter as the setup program does (reports in the sandbox's "Errors"
// folder, the reporter searched in DIR and started only when its signature holds against the
// trust store, a program log file attached), starts N idle threads and crashes the chosen way.
// handler-fault adds an error handler that itself faults after the reports are written, then
// makes a read fault; two-threads makes two threads fault at the same moment. It never ends
// normally.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/debug/error_reporter.h"
#include "base/log/log.h"
#include "base/process/code_signature.h"
#include "platform/known_folders.h"
#include "platform/thread.h"

extern "C" {

// An address in the unmapped first page (not null itself, so that a null-pointer check of the
// sanitizer builds does not stop the program before the fault).
volatile int* volatile g_null_pointer = reinterpret_cast<volatile int*>(16);

__attribute__((noinline)) void CrashDemoReadFault() {
  int value = *g_null_pointer;
  fprintf(stderr, "read %d\n", value);
}

__attribute__((noinline)) void CrashDemoWriteFault() { *g_null_pointer = 7; }

__attribute__((noinline)) void CrashDemoAbort() { abort(); }

// Breaks the heap's free list so that the next allocation fails inside the allocator itself.
__attribute__((noinline)) void CrashDemoHeapCorrupt() {
  void* volatile other = malloc(64);
  void* volatile block = malloc(64);
  free(other);
  free(block);
  // Over the freed block's list link (byte by byte, so the store is not dropped).
  for (int i = 0; i < 16; ++i) static_cast<volatile char*>(block)[i] = 0x41;
  void* volatile first = malloc(64);
  void* volatile second = malloc(64);
  fprintf(stderr, "heap not broken %p %p\n", first, second);
  abort();
}

__attribute__((noinline)) void CrashDemoThrow() { throw std::runtime_error("crash-demo exception"); }

__attribute__((noinline)) void CrashDemoFaultingHandler(Halvorn::Debug::ErrorRecord*) { *g_null_pointer = 9; }

}  // extern "C"

namespace {

std::atomic<bool> g_ready{false};

void Idle() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "segv-read";
  int threads = 0;
  std::string reporter_folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--mode=", 0) == 0)
      mode = a.substr(7);
    else if (a.rfind("--threads=", 0) == 0)
      threads = atoi(a.c_str() + 10);
    else if (a.rfind("--reporter-folder=", 0) == 0)
      reporter_folder = a.substr(18);
    else if (a.rfind("--trust-store=", 0) == 0)
      Halvorn::Process::SetTrustStore(a.substr(14));
    else {
      fprintf(stderr, "crash-demo: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!platform::InSandbox()) {
    fprintf(stderr, "crash-demo: set TESSALINE_SANDBOX\n");
    return 2;
  }
  const std::string root = platform::SandboxRoot();

  Halvorn::Debug::ErrorReporterConfig config;
  Halvorn::Debug::InitErrorReporterConfig(&config, 19150001, 3094);
  config.project_id = 127;
  snprintf(config.build_text, sizeof config.build_text, "Wickstart 1.2.3.4");
  snprintf(config.priority, sizeof config.priority, "None");
  snprintf(config.platform, sizeof config.platform, "All PC");
  snprintf(config.module, sizeof config.module, "Wickstart");
  snprintf(config.application, sizeof config.application, "Wickstart");
  snprintf(config.report_folder, sizeof config.report_folder, "%s/Errors", root.c_str());
  Halvorn::Debug::RecordThreadEntryPoints();
  if (!reporter_folder.empty()) {
    const char* names[] = {"HalvornError.exe", "../HalvornError.exe"};
    Halvorn::Debug::FindFirstExistingFile(names, 2, reporter_folder.c_str(), config.reporter_path);
  }
  Halvorn::Debug::InstallErrorReporter(config);

  platform::CreateDirectories(root + "/Logs");
  tsln::log::AddFileSink(root + "/Logs", "tessaline-setup.log");

  std::vector<platform::Thread*> started;
  for (int i = 0; i < threads; ++i) {
    auto* thread = new platform::Thread;
    thread->Start(Idle, "idle");
    started.push_back(thread);
  }

  if (mode == "segv-read")
    CrashDemoReadFault();
  else if (mode == "segv-write")
    CrashDemoWriteFault();
  else if (mode == "abort")
    CrashDemoAbort();
  else if (mode == "std-exception")
    CrashDemoThrow();
  else if (mode == "heap-corrupt")
    CrashDemoHeapCorrupt();
  else if (mode == "handler-fault") {
    Halvorn::Debug::RegisterErrorHandler({&CrashDemoFaultingHandler, nullptr});
    CrashDemoReadFault();
  } else if (mode == "two-threads") {
    // Both wait for the flag, then fault together: one writes the reports, the other waits.
    static std::atomic<bool> go{false};
    platform::Thread first, second;
    first.Start(
        [] {
          while (!go.load()) {
          }
          CrashDemoReadFault();
        },
        "crasher 1");
    second.Start(
        [] {
          while (!go.load()) {
          }
          CrashDemoReadFault();
        },
        "crasher 2");
    go.store(true);
    Idle();
  } else if (mode == "second-thread") {
    platform::Thread crasher;
    crasher.Start([] { CrashDemoReadFault(); }, "crasher");
    Idle();
  } else {
    fprintf(stderr, "crash-demo: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 3;  // not reached: every mode crashes
}
