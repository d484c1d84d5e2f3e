// One analytic record line, dispatched with the catch-all parser; the message is serialised.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "content/telemetry/telemetry_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn::TelemetryRecordDispatcher dispatcher(
      [](const google::protobuf::Message& m) {
        std::string bytes;
        m.SerializeToString(&bytes);
      },
      "product=wks", true, true);
  dispatcher.Dispatch(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
