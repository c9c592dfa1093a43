#include "utils/error_code_registry.h"

#include <mutex>

namespace utils {

void ErrorCodeRegistry::setMessage(std::int32_t code, const std::string& message) {
  std::unique_lock lock(mutex_);
  messages_.insert_or_assign(code, message);
}

std::string ErrorCodeRegistry::getMessage(std::int32_t code) const {
  std::shared_lock lock(mutex_);
  const auto it = messages_.find(code);
  return it == messages_.end() ? std::string() : it->second;
}

std::map<std::int32_t, std::string> errorMessageTable() {
  return {
      {0, "成功"},
      {200000, "未建立连接"},
      {200001, "未登录"},
      {200002, "初始化未完成"},
      {200003, "超时"},
      {200004, "未找到账号"},
      {200005, "未找到处理函数"},
      {200006, "无效的请求参数"},
      {210000, "订阅超过上限"},
      {210001, "请求超速"},
  };
}

int registerErrorMessages() {
  ErrorCodeRegistry* registry = ErrorCodeRegistry::instance();
  for (const auto& [code, message] : errorMessageTable()) registry->setMessage(code, message);
  return 0;
}

namespace {

// Fills the registry while the module loads. This file also defines the registry's accessors,
// so any user of the registry links it in and the fill cannot be dropped from a static link.
[[maybe_unused]] const int kMessagesRegistered = registerErrorMessages();

}  // namespace

}  // namespace utils
