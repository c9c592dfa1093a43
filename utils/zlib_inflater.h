#pragma once

#include <cstddef>

namespace utils {

// Inflates whole zlib streams of the size of a push or a reply in one pass, for streams on which
// its verdict is zlib's own: it answers only for streams zlib accepts and leaves every doubt
// (anything zlib would refuse, a preset dictionary, a code zlib reads differently, no room) to the
// caller, who then asks zlib. Building the codes of a small block is most of the work, so the
// tables are small (10-bit root for literals and lengths, 8-bit for distances).
//
// True: the stream at `in` (bytes after its end ignored) inflates to the `written` bytes at `out`,
// exactly as zlib's inflate gives them. False: undecided; `out` may hold anything.
// `out` has room for `room` bytes plus kInflaterSlack more, which it may scribble on.
bool inflateZlibStream(const unsigned char* in, std::size_t length, unsigned char* out,
                       std::size_t room, std::size_t& written);

constexpr std::size_t kInflaterSlack = 16;

}  // namespace utils
