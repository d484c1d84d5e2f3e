// fake-child: records how it was started, then exits as told.
//
// Environment:
//   FAKE_CHILD_RECORD     file to write the record to (written to FILE.tmp, then renamed, so a
//                         reader never sees half a record); nothing is written when unset
//   FAKE_CHILD_DELAY_MS   milliseconds to wait before exiting (default 0)
//   FAKE_CHILD_EXIT_CODE  exit code (default 0)
// Record: {"argv":[...],"cwd":"...","elevated":"<TESSALINE_ADMINISTRATOR or empty>",
//          "pid":N,"uid":N}
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t' || c == '\n' || c == '\r' || c == '\b' || c == '\f') {
      out.push_back('\\');
      out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\b' ? 'b' : 'f');
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string record = Env("FAKE_CHILD_RECORD");
  if (!record.empty()) {
    std::string json = "{\"argv\":[";
    for (int i = 0; i < argc; ++i) {
      if (i) json += ",";
      json += "\"" + Escape(argv[i]) + "\"";
    }
    char cwd[4096];
    json += "],\"cwd\":\"" + Escape(getcwd(cwd, sizeof(cwd)) ? cwd : "") + "\"";
    json += ",\"elevated\":\"" + Escape(Env("TESSALINE_ADMINISTRATOR")) + "\"";
    json += ",\"pid\":" + std::to_string(getpid());
    json += ",\"uid\":" + std::to_string(getuid()) + "}\n";
    const std::string temp = record + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return 120;
    std::fputs(json.c_str(), f);
    if (std::fclose(f) != 0 || std::rename(temp.c_str(), record.c_str()) != 0) return 121;
  }
  const long delay = std::atol(Env("FAKE_CHILD_DELAY_MS"));
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return std::atoi(Env("FAKE_CHILD_EXIT_CODE"));
}
