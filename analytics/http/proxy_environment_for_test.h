// Test helper: sets the proxy environment variables for one test and restores them after (the
// network library's helper, which the proxy reader's own tests use).
#pragma once

#include "net/proxy/scoped_proxy_environment.h"

namespace tza::analytics::http {

using ScopedProxyEnvironment = tzl::testing::ScopedProxyEnvironment;

}  // namespace tza::analytics::http
