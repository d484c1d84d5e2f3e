#include "ui/window/external_dialogs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace ui {

namespace {

// The dialog program, with the kind of its arguments.
enum class Kind { kNone, kOwn, kZenity, kKdialog };

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string FindOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (Executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

Kind FindProgram(std::string* program) {
  if (const char* own = std::getenv(kDialogProgramVariable); own && *own) {
    *program = own;
    return Kind::kOwn;
  }
  if (std::string p = FindOnPath("zenity"); !p.empty()) {
    *program = p;
    return Kind::kZenity;
  }
  if (std::string p = FindOnPath("kdialog"); !p.empty()) {
    *program = p;
    return Kind::kKdialog;
  }
  return Kind::kNone;
}

// Runs the program with the arguments and waits for it while the loop runs; true when it
// exited with status 0. Its standard output is collected.
bool RunDialog(MessageLoop& loop, const std::string& program, const std::vector<std::string>& arguments,
               std::string* output) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return false;
  }
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  bool open = true;
  const int fd = pipe_fds[0];
  loop.AddSource(fd, nullptr, [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        if (output->size() < 65536) output->append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
      break;
    }
  });
  // Until the program closed its output (it ends); a quit meanwhile also ends the wait.
  loop.RunUntil([&] { return !open; });
  loop.RemoveSource(fd);
  close(fd);
  int status = 0;
  // The program has closed its output: it is ending, or was asked to by the quit.
  if (open) kill(pid, SIGTERM);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FirstLine(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

bool PickFolderWithDialogProgram(MessageLoop& loop, const std::string& title, const std::string& start_folder,
                                 std::string* picked) {
  std::string program;
  std::vector<std::string> args;
  switch (FindProgram(&program)) {
    case Kind::kNone:
      return false;
    case Kind::kOwn:
      args = {"folder", title, start_folder};
      break;
    case Kind::kZenity:
      args = {"--file-selection", "--directory", "--title=" + title};
      if (!start_folder.empty()) args.push_back("--filename=" + start_folder);
      break;
    case Kind::kKdialog:
      args = {"--getexistingdirectory", start_folder.empty() ? std::string(".") : start_folder, "--title", title};
      break;
  }
  std::string output;
  if (!RunDialog(loop, program, args, &output)) return false;
  const std::string line = FirstLine(output);
  if (line.empty() || line[0] != '/') return false;
  *picked = line;
  return true;
}

void ShowMessageWithDialogProgram(MessageLoop& loop, const std::string& caption, const std::string& text,
                                  MessageBoxIcon icon) {
  std::string program;
  std::vector<std::string> args;
  const bool error = icon == MessageBoxIcon::kError;
  switch (FindProgram(&program)) {
    case Kind::kNone:
      std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
      return;
    case Kind::kOwn:
      args = {"message", caption, text, error ? "error" : "warning"};
      break;
    case Kind::kZenity:
      args = {error ? "--error" : "--warning", "--no-markup", "--title=" + caption, "--text=" + text};
      break;
    case Kind::kKdialog:
      args = {error ? "--error" : "--sorry", text, "--title", caption};
      break;
  }
  std::string output;
  if (!RunDialog(loop, program, args, &output)) std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace ui
