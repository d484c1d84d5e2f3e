// The demo's widgets on the desktop's accessibility bus, read and operated by a pyatspi client:
// a private session bus with its own accessibility bus launcher, the demo (headless, so no X
// server is needed), and testing/ui-demo/atspi_client.py.
#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/json/elements.h"
#include "base/json/member_readers.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "testing/ui-demo/demo_processes.h"

namespace ui_demo {
namespace {

using std::chrono::seconds;

constexpr const char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr const char kPython[] = "/usr/bin/python3";
// The demo gets this name through --accessibility and the client gets it as its argument, so both
// sides must use the same one.
constexpr const char kApplication[] = "ui-demo-accessibility";

// Protocol numbers the client reports.
constexpr int kRoleFrame = 23, kRolePushButton = 43, kRoleCheckBox = 7, kRoleLink = 88, kRoleLabel = 29,
              kRoleProgressBar = 42;
// Compared one by one with the entries of a node's states array, so these are plain numbers and
// not masks to combine.
constexpr int kStateChecked = 4, kStateEnabled = 8, kStateFocused = 12, kStateSensitive = 24, kStateShowing = 25,
              kStateVisible = 30;

std::string ClientScript() { return SourcePath("testing/ui-demo/atspi_client.py"); }

// Waits until a name has an owner on the bus at `address`.
bool WaitForName(const std::string& address, const char* name, seconds timeout) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  sd_bus_set_address(bus, address.c_str());
  // Makes sd_bus_start introduce the connection with Hello, which a bus daemon requires before any
  // other message.
  sd_bus_set_bus_client(bus, 1);
  bool owned = false;
  if (sd_bus_start(bus) >= 0) {
    const std::string match =
        std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") + name + "'";
    // The match is added before NameHasOwner is asked, so an owner that appears between the two is
    // still noticed. No slot is kept: the match lives as long as the connection, which is closed
    // before owned goes out of scope.
    sd_bus_add_match(
        bus, nullptr, match.c_str(),
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
          const char *n, *old_owner, *new_owner;
          // The signal also comes when a name is given up, with an empty new owner; only a
          // non-empty one counts.
          if (sd_bus_message_read(m, "sss", &n, &old_owner, &new_owner) >= 0 && new_owner && *new_owner) {
            *static_cast<bool*>(userdata) = true;
          }
          return 0;
        },
        &owned);
    sd_bus_message* reply = nullptr;
    // sd-bus writes a D-Bus boolean as an int, so a bool variable would be too small here.
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           nullptr, &reply, "s", name) >= 0) {
      sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
    }
    owned = owned || has;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!owned && std::chrono::steady_clock::now() < deadline) {
      // Each call handles at most one message, so the queue is emptied before sleeping; signals
      // that arrived during the method call above are dispatched here too.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      if (owned) break;
      // The limit is in microseconds: one second at most per sleep, so the deadline is checked
      // again even on a silent bus and can be overrun by about a second.
      sd_bus_wait(bus, 1'000'000);
    }
  }
  sd_bus_flush_close_unref(bus);
  return owned;
}

json::Object Parse(const std::string& line) {
  json::Object o;
  // Output that is not valid JSON must not end the test with an exception; the caller goes on with
  // whatever the object holds.
  try {
    json::Reader::Read(line, o);
  } catch (...) {
  }
  return o;
}

const json::Array* ArrayMember(const json::Object& o, const char* name) {
  for (const auto& m : o) {
    // A member with the right name but another type is passed over. The result points into the
    // given object and is valid only as long as that is.
    if (m.name == name && m.element.IsArray()) return &m.element.GetArray();
  }
  return nullptr;
}

bool HasState(const json::Object& node, int state) {
  const json::Array* states = ArrayMember(node, "states");
  // A node without the array counts as having none of the states, so a check that a state is
  // absent passes for it as well.
  if (!states) return false;
  for (const auto& s : *states) {
    if (s.IsNumber() && static_cast<int>(s.GetNumber()) == state) return true;
  }
  return false;
}

// The node of a tree with that role and name, depth first.
const json::Object* FindNode(const json::Object& node, int role, const std::string& name) {
  double r = -1;
  std::string n;
  JsonReadDouble(node, "role", r);
  JsonReadString(node, "name", n);
  // The node itself is tested before its children, so the outermost match on a branch wins.
  if (static_cast<int>(r) == role && n == name) return &node;
  if (const json::Array* children = ArrayMember(node, "children")) {
    for (const auto& c : *children) {
      if (!c.IsObject()) continue;
      if (const json::Object* hit = FindNode(c.GetObject(), role, name)) return hit;
    }
  }
  return nullptr;
}

TEST(AccessibilityBus, ScreenReaderReadsAndOperatesTheWindow) {
  if (access(kLauncher, X_OK) != 0) GTEST_SKIP() << "at-spi2-core is not installed (scripts/setup-deps installs it)";
  if (FindProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  {
    // Runs the same interpreter the client will use. A failed import gives a non-zero status and a
    // time-out gives -1; both skip the test.
    std::optional<Process> probe = Process::Start({kPython, "-c", "import pyatspi"}, {}, "/dev/null");
    if (!probe || probe->Wait(std::chrono::milliseconds(60000)) != 0) {
      GTEST_SKIP() << "python3-pyatspi is not installed (scripts/setup-deps installs it)";
    }
  }
  std::optional<SessionBus> session = StartSessionBus();
  ASSERT_TRUE(session) << "the private session bus did not start";
  // The empty values remove the variables, so the children cannot pick up the desktop's own
  // accessibility bus or display. The session is declared before the processes using it, so it is
  // ended after them.
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", session->address},
                                                  {"AT_SPI_BUS_ADDRESS", ""},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""},
                                                  {"NO_AT_BRIDGE", "1"}};
  std::optional<Process> launcher = Process::Start({kLauncher, "--launch-immediately"}, env, "/dev/null");
  ASSERT_TRUE(launcher);
  // The accessibility bus is found through this name, so the demo may start only once it is owned.
  ASSERT_TRUE(WaitForName(session->address, "org.a11y.Bus", seconds(30))) << "no accessibility bus launcher";

  std::optional<Process> demo = Process::Start(
      {DemoProgram(), "--headless", std::string("--accessibility=") + kApplication, "--first-status=801", "--step-ms=5",
       // The install screen stays long enough for the client to read it, even slowed down.
       "--install-step-ms=400", "--pick-folder=/tmp"},
      env);
  ASSERT_TRUE(demo);
  // Matches by prefix, so "presented splash 1" will do. The client starts after it and finds the
  // form already up.
  ASSERT_TRUE(demo->WaitForLine("presented splash", seconds(60)));

  std::optional<Process> client = Process::Start({kPython, ClientScript(), kApplication}, env);
  ASSERT_TRUE(client);
  std::map<std::string, json::Object> steps;
  // The two minutes apply to each line, not to the whole run. The loop ends at the end of the
  // output or on a time-out, and the exit status below tells a finished client from a stuck one.
  while (std::optional<std::string> line = client->ReadLine(std::chrono::milliseconds(120000))) {
    json::Object o = Parse(*line);
    std::string step;
    JsonReadString(o, "step", step);
    ASSERT_NE(step, "failed") << *line;
    steps[step] = o;
  }
  EXPECT_EQ(client->Wait(std::chrono::milliseconds(30000)), 0);

  // The install form: a frame named after the window, its buttons, the check box (ticked), the
  // link and the labels, with their states.
  ASSERT_TRUE(steps.count("splash"));
  // The pointer stays valid while steps is indexed further down, since inserting into a std::map
  // moves no existing element.
  const json::Object* tree = json::FindObjectMember(steps["splash"], "tree");
  ASSERT_NE(tree, nullptr);
  const json::Object* frame = FindNode(*tree, kRoleFrame, "Corvale Setup");
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(HasState(*frame, kStateShowing));
  const json::Object* box = FindNode(*tree, kRoleCheckBox, "Launch Tessaline when you start your computer");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(HasState(*box, kStateChecked));
  EXPECT_TRUE(HasState(*box, kStateEnabled));
  const json::Object* install = FindNode(*tree, kRolePushButton, "Continue");
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(HasState(*install, kStateEnabled));  // not enough space
  EXPECT_FALSE(HasState(*install, kStateSensitive));
  // Being disabled does not take the focus away from the button.
  EXPECT_TRUE(HasState(*install, kStateFocused));
  EXPECT_TRUE(HasState(*install, kStateVisible));
  ASSERT_NE(FindNode(*tree, kRoleLink, "Change"), nullptr);
  ASSERT_NE(FindNode(*tree, kRolePushButton, "Close"), nullptr);
  const json::Object* location = FindNode(*tree, kRoleLabel, "/home/player/Games/Tessaline");
  ASSERT_NE(location, nullptr);
  std::string text;
  JsonReadString(*location, "text", text);
  EXPECT_EQ(text, "/home/player/Games/Tessaline");

  // The disabled button refused its action; the check box toggled; the picked folder enabled
  // the button, which then started the install.
  bool result = true;
  ASSERT_TRUE(steps.count("install_refused"));
  // result starts as true, so only a reported false passes as a refusal.
  JsonReadBool(steps["install_refused"], "result", result);
  EXPECT_FALSE(result);
  ASSERT_TRUE(steps.count("toggled"));
  // Here the step's object is itself the node with the states, with no tree around it.
  EXPECT_FALSE(HasState(steps["toggled"], kStateChecked));
  ASSERT_TRUE(steps.count("enabled"));
  EXPECT_TRUE(HasState(steps["enabled"], kStateEnabled));
  bool location_shown = false;
  JsonReadBool(steps["enabled"], "location", location_shown);
  std::string enabled_text;
  json::Writer::Write(steps["enabled"], enabled_text);
  EXPECT_TRUE(location_shown) << enabled_text;
  ASSERT_TRUE(steps.count("install"));
  // The refusal left result false, so this needs a true reported by the install step.
  JsonReadBool(steps["install"], "result", result);
  EXPECT_TRUE(result);
  const json::Object* progress_tree = json::FindObjectMember(steps["install"], "tree");
  ASSERT_NE(progress_tree, nullptr);
  EXPECT_NE(FindNode(*progress_tree, kRolePushButton, "Cancel"), nullptr);
  EXPECT_NE(FindNode(*progress_tree, kRoleProgressBar, ""), nullptr);
  // Reads on through the output the demo wrote while the client worked. The 0 in the line looked
  // up next comes from the check box cleared in the toggled step.
  ASSERT_TRUE(demo->WaitForLine("finalize", seconds(30)));
  EXPECT_NE(std::find(demo->lines().begin(), demo->lines().end(), "finalize run_on_startup=0"), demo->lines().end());

  // The error screen was closed through its button: the run ends with the error's number.
  ASSERT_TRUE(steps.count("closed"));
  const std::optional<std::string> exit_line = demo->WaitForLine("exit ", seconds(30));
  ASSERT_TRUE(exit_line);
  EXPECT_EQ(*exit_line, "exit 2512");
  // An exit status keeps only the low eight bits: 2512 is 9 * 256 + 208, so 208 is expected.
  EXPECT_EQ(demo->Wait(std::chrono::milliseconds(30000)), 2512 & 0xff);
}

}  // namespace
}  // namespace ui_demo
