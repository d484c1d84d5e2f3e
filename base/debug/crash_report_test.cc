/*
 * Checks crash reporting at two levels. The first tests call the text, file name and folder
 * functions directly in the test process and compare exact strings. The later ones spawn
 * crash-demo as a child in a temporary folder, let it crash in a chosen way, and then examine what
 * it left behind: the text report, the minidump, and the record written by a fake reporter.
 * CrashDemoTest prepares that folder and a signed copy of the reporter before Run starts the
 * child, and TestSigner supplies one set of keys to the whole test program. The child tests need
 * CORVALE_BINARY_DIR to find the built programs.
 */
#include "base/debug/crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/debug/error_reporter.h"
#include "gtest/gtest.h"
#include "platform/sanitizers.h"

// POSIX leaves this declaration to the program. Run copies the list into the child's environment.
extern char** environ;

namespace Halvorn::Debug {
namespace {

namespace fs = std::filesystem;

using platform::kAddressSanitizer;
using platform::kThreadSanitizer;

// A file that cannot be opened gives an empty string, which WaitForRecord's callers use as the
// sign that no reporter ran.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Texts -----------------------------------------------------------------------------------

TEST(CrashTexts, ExceptionCodeNames) {
  // The last code has no name of its own and must produce the fallback text rather than an empty
  // or stale buffer.
  struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0xC0000005, "ACCESS_VIOLATION"},   {0x80000003, "BREAKPOINT"}, {0xC00000FD, "STACK_OVERFLOW"},
      {0xC0000094, "INT_DIVIDE_BY_ZERO"}, {0x80000001, "GUARD_PAGE"}, {0x12345678, "unknown exception"},
  };
  for (const auto& c : cases) {
    char name[40];
    ExceptionCodeName(c.code, name, sizeof name);
    EXPECT_STREQ(c.name, name) << std::hex << c.code;
  }
}

TEST(CrashTexts, AccessViolationDescription) {
  struct {
    uint64_t access;
    const char* word;
  } cases[] = {{0, "read"}, {1, "written"}, {8, "executed"}};
  // The first parameter selects the verb (0, 1 or 8) and the second is the memory address. The
  // instruction address comes from p.address, so the two addresses in the details must differ:
  // 0x1234 and 0.
  for (const auto& c : cases) {
    ExceptionPointers p;
    p.code = 0xC0000005;
    p.address = 0x1234;
    p.parameter_count = 2;
    p.parameters[0] = c.access;
    p.parameters[1] = 0;
    char text[120], details[256];
    DescribeException(p, text, details);
    EXPECT_STREQ("0xc0000005 (ACCESS_VIOLATION) at 0000:0000000000001234", text);
    EXPECT_EQ(std::string("The instruction at \"0x0000000000001234\" referenced memory at "
                          "\"0x0000000000000000\".\nThe memory could not be ") +
                  c.word + ".",
              details);
  }
  // A C++ exception without any captured text falls back to "Unknown Exception"; once thrown_text
  // is set, the details are exactly that text.
  ExceptionPointers thrown;
  thrown.code = platform::crash::kCodeCxxException;
  thrown.parameter_count = 3;
  thrown.parameters[0] = platform::crash::kCxxExceptionMagic;
  char text[120], details[256];
  DescribeException(thrown, text, details);
  EXPECT_STREQ("Unknown Exception", details);
  thrown.thrown_text = "abc";
  DescribeException(thrown, text, details);
  EXPECT_STREQ("abc", details);
  // Only the 27 characters of the prefix are compared, because the address that follows was not
  // set by this test.
  EXPECT_EQ(0, strncmp(text, "Unhandled C++ Exception at ", 27));
}

TEST(CrashTexts, TitleSummaryAndCriticalText) {
  ErrorRecord record{};
  record.kind = kErrorFatalException;
  // With line -1 the expected title and summary carry no source line.
  record.line = -1;
  record.exception_text = "boom";
  record.details_text = "details";
  ThreadContext context{};
  context.thread_id = 0x2a;
  record.crash_context = &context;
  snprintf(record.data.program_path, sizeof record.data.program_path, "/opt/x/setup");
  FormatErrorTitle(&record);
  EXPECT_STREQ("ERROR #1 (0x13370001) Fatal Exception", record.data.title);
  FormatErrorSummary(&record);
  // The summary repeats the title's code in decimal: 0x13370001 is 322371585.
  EXPECT_STREQ("boom : error 322371585: ERROR #1 (0x13370001) Fatal Exception", record.data.summary);
  FormatCriticalErrorText(&record);
  EXPECT_STREQ(
      "This application has encountered a critical error:\n\nERROR #1 (0x13370001) Fatal "
      "Exception\nProgram:\t/opt/x/setup\nException:\tboom\n\ndetails\n\nCrashed Thread:\t0x0000002a\n",
      record.data.critical_error);

  // A text of 300 characters cannot fit, so the summary must be cut to 127 characters and still be
  // terminated, 128 bytes in all.
  std::string long_text(300, 'x');
  record.exception_text = long_text.c_str();
  record.line = 12;
  FormatErrorSummary(&record);
  EXPECT_EQ(127u, strlen(record.data.summary));
}

TEST(CrashTexts, ReportFileNamesAndTimeLines) {
  ErrorRecord record{};
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so 124 and 4 mean May 2024.
  t.tm_year = 124;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 13;
  t.tm_min = 4;
  t.tm_sec = 5;
  FormatTimestamp(t, record.data.timestamp, sizeof record.data.timestamp);
  // The path buffer is both input and output: it holds the folder on entry and the full file name
  // on return. The timestamp must already be in the record, hence the FormatTimestamp call before.
  char path[260] = "/tmp/Errors";
  ReportFileName("Crash", "txt", &record, path, sizeof path);
  EXPECT_STREQ("/tmp/Errors/2024-05-01 13.04.05 Crash.txt", path);

  char line[96];
  FormatTimeLine(t, 7, line, sizeof line);
  EXPECT_STREQ("Time:     May  1, 2024  1:04:05.007 PM", line);
  // Hour 0 is the edge of the 12-hour clock: it must print as 12 AM, not 0, while hour 13 above
  // prints as a blank-padded 1 PM.
  t.tm_hour = 0;
  t.tm_min = 30;
  FormatTimeLine(t, 0, line, sizeof line);
  EXPECT_STREQ("Time:     May  1, 2024 12:30:05.000 AM", line);
}

TEST(CrashTexts, FrameAndModuleLines) {
  char line[600];
  // Sixteen digits, a blank and the five letters of "short" take 22 columns, so seven blanks pad
  // the line to 29 before the symbol part, which brings a leading blank of its own.
  FormatFrame(0xABC, "short", "Func", 5, line, sizeof line);
  EXPECT_STREQ("0000000000000ABC short        Func+5", line);
  // A module name that reaches the column leaves no blanks before the symbol part.
  FormatFrame(0xABC, "a-very-long-module.so", "Func", 5, line, sizeof line);
  EXPECT_STREQ("0000000000000ABC a-very-long-module.so Func+5", line);
  // Unlike the frame line, the hash line prints the address in lower case and without leading
  // zeros.
  FormatHashLine(0x7f00ab, "libc.so.6", line, sizeof line);
  EXPECT_STREQ("DBG-ADDR<7f00ab>(\"libc.so.6\")", line);

  // Only base, size and path are set. The line must show the file name without its folder, and the
  // zeroed rest as an empty string and zeros.
  platform::crash::Module m{};
  m.base = 0x400000;
  m.size = 0x1234;
  snprintf(m.path, sizeof m.path, "/usr/lib/libz.so");
  FormatModuleLine(m, line, sizeof line);
  EXPECT_STREQ(
      "DBG-MODULE<0000000000400000 00001234 \"libz.so\" \"\" 0 "
      "{00000000-0000-0000-0000000000000000} 0 0>",
      line);
}

class CrashFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/crash-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(CrashFolderTest, ReportFolderFallsBackToTheModuleFolder) {
  ErrorRecord record{};
  // The module folder is stored with its trailing slash, which is why the fallback result further
  // down is expected to end in one.
  snprintf(record.data.module_folder, sizeof record.data.module_folder, "%s/", root_.c_str());
  CreateReportFolder(&record);
  EXPECT_EQ((root_ / "Errors").string(), record.data.report_folder);
  EXPECT_TRUE(fs::is_directory(root_ / "Errors"));

  // A file where the folder should be: the reports go to the module folder itself.
  fs::remove(root_ / "Errors");
  // A plain file now occupies the name, so the folder can be neither found nor created.
  std::ofstream(root_ / "Errors") << "x";
  CreateReportFolder(&record);
  EXPECT_EQ(root_.string() + "/", record.data.report_folder);
}

TEST_F(CrashFolderTest, FirstExistingFile) {
  fs::create_directories(root_ / "agent");
  const char* names[] = {"HalvornError.exe", "../HalvornError.exe"};
  char out[260];
  // With no candidate on disk the result is an empty string; out is left uninitialised here, so
  // the function itself must write the terminator.
  FindFirstExistingFile(names, 2, (root_ / "agent").c_str(), out);
  EXPECT_STREQ("", out);
  std::ofstream(root_ / "HalvornError.exe") << "x";
  // Only the second name exists. The result is folder and name joined as they stand, with the ".."
  // kept rather than resolved.
  FindFirstExistingFile(names, 2, (root_ / "agent").c_str(), out);
  EXPECT_EQ((root_ / "agent" / "../HalvornError.exe").string(), out);
  // Now both candidates exist, and the order of the list decides: the first name wins.
  std::ofstream(root_ / "agent" / "HalvornError.exe") << "x";
  FindFirstExistingFile(names, 2, (root_ / "agent").c_str(), out);
  EXPECT_EQ((root_ / "agent" / "HalvornError.exe").string(), out);
}

TEST(CrashHandlers, SixteenthRegistrationIsRefused) {
  // The handler table is shared by the whole process. Resetting it first gives the loop every
  // slot, and resetting it at the end keeps these empty handlers away from other tests.
  ResetErrorReporterForTesting();
  ErrorHandler h{[](ErrorRecord*) {}, nullptr};
  for (int i = 0; i < kMaxErrorHandlers; ++i) EXPECT_TRUE(RegisterErrorHandler(h));
  EXPECT_FALSE(RegisterErrorHandler(h));
  ResetErrorReporterForTesting();
}

// ---- Crashes of crash-demo in a child process ----------------------------------------------

// A small reader of the dump's published layout.
struct Dump {
  std::string bytes;
  template <typename T>
  T At(size_t offset) const {
    T value{};
    // Reads beyond the end give zero, so a truncated dump fails an expectation instead of crashing
    // the test. memcpy is used because offsets in the file need not be aligned for T.
    if (offset + sizeof(T) <= bytes.size()) memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
  // Offset and size of the first stream of the type, {0,0} when absent.
  std::pair<uint32_t, uint32_t> Stream(uint32_t type) const {
    // The header holds the stream count at offset 8 and the directory's offset at 12. A directory
    // entry is 12 bytes: type, size, offset. The pair is returned the other way round, offset
    // first, and offset 0 can stand for absent because the header lies there.
    uint32_t count = At<uint32_t>(8), dir = At<uint32_t>(12);
    for (uint32_t i = 0; i < count; ++i) {
      size_t e = dir + 12 * i;
      if (At<uint32_t>(e) == type) return {At<uint32_t>(e + 8), At<uint32_t>(e + 4)};
    }
    return {0, 0};
  }
  std::string String(uint32_t rva) const {
    // The length counts bytes of UTF-16 text without the terminator, so 20 means ten characters
    // starting 4 bytes further on. Each unit is narrowed to a char, which is enough for the ASCII
    // paths used here.
    uint32_t length = At<uint32_t>(rva);
    std::string out;
    for (uint32_t i = 0; i < length / 2; ++i) out += static_cast<char>(At<uint16_t>(rva + 4 + 2 * i));
    return out;
  }
};

struct CrashCase {
  const char* mode;
  // Passed on as --threads. It does not include the main thread or the additional threads that
  // some modes start.
  int threads;
  const char* function;   // the crashing function, in the stack
  int expected_threads;   // in the report
  const char* exception;  // part of the report's exception text
  // 0 means that the code is not checked.
  uint32_t code;
};

// GoogleTest finds this overload by the parameter's type and shows the mode in its messages in
// place of the raw bytes of the struct.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.mode; }

// Gives the exit status, or -1 when the shell did not exit normally. The redirection is appended
// to the text, so it covers only the last command if several are chained.
int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A test PKI made with the openssl command, once for all crash cases: a root CA and a code
// signer of the expected organisation issued by it.
class TestSigner {
 public:
  static TestSigner& Get() {
    // Built on first use, so a run that needs no signature never calls openssl, and destroyed at
    // program exit, which removes the keys.
    static TestSigner signer;
    return signer;
  }
  // Removed when the test program ends (only by the process that made it, never by a child).
  ~TestSigner() {
    if (!dir_.empty() && getpid() == owner_) fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string root() const { return dir_ + "/root.pem"; }
  // False when CORVALE_BINARY_DIR is unset or the signing tool fails. The path is put between
  // single quotes for the shell and must not contain one itself.
  bool Sign(const fs::path& file) const {
    const char* bin = getenv("CORVALE_BINARY_DIR");
    return bin && Shell(std::string(bin) + "/testing/sign/sign sign '" + file.string() + "' " + dir_ + "/leaf.key " +
                        dir_ + "/leaf.pem") == 0;
  }

 private:
  TestSigner() {
    char pattern[] = "/tmp/crash-pki-XXXXXX";
    // On failure dir_ stays empty and ok_ false: SetUp then stops at its ok() check, and the
    // destructor has nothing to remove.
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    // The temporary stream is closed at the end of this statement, so the extensions are on disk
    // before openssl reads them below.
    std::ofstream(dir_ + "/leaf.ext") << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=codeSigning\n";
    const std::string ec = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The three commands depend on each other, and && stops at the first failure: the self-signed
    // root, then the leaf's key and request, then the leaf certificate issued by the root with the
    // extensions from leaf.ext.
    ok_ = Shell(ec + "-x509 -days 2 -keyout " + dir_ + "/root.key -out " + dir_ +
                "/root.pem -subj '/O=Test Trust Services/CN=Test Root CA' -addext "
                "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") == 0 &&
          Shell(ec + "-new -keyout " + dir_ + "/leaf.key -out " + dir_ +
                "/leaf.csr -subj '/O=Halvorn/CN=Halvorn Code Signing'") == 0 &&
          Shell("openssl x509 -req -in " + dir_ + "/leaf.csr -CA " + dir_ + "/root.pem -CAkey " + dir_ +
                "/root.key -CAcreateserial -days 2 -extfile " + dir_ + "/leaf.ext -out " + dir_ + "/leaf.pem") == 0;
  }
  std::string dir_;
  // Initialised before the constructor body runs, so it holds the creating process. A forked child
  // inherits the value but has another pid, and so leaves the folder alone.
  pid_t owner_ = getpid();
  bool ok_ = false;
};

class CrashDemoTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with root_ empty.
    if (kThreadSanitizer) GTEST_SKIP() << "signal handling children are not run under TSan";
    if (kAddressSanitizer && strcmp(GetParam().mode, "heap-corrupt") == 0)
      GTEST_SKIP() << "the sanitizer's allocator catches the broken heap itself";
    const char* bin = getenv("CORVALE_BINARY_DIR");
    ASSERT_NE(nullptr, bin);
    demo_ = fs::path(bin) / "testing/crash-demo/crash-demo";
    fs::path reporter = fs::path(bin) / "testing/fake-reporter/fake-reporter";
    char pattern[] = "/tmp/crash-demo-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    fs::create_directories(root_ / "Agent");
    // The reporter is copied under the name that the handlers look for. Signing is applied to this
    // copy, so the built program stays unsigned for UnsignedReporterIsNotStarted.
    fs::copy_file(reporter, root_ / "Agent" / "HalvornError.exe");
    ASSERT_TRUE(TestSigner::Get().ok());
    ASSERT_TRUE(TestSigner::Get().Sign(root_ / "Agent" / "HalvornError.exe"));
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs crash-demo; its exit status, or -1 when it hung (then it is killed).
  int Run(const CrashCase& c) {
    std::vector<std::string> env_strings = {
        "TESSALINE_SANDBOX=" + root_.string(),
        "FAKE_REPORTER_RECORD=" + (root_ / "record.txt").string(),
        // The sanitizer's own handlers would take the faults first.
        "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0:"
        "handle_sigfpe=0:detect_leaks=0:use_sigaltstack=0",
    };
    // The inherited ASAN_OPTIONS is dropped because two entries of the same name would leave it
    // open which one the child obeys.
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_strings.emplace_back(*e);
    std::vector<char*> env;
    // env and argv hold pointers into the strings, so both string vectors must stay unchanged
    // until posix_spawn returns. Each pointer list ends with a null, as exec requires.
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args = {
        demo_.string(), std::string("--mode=") + c.mode, "--threads=" + std::to_string(c.threads),
        "--reporter-folder=" + (root_ / "Agent").string(), "--trust-store=" + TestSigner::Get().root()};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child runs inside the test folder, so files it writes to its current folder, such as
    // exception-failed.txt, land where the tests look and are removed with it.
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    pid_t pid;
    int rc = posix_spawn(&pid, demo_.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // -2 keeps a failed start apart from a hang (-1) and from a real exit status.
    if (rc != 0) return -2;
    // Watchdog: a hang fails the test instead of stopping the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is running, so the loop can check the
    // deadline between polls of 10 ms.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // The killed child still has to be reaped, or it would remain as a zombie until the test
        // program ends.
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by signal is reported the way shells do it: an unhandled SIGABRT (6) would give 134,
    // which no test mistakes for the expected 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string WaitForRecord(int milliseconds = 10000) {
    fs::path record = root_ / "record.txt";
    // The reporter is a separate process and may still be starting when the demo has ended, hence
    // the polling. The default makes up to 1000 steps of 10 ms; after the last one a missing file
    // reads as "".
    for (int i = 0; i < milliseconds / 10 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadFile(record);
  }

  fs::path demo_;
  fs::path root_;
};

TEST_P(CrashDemoTest, LeavesReportDumpAndStartsTheReporter) {
  const CrashCase& c = GetParam();
  // Even the fault and abort modes must end with exit status 1, which shows that the handlers
  // ended the process and not the signal.
  ASSERT_EQ(1, Run(c)) << ReadFile(root_ / "stderr.txt");

  // Both files, named by the local time, in the Errors folder.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root_ / "Errors")) files.push_back(e.path());
  // Directory order is unspecified. The two names should differ only in their extension, so
  // sorting puts .dmp before .txt, and files[0] and files[1] below rely on that.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(2u, files.size());
  // "YYYY-MM-DD HH.MM.SS Crash.txt" and ".dmp".
  auto named = [](const std::string& n) {
    const std::string shape = "dddd-dd-dd dd.dd.dd Crash.";
    // The shape stops after the dot; the three further characters are the extension, checked at
    // the end.
    if (n.size() != shape.size() + 3) return false;
    for (size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(n[i])) : n[i] != shape[i]) return false;
    return n.substr(shape.size()) == "txt" || n.substr(shape.size()) == "dmp";
  };
  for (const auto& f : files) EXPECT_TRUE(named(f.filename().string())) << f;
  const fs::path dump_path = files[0], report_path = files[1];
  EXPECT_EQ(".dmp", dump_path.extension());
  EXPECT_EQ(dump_path.stem(), report_path.stem());

  // The report's sections, in order.
  const std::string report = ReadFile(report_path);
  // Kept in a named string because marks stores only a pointer to its text.
  const std::string showing = "Showing " + std::to_string(c.expected_threads) + " threads...";
  const char* marks[] = {"=====",
                         "Exe:",
                         "Time:",
                         "User:",
                         "Computer:",
                         "This application has encountered a critical error:",
                         "<HalvornError.ProjectId>127",
                         "<Exception.Summary:>",
                         "<Exception.Assertion:>",
                         "<Exception.HashBlock:>",
                         "DBG-OPTIONS<FunctionsOnly>",
                         showing.c_str(),
                         "<Exception.DebugModules:>",
                         "DBG-MODULE<",
                         "x86 Registers",
                         "Memory Dump"};
  // Each search starts where the previous mark was found, so a section that is present but out of
  // order fails too.
  size_t at = 0;
  for (const char* mark : marks) {
    size_t found = report.find(mark, at);
    ASSERT_NE(std::string::npos, found) << mark << "\n" << report;
    at = found;
  }
  EXPECT_NE(std::string::npos, report.find(c.exception)) << report;
  // The function name is sought only inside the assertion section, since a match elsewhere in the
  // report would not show that the crashing stack was put there.
  size_t assertion = report.find("<Exception.Assertion:>");
  size_t assertion_end = report.find("<:Exception.Assertion>");
  EXPECT_NE(std::string::npos, report.substr(assertion, assertion_end - assertion).find(c.function)) << report;
  EXPECT_NE(std::string::npos, report.find("Thread " + std::to_string(c.expected_threads) + "/" +
                                           std::to_string(c.expected_threads) + " - Thread Id: "));

  // The dump's streams.
  Dump dump{ReadFile(dump_path)};
  ASSERT_GE(dump.bytes.size(), 32u);
  // The signature is "MDMP" read as a little-endian number. Only the low 16 bits of the version
  // that follows are fixed by the format, hence the mask.
  EXPECT_EQ(0x504D444Du, dump.At<uint32_t>(0));
  EXPECT_EQ(0xA793u, dump.At<uint32_t>(4) & 0xFFFF);
  auto system = dump.Stream(7);
  ASSERT_NE(0u, system.first);
  EXPECT_EQ(9, dump.At<uint16_t>(system.first));  // AMD64
  auto threads = dump.Stream(3);
  ASSERT_NE(0u, threads.first);
  uint32_t thread_count = dump.At<uint32_t>(threads.first);
  EXPECT_EQ(static_cast<uint32_t>(c.expected_threads), thread_count);
  // A 4-byte count is followed by entries of 48 bytes, so six threads make 4 + 288 = 292 bytes.
  EXPECT_EQ(4 + 48 * thread_count, threads.second);
  auto exception = dump.Stream(6);
  ASSERT_NE(0u, exception.first);
  uint32_t crashed = dump.At<uint32_t>(exception.first);
  if (c.code) {
    EXPECT_EQ(c.code, dump.At<uint32_t>(exception.first + 8));
  }
  // The exception record starts 8 bytes into the stream, after the thread id and padding, and has
  // its address at 16, giving 24. The size and offset of the thread context follow the record, at
  // 160 and 164.
  uint64_t address = dump.At<uint64_t>(exception.first + 24);
  uint32_t context_rva = dump.At<uint32_t>(exception.first + 164);
  EXPECT_EQ(1232u, dump.At<uint32_t>(exception.first + 160));
  EXPECT_EQ(address, dump.At<uint64_t>(context_rva + 0xF8));  // the context's instruction pointer
  bool crashed_listed = false;
  for (uint32_t i = 0; i < thread_count; ++i) {
    size_t t = threads.first + 4 + 48 * i;
    if (dump.At<uint32_t>(t) == crashed) {
      crashed_listed = true;
      // The crashing thread's entry must point at the very context the exception stream uses, so
      // that a debugger shows the same registers from either place.
      EXPECT_EQ(context_rva, dump.At<uint32_t>(t + 44));
      EXPECT_GT(dump.At<uint32_t>(t + 32), 0u);  // stack bytes
    }
  }
  EXPECT_TRUE(crashed_listed);
  auto modules = dump.Stream(4);
  ASSERT_NE(0u, modules.first);
  uint32_t module_count = dump.At<uint32_t>(modules.first);
  ASSERT_GT(module_count, 0u);
  // The list begins with its 4-byte count, and the name's offset lies 20 bytes into a module
  // entry. The first entry has to be the program itself.
  EXPECT_EQ("crash-demo", fs::path(dump.String(dump.At<uint32_t>(modules.first + 4 + 20))).filename());
  auto memory = dump.Stream(5);
  ASSERT_NE(0u, memory.first);
  // At least one memory range for each thread, enough to hold its stack.
  EXPECT_GE(dump.At<uint32_t>(memory.first), thread_count);
  auto comment = dump.Stream(0x1000);
  ASSERT_NE(0u, comment.first);
  EXPECT_STREQ("Wickstart:  (build 3094)", dump.bytes.c_str() + comment.first);

  // With the heap broken the reporter cannot be started; the files above are what counts.
  if (strcmp(c.mode, "heap-corrupt") == 0) return;
  // The reporter's arguments: the report, then the log file, then the dump.
  std::string record = WaitForRecord();
  std::vector<std::string> argv;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    // The argument is what lies between the first and the last tab of a line, so a tab inside the
    // argument itself would survive.
    size_t a = line.find('\t'), b = line.rfind('\t');
    argv.push_back(line.substr(a + 1, b - a - 1));
  }
  ASSERT_EQ(4u, argv.size()) << record;
  EXPECT_EQ(report_path.string(), argv[0]);
  EXPECT_EQ("-attachment", argv[1]);
  // The log's exact name is not known here, so only its folder and extension are checked.
  EXPECT_EQ((root_ / "Logs").string(), fs::path(argv[2]).parent_path().string());
  EXPECT_EQ(".log", fs::path(argv[2]).extension());
  EXPECT_EQ(dump_path.string(), argv[3]);
}

using CrashDemoReporterTest = CrashDemoTest;

// A reporter whose signature does not hold is not started; the reports are written all the same.
TEST_P(CrashDemoReporterTest, UnsignedReporterIsNotStarted) {
  // SetUp has already placed a signed copy; it is replaced by a fresh copy of the unsigned program
  // under the same name.
  fs::path reporter = root_ / "Agent" / "HalvornError.exe";
  fs::remove(reporter);
  fs::copy_file(fs::path(getenv("CORVALE_BINARY_DIR")) / "testing/fake-reporter/fake-reporter", reporter);
  ASSERT_EQ(1, Run(GetParam()));
  int files = 0;
  for (const auto& e : fs::directory_iterator(root_ / "Errors")) files += e.is_regular_file();
  EXPECT_EQ(2, files);
  // Here the full wait always runs out when the test passes, so it is cut to half a second. The
  // message on stderr below confirms that the launch was refused and not merely slow.
  EXPECT_EQ("", WaitForRecord(500));
  EXPECT_NE(std::string::npos, ReadFile(root_ / "stderr.txt").find("Error reporter not started"));
}

using CrashDemoHandlerFaultTest = CrashDemoTest;

// An error handler that faults after the reports are written: the process still ends with the
// handlers' exit code, and "exception-failed.txt" in the current folder keeps the exception
// being handled.
TEST_P(CrashDemoHandlerFaultTest, LeavesTheOriginalExceptionInExceptionFailed) {
  ASSERT_EQ(1, Run(GetParam())) << ReadFile(root_ / "stderr.txt");
  int files = 0;
  for (const auto& e : fs::directory_iterator(root_ / "Errors")) files += e.is_regular_file();
  EXPECT_EQ(2, files);
  // The reporter was started by the handler before the faulting one.
  EXPECT_NE("", WaitForRecord());
  const std::string failed = ReadFile(root_ / "exception-failed.txt");
  const std::string head = "Exception handler died\r\nOriginal exception:\r\n0xc0000005 (ACCESS_VIOLATION) at ";
  ASSERT_EQ(head, failed.substr(0, head.size())) << failed;
  // The address after the head differs from run to run, so the rest of that line is skipped and
  // the details are expected right after its line break.
  const size_t line_end = failed.find("\r\n", head.size());
  ASSERT_NE(std::string::npos, line_end) << failed;
  const std::string details = "The instruction at \"0x";
  EXPECT_EQ(details, failed.substr(line_end + 2, details.size())) << failed;
  EXPECT_NE(std::string::npos,
            failed.find("referenced memory at \"0x0000000000000010\".\nThe memory could not be read."))
      << failed;
  // The details must be the end of the file, with no line break added after them.
  EXPECT_NE('\n', failed.back());
}

// The fixture alias gives this test a suite name of its own, so it runs with this single case and
// not with the list in Modes.
INSTANTIATE_TEST_SUITE_P(HandlerFault, CrashDemoHandlerFaultTest,
                         ::testing::Values(CrashCase{"handler-fault", 0, "CrashDemoReadFault", 1, "(ACCESS_VIOLATION)",
                                                     0xC0000005}),
                         [](const auto&) { return std::string("handler_fault"); });

INSTANTIATE_TEST_SUITE_P(Unsigned, CrashDemoReporterTest,
                         ::testing::Values(CrashCase{"segv-read", 1, "CrashDemoReadFault", 2, "(ACCESS_VIOLATION)",
                                                     0xC0000005}),
                         [](const auto&) { return std::string("segv_read"); });

// The expected count is the requested threads plus the main one, so 5 gives 6. The second-thread
// mode adds one more (3 gives 5) and two-threads adds two (1 gives 4).
INSTANTIATE_TEST_SUITE_P(
    Modes, CrashDemoTest,
    ::testing::Values(CrashCase{"segv-read", 5, "CrashDemoReadFault", 6, "(ACCESS_VIOLATION)", 0xC0000005},
                      CrashCase{"segv-write", 2, "CrashDemoWriteFault", 3, "The memory could not be written.",
                                0xC0000005},
                      CrashCase{"abort", 1, "CrashDemoAbort", 2, "0x40000015 (Aborted)", 0x40000015},
                      CrashCase{"std-exception", 0, "CrashDemoThrow", 1, "crash-demo exception", 0xE06D7363},
                      CrashCase{"second-thread", 3, "CrashDemoReadFault", 5, "(ACCESS_VIOLATION)", 0xC0000005},
                      // Two threads fault at once: one report pair, the other crashing thread parked in it.
                      CrashCase{"two-threads", 1, "CrashDemoReadFault", 4, "(ACCESS_VIOLATION)", 0xC0000005},
                      // A fault inside the allocator: the reports need no allocation.
                      CrashCase{"heap-corrupt", 2, "CrashDemoHeapCorrupt", 3, "Fatal Exception", 0}),
    [](const auto& info) {
      std::string n = info.param.mode;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "segv-read"
      // becomes "segv_read".
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
}  // namespace Halvorn::Debug
