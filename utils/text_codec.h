#pragma once

#include <string>
#include <string_view>

namespace utils {

// Character-set conversions. Python hands the module UTF-8; data from the quote service and
// the trading terminal may be GBK. Nothing here throws.

// The narrow ("ANSI") encoding of ansiToWide and wideToAnsi: GBK, as on the terminals' hosts.
inline constexpr const char kAnsiEncoding[] = "GBK";

// In place; 0 on success (an empty text included), -1 when the text does not convert
// completely, and then the text is unchanged. No transliteration, nothing skipped.
int gbkToUtf8(std::string& text);
int utf8ToGbk(std::string& text);

// Converted copies; the unchanged input when the conversion fails.
std::string gbkToUtf8Copy(const std::string& text);
std::string utf8ToGbkCopy(const std::string& text);

// Paths handed to the file functions. Linux file names are the UTF-8 bytes Python gives us,
// so where a path would be converted to the ANSI code page before opening, this is the
// identity. Use it there instead of utf8ToGbk.
inline std::string toNativePath(std::string utf8Path) { return utf8Path; }

// std::wstring holds UTF-32 here: wchar_t is 32 bits on Linux, and every wchar_t interface
// (wcs* functions, the logging library's wide API) expects UTF-32 code points in it.
//
// ANSI text to wide text: drops one leading U+FEFF and ends at the first zero character. An
// empty input or a failed conversion gives the empty string.
std::wstring ansiToWide(const std::string& text);

// Wide text up to its first zero character to ANSI; a character without a GBK form (or a value
// that is no code point) becomes '?'. An empty input gives the empty string.
std::string wideToAnsi(const std::wstring& text);

// The two above with the narrow encoding named: an iconv name of an ASCII-compatible encoding
// such as "UTF-8". The empty string also when the encoding is unknown.
std::wstring narrowToWide(std::string_view text, const char* encoding);
std::string wideToNarrow(std::wstring_view text, const char* encoding);

}  // namespace utils
