#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/payload_limits.h"

namespace utils {

// Byte forms of compressed package bodies and market-data payloads (integers little-endian):
//   zlib         a zlib stream (RFC 1950), level 6
//   zlib+marker  kZipMagic, then a zlib stream
//   LZMA         5 property bytes, uint64 uncompressed size, raw LZMA stream without end marker
//   Brotli       uint64 uncompressed size, Brotli stream
//   stored       the bytes themselves
//
// The int32 `offset`: >= 0 means a header of that many bytes precedes the body (packers leave the
// output's first offset bytes as the caller wrote them; unpackers skip them in the input, and
// zlibUnpack copies them to the front of its output). < 0 selects the payload form: the marker
// form for zlib, offset 0 for the others.
//
// Every routine resizes `output`, which must not overlap the input. Bad input is reported by the
// result, never by an exception; the output then holds the bytes each routine names. Inputs of
// kCodecInputLimit bytes or more are never coded: they take the failure path.

// Marks a zlib payload; a payload without it is stored.
inline constexpr std::string_view kZipMagic{"ZiPeDiT", 7};

// The codecs count in 32 bits: inputs this long or longer are refused.
inline constexpr std::size_t kCodecInputLimit = std::size_t{1} << 31;

// Deflates behind the header (or behind the marker in the payload form). False when the input is
// empty (output untouched) or cannot be compressed: the output then holds the header bytes and the
// input stored raw (in the payload form, just the input).
bool zlibPack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset);

// Header form: the output is the header followed by the inflated body; on failure a copy of the
// whole input. Payload form: input without the marker is stored (copied, true); with it, the
// inflated bytes, or on failure the bytes behind the marker. Empty input: false, output untouched.
// Output beyond kMaxPayloadBytes is a failure. Every stream zlib accepts gives zlib's bytes;
// streams up to 16 KiB go to libdeflate, which also reads a few malformed ones that zlib refuses.
bool zlibUnpack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset);

// Encodes the LZMA form behind max(offset, 0) header bytes, giving the encoder 2n bytes of room.
// False when the input is empty (output untouched) or the stream does not fit: the input is then
// stored raw behind the header.
bool lzmaPack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset);

// Decodes the LZMA form behind max(offset, 0) bytes into the output. A body of 13 bytes or fewer
// returns false with the output untouched; any other failure (including an announced size above
// kMaxPayloadBytes or a stream that yields fewer bytes) leaves the body in the output.
bool lzmaUnpack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset);

// Decodes a market-data payload by its codec number: 3 and 6 LZMA (as lzmaUnpack), 4 and 5
// Brotli (exactly the announced size, at most kMaxPayloadBytes; on failure the output is the whole
// input), 9 stored (a copy of the whole input), any other number zlibUnpack with this offset.
bool unpackPayload(const void* input, std::size_t length, std::vector<char>& output, int32_t offset,
                   int32_t codec);

}  // namespace utils
