#include "base/debug/error_report_attachments.h"

#include <mutex>

namespace Halvorn::Debug {

namespace {

struct AttachmentList {
  std::mutex lock;
  std::vector<std::string> paths;
};

// Never destroyed: threads still running while the process exits may add or read.
AttachmentList& List() {
  static AttachmentList* list = new AttachmentList;
  return *list;
}

}  // namespace

void ErrorReportAttachments::Add(const std::string& path) {
  AttachmentList& list = List();
  std::lock_guard<std::mutex> hold(list.lock);
  list.paths.push_back(path);
}

std::vector<std::string> ErrorReportAttachments::Get() {
  AttachmentList& list = List();
  std::lock_guard<std::mutex> hold(list.lock);
  return list.paths;
}

void ErrorReportAttachments::Clear() {
  AttachmentList& list = List();
  std::lock_guard<std::mutex> hold(list.lock);
  list.paths.clear();
}

}  // namespace Halvorn::Debug
