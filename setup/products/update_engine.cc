/*
 * Binds the engine factory type to the content library's own Create call.
 */
#include "setup/products/update_engine.h"

namespace Wickstart {

UpdateEngineFactory ContentLibraryEngineFactory() {
  return
      [](const quarn::ContainerlessUpdateParams& params) { return quarn::IContainerLessClientUpdate::Create(params); };
}

}  // namespace Wickstart
