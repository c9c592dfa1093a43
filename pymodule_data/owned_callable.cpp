/*
 * Writes the WARN log line that deliverToPython emits when a push's body fails.
 */
#include "pymodule_data/owned_callable.h"

#include "utils/gklog.h"

namespace pymodule_data {

void logPushError(const char* where, const char* type, const char* text) {
  GKLOG_AT(utils::kLogWarn, nullptr, where, "push dropped: %1%: %2%", type, text);
}

}  // namespace pymodule_data
