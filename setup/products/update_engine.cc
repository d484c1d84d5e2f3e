#include "setup/products/update_engine.h"

#include "setup/products/quarn_product_internal.h"

namespace Wickstart {

UpdateEngineFactory ContentLibraryEngineFactory() {
  return [](const UpdateEngineParams&) -> std::unique_ptr<UpdateEngine> {
    product_internal::Log(4, "failed to create the Containerless object: the update engine is not part of this build");
    return nullptr;
  };
}

}  // namespace Wickstart
