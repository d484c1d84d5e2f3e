#pragma once

// The update engine as the product driver makes it: one per download, from the parameters the
// driver fills. The driver's tests put an engine of their own behind it.

#include <functional>
#include <memory>

#include "content/engine/containerless_update.h"

namespace Wickstart {

// Makes an engine for the parameters; none when it cannot (the reporter was told why).
using UpdateEngineFactory =
    std::function<std::unique_ptr<quarn::IContainerLessClientUpdate>(const quarn::ContainerlessUpdateParams& params)>;

// The content library's engine.
UpdateEngineFactory ContentLibraryEngineFactory();

}  // namespace Wickstart
