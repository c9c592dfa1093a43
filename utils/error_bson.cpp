/*
 * Builds error documents through buildErrorBson, taking the text from the registry by code or the
 * caller's text under the generic code.
 */
#include "utils/error_bson.h"

#include <string_view>

#include "bson/bsonobjbuilder.h"
#include "utils/error_code_registry.h"

namespace utils {

bson::BSONObj buildErrorBson(std::int32_t code, const std::string& message) {
  bson::BSONObjBuilder b(512);
  b.append("ErrorID", code);
  b.append("ErrorMsg", std::string_view(message));
  return b.obj();
}

bson::BSONObj makeErrorBson(std::int32_t code) {
  // An unregistered code still yields a document, with an empty ErrorMsg.
  return buildErrorBson(code, ErrorCodeRegistry::instance()->getMessage(code));
}

bson::BSONObj makeGenericErrorBson(const std::string& message) {
  return buildErrorBson(kGenericErrorCode, message);
}

}  // namespace utils
