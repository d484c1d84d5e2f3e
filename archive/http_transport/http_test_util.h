// What the tests of the HTTP streaming path share: the C log's files in one folder for the whole
// test process (its files stay open between lines, so the folder never moves), the new lines of
// a log file since a mark, and a folder that nginx serves on loopback.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clog/c_log.h"
#include "testing/net-bench/nginx.h"

namespace httptest {

// The C log's folder of this process (made and set on first use, removed at exit).
inline const std::string& CLogFolder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/corvale-clog-XXXXXX";
    std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    Halvorn::Log::Channel zero = Halvorn::Log::GetChannel(0);
    zero.folder = dir;
    Halvorn::Log::SetChannel(0, zero);
    static std::string removeAtExit;
    removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      if (removeAtExit != "/tmp") std::filesystem::remove_all(removeAtExit, ec);
    });
    return dir;
  }();
  return folder;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines a C log file gained after Mark().
class LogLines {
 public:
  explicit LogLines(const char* file) : m_path(CLogFolder() + "/" + file) { Mark(); }
  void Mark() { m_from = ReadText(m_path).size(); }
  std::string New() const {
    const std::string all = ReadText(m_path);
    return all.size() > m_from ? all.substr(m_from) : std::string();
  }
  size_t Count(const std::string& what) const {
    const std::string text = New();
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
    return n;
  }

 private:
  std::string m_path;
  size_t m_from = 0;
};

}  // namespace httptest
