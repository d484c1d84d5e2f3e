/*
 * Answers the agent protocol from memory: Answer picks a reply by path and method, and work that
 * would take time becomes a job stored under a path such as "/jobs/install/1", which the client
 * polls. PollJob hands out one reply of the job's script per poll, so progress depends on the
 * number of requests and not on a clock. The poll that gives the last reply also runs EndJob,
 * where installs, updates, removals and registrations take effect on the games. Game and job
 * records are shared by these methods, which take no lock themselves.
 */
#include "testing/agent/agent_model.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "testing/agent/mini_json.h"

namespace test_agent {

namespace {

Reply MakeReply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// A script entry: a JSON text (status 200), or a status, a blank and the body ("404 {}").
Reply ScriptReply(const std::string& entry) {
  // The size test comes first so that index 3 exists and a body follows the blank. "404 {}"
  // becomes status 404 with body "{}", while a JSON text starts with a brace and falls through to
  // status 200.
  if (entry.size() > 4 && std::isdigit(static_cast<unsigned char>(entry[0])) && entry[3] == ' ') {
    return MakeReply(std::atoi(entry.substr(0, 3).c_str()), entry.substr(4));
  }
  return MakeReply(200, entry);
}

// The last path segment after a prefix ("/game/" + uid), "" when the path is something else.
std::string After(const std::string& path, const std::string& prefix) {
  // "/game/g1" with prefix "/game/" gives "g1". "/game/g1/x" and a bare "/game/" both give "", so
  // callers can take an empty result as no match.
  if (path.compare(0, prefix.size(), prefix) != 0) return std::string();
  const std::string rest = path.substr(prefix.size());
  return rest.find('/') == std::string::npos ? rest : std::string();
}

// Takes progress as a fraction from 0 to 1 and derives the other figures from it: 0.5 gives
// playable_progress 1, 250000000 bytes remaining, and times of 20 and 10. The object is left open
// in the buffer so that extra fields can follow; extra must therefore begin with a comma.
std::string ProgressReply(int state, double progress, const std::string& extra = "") {
  char text[256];
  std::snprintf(text, sizeof(text),
                "{\"state\":%d,\"progress\":%g,\"playable_progress\":%g,\"download_rate\":2000000,"
                "\"download_remaining\":%lld,\"size\":500000000,\"time_complete\":%d,\"time_playable\":%d",
                state, progress, progress > 0.5 ? 1.0 : progress * 2,
                static_cast<long long>((1.0 - progress) * 500000000), static_cast<int>((1.0 - progress) * 40),
                static_cast<int>((1.0 - progress) * 20));
  return std::string(text) + extra + "}";
}

}  // namespace

AgentModel::AgentModel() {
  // Naming a key is enough to create its entry with Game's default values.
  games_["client"];
  games_["tessaline"];
}

void AgentModel::AddGame(const std::string& uid, bool installed, bool listed) {
  Game& game = games_[uid];
  // A uid added before loses its earlier folder, status text and branch, so adding it twice is the
  // same as adding it once.
  game = Game();
  game.installed = installed;
  game.listed = listed;
}

bool AgentModel::Installed(const std::string& uid) const {
  auto it = games_.find(uid);
  return it != games_.end() && it->second.installed;
}

// Creates the game when the uid is new. An empty body brings back the status that StatusOf builds.
void AgentModel::SetGameStatus(const std::string& uid, const std::string& body) { games_[uid].status = body; }

void AgentModel::SetJobScript(const std::string& kind, std::vector<std::string> replies) {
  // Polls look the script up afresh, so a change also reaches jobs already under way. An empty
  // list restores the built-in replies, but for "gamesession" the mere presence of the key stops
  // PollJob from reporting a started program's pid.
  scripts_[kind] = std::move(replies);
}

std::string AgentModel::JobPath(const std::string& kind) const {
  auto it = latest_job_.find(kind);
  return it == latest_job_.end() ? std::string() : it->second;
}

// The error number and the folder go into the form's "game_dir" part, so a refused folder comes
// back beside its error; root is the folder the form proposes.
std::string AgentModel::DefaultForm(int game_dir_error, const std::string& folder, const std::string& root) {
  return "{\"eula\":{\"url\":\"https://eula.invalid/tessaline\",\"eula\":false,\"error\":0},"
         "\"tome_path\":{\"tome_path\":\"\",\"tome_dir\":\"\",\"tome_torrent\":\"\",\"error\":0},"
         "\"game_dir\":{\"default\":" +
         JsonQuote(root) + ",\"dirname\":\"Tessaline\",\"game_dir\":" + JsonQuote(folder) +
         ",\"error\":" + std::to_string(game_dir_error) +
         ",\"warning\":0,\"replace_install\":false,\"required_space_info\":{\"size\":524288000,\"state\":1009}},"
         "\"language\":{\"default\":[\"enUS\"],\"list\":[\"deDE\",\"enUS\",\"frFR\"],\"language\":[],\"error\":0},"
         "\"authentication_key\":{\"url\":[],\"authentication_key\":\"\",\"error\":0},"
         "\"finalized\":false}";
}

// The result has at least one entry in every case, which PollJob and Answer need because they
// index with size() - 1. A non-empty script that was set wins over the built-in ones.
std::vector<std::string> AgentModel::Script(const std::string& kind, const std::string& uid) const {
  auto it = scripts_.find(kind);
  if (it != scripts_.end() && !it->second.empty()) return it->second;
  if (kind == "install") {
    return {ProgressReply(1001, 0.1), ProgressReply(1003, 0.4), ProgressReply(1002, 0.7, ",\"playable\":true"),
            ProgressReply(1004, 1, ",\"current_version\":\"1.0.0.2\"")};
  }
  if (kind == "update") {
    return {ProgressReply(1001, 0.5), ProgressReply(1200, 1, ",\"current_version\":\"1.0.0.2\"")};
  }
  if (kind == "agent") return {ProgressReply(1001, 0.3), ProgressReply(1003, 0.6), ProgressReply(1004, 1)};
  if (kind == "version") {
    return {"{\"state\":1004,\"playable\":true,\"local_version\":\"1.0.0.1\",\"needs_rebase\":false}"};
  }
  if (kind == "gamesession") {
    return {"{\"s1\":{\"pid\":4242,\"launch_path\":\"/opt/Tessaline/Tessaline\",\"launch_arguments\":\"--agent\"}}",
            "{}"};
  }
  if (kind == "uninstall") return {"{\"uninstall_complete\":false}", "{\"uninstall_complete\":true}"};
  if (kind == "backfill") return {ProgressReply(1001, 0.5), ProgressReply(1009, 1)};
  if (kind == "register") {
    return {"{\"status\":1008}", "{\"status\":1009,\"result_uri\":" + JsonQuote("/game/" + uid) + "}"};
  }
  return {"{}"};
}

std::string AgentModel::StatusOf(const std::string& uid, const Game& game) const {
  // A status text that was set is sent as it stands, without being parsed or merged with the
  // game's fields.
  if (!game.status.empty()) return game.status;
  (void)uid;
  return "{\"install_dir\":" + JsonQuote(FolderOf(game)) + ",\"local_version\":" + JsonQuote(game.local_version) +
         ",\"current_version\":" + JsonQuote(game.current_version) +
         ",\"playable\":true,\"update_method\":\"client update\",\"update_progress\":1,\"branch\":" +
         JsonQuote(game.branch) +
         ",\"supports_multibox\":false,\"selected_locale\":\"enUS\",\"display_locales\":[\"enUS\"],"
         "\"installed_locales\":[\"enUS\"],\"download_complete\":true,\"patch_application_complete\":true,"
         "\"background_download_available\":true,\"background_download_complete\":false,"
         "\"needs_rebase\":false,\"last_played\":0,"
         "\"binaries\":{\"game\":{\"relative_path\":\"Tessaline\",\"relative_path_64\":\"Tessaline\","
         "\"launch_arguments\":[\"--agent-launched\"]}},"
         "\"binary_launch_path\":\"Tessaline\",\"binary_launch_path64\":\"Tessaline\",\"launch_arguments\":[],"
         "\"shared_container_info\":{\"subpath\":\"\",\"uids\":[]}}";
}

std::string AgentModel::FolderOf(const Game& game) const {
  // A game without a folder of its own follows the install root, so changing the root later moves
  // it too.
  return game.folder.empty() ? install_root_ + "/Tessaline" : game.folder;
}

// Returns the client's own choices in a form that still says "finalized" false, which asks the
// client to send them once more as final.
std::string AgentModel::FormFromOptions(const JsonValue& options) const {
  const std::vector<std::string> languages = options.Strings("language");
  std::string chosen = "[";
  // The text starts as "[", so a size above 1 means that an entry is already there and a comma is
  // due.
  for (const std::string& language : languages) chosen += (chosen.size() > 1 ? "," : "") + JsonQuote(language);
  chosen += "]";
  return "{\"eula\":{\"url\":\"https://eula.invalid/tessaline\",\"eula\":" +
         std::string(options.Bool("eula") ? "true" : "false") +
         ",\"error\":0},"
         "\"tome_path\":{\"tome_path\":\"\",\"tome_dir\":\"\",\"tome_torrent\":\"\",\"error\":0},"
         "\"game_dir\":{\"default\":" +
         JsonQuote(install_root_) + ",\"dirname\":\"Tessaline\",\"game_dir\":" + JsonQuote(options.String("game_dir")) +
         ",\"error\":0,\"warning\":0,\"replace_install\":false,\"required_space_info\":{\"size\":524288000,"
         "\"state\":1009}},"
         "\"language\":{\"default\":[\"enUS\"],\"list\":[\"deDE\",\"enUS\",\"frFR\"],\"language\":" +
         chosen +
         ",\"error\":0},"
         "\"authentication_key\":{\"url\":[],\"authentication_key\":\"\",\"error\":0},"
         "\"finalized\":false}";
}

std::string AgentModel::GamesList() const {
  std::string out = "{";
  for (const auto& [uid, game] : games_) {
    if (!game.listed) continue;
    // The comma depends on what has been written, not on the position in the map, because unlisted
    // games are skipped.
    if (out.size() > 1) out += ",";
    out += JsonQuote(uid) + ":{\"link\":" + JsonQuote("/game/" + uid) + "}";
  }
  return out + "}";
}

// Numbers count up separately for each kind, so the first update is "/jobs/update/1" even after
// several installs. The new path is also kept as the latest of its kind, which lets callers reach
// the job through JobPath straight afterwards. As in ProgressReply, extra begins with a comma.
Reply AgentModel::NewJob(const std::string& kind, const std::string& uid, int status, const std::string& extra) {
  const std::string path = "/jobs/" + kind + "/" + std::to_string(++job_counts_[kind]);
  Job& job = jobs_[path];
  job.kind = kind;
  job.uid = uid;
  latest_job_[kind] = path;
  return MakeReply(status, "{\"response_uri\":" + JsonQuote(path) + extra + "}");
}

void AgentModel::EndJob(Job& job) {
  // Polls after the last reply come here again; without this test the install hook would run once
  // more on each of them.
  if (job.ended) return;
  job.ended = true;
  Game& game = games_[job.uid];
  if (job.kind == "install" || job.kind == "update") {
    game.installed = true;
    game.listed = true;
    // Comes before the hook, which is given FolderOf(game) and would otherwise get the old folder.
    if (!job.folder.empty()) game.folder = job.folder;
    if (job.kind == "update") game.local_version = game.current_version;
    if (install_hook_) install_hook_(job.uid, FolderOf(game));
  } else if (job.kind == "uninstall") {
    // The game stays in the games list, but its status request now answers 404.
    game.installed = false;
  } else if (job.kind == "register") {
    game.listed = true;
  }
}

Reply AgentModel::PollJob(const std::string& path, Job& job) {
  (void)path;
  // Waiting here leaves job.next alone, so the first poll after acceptance gets the first progress
  // reply.
  if (job.kind == "install" && !job.options_accepted) {
    // Still waiting for the install options.
    return MakeReply(201, "{\"form\":" + (form_.empty() ? DefaultForm(0, "", install_root_) : form_) + "}");
  }
  // Applies when the launch hook returned a process id and no script was set; with pid 0 the job
  // uses the built-in session replies. The end comes with the second poll, without looking at the
  // process.
  if (job.kind == "gamesession" && job.pid != 0 && scripts_.count("gamesession") == 0) {
    // The session of the program the agent started, then none (it ended).
    if (job.next++ == 0) {
      return MakeReply(200, "{\"s1\":{\"pid\":" + std::to_string(job.pid) +
                                ",\"launch_path\":" + JsonQuote(job.program) + ",\"launch_arguments\":\"\"}}");
    }
    EndJob(job);
    return MakeReply(200, "{}");
  }
  const std::vector<std::string> script = Script(job.kind, job.uid);
  // Stays on the last entry once the script is used up: with four entries, polls one to four read
  // indexes 0 to 3, and a fifth reads 3 again.
  const size_t at = job.next < script.size() ? job.next : script.size() - 1;
  ++job.next;
  // Done before the reply goes out, so a client that sees the final state and asks for the game at
  // once finds it changed.
  if (at + 1 == script.size()) EndJob(job);
  return ScriptReply(script[at]);
}

Reply AgentModel::PostToJob(const Request& request, Job& job) {
  if (job.kind != "install") return MakeReply(200, "{}");
  JsonValue options;
  if (!ParseJson(request.body, &options) || options.kind != JsonValue::kObject) {
    return MakeReply(400, "{\"error_msg\":\"install options are no JSON object\"}");
  }
  const std::string folder = options.String("game_dir");
  // Each post of options uses up one queued refusal, oldest first, and this comes before the check
  // for "finalized". The job stays unaccepted, so the client can post again.
  if (!refusals_.empty()) {
    const int code = refusals_.front();
    refusals_.erase(refusals_.begin());
    return MakeReply(201, "{\"form\":" + DefaultForm(code, folder, install_root_) + "}");
  }
  if (require_finalized_ && !options.Bool("finalized"))
    return MakeReply(201, "{\"form\":" + FormFromOptions(options) + "}");
  // Kept with the job until EndJob passes it to the game, so the reported folder does not change
  // while the install is still running.
  job.folder = folder;
  job.options_accepted = true;
  return MakeReply(200, "{}");
}

Reply AgentModel::Answer(const Request& request) {
  // Without a '?' find returns npos, and substr then keeps the whole path.
  const std::string path = request.path.substr(0, request.path.find('?'));
  const std::string& method = request.method;
  JsonValue body;
  // The result is not checked, since many requests have no body; the uid then falls back to
  // "tessaline".
  ParseJson(request.body, &body);
  const std::string uid = body.String("uid", "tessaline");

  if (path == "/agent") {
    if (method == "GET") {
      const std::vector<std::string> script = Script("agent", "");
      // Same clamping as in PollJob, but the counter belongs to the model, so the agent's own
      // progress does not start again for a new client.
      const size_t at = agent_polls_ < script.size() ? agent_polls_ : script.size() - 1;
      ++agent_polls_;
      return ScriptReply(script[at]);
    }
    return MakeReply(200, "{}");  // the opt-in, the goodbye
  }
  if (path == "/game" && method == "GET") return MakeReply(200, GamesList());
  if (const std::string game_uid = After(path, "/game/"); !game_uid.empty()) {
    auto it = games_.find(game_uid);
    const bool installed = it != games_.end() && it->second.installed;
    if (method == "GET") return installed ? MakeReply(200, StatusOf(game_uid, it->second)) : MakeReply(404, "{}");
    if (method == "POST") {
      // Works for an unknown uid too, which it creates; a body without a branch keeps the present
      // one.
      games_[game_uid].branch = body.String("branch", games_[game_uid].branch);
      return MakeReply(200, "{}");
    }
    if (method == "DELETE") return installed ? NewJob("uninstall", game_uid) : MakeReply(404, "{}");
  }
  if (!After(path, "/install/").empty() && method == "DELETE") return MakeReply(200, "{}");
  if (method == "POST") {
    if (path == "/install") {
      if (!install_form_) {
        Reply reply = NewJob("install", uid);
        // With the form turned off no options will be posted, and PollJob would otherwise answer
        // with the form for ever.
        jobs_[JobPath("install")].options_accepted = true;
        return reply;
      }
      return NewJob("install", uid, 201, ",\"form\":" + (form_.empty() ? DefaultForm(0, "", install_root_) : form_));
    }
    if (path == "/update") {
      Reply reply = NewJob("update", uid);
      jobs_[JobPath("update")].options_accepted = true;
      return reply;
    }
    if (path == "/version") return NewJob("version", uid);
    if (path == "/gamesession") {
      // A session counts as running until it has been polled to its end or deleted. The refusal
      // has status 200, with the error and the running job's path in the body.
      if (launch_conflicts_) {
        for (const auto& [job_path, job] : jobs_) {
          if (job.kind == "gamesession" && job.uid == uid && !job.ended) {
            return MakeReply(200, "{\"error\":2410,\"error_details\":{\"running\":" + JsonQuote(job_path) + "}}");
          }
        }
      }
      Reply reply = NewJob("gamesession", uid);
      if (launch_hook_) {
        // NewJob has to come first, because JobPath must name this launch and not the one before
        // it.
        Job& job = jobs_[JobPath("gamesession")];
        job.program = FolderOf(games_[uid]) + "/Tessaline";
        job.pid = launch_hook_(uid, job.program, body.Strings("launch_arguments"));
      }
      return reply;
    }
    if (path == "/backfill") return NewJob("backfill", uid);
    if (path == "/register") return NewJob("register", uid);
    if (path == "/createshortcut") return MakeReply(200, "{}");
  }
  auto job = jobs_.find(path);
  if (job != jobs_.end()) {
    if (method == "GET") return PollJob(path, job->second);
    if (method == "POST") return PostToJob(request, job->second);
    if (method == "DELETE") {
      // Sets the flag without calling EndJob, so a cancelled install changes no game, and later
      // polls cannot complete it either.
      job->second.ended = true;
      return MakeReply(200, "{}");
    }
  }
  return MakeReply(404, "{}");
}

std::vector<std::pair<std::string, std::string>> AgentModel::SampleReplies() {
  AgentModel model;
  model.AddGame("g1", true);
  // Makes the first post of install options below come back as a form with error 801; the second
  // is accepted.
  model.QueueFormRefusal(801);
  std::vector<std::pair<std::string, std::string>> out;
  int n = 0;
  const auto ask = [&](const std::string& name, const std::string& method, const std::string& path,
                       const std::string& body = "", int times = 1) {
    for (int i = 0; i < times; ++i) {
      Request request;
      request.method = method;
      request.path = path;
      request.body = body;
      char prefix[16];
      // The running number keeps repeated requests apart and in order: the three agent polls
      // become "03-agent-progress" to "05-agent-progress".
      std::snprintf(prefix, sizeof(prefix), "%02d-", ++n);
      out.emplace_back(prefix + name, model.Answer(request).body);
    }
  };
  ask("games", "GET", "/game");
  ask("status", "GET", "/game/g1");
  ask("agent-progress", "GET", "/agent", "", 3);
  ask("register", "POST", "/register", R"({"install_dir":"/opt/T","uid":"tessaline"})");
  ask("register-progress", "GET", "/jobs/register/1", "", 2);
  ask("install-form", "POST", "/install", R"({"uid":"tessaline"})");
  ask("install-refused", "POST", "/jobs/install/1", R"({"game_dir":"/x"})");
  ask("install-accepted", "POST", "/jobs/install/1", R"({"game_dir":"/opt/Tessaline"})");
  // Four polls match the four built-in install replies, so the last one completes the job.
  ask("install-progress", "GET", "/jobs/install/1", "", 4);
  ask("update", "POST", "/update", R"({"uid":"g1"})");
  ask("update-progress", "GET", "/jobs/update/1", "", 2);
  ask("version", "POST", "/version", R"({"uid":"g1"})");
  ask("version-progress", "GET", "/jobs/version/1");
  ask("launch", "POST", "/gamesession", R"({"uid":"g1"})");
  // Has to precede the session polls, which end the first launch and with it the conflict.
  ask("launch-conflict", "POST", "/gamesession", R"({"uid":"g1"})");
  ask("sessions", "GET", "/jobs/gamesession/1", "", 2);
  ask("backfill", "POST", "/backfill", R"({"uid":"g1","background_download":true})");
  ask("backfill-progress", "GET", "/jobs/backfill/1", "", 2);
  // Comes last for g1, since a game that is no longer installed answers 404.
  ask("uninstall", "DELETE", "/game/g1");
  ask("uninstall-progress", "GET", "/jobs/uninstall/1", "", 2);
  // Bodies written by hand instead of taken from Answer: errors with details, partial forms, and
  // values of an unexpected type, such as a number in place of a session object.
  const std::pair<const char*, const char*> shaped[] = {
      {"error-2600", R"({"error":2600,"error_message":"  Disk removed \n","error_details":{"drive":"D"}})"},
      {"impediment", R"({"state":1001,"error":801,"paused":true,"error_details":{"a":"b"}})"},
      {"operations", R"({"playable":true,"operations":[{"install":"/jobs/install/1"},{"x":5},{}]})"},
      {"operations-mistyped", R"({"operations":[1]})"},
      {"sessions-mistyped", R"({"s1":5,"s2":{"pid":0}})"},
      {"form-mistyped", R"({"response_uri":"/jobs/1","form":[1]})"},
      {"form-partial", R"({"form":{"eula":{"eula":true},"tome_path":{},"game_dir":{"game_dir":"/g"}}})"},
      {"binaries", R"({"binary_launch_path64":"x64","binaries":{"game":{"relative_path":"g"},"t":3}})"},
      {"settings", R"({"game_dir":"/g","add_language":"deDE","tome_path":"/t","force_interrupt":true})"},
  };
  for (const auto& [name, body] : shaped) out.emplace_back(name, body);
  return out;
}

}  // namespace test_agent
