// What the stand-in agent does when no test scripted a reply: a small agent with games and jobs.
//
// Games: each has a uid, whether it is installed (GET "/game/UID" answers its status, else 404)
// and whether the games list names it. At first the agent knows "client" and "tessaline", neither
// installed: a fresh machine.
//
// Jobs: every operation the client starts (POST "/install", "/update", "/version",
// "/gamesession", "/backfill", "/register", DELETE "/game/UID") gets a job "/jobs/KIND/N" (N counts
// the jobs of the kind from 1), answered as {"response_uri": "/jobs/KIND/N"}. Each GET of a job
// answers the next reply of its kind's script (the last one again once the script is used up); a
// script entry is a JSON text, or a status, a blank and a body ("404 {}"). Serving the last entry
// has the job's effect:
//   install, update   the game is installed (with the folder of the install options)
//   uninstall         the game is not installed any more
//   register          the game is known and listed
// POST "/install" asks for install options (201 with the form) unless that is switched off; the
// options (POST to the job) are accepted (200) unless a refusal was queued, which answers 201 with
// the form and the "game_dir" section's "error" set. GET "/agent" with a token (the agent's update
// of itself) answers the "agent" script. A second POST "/gamesession" while a launch job of the
// game runs is refused with error 2410 (a conflict).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/agent/wire.h"

namespace test_agent {

struct JsonValue;

class AgentModel {
 public:
  AgentModel();

  // The reply to a request that passed the agent's checks and has no scripted reply.
  Reply Answer(const Request& request);

  // A game the agent knows (replacing what it knew of it).
  void AddGame(const std::string& uid, bool installed, bool listed = true);
  bool Installed(const std::string& uid) const;
  // The body GET "/game/UID" answers while the game is installed, replacing the one made from
  // its state ("" restores that).
  void SetGameStatus(const std::string& uid, const std::string& body);
  // The replies of a job kind ("install", "update", "agent", "version", "gamesession",
  // "uninstall", "backfill", "register"); an empty list restores the default script.
  void SetJobScript(const std::string& kind, std::vector<std::string> replies);
  // Whether POST "/install" asks for install options (default true).
  void SetInstallForm(bool wanted) { install_form_ = wanted; }
  // The form's text (a JSON object), replacing the default one.
  void SetForm(const std::string& form) { form_ = form; }
  // The next options POST is refused: the form comes back with this error in "game_dir".
  void QueueFormRefusal(int code) { refusals_.push_back(code); }
  void SetLaunchConflicts(bool refuse) { launch_conflicts_ = refuse; }
  // The folder the form proposes ("default", with "dirname" "Tessaline"), also the folder of
  // games installed from the start (default "/opt").
  void SetInstallRoot(const std::string& folder) { install_root_ = folder; }
  // Install options are accepted only once they say "finalized": until then the job answers
  // 201 with the form again, its choices filled from the options (as an agent that waits for
  // the user to confirm). Default: the first options are accepted.
  void SetRequireFinalized(bool required) { require_finalized_ = required; }
  // Called when an install or update job of a game ends, with the game's folder (a test puts
  // the program there).
  void SetInstallHook(std::function<void(const std::string& uid, const std::string& folder)> hook) {
    install_hook_ = std::move(hook);
  }
  // Called for a launch the agent accepts (POST "/gamesession"): it starts the game's program
  // with the launch arguments and answers its process id (0 when it did not start).
  using LaunchHook =
      std::function<int(const std::string& uid, const std::string& program, const std::vector<std::string>& arguments)>;
  void SetLaunchHook(LaunchHook hook) { launch_hook_ = std::move(hook); }
  // The path of the latest job of a kind ("" when none).
  std::string JobPath(const std::string& kind) const;

  // The default form, with the error of its "game_dir" section and the folder it names.
  static std::string DefaultForm(int game_dir_error = 0, const std::string& folder = "",
                                 const std::string& root = "/opt");
  // Replies as the agent gives them on the setup's road (a fresh model answering the requests of
  // an install, update, version check, launch, background download, registration, uninstall
  // and its own update), and the wrongly shaped ones tests script: (name, body) pairs. The seeds
  // of the client's reply-reader fuzz target.
  static std::vector<std::pair<std::string, std::string>> SampleReplies();

 private:
  struct Game {
    bool installed = false;
    bool listed = true;
    std::string folder;  // empty: the install root's "Tessaline"
    std::string local_version = "1.0.0.1";
    std::string current_version = "1.0.0.2";
    std::string branch = "main";
    std::string status;  // set by a test
  };
  struct Job {
    std::string kind;
    std::string uid;
    size_t next = 0;
    bool options_accepted = false;  // install: polled only after the options
    bool ended = false;
    std::string folder;  // install: from the options
    int pid = 0;         // gamesession: the process the launch hook started
    std::string program;
  };

  Reply NewJob(const std::string& kind, const std::string& uid, int status = 200, const std::string& extra = "");
  Reply PollJob(const std::string& path, Job& job);
  Reply PostToJob(const Request& request, Job& job);
  void EndJob(Job& job);
  std::string StatusOf(const std::string& uid, const Game& game) const;
  std::string GamesList() const;
  std::string FolderOf(const Game& game) const;
  // The form as the options fill it (the options that are not finalized yet).
  std::string FormFromOptions(const JsonValue& options) const;
  std::vector<std::string> Script(const std::string& kind, const std::string& uid) const;

  std::map<std::string, Game> games_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, std::string> latest_job_;
  std::map<std::string, std::vector<std::string>> scripts_;
  std::vector<int> refusals_;
  std::string form_;
  size_t agent_polls_ = 0;
  std::map<std::string, int> job_counts_;
  bool install_form_ = true;
  bool launch_conflicts_ = true;
  std::string install_root_ = "/opt";
  bool require_finalized_ = false;
  std::function<void(const std::string&, const std::string&)> install_hook_;
  LaunchHook launch_hook_;
};

}  // namespace test_agent
