// The stand-in desktop application, built as "Tessaline". Copied into an install folder (and
// signed there by a test), it is what the setup starts at the end of its run.
//
// Each start writes one record beside the program, "Tessaline.launch-<pid>": its arguments
// (without the program path), each followed by a NUL, written whole (by rename), so that a test
// can count the starts and read each start's argv exactly. Then it ends with status 0.
//
// "Tessaline.cfg" beside it (optional, "key=value" lines): "stay_ms=N" keeps it running N ms
// (a desktop application still starting), "exit=N" ends with status N.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

std::string OwnFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.find_last_of('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::map<std::string, std::string> ReadConfig(const std::string& path) {
  std::map<std::string, std::string> config;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos && line[0] != '#') config[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = OwnFolder();
  std::string record;
  for (int i = 1; i < argc; ++i) {
    record += argv[i];
    record.push_back('\0');
  }
  const std::string name = folder + "/Tessaline.launch-" + std::to_string(getpid());
  {
    std::ofstream out(name + ".tmp", std::ios::binary | std::ios::trunc);
    out << record;
  }
  std::rename((name + ".tmp").c_str(), name.c_str());

  std::map<std::string, std::string> config = ReadConfig(folder + "/Tessaline.cfg");
  if (config.count("stay_ms")) usleep(static_cast<useconds_t>(std::atoi(config["stay_ms"].c_str())) * 1000);
  return config.count("exit") ? std::atoi(config["exit"].c_str()) : 0;
}
