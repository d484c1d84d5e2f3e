// The bridge that publishes the accessibility providers on the desktop's accessibility bus
// (AT-SPI over D-Bus), so that screen readers and other assistive programs see the window, its
// widgets, their states and events, and can operate them.
//
// The bridge runs a thread of its own with its bus connection. Requests from the bus read the
// providers (which take the tree lock); actions go to the UI thread through the providers.
// Events raised on the UI thread are queued for the bridge's thread and sent from there.
#pragma once

#include <memory>
#include <string>

#include "ui/accessibility/registry.h"

namespace accessibility {

class AtspiBridge : public EventSink {
 public:
  // Starts the bridge's thread, which connects to the session's accessibility bus and registers
  // the application `name` with the desktop's registry. When there is no accessibility bus, or
  // it cannot be reached, the thread logs why and ends; the providers keep working in-process
  // and the window runs as before. Null only when the bridge cannot even start.
  static std::unique_ptr<AtspiBridge> Start(const std::string& name);
  ~AtspiBridge() override;

  bool ClientsAreListening() override;
  void OnAutomationEvent(BaseProvider& provider, int32_t event_id) override;
  void OnPropertyChanged(BaseProvider& provider, int32_t property_id, const Variant& old_value,
                         const Variant& new_value) override;

  class Impl;

 private:
  explicit AtspiBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace accessibility
