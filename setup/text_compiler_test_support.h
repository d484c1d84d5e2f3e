#pragma once

// Helpers for tests that run the text compiler on fixture sources in a temporary folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace Wickstart::testing_support {

inline std::string SourceDir() {
  const char* dir = std::getenv("CORVALE_SOURCE_DIR");
  return dir ? dir : CORVALE_TEST_SOURCE_DIR;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A JSON string literal.
inline std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A fresh temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "texts-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ToolResult {
  int status;
  std::string errors;
};

// Runs the text compiler with the arguments (already quoted for the shell).
inline ToolResult RunTextCompiler(const TempDir& dir, const std::string& arguments) {
  const std::filesystem::path errors = dir.path() / "tool-errors.txt";
  const std::string command =
      "python3 '" + SourceDir() + "/setup/tools/text_compiler.py' " + arguments + " 2>'" + errors.string() + "'";
  const int status = std::system(command.c_str());
  return {status, ReadFile(errors)};
}

}  // namespace Wickstart::testing_support
