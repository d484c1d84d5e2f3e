// The bridge's connection: finding the accessibility bus, registering with the desktop's
// registry, the bridge thread's loop, and the events the UI thread raises.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log/log.h"
#include "ui/accessibility/atspi_internal.h"

namespace accessibility {

namespace {

// Links the process to the accessibility bus from one dedicated thread and turns automation events
// into bus signals. Start makes the wake descriptor, launches ThreadMain and then registers the
// bridge as an event sink. ThreadMain connects, asks the registry to embed the application, and
// then repeats: send queued signals, process incoming messages, sleep in poll on the bus and the
// wake descriptor. The event handlers make no bus calls; they put an AtspiSignal into the
// mutex-guarded queue and wake the thread. Shutdown has a fixed order: leave the registry, set the
// stop flag, wake, join.
const tsln::log::Source kLog("Main");

// Bounded waits on the session bus and the accessibility bus.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what the session bus's
// "org.a11y.Bus" answers. Empty when there is none.
std::string FindBusAddress() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return address;
  sd_bus* session = nullptr;
  if (sd_bus_open_user(&session) < 0) return {};
  sd_bus_set_method_call_timeout(session, kCallTimeoutUsec);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string address;
  if (sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error, &reply, "") >=
      0) {
    const char* text = nullptr;
    // The string read belongs to the reply message, so it is copied before the reply is released
    // below.
    if (sd_bus_message_read(reply, "s", &text) >= 0 && text) address = text;
  } else {
    TSLN_LOG(kLog, tsln::log::LEVEL_INFO) << "No accessibility bus: " << (error.message ? error.message : "");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(session);
  return address;
}

// Runs inside sd_bus_process when the answer to Embed arrives. A refusal leaves embedded false, so
// ClientsAreListening keeps answering false, while the loop goes on serving calls.
int OnEmbedded(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* impl = static_cast<AtspiBridge::Impl*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    TSLN_LOG(kLog, tsln::log::LEVEL_WARNING)
        << "The accessibility registry refused the application: " << (e && e->message ? e->message : "");
    return 0;
  }
  const char* name = nullptr;
  const char* path = nullptr;
  // The registry answers with an object of its own, which View::Parent later gives as the root's
  // parent; an unreadable answer keeps the default reference.
  if (sd_bus_message_read(m, "(so)", &name, &path) >= 0 && name && path) impl->desktop = {name, path};
  impl->embedded.store(true);
  TSLN_LOG(kLog, tsln::log::LEVEL_INFO) << "Published on the accessibility bus as " << impl->unique_name;
  return 0;
}

}  // namespace

AtspiBridge::Impl::~Impl() {
  if (wake_fd >= 0) close(wake_fd);
}

bool AtspiBridge::Impl::Connect() {
  const std::string address = FindBusAddress();
  if (address.empty()) return false;
  if (sd_bus_new(&bus) < 0) return false;
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  if (sd_bus_start(bus) < 0) {
    TSLN_LOG(kLog, tsln::log::LEVEL_WARNING) << "The accessibility bus cannot be reached: " << address;
    bus = sd_bus_unref(bus);
    return false;
  }
  const char* name = nullptr;
  if (sd_bus_get_unique_name(bus, &name) < 0 || !name) return false;
  unique_name = name;
  // One fallback handler covers the paths below the prefix, so providers come and go without
  // registering bus objects; Resolve maps a path to its provider at call time. It is installed
  // before Embed so that early questions find a handler.
  if (sd_bus_add_fallback(bus, nullptr, "/org/a11y/atspi", &Impl::OnCall, this) < 0) return false;
  // The registry's answer comes back through the loop: it may ask the application things first.
  return sd_bus_call_method_async(bus, nullptr, "org.a11y.atspi.Registry", kAtspiRootPath, "org.a11y.atspi.Socket",
                                  "Embed", &OnEmbedded, this, "(so)", unique_name.c_str(), kAtspiRootPath) >= 0;
}

void AtspiBridge::Impl::ThreadMain() {
  if (!Connect()) {
    if (bus) bus = sd_bus_flush_close_unref(bus);
    return;
  }
  while (!stopping.load()) {
    SendQueued();
    int r;
    // Each call does one step of work and returns a positive number while there may be more, so
    // the connection is drained before the thread sleeps.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) {
      TSLN_LOG(kLog, tsln::log::LEVEL_WARNING) << "The accessibility bus connection ended";
      break;
    }
    SendQueued();
    uint64_t timeout_usec = UINT64_MAX;
    sd_bus_get_timeout(bus, &timeout_usec);
    int timeout_ms = -1;
    // sd-bus gives an absolute time on the monotonic clock, while poll wants a relative number of
    // milliseconds. A deadline 2500 microseconds ahead becomes 2500 / 1000 + 1 = 3 ms: rounding up
    // avoids waking just before it is due and spinning. UINT64_MAX means no deadline and leaves
    // -1, an unlimited wait.
    if (timeout_usec != UINT64_MAX) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_usec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
      timeout_ms = timeout_usec <= now_usec
                       ? 0
                       : static_cast<int>(std::min<uint64_t>((timeout_usec - now_usec) / 1000 + 1, 60'000));
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
    // Reading resets the eventfd counter, so several wakes collapse into one; left unread, it
    // would make poll return at once on each pass.
    if (fds[1].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_fd, &count, sizeof count);
    }
  }
  embedded.store(false);
  SendQueued();
  bus = sd_bus_flush_close_unref(bus);
}

void AtspiBridge::Impl::Queue(AtspiSignal signal) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    outgoing.push_back(std::move(signal));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
}

// Swapping the queue out keeps the mutex held for a moment, so the UI thread does not wait on bus
// work, and the signals keep their order. Signals taken while there is no bus are dropped.
void AtspiBridge::Impl::SendQueued() {
  std::deque<AtspiSignal> signals;
  {
    std::lock_guard<std::mutex> guard(mutex);
    signals.swap(outgoing);
  }
  if (!bus) return;
  for (const AtspiSignal& s : signals) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus, &m, s.path.c_str(), s.interface.c_str(), s.member.c_str()) < 0) continue;
    sd_bus_message_append(m, "sii", s.detail.c_str(), s.detail1, s.detail2);
    if (const auto* i = std::get_if<int32_t>(&s.value)) {
      sd_bus_message_append(m, "v", "i", *i);
    } else if (const auto* d = std::get_if<double>(&s.value)) {
      sd_bus_message_append(m, "v", "d", *d);
    } else if (const auto* t = std::get_if<std::string>(&s.value)) {
      sd_bus_message_append(m, "v", "s", t->c_str());
    } else if (const auto* r = std::get_if<AtspiRef>(&s.value)) {
      sd_bus_message_append(m, "v", "(so)", r->name.c_str(), r->path.c_str());
    }
    // The empty dictionary completes the event's siiva{sv} signature: the detail, two integers,
    // the value, and properties.
    sd_bus_message_append(m, "a{sv}", 0);
    sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
  }
}

std::string AtspiBridge::Impl::PathOf(const BaseProvider* provider) const {
  return std::string(kAtspiPathPrefix) + std::to_string(provider->number());
}

AtspiRef AtspiBridge::Impl::RefOf(BaseProvider* provider) const {
  if (!provider) return NullRef();
  return {unique_name, PathOf(provider)};
}

AtspiRef AtspiBridge::Impl::RefOf(const AtspiNode& node) const {
  if (node.root) return {unique_name, kAtspiRootPath};
  return RefOf(node.provider.get());
}

// ---- AtspiBridge ----

std::unique_ptr<AtspiBridge> AtspiBridge::Start(const std::string& name) {
  auto impl = std::make_unique<Impl>(name);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return nullptr;
  Impl* raw = impl.get();
  // The move passes on ownership but leaves the Impl at the same address, so raw stays valid for
  // the thread; the destructor joins that thread before the Impl is freed.
  std::unique_ptr<AtspiBridge> bridge(new AtspiBridge(std::move(impl)));
  raw->thread = std::thread([raw] { raw->ThreadMain(); });
  Registry::Get().AddSink(bridge.get());
  return bridge;
}

AtspiBridge::AtspiBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// New events are cut off first. The stop flag is set before the write, so the thread finds it set
// when it wakes, and the join keeps impl_ alive until ThreadMain has returned.
AtspiBridge::~AtspiBridge() {
  Registry::Get().RemoveSink(this);
  impl_->stopping.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool AtspiBridge::ClientsAreListening() { return impl_->embedded.load(); }

void AtspiBridge::OnAutomationEvent(BaseProvider& provider, int32_t event_id) {
  Impl& impl = *impl_;
  const std::string path = impl.PathOf(&provider);
  const AtspiRef self = impl.RefOf(&provider);
  auto state = [&](const std::string& p, const char* detail, int32_t on) {
    impl.Queue({p, "org.a11y.atspi.Event.Object", "StateChanged", detail, on, 0, int32_t{0}});
  };
  Variant name;
  provider.GetPropertyValue(kNameProperty, &name);
  const std::string title = std::holds_alternative<std::string>(name) ? std::get<std::string>(name) : std::string();
  switch (event_id) {
    case kWindowOpenedEvent:
      // The root announces the new child before the window's own event; closing uses the reverse
      // order.
      impl.Queue({kAtspiRootPath, "org.a11y.atspi.Event.Object", "ChildrenChanged", "add", 0, 0, self});
      impl.Queue({path, "org.a11y.atspi.Event.Window", "Create", "", 0, 0, title});
      break;
    case kWindowClosedEvent:
      impl.Queue({path, "org.a11y.atspi.Event.Window", "Destroy", "", 0, 0, title});
      impl.Queue({kAtspiRootPath, "org.a11y.atspi.Event.Object", "ChildrenChanged", "remove", 0, 0, self});
      break;
    case kAutomationFocusChangedEvent:
      if (provider.IsScreen()) {
        impl.Queue({path, "org.a11y.atspi.Event.Window", "Activate", "", 0, 0, title});
        state(path, "active", 1);
        break;
      }
      // Moving the focus from .../5 to .../8 queues focused 0 on 5, then focused 1 and a Focus
      // event on 8. Repeated focus on the same path skips the first of these.
      if (!impl.focused_path.empty() && impl.focused_path != path) state(impl.focused_path, "focused", 0);
      impl.focused_path = path;
      state(path, "focused", 1);
      impl.Queue({path, "org.a11y.atspi.Event.Focus", "Focus", "", 0, 0, int32_t{0}});
      break;
    default:
      break;
  }
}

void AtspiBridge::OnPropertyChanged(BaseProvider& provider, int32_t property_id, const Variant&,
                                    const Variant& new_value) {
  Impl& impl = *impl_;
  const std::string path = impl.PathOf(&provider);
  auto state = [&](const char* detail, bool on) {
    impl.Queue({path, "org.a11y.atspi.Event.Object", "StateChanged", detail, on ? 1 : 0, 0, int32_t{0}});
  };
  // A value that is not a bool counts as false, which the offscreen case below turns into showing
  // and visible.
  auto flag = [&] { return std::holds_alternative<bool>(new_value) && std::get<bool>(new_value); };
  switch (property_id) {
    case kNameProperty:
      if (const auto* s = std::get_if<std::string>(&new_value)) {
        impl.Queue({path, "org.a11y.atspi.Event.Object", "PropertyChange", "accessible-name", 0, 0, *s});
      }
      break;
    case kRangeValueValueProperty:
      if (const auto* d = std::get_if<double>(&new_value)) {
        impl.Queue({path, "org.a11y.atspi.Event.Object", "PropertyChange", "accessible-value", 0, 0, *d});
      }
      break;
    case kToggleToggleStateProperty:
      state("checked", std::holds_alternative<int32_t>(new_value) && std::get<int32_t>(new_value) == kToggleOn);
      break;
    case kIsEnabledProperty:
      state("enabled", flag());
      state("sensitive", flag());
      break;
    case kIsOffscreenProperty:
      state("showing", !flag());
      state("visible", !flag());
      break;
    case kSelectionItemIsSelectedProperty:
      state("selected", flag());
      state("checked", flag());
      break;
    default:
      break;
  }
}

}  // namespace accessibility
