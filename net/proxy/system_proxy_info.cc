#include "net/proxy/proxy_info_service.h"

namespace tzl {

std::shared_ptr<SyncProxyInfoService> CreateSystemSyncProxyInfoService() { return CreateDirectSyncProxyInfoService(); }

}  // namespace tzl
