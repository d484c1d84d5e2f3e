/*
 * Serves a tree's product files from memory through a loopback collector, with replies that tests
 * can swap in for single paths. Loading reads the files into files_, while overrides_ holds the
 * replies set for chosen paths. Apply merges the two into the reply the server gives for a path,
 * so a change to either map takes effect only once Apply has run for that path. One mutex guards
 * both maps; it is not recursive and Apply locks it, so callers must release it first. Altered
 * tables and blobs start from the tree's file, not from the override in force.
 */
#include "testing/patch-service/patch_service.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace patchservice {

namespace {

namespace fs = std::filesystem;

// The files a product's folder may hold, as the patch service names them.
const char* const kServiceFiles[] = {"versions", "cdns", "blobs", "blob/game", "blob/install"};

// Binary mode keeps the line ends and length found on disk, which the digest of a served blob
// depends on. A file that cannot be opened throws instead of passing for an empty one.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("patch-service: cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

collector::Reply Ok(std::string body) {
  return collector::Reply(200, {{"Content-Type", "text/plain"}}, std::move(body));
}

}  // namespace

std::string DropRows(const std::string& table, const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    // One past the newline, or the end of the text when the last line has none, so kept lines are
    // copied with their own line ends.
    end = end == std::string::npos ? table.size() : end + 1;
    const std::string line = table.substr(start, end - start);
    std::string first = line.substr(0, line.find_first_of("|\r\n"));
    if (line.compare(0, 2, "##") == 0 || first != name) out += line;
    start = end;
  }
  return out;
}

PatchService::PatchService(std::string tree) : tree_(std::move(tree)) {
  server_.SetDefaultReply(collector::Reply(404));
  Load();
}

PatchService::~PatchService() = default;

std::string PatchService::BaseUrl(const std::string& region) const {
  return "http://" + region + ".localhost:" + std::to_string(port());
}

std::vector<std::string> PatchService::Products() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> products;
  for (const auto& [path, body] : files_) {
    // In "/agent/versions" the second slash is at 6, so 5 characters from 1 give "agent". The
    // sorted map keeps one product's paths together, so comparing with the last entry is enough to
    // skip repeats.
    const std::string product = path.substr(1, path.find('/', 1) - 1);
    if (products.empty() || products.back() != product) products.push_back(product);
  }
  return products;
}

void PatchService::Reload() { Load(); }

void PatchService::Load() {
  // Filled apart from files_, so a read that throws leaves the current files as they were.
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(tree_, error)) {
    if (!entry.is_directory() || !fs::is_regular_file(entry.path() / "versions")) continue;
    const std::string product = entry.path().filename().string();
    for (const char* name : kServiceFiles) {
      const fs::path file = entry.path() / name;
      if (fs::is_regular_file(file)) files["/" + product + "/" + name] = ReadWhole(file);
    }
  }
  if (error) throw std::runtime_error("patch-service: cannot list " + tree_ + ": " + error.message());
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files_ = std::move(files);
    for (const auto& [path, body] : files_) paths.push_back(path);
    for (const auto& [path, reply] : overrides_) paths.push_back(path);
  }
  for (const std::string& path : paths) Apply(path);
}

// An override wins over the tree's file, and a path with neither gets 404. The map keeps its own
// reply and the server gets a copy, so a later Apply can use it again.
void PatchService::Apply(const std::string& path) {
  collector::Reply reply(404);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto override_it = overrides_.find(path);
    auto file = files_.find(path);
    if (override_it != overrides_.end()) {
      reply = *override_it->second;
    } else if (file != files_.end()) {
      reply = Ok(file->second);
    }
  }
  server_.SetReply(path, std::move(reply));
}

std::string PatchService::FileBody(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second;
}

void PatchService::Stall(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[path] = std::make_unique<collector::Reply>(collector::Reply::Stall());
  }
  Apply(path);
}

void PatchService::CutShort(const std::string& path) {
  std::string body = FileBody(path);
  // An empty body would arrive complete, with nothing to cut. The substitute is 35 bytes long: 35
  // are announced and 17 sent.
  if (body.size() < 2) body = "Region!STRING:0|BuildConfig!HEX:16\n";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[path] = std::make_unique<collector::Reply>(
        collector::Reply::Raw(head + body.substr(0, body.size() / 2), collector::Reply::Then::kClose));
  }
  Apply(path);
}

void PatchService::Status(const std::string& path, int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[path] = std::make_unique<collector::Reply>(status);
  }
  Apply(path);
}

void PatchService::Serve(const std::string& path, std::string body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[path] = std::make_unique<collector::Reply>(Ok(std::move(body)));
  }
  Apply(path);
}

void PatchService::Restore(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.erase(path);
  }
  Apply(path);
}

void PatchService::CorruptBlob(const std::string& product) {
  const std::string path = "/" + product + "/blob/game";
  std::string body = FileBody(path);
  if (body.empty()) throw std::runtime_error("patch-service: " + product + " has no product configuration");
  // Still the same configuration to a reader: only the digest tells.
  body += ' ';
  Serve(path, std::move(body));
}

void PatchService::WithoutRow(const std::string& product, const std::string& table, const std::string& name) {
  const std::string path = "/" + product + "/" + table;
  // Each call begins with the full table, so a second call for the same table brings back the row
  // the first one dropped. The result is a fixed copy, which Reload does not refresh.
  Serve(path, DropRows(FileBody(path), name));
}

void PatchService::Refuse(bool refuse) {
  server_.SetMisbehaviour(refuse ? collector::Misbehaviour::kRefuse : collector::Misbehaviour::kNone);
}

size_t PatchService::RequestCount(const std::string& path) const {
  size_t count = 0;
  for (const collector::Request& r : server_.Requests()) count += r.path == path;
  return count;
}

}  // namespace patchservice
