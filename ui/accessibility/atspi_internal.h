// The accessibility bus bridge's insides, shared by its connection code (atspi_bridge.cc) and
// its object handlers (atspi_objects.cc).
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ui/accessibility/atspi_bridge.h"
#include "ui/accessibility/providers.h"

namespace accessibility {

inline constexpr const char kAtspiPathPrefix[] = "/org/a11y/atspi/accessible/";
inline constexpr const char kAtspiRootPath[] = "/org/a11y/atspi/accessible/root";
inline constexpr const char kAtspiNullPath[] = "/org/a11y/atspi/null";

// Roles and states of the protocol (AtspiRole, AtspiStateType).
enum AtspiRole : uint32_t {
  kRoleCheckBox = 7,
  kRoleFrame = 23,
  kRoleLabel = 29,
  kRolePanel = 39,
  kRoleProgressBar = 42,
  kRolePushButton = 43,
  kRoleRadioButton = 44,
  kRoleUnknown = 67,
  kRoleApplication = 75,
  kRoleLink = 88,
};

enum AtspiState : uint32_t {
  kStateActive = 1,
  kStateChecked = 4,
  kStateEnabled = 8,
  kStateFocusable = 11,
  kStateFocused = 12,
  kStateHorizontal = 14,
  kStateIconified = 15,
  kStateMultiLine = 17,
  kStateSelectable = 22,
  kStateSelected = 23,
  kStateSensitive = 24,
  kStateShowing = 25,
  kStateVisible = 30,
  kStateCheckable = 41,
  kStateReadOnly = 43,
};

// An object reference: bus name and path.
struct AtspiRef {
  std::string name;
  std::string path;
};

// One event to send: a signal on the object's path with the detail, two integers and a value.
struct AtspiSignal {
  std::string path;
  std::string interface;
  std::string member;
  std::string detail;
  int32_t detail1 = 0;
  int32_t detail2 = 0;
  std::variant<int32_t, double, std::string, AtspiRef> value = int32_t{0};
};

// An object of the tree: the application root, or a provider.
struct AtspiNode {
  bool root = false;
  ComPtr<BaseProvider> provider;
};

class AtspiBridge::Impl {
 public:
  explicit Impl(std::string name) : application_name(std::move(name)) {}
  ~Impl();

  void ThreadMain();
  bool Connect();
  void SendQueued();
  void Queue(AtspiSignal signal);

  // atspi_objects.cc: a method call on one of the bridge's paths.
  int HandleCall(sd_bus_message* m, sd_bus_error* error);
  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error* error);

  // The node of a path (false for paths that name no object).
  bool Resolve(const std::string& path, AtspiNode* node);
  AtspiRef RefOf(const AtspiNode& node) const;
  AtspiRef RefOf(BaseProvider* provider) const;
  AtspiRef NullRef() const { return {unique_name, kAtspiNullPath}; }
  std::string PathOf(const BaseProvider* provider) const;

  const std::string application_name;
  sd_bus* bus = nullptr;
  std::string unique_name;
  AtspiRef desktop{"org.a11y.atspi.Registry", kAtspiRootPath};
  int32_t application_id = 0;
  std::atomic<bool> embedded{false};
  std::atomic<bool> stopping{false};
  int wake_fd = -1;
  std::thread thread;
  std::mutex mutex;
  std::deque<AtspiSignal> outgoing;
  // The path that was last reported focused (UI thread).
  std::string focused_path;
};

}  // namespace accessibility
