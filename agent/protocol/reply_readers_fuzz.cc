// Every reader of the agent's replies over whatever arrives as a reply object: nothing may throw
// or crash, merging a reply twice changes nothing the second time, and the bodies written from
// what was read are JSON the client itself can read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/protocol/reply_readers.h"
#include "agent/protocol/request_bodies.h"
#include "base/json/reader.h"

namespace {

void MustRead(const std::string& body) {
  json::Object object;
  try {
    json::Reader::Read(body, object);
  } catch (const std::exception&) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::Object reply;
  try {
    json::Reader::Read(std::string(reinterpret_cast<const char*>(data), size), reply);
  } catch (const std::exception&) {
    return 0;
  }
  Agent::ReadErrorDetails(reply);
  Agent::ReadTrimmedErrorMessage(reply);
  Agent::ReadGamesList(reply);

  Agent::GameStatus status;
  Agent::ReadGameStatus(reply, status);
  Agent::GameStatus merged = status;
  Agent::MergeGameStatus(reply, merged);
  if (Agent::MergeGameStatus(reply, merged)) __builtin_trap();

  Agent::InstallProgressValues progress;
  Agent::MergeProgress(reply, progress);
  if (Agent::MergeProgress(reply, progress)) __builtin_trap();

  Agent::OperationLinks links;
  Agent::ReadOperationLinks(reply, &links);
  Agent::InstallFormValues form;
  Agent::ReadInstallForm(reply, form);
  json::Object wrapped;
  wrapped["form"] = reply;
  Agent::ReadInstallForm(wrapped, form);
  std::vector<Agent::GameSessionRef> sessions;
  Agent::ReadGameSessions(reply, &sessions);
  for (const Agent::GameSessionRef& session : sessions) {
    if (session->process_id <= 0) __builtin_trap();
    MustRead(Agent::LaunchBody(session->launch_path, session->arguments));
  }

  Agent::LocalRequestInfo settings;
  Agent::MergeInstallSettings(reply, settings);
  MustRead(Agent::InstallSettingsBody(settings));
  MustRead(Agent::RegistrationBody(reply, status.branch, true));
  MustRead(Agent::FreshInstallBody(status.install_folder, status.local_version, status.current_version, 0,
                                   status.selected_locale));
  return 0;
}
