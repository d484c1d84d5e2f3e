#pragma once

namespace Wickstart {

// The program's own version, as its version record and user agent carry it.
inline constexpr const char kVersionString[] = "1.18.3.3094";

}  // namespace Wickstart
