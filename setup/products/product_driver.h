#pragma once

// The product driver as the state machine sees it: one product of the content network (the
// setup itself, "wks", or the update agent, "agent"), synchronised with the patch service and
// downloaded through the update engine. Failures are raised through the error callback
// (MapProductError); the calls answer false only where nothing was raised.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "setup/products/product_records.h"

namespace Wickstart {

class ProductDriver {
 public:
  // Progress from 0 to 1.
  using ProgressFunction = std::function<void(float fraction)>;
  // Called with the driver's error code and a text (may be empty); raises.
  using ErrorCallback = std::function<void(int error, const std::string& text)>;

  virtual ~ProductDriver() = default;

  // Reads which build is published for the product's branch (remote_build() afterwards).
  virtual bool Sync(const ProgressFunction& progress) = 0;
  // Brings the product's files into its install folder; true only when the update engine ended
  // and reported success.
  virtual bool Download(const ProgressFunction& progress) = 0;
  // Ends every fetch and update at its next pass; any thread, once and for good.
  virtual void CancelAll() = 0;
  // The build of the published row; 0 until synchronised.
  virtual int32_t remote_build() const = 0;
  // The installed build the driver was built with (the record's).
  virtual int32_t installed_build() const = 0;
};

// Builds a driver for the record, with the configuration parser (may be none) and the error
// callback.
using ProductDriverFactory = std::function<std::unique_ptr<ProductDriver>(
    const ProductRecord& record, std::unique_ptr<ProductConfigParser> parser, ProductDriver::ErrorCallback on_error)>;

}  // namespace Wickstart
