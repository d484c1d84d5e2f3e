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
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ui {

namespace {

// The dialog programs to try, in order, with the kind of their arguments.
enum class Kind { kOwn, kZenity, kKdialog };

std::vector<std::pair<Kind, std::string>> Candidates() {
  if (const char* own = std::getenv(kDialogProgramVariable); own && *own) return {{Kind::kOwn, own}};
  return {{Kind::kZenity, "zenity"}, {Kind::kKdialog, "kdialog"}};
}

// Runs the program (looked up on PATH) with the arguments and waits for it while the loop runs.
// Its exit status, or -1 when it cannot be started (not installed). Its standard output is
// collected.
int RunDialog(MessageLoop& loop, const std::string& program, const std::vector<std::string>& arguments,
              std::string* output) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return -1;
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
  if (open) kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that posix_spawnp found but could not run ends with 127.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string FirstLine(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

bool PickFolderWithDialogProgram(MessageLoop& loop, const std::string& title, const std::string& start_folder,
                                 std::string* picked) {
  for (const auto& [kind, program] : Candidates()) {
    std::vector<std::string> args;
    switch (kind) {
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
    const int status = RunDialog(loop, program, args, &output);
    if (status < 0) continue;  // not installed: the next one
    const std::string line = FirstLine(output);
    if (status != 0 || line.empty() || line[0] != '/') return false;
    *picked = line;
    return true;
  }
  return false;
}

void ShowMessageWithDialogProgram(MessageLoop& loop, const std::string& caption, const std::string& text,
                                  MessageBoxIcon icon) {
  const bool error = icon == MessageBoxIcon::kError;
  for (const auto& [kind, program] : Candidates()) {
    std::vector<std::string> args;
    switch (kind) {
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
    if (RunDialog(loop, program, args, &output) >= 0) return;
  }
  // No dialog program: the text on standard error.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace ui
