/*
 * Turns a GKError into the shared error-document shape through buildErrorBson.
 */
#include "utils/gk_error.h"

#include "utils/error_bson.h"

namespace utils {

bson::BSONObj GKError::toBson() const { return buildErrorBson(code_, message_); }

}  // namespace utils
