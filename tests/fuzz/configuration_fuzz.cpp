// Configuration text and the strict number readers. Every number the readers accept must be
// the value strtod/strtol give for the same text in the C locale.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/configuration.h"
#include "utils/number_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  utils::Configuration config;
  config.parse(text);
  for (const auto& section : config.getSections()) {
    for (const auto& key : config.getKeys(section)) {
      const std::string value = config.getString(section, key);
      config.getList(section, key, ",; ");
      if (const auto number = utils::parseDoubleStrict(value)) {
        const double expected = std::strtod(value.c_str(), nullptr);
        if (!(std::isnan(*number) && std::isnan(expected)) && *number != expected) std::abort();
      }
      if (const auto number = utils::parseInt32Strict(value)) {
        if (*number != std::strtol(value.c_str(), nullptr, 10)) std::abort();
      }
    }
  }
  return 0;
}
