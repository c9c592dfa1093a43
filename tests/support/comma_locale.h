#pragma once

#include <locale.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <thread>

namespace testsupport {

// Runs f on a thread of its own under a locale whose decimal separator is a comma, so that no
// other test sees the locale. Returns false, without running f, when no such locale is installed.
inline bool runInCommaDecimalLocale(const std::function<void()>& f) {
  locale_t commaLocale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE"}) {
    commaLocale = newlocale(LC_NUMERIC_MASK, name, nullptr);
    if (commaLocale != nullptr) break;
  }
  if (commaLocale == nullptr) return false;
  std::thread([&] {
    uselocale(commaLocale);
    f();
    uselocale(LC_GLOBAL_LOCALE);
  }).join();
  freelocale(commaLocale);
  return true;
}

}  // namespace testsupport
