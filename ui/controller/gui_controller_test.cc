/*
 * Exercises the controller without a real window, bootstrap or clock. RecordingController counts
 * the window operations, and the fake links record what reaches the bootstrap and analytics and
 * let a test move time by hand. Most tests make a controller, post something as another thread
 * would, call Tick and check the state, the widgets or the recorded calls. Since a tick applies
 * requests before it runs closures, a state requested by a closure needs a second tick to show.
 */
#include "ui/controller/gui_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/log/log.h"
#include "base/log/log_test_util.h"
#include "ui/controller/controller_test_support.h"
#include "ui/draw/font.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"

namespace Wickstart {
namespace {

using ui::test::FakeLinks;

// The controller with its window operations recorded instead of done.
class RecordingController : public GuiController {
 public:
  explicit RecordingController(ControllerLinks links) : GuiController(std::move(links)) {}
  void ResizeToScreen() override { ++resizes; }
  // Records the starting path before it is overwritten. An empty folder_answer plays the user
  // cancelling the dialog, and path is then left untouched.
  bool ChooseFolder(std::string& path, const std::string& folder_name) override {
    chooser_start = path;
    if (!folder_answer) return false;
    path = *folder_answer + "/" + folder_name;
    return true;
  }
  void UpdateBootstrapProgress() override { ++bootstrap_refreshes; }
  void ShowError() override { ++error_refreshes; }
  void Redraw() override { ++redraws; }
  void ShowWarningBox() override { ++warning_boxes; }
  void Quit() override { ++quits; }
  void UpdateTitle() override { ++titles; }
  // Goes straight to the quit request, so a test can see the exit action and the warning flow
  // through QuitRequested.
  void RequestClose() override { RequestQuit(); }
  void DragMove(float, float) override { ++drags; }
  void Minimize() override { ++minimizes; }

  using GuiController::SetUiState;

  int resizes = 0, bootstrap_refreshes = 0, error_refreshes = 0, redraws = 0, warning_boxes = 0, quits = 0, titles = 0,
      drags = 0, minimizes = 0;
  // Empty until a test sets it, so the folder dialog counts as cancelled by default.
  std::optional<std::string> folder_answer;
  std::string chooser_start;
};

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::LoadEmbeddedFonts();
    tsln::log::AddSink(&sink());
    // The sink is shared by all tests and keeps earlier entries. Remembering the count here lets
    // LogLines return just the lines of the current test.
    from_ = sink().entries().size();
  }
  // Settings in links_ that shape the start, such as setup_mode, have to be made before this call,
  // because the constructor fixes the invisible delay.
  std::unique_ptr<RecordingController> Make() { return std::make_unique<RecordingController>(links_.Make()); }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    auto all = sink().entries();
    for (size_t i = from_; i < all.size(); ++i) out.push_back(all[i].message);
    return out;
  }
  // The logger holds the sink's address beyond a single test, so the sink is not freed.
  static tsln::log::CaptureSink& sink() {
    static auto* s = new tsln::log::CaptureSink;
    return *s;
  }
  template <class T>
  static T* Get(GuiController& c, const char* screen, const char* id) {
    // Builds the screen if it has not been shown yet, so a test can inspect a form that is filled
    // in the background.
    return c.LoadScreen(screen)->FindAs<T>(id);
  }
  static std::string Text(GuiController& c, const char* screen, const char* id) {
    auto* l = Get<ui::Label>(c, screen, id);
    // The marker tells a missing label from one whose text is empty.
    return l ? l->Text() : "<none>";
  }
  static InstallSummary Summary(int32_t status) { return ui::test::MakeSummary(status); }

  // Outlives the controllers made in a test body, since those are destroyed before the fixture.
  FakeLinks links_;
  size_t from_ = 0;
};

// Checks the free functions behind the zones and states. Each row gives a zone, the fraction done
// within it and the overall progress expected from the pair.
TEST_F(Controller, ZoneTableAndNames) {
  struct Case {
    int32_t zone;
    float fraction;
    float progress;
  } cases[] = {{6, 0.25f, 0.75f}, {12, 0.3f, 1.0f}, {1, 1.0f, 0.05f},  {3, 0.5f, 0.35f},
               {0, 0.7f, 0.0f},   {9, 1.0f, 0.0f},  {10, 0.5f, 0.45f}, {11, 1.0f, 1.0f}};
  for (const Case& c : cases) {
    float p = -1;
    ASSERT_TRUE(ZoneProgress(c.zone, c.fraction, &p)) << c.zone;
    EXPECT_NEAR(p, c.progress, 1e-6) << c.zone;
  }
  float p = -1;
  for (int32_t zone : {-1, 13, 1000, INT32_MIN}) EXPECT_FALSE(ZoneProgress(zone, 0.5f, &p)) << zone;
  // The value set before the loop must survive, which proves that a refused zone writes nothing to
  // the output.
  EXPECT_EQ(p, -1);
  EXPECT_STREQ(ProgressZoneName(3), " ZONE_INSTALLAGENT");
  EXPECT_STREQ(ProgressZoneName(13), "Unknown");
  EXPECT_STREQ(UiStateName(1), "Unknown");
  EXPECT_STREQ(UiStateName(6), "UISTATE_RUNNING_ERROR");
  // UpdateStatusText depends on this difference: an empty key clears the status, while null leaves
  // the old text standing.
  EXPECT_STREQ(ZoneStatusKey(6), "");
  EXPECT_EQ(ZoneStatusKey(13), nullptr);
}

// Zone 3 gives 0.35 at one half and 0.45 at its end, which fits a zone starting at 0.25 with a
// width of 0.2: 0.25 + 0.2 * 0.5 = 0.35.
TEST_F(Controller, ProgressZonesRefuseOutOfRangeAndLogChangesOnce) {
  auto c = Make();
  c->SetProgressZone(ZONE_INSTALLAGENT, 0.5f);
  EXPECT_NEAR(c->overall_progress(), 0.35f, 1e-6);
  c->SetProgressZone(ZONE_INSTALLAGENT, 1.0f);  // same zone: progress moves, no second log line
  EXPECT_NEAR(c->overall_progress(), 0.45f, 1e-6);
  // A zone past the table is refused: nothing is stored (the table has no entry there).
  c->SetProgressZone(13, 0.5f);
  c->SetProgressZone(-1, 0.5f);
  // Both values must still be those of the last accepted call; a zone stored without its progress
  // would show up here.
  EXPECT_EQ(c->GetProgressZone(), ZONE_INSTALLAGENT);
  EXPECT_NEAR(c->overall_progress(), 0.45f, 1e-6);
  const auto lines = LogLines();
  // The two blanks are intended: the log text ends with one and the zone's name begins with
  // another.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Progress zone changed to:  ZONE_INSTALLAGENT"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Progress zone out of range ignored: 13"), 1);
}

// One row of the tick's state table: the starting state and what the controller sees, then the
// state after the tick.
struct TickCase {
  const char* name;
  // Zero is the state a new controller is already in, so the test does not set it.
  int32_t start;
  bool setup_mode;
  bool error;
  bool finished;
  bool restart_pending;
  bool quit;
  uint64_t elapsed_ms;  // since construction, or since the quit request
  int32_t expected;
};

class TickTable : public Controller, public ::testing::WithParamInterface<TickCase> {};

// Makes exactly one tick, so each row describes a single transition. The conditions are set before
// the clock moves, which makes elapsed_ms count from the quit request in rows that quit.
TEST_P(TickTable, NextState) {
  const TickCase& c = GetParam();
  links_.setup_mode = c.setup_mode;
  auto ctl = Make();
  // The starting state is entered directly, so requested and current state agree and the tick
  // begins with the row's own conditions.
  if (c.start != 0) ctl->SetUiState(c.start);
  if (c.error) ctl->PostError("HVZTSLWKS0000000C", "The disk is full.", false);
  if (c.finished) ctl->SetWorkerFinished();
  if (c.restart_pending) ctl->SetRestartPending(true);
  if (c.quit) ctl->RequestQuit();
  links_.clock.now += c.elapsed_ms;
  ctl->Tick();
  EXPECT_EQ(ctl->current_ui_state(), c.expected) << c.name;
}

// The launcher pair brackets the delay at 1499 and 1500, the bootstrap pair the quit grace at 999
// and 1000. The pending restart uses setup mode, where the delay is 0, so nothing but the restart
// can keep the window hidden. The ignored quit uses launcher mode, because setup mode would show
// the bootstrap screen on that tick.
INSTANTIATE_TEST_SUITE_P(
    States, TickTable,
    ::testing::Values(TickCase{"setup_shows_bootstrap_at_once", 0, true, false, false, false, false, 0, 2},
                      TickCase{"launcher_waits_1500", 0, false, false, false, false, false, 1499, 0},
                      TickCase{"launcher_shows_at_1500", 0, false, false, false, false, false, 1500, 2},
                      TickCase{"error_while_invisible", 0, false, true, false, false, false, 0, 6},
                      TickCase{"restart_pending_stays_invisible", 0, true, false, false, true, false, 5000, 0},
                      TickCase{"restart_pending_then_finished", 0, true, false, true, true, false, 0, 7},
                      TickCase{"invisible_ignores_quit", 0, false, false, false, false, true, 0, 0},
                      TickCase{"bootstrap_quit_waits", 2, true, false, false, false, true, 999, 2},
                      TickCase{"bootstrap_quit_after_1000", 2, true, false, false, false, true, 1000, 7},
                      TickCase{"bootstrap_finished", 2, true, false, true, false, false, 0, 7},
                      TickCase{"bootstrap_error", 2, true, true, false, false, false, 0, 6},
                      TickCase{"install_quit", 5, true, false, false, false, true, 0, 7},
                      TickCase{"install_error", 5, true, true, false, false, false, 0, 6},
                      TickCase{"install_finished", 5, true, false, true, false, false, 0, 7},
                      TickCase{"error_stays_when_finished", 6, true, true, true, false, false, 0, 6},
                      TickCase{"error_quit", 6, true, true, false, false, true, 0, 7},
                      TickCase{"language_error", 1, true, true, false, false, false, 0, 6},
                      TickCase{"form_quit", 4, true, false, false, false, true, 0, 7},
                      TickCase{"form_finished_stays", 4, true, false, true, false, false, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The conditions are added one after another without clearing the earlier ones, so each new text
// also proves that its condition outranks those before it.
TEST_F(Controller, StatusTextFollowsQuitWaitingAndZone) {
  auto c = Make();
  c->Tick();
  c->SetProgressZone(ZONE_UPDATEAGENT, 0.1f);
  c->Tick();
  EXPECT_EQ(c->status_text(), "Updating Tessaline Update Agent");
  // These zones have an empty key, so they must clear the previous text instead of keeping it.
  for (int32_t silent : {ZONE_NONE, ZONE_INSTALLCLIENT_DISC_START, ZONE_INSTALLCLIENT_WEB_START}) {
    c->SetProgressZone(silent, 0.5f);
    c->Tick();
    EXPECT_EQ(c->status_text(), "") << silent;
  }
  c->SetWaitingForAnotherUpdate(true);
  c->Tick();
  EXPECT_EQ(c->status_text(), "Waiting. Another update is in progress");
  c->RequestQuit();
  c->Tick();
  EXPECT_EQ(c->status_text(), "Cleaning up");
}

TEST_F(Controller, InstallSummaryFillsTheFormAndShowsIt) {
  auto c = Make();
  c->Tick();
  ASSERT_EQ(c->current_ui_state(), UISTATE_RUNNING_BOOTSTRAP);
  // Posted as a closure, because a summary has to be handled on the UI thread.
  c->PostToUi([&] { c->PostInstallSummary(Summary(0)); });
  c->Tick();  // runs the closure: the form is filled, state 4 requested
  c->Tick();
  EXPECT_EQ(c->current_ui_state(), UISTATE_RUNNING_INSTALL_INIT);
  EXPECT_EQ(c->current_screen_name(), "splash");
  EXPECT_EQ(Text(*c, "splash", "tsln_install_location"), "/home/player/Games/Tessaline");
  EXPECT_EQ(Text(*c, "splash", "tsln_install_space"), "12.30 GB Required, 456.00 GB Available");
  EXPECT_EQ(Get<ui::Button>(*c, "splash", "install_button")->state(), ui::Button::kNormal);

  // A summary without a folder name fills the form but shows nothing new.
  auto c2 = Make();
  c2->Tick();
  InstallSummary s = Summary(0);
  // An empty folder name keeps the form from being requested although the other conditions for
  // showing it are met.
  s.folder_name.clear();
  c2->PostInstallSummary(s);
  c2->Tick();
  EXPECT_EQ(c2->current_ui_state(), UISTATE_RUNNING_BOOTSTRAP);
}

// One controller takes all rows in turn, so each status also has to undo the marks of the previous
// one, such as the space warning of 801 before the folder warning of 804.
TEST_F(Controller, LocationStatusVerdicts) {
  struct Case {
    int32_t status;
    const char* notice;  // null: the error label hidden
    bool space_alternate;
    bool location_alternate;
    bool space_note;
    int button;
  } cases[] = {
      {0, nullptr, false, false, true, ui::Button::kNormal},
      {800, "Invalid installation folder", false, true, false, ui::Button::kDisabled},
      {801, "Insufficient disk space", true, false, false, ui::Button::kDisabled},
      {804, "Invalid installation folder", false, true, false, ui::Button::kDisabled},
      {806, "Invalid installation folder", false, true, false, ui::Button::kDisabled},
      {808, "Invalid folder name", false, true, false, ui::Button::kDisabled},
      {999, nullptr, false, false, false, ui::Button::kDisabled},
  };
  auto c = Make();
  c->Tick();
  for (const Case& k : cases) {
    c->PostInstallSummary(Summary(k.status));
    ui::Layer* notice = c->LoadScreen("splash")->Find("install_form_error");
    EXPECT_EQ(notice->visible(), k.notice != nullptr) << k.status;
    // The text is compared only while the notice is visible; a hidden label keeps the words of an
    // earlier row, as the last row does after 808.
    if (k.notice) {
      EXPECT_EQ(Text(*c, "splash", "install_form_error"), k.notice) << k.status;
    }
    EXPECT_EQ(Get<ui::Status>(*c, "splash", "tsln_install_space")->alternate(), k.space_alternate) << k.status;
    EXPECT_EQ(Get<ui::Status>(*c, "splash", "tsln_install_location")->alternate(), k.location_alternate) << k.status;
    EXPECT_EQ(c->LoadScreen("splash")->Find("game_required_space_description")->visible(), k.space_note) << k.status;
    EXPECT_EQ(Get<ui::Button>(*c, "splash", "install_button")->state(), k.button) << k.status;
  }
  // The note about the game's space is for setups only, and never for the tool.
  links_.setup_mode = false;
  // A new controller is needed for the launcher case. It is not ticked, because PostInstallSummary
  // builds and fills the form by itself.
  auto launcher = Make();
  launcher->PostInstallSummary(Summary(0));
  EXPECT_FALSE(launcher->LoadScreen("splash")->Find("game_required_space_description")->visible());
}

TEST_F(Controller, InstallProgressTextAndLaunching) {
  auto c = Make();
  // Entering this state resets zone and progress, so the zone must be set afterwards.
  c->SetUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
  EXPECT_EQ(c->current_screen_name(), "install");
  c->SetProgressZone(ZONE_INSTALLCLIENT_WEB, 0.4722f);  // 0.425 overall
  c->Tick();
  // The overall 0.425 is 42.5 percent, and the fraction is cut off, not rounded.
  EXPECT_EQ(Text(*c, "install", "install_progress_text"), "Installing Tessaline... (42%)");
  EXPECT_EQ(Text(*c, "install", "install_zone_text"), "Installing Tessaline");
  EXPECT_NEAR(Get<ui::Progress>(*c, "install", "install_progress")->value(), 0.425, 1e-3);
  c->SetProgressZone(ZONE_DONE, 0);
  c->Tick();
  EXPECT_EQ(Text(*c, "install", "install_progress_text"), "Starting Tessaline");
  EXPECT_EQ(Text(*c, "install", "install_zone_text"), "");
  // In the last zone the bar disappears and the launching text takes the place of the percentage.
  EXPECT_FALSE(c->LoadScreen("install")->Find("install_progress")->visible());
}

TEST_F(Controller, InstallClickHandsTheChoicesToTheAgentManager) {
  auto c = Make();
  c->Tick();
  c->PostInstallSummary(Summary(0));
  c->Tick();
  ui::Screen* splash = c->current_screen();
  auto* box = splash->FindAs<ui::Checkbox>("tsln_runonstartup_checkbox");
  ASSERT_TRUE(box && box->selected());
  // The box starts ticked, so one activation turns the choice off; an unchanged default could not
  // prove that the box is read.
  box->Activate();  // untick
  splash->FindAs<ui::Button>("install_button")->Activate();
  EXPECT_FALSE(c->run_on_startup());
  EXPECT_TRUE(links_.bootstrap->Called("run_on_startup 0"));
  EXPECT_TRUE(links_.bootstrap->Called("shortcut 1"));  // whatever the box says
  EXPECT_TRUE(links_.bootstrap->finalized.load());
  c->SendRunOnStartupTelemetry();
  // The first number is the unticked choice, the second the constant true that the controller
  // passes along.
  EXPECT_EQ(links_.analytics->events().back(), "run_on_startup 0 1");
}

// Status 801 still opens the form but disables its button. Direct activation, a mouse click and
// the space key each take their own route through the widgets, and all three must stop before the
// bootstrap is told to finalize.
TEST_F(Controller, DisabledInstallButtonRefusesEveryWayIn) {
  auto c = Make();
  c->Tick();
  c->PostInstallSummary(Summary(801));
  c->Tick();
  auto* button = c->current_screen()->FindAs<ui::Button>("install_button");
  ASSERT_EQ(button->state(), ui::Button::kDisabled);
  button->Activate();
  const ui::Rect b = button->bounds();
  // Five pixels inside the corner, so the press and release land on the button itself.
  c->current_screen()->MouseDown(b.x + 5, b.y + 5);
  c->current_screen()->MouseUp(b.x + 5, b.y + 5);
  c->current_screen()->focus_ring().Focus(button);
  c->current_screen()->KeyDown(ui::kKeySpace, 0);
  c->current_screen()->KeyUp(ui::kKeySpace, 0);
  EXPECT_FALSE(links_.bootstrap->finalized.load());
}

TEST_F(Controller, ChangeLocationAsksAgainWithThePickedFolder) {
  auto c = Make();
  c->Tick();
  c->PostInstallSummary(Summary(0));
  c->Tick();
  c->folder_answer = "/srv/games";
  c->current_screen()->FindAs<ui::Link>("change_link")->Activate();
  // The dialog starts from the path shown in the form's location label.
  EXPECT_EQ(c->chooser_start, "/home/player/Games/Tessaline");
  EXPECT_TRUE(links_.bootstrap->Called("install_dir /srv/games/Tessaline"));
  c->folder_answer.reset();  // cancelled: nothing goes to the agent
  c->current_screen()->FindAs<ui::Link>("change_link")->Activate();
  // Only the first change may have reached the bootstrap; neither the summary nor the cancelled
  // dialog adds a call.
  EXPECT_EQ(links_.bootstrap->calls().size(), 1u);
}

TEST_F(Controller, LanguageChoice) {
  auto c = Make();
  c->SetRequestedUiState(UISTATE_SELECT_LANGUAGE);
  c->Tick();
  ASSERT_EQ(c->current_screen_name(), "language");
  ui::Screen* language = c->current_screen();
  auto* german = language->FindAs<ui::RadioButton>("deDE");
  ASSERT_NE(german, nullptr);
  // ShowScreen preselects the button whose id is the current locale.
  EXPECT_TRUE(language->FindAs<ui::RadioButton>("enUS")->selected());
  // Taken beforehand, so the check below counts only the title update caused by the choice.
  const int titles = c->titles;
  german->Activate();
  EXPECT_EQ(links_.services->CurrentLocale(), "deDE");
  EXPECT_EQ(c->titles, titles + 1);
  // The screen is not shown again in between, so the new text proves that the language change
  // refreshed the visible widgets.
  EXPECT_EQ(language->FindAs<ui::Button>("select_language_button")->Text(), "Weiter");
  language->FindAs<ui::Button>("select_language_button")->Activate();
  // No tick lies between the click and this check, because confirming the language switches the
  // state directly.
  EXPECT_EQ(c->current_ui_state(), UISTATE_RUNNING_BOOTSTRAP);
  EXPECT_TRUE(links_.bootstrap->Called("registry Launcher\\Locale=deDE"));
  EXPECT_TRUE(links_.bootstrap->Called("locale deDE"));
  EXPECT_EQ(links_.bootstrap->requested_state.load(), kBootstrapStateCheckEnvironment);
  const auto events = links_.analytics->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "pageview /install/language-selection/"), events.end());
}

TEST_F(Controller, KoreanShowsTheUninstallInstructions) {
  for (const char* locale : {"koKR", "enUS"}) {
    // Chosen before the splash screen is shown, because ShowScreen decides at that moment whether
    // the instructions appear.
    links_.services->SelectLocale(locale);
    auto c = Make();
    c->SetUiState(UISTATE_RUNNING_INSTALL_INIT);
    const bool korean = std::string(locale) == "koKR";
    ui::Screen* splash = c->current_screen();
    EXPECT_EQ(splash->Find("uninstall_instructions_header")->visible(), korean) << locale;
    EXPECT_EQ(splash->Find("uninstall_instructions_description")->visible(), korean) << locale;
    if (korean) {
      EXPECT_NE(Text(*c, "splash", "uninstall_instructions_description"), "");
    }
  }
  links_.services->SelectLocale("enUS");
}

// Follows a quit from the request to the end. The clock moves by exactly the grace of 1000 ms, so
// the first tick afterwards enters shutdown, and the wait for the worker begins with the next one.
TEST_F(Controller, QuittingWaitsForTheWorkerBeforeTheWindowGoes) {
  auto c = Make();
  c->Tick();
  links_.bootstrap->worker_running = true;
  c->RequestQuit();
  EXPECT_TRUE(c->QuitRequested());
  links_.clock.now += 1000;
  c->Tick();  // to shutdown
  EXPECT_EQ(c->current_ui_state(), UISTATE_SHUTDOWN);
  c->Tick();
  c->Tick();
  // Two ticks in the shutdown state must not end the program while the worker is running; they
  // only keep asking it to exit.
  EXPECT_EQ(c->quits, 0);  // the worker still runs
  EXPECT_EQ(links_.bootstrap->requested_state.load(), kBootstrapStateExiting);
  links_.bootstrap->worker_running = false;
  c->Tick();
  EXPECT_EQ(c->quits, 1);
  const auto calls = links_.bootstrap->calls();
  // The downloads are cancelled when the quit is requested, and the repeated shutdown steps must
  // not cancel them again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel"), 1);
  EXPECT_EQ(links_.analytics->events().back(), "stop");
}

TEST_F(Controller, AnalyticsOfTheStates) {
  auto c = Make();
  c->SetUiState(UISTATE_RUNNING_INSTALL_INIT);
  c->SetUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
  c->PostError("HVZTSLAGT00000321", "Not enough space.", false);
  c->Tick();
  c->RequestQuit();
  c->Tick();
  // The whole list is compared, so an extra or repeated report fails too. The install form carries
  // the two agent versions, here 1234 and none; the progress state sends -1 for both.
  const std::vector<std::string> expected = {"install install-landing install/landing 1234 -1",
                                             "install install-tsln install/tsln -1 -1", "error 0 HVZTSLAGT00000321",
                                             "stop"};
  EXPECT_EQ(links_.analytics->events(), expected);
}

TEST_F(Controller, ErrorLinkOpensTheErrorPageOverHttps) {
  auto c = Make();
  c->PostError("HVZTSLWKS0000000C", "The disk is full.", false);
  c->Tick();
  ASSERT_EQ(c->current_screen_name(), "error");
  auto* link = c->current_screen()->FindAs<ui::Link>("error_link");
  // Set by hand, because the ShowError of this test's controller only counts calls and does not
  // fill in the link.
  link->set_address("https://redirect.tessaline.invalid/App/enUS/setup/error/HVZTSLWKS0000000C");
  link->Activate();
  ASSERT_EQ(links_.opened.size(), 1u);
  EXPECT_EQ(links_.opened[0], "https://redirect.tessaline.invalid/App/enUS/setup/error/HVZTSLWKS0000000C");
  // The leading 1 marks a clicked link; entering the error screen reported the same code with 0.
  EXPECT_EQ(links_.analytics->events().back(), "error 1 HVZTSLWKS0000000C");
}

TEST_F(Controller, WarningErrorsShowTheBoxAndQuit) {
  auto c = Make();
  c->PostError("HVZTSLWKS00000025", "Secondary logon is off.", true);
  c->Tick();
  // The quit is requested while this tick is entering the error state, after its quit flag was
  // read, so shutdown is left to the next tick.
  EXPECT_EQ(c->current_ui_state(), UISTATE_RUNNING_ERROR);
  EXPECT_EQ(c->warning_boxes, 1);
  EXPECT_TRUE(c->QuitRequested());
}

TEST_F(Controller, ButtonsOfTheTitleBarAndTheFrameAreBound) {
  auto c = Make();
  c->Tick();
  ui::Screen* s = c->current_screen();
  s->FindAs<ui::Button>("minimize_button")->Activate();
  EXPECT_EQ(c->minimizes, 1);
  // One press, one move and one release must give exactly one drag; neither the press nor the
  // release counts as a movement.
  s->MouseDown(100, 50);  // on the frame: every move drags
  s->MouseMove(120, 60);
  s->MouseUp(120, 60);
  EXPECT_EQ(c->drags, 1);
  s->FindAs<ui::Button>("close_button")->Activate();
  // The close button's action reaches RequestClose, which this controller turns into a quit
  // request.
  EXPECT_TRUE(c->QuitRequested());
}

TEST_F(Controller, RequestedStatesOutsideTheTableAreRefused) {
  auto c = Make();
  c->Tick();
  // Neither value may replace the stored request; otherwise the next tick would try to enter a
  // state that does not exist.
  c->SetRequestedUiState(42);
  c->SetRequestedUiState(-3);
  c->Tick();
  EXPECT_EQ(c->current_ui_state(), UISTATE_RUNNING_BOOTSTRAP);
}

// Closures and zone changes come from a second thread while this one ticks. The vector needs no
// lock, because the closures that fill it run inside Tick on this thread.
TEST_F(Controller, ClosuresFromAnotherThreadRunOnceInOrder) {
  auto c = Make();
  constexpr int kCount = 10000;
  std::vector<int> seen;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) {
      c->PostToUi([&seen, i] { seen.push_back(i); });
      // The remainder runs from 0 to 12, so every zone is valid and each call stores a value while
      // the UI thread reads it.
      c->SetProgressZone(i % 13, 0.5f);
    }
    done.store(true);
  });
  while (!done.load() || seen.size() < kCount) {
    c->Tick();
    // The worker may post its last closures after the tick above has emptied the queue, so one
    // more tick collects them.
    if (done.load() && seen.size() < kCount) c->Tick();
  }
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  worker.join();
  ASSERT_EQ(seen.size(), size_t{kCount});
  // The size check rules out lost or repeated closures, and this comparison proves that they ran
  // in the order they were posted.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace Wickstart
