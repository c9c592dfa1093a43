#pragma once

// What the quote-data fuzz target hands its bytes to: a cache reply carrying them as its
// payload, decoded as every data type, and the same bytes as a plain deep-book reply. Each
// call aborts when a decoder breaks its contract, so the fuzzer reports it.
//
// TESORA_FUZZ_PAYLOAD=deflate makes the payload travel compressed, as the zlib payload form:
// an input that is a whole raw deflate stream is sent as it is, so a few hundred bytes can
// stand for a payload of megabytes (compressed bombs, counts near the row cap); any other
// input is deflated first.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bson/bsonobj.h"

namespace testsupport {

// The reply {B: payload, T: stored or zlib} around the bytes; nullopt when deflating failed.
std::optional<bson::BSONObj> fuzzCacheReply(const uint8_t* data, std::size_t size);

// Decodes the reply as every data type; a type that refuses must leave the list as it was.
void decodeAsEveryQuoteType(const bson::BSONObj& reply);

// The bytes as a deep-book reply document, when they are one.
void decodeAsDeepBook(const uint8_t* data, std::size_t size);

}  // namespace testsupport
