#pragma once

#include <cstdint>
#include <exception>

#include "shm_queue/message_handler.h"

namespace testsupport {

// A handler for tests, benchmarks and fuzz targets that care only for the messages: the start,
// shutdown and error calls do nothing unless a subclass says otherwise.
class MessageOnlyHandler : public base::ipmq::MessageHandler {
 public:
  void onStart() override {}
  void onStartError(std::exception_ptr) override {}
  void onShutdown() override {}
  void onShutdownError(std::exception_ptr) override {}
  void onMessageError(std::exception_ptr, std::int64_t, const std::uint8_t*) override {}
};

}  // namespace testsupport
