/*
 * Identifies the process behind a listening loopback port by narrowing a set of socket inodes. A
 * trial connect rules out a dead port, the kernel's socket tables then give the inodes that listen
 * there, and a walk over /proc looks for them among the descriptors of processes running the
 * agent's file. One owner must hold the whole set before its image goes to the signature check,
 * which comes last. Nothing is kept between calls, so a result describes the moment of the call.
 */
#include "agent/server/listener_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/process/code_signature.h"

namespace Agent {

namespace {

// Compared as text with the state column, which the kernel prints as two upper-case hex digits.
constexpr char kListenState[] = "0A";

// Whether a local address of /proc/net/tcp{,6} is one a connection to 127.0.0.1 can reach.
bool ReachesLoopback(const std::string& address) {
  static const char* const kAddresses[] = {
      "0100007F",                          // 127.0.0.1
      "00000000",                          // 0.0.0.0
      "00000000000000000000000000000000",  // ::, dual stack
      "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
  };
  for (const char* a : kAddresses) {
    if (strcasecmp(address.c_str(), a) == 0) return true;
  }
  return false;
}

// The inodes of the sockets listening on the port.
std::set<unsigned long> ListeningInodes(int port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // The inode is the tenth field: the two queue sizes are joined by a colon into one word, and
      // so are the timer's two values. A line that breaks off earlier is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const size_t colon = local.find(':');
      if (colon == std::string::npos || state != kListenState) continue;
      // The port is hexadecimal: in "0100007F:1F90" the part after the colon is 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (!ReachesLoopback(local.substr(0, colon))) continue;
      inodes.insert(inode);
    }
  }
  return inodes;
}

// Picks the process folders out of /proc and the descriptors out of an fd folder, passing over "."
// and "..". An empty text is no number.
bool IsDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

// The socket inodes among the process's open descriptors that are in `wanted`.
std::set<unsigned long> HeldInodes(const std::string& pid, const std::set<unsigned long>& wanted) {
  std::set<unsigned long> held;
  const std::string folder = "/proc/" + pid + "/fd";
  DIR* dir = opendir(folder.c_str());
  // The process may have ended since it was listed, or its descriptors may be closed to this user;
  // both count as holding nothing.
  if (dir == nullptr) return held;
  while (dirent* entry = readdir(dir)) {
    if (!IsDigits(entry->d_name)) continue;
    char target[64];
    // readlinkat writes no terminating NUL, so one byte is kept back for it. A socket link needs
    // at most 29 characters, so a target cut short here is not one of those sought.
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && wanted.count(inode)) held.insert(inode);
  }
  closedir(dir);
  return held;
}

// Whether a connect to 127.0.0.1:port is accepted (loopback answers a connect at once).
bool AcceptsConnections(int port) {
  // Without this the cast to 16 bits below would wrap: 65616 would probe port 80.
  if (port <= 0 || port > 65535) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: the tables decide
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read before close can change it. Only a plain refusal counts as "nobody there"; other
  // failures leave the decision to the tables.
  const bool refused =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  close(fd);
  return !refused;
}

}  // namespace

int FindAgentListener(int port, const std::string& agent_path, std::string* reason) {
  std::string ignored;
  // Lets the failure paths write a reason without testing for null. On success the caller's text
  // stays as it was.
  std::string& why = reason ? *reason : ignored;
  struct stat agent {};
  if (stat(agent_path.c_str(), &agent) != 0) {
    why = "the agent executable is missing";
    return -1;
  }
  // A refused loopback connect says at once that nothing listens; the socket tables (whose
  // reading walks every connection of the machine) are read only when something may.
  if (!AcceptsConnections(port)) {
    why = "nothing listens on the port";
    return -1;
  }
  const std::set<unsigned long> listening = ListeningInodes(port);
  if (listening.empty()) {
    why = "nothing listens on the port";
    return -1;
  }
  std::set<unsigned long> found;
  int owner = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    why = "the process list cannot be read";
    return -1;
  }
  while (dirent* entry = readdir(proc)) {
    if (!IsDigits(entry->d_name)) continue;
    struct stat image {};
    const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    // stat follows the exe link to the running file, so the comparison is by device and inode and
    // a different spelling of the path does not matter. Processes whose link cannot be followed
    // are passed over.
    if (stat(exe.c_str(), &image) != 0 || image.st_dev != agent.st_dev || image.st_ino != agent.st_ino) continue;
    const std::set<unsigned long> held = HeldInodes(entry->d_name, listening);
    if (held.empty()) continue;
    const int pid = std::atoi(entry->d_name);
    // A second process with the same executable and one of these sockets, such as a forked child
    // that inherited it, leaves no single owner to name.
    if (owner != -1 && owner != pid) {
      closedir(proc);
      why = "several processes listen on the port";
      return -1;
    }
    owner = pid;
    found.insert(held.begin(), held.end());
  }
  closedir(proc);
  // HeldInodes returns members of `listening` only, so equality means that the owner holds them
  // all. With 501 and 502 listening and only 501 held by the agent, the port is refused.
  if (owner == -1 || found != listening) {
    why = "the port is held by another program";
    return -1;
  }
  const std::string exe = "/proc/" + std::to_string(owner) + "/exe";
  // The signature is read through a descriptor of the running image, not through agent_path, which
  // may name a new file by now.
  const int fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "the agent's image cannot be read";
    return -1;
  }
  const Halvorn::Process::SignatureCheck check = Halvorn::Process::VerifyCodeSignatureFd(fd);
  close(fd);
  if (check.status != Halvorn::Process::SIGNATURE_VALID) {
    why = "the agent's code signature is refused (status " + std::to_string(check.status) + ")";
    return -1;
  }
  return owner;
}

}  // namespace Agent
