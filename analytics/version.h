#pragma once

namespace tza::analytics {

// The program version that analytics events and the default user agent carry.
inline constexpr const char kWickstartVersion[] = "1.18.3.3094";

}  // namespace tza::analytics
