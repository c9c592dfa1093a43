#pragma once

#include <string>
#include <string_view>

namespace utils {

// Replaces every occurrence of `from`, left to right and without overlap; inserted text is not
// scanned again. An empty `from` leaves the text alone.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

// Copies with 'A'-'Z' / 'a'-'z' mapped and every other byte kept, whatever the process locale:
// GBK and UTF-8 bytes above 0x7F never change.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Drops one leading and then one trailing '"': "\"a\"" gives "a", "\"" gives "".
std::string stripQuotes(std::string_view text);

// Without the classic locale's white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimView(std::string_view text);

}  // namespace utils
