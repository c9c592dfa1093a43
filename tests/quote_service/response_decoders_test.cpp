// The fourteen response decoders: one sweep over all of them, then the values that matter.

#include "quote_service/response_decoders.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "tests/quote_service/quote_fixture.h"

namespace quote_test {
namespace {

// Appends each value in argument order through a comma fold, so array(1, 2) builds a BSON array
// whose elements are keyed "0" and "1".
template <typename... Values>
BSONObj array(const Values&... values) {
  bson::BSONArrayBuilder b;
  (b.append(values), ...);
  return b.arr();
}

// Puts value under key, as an embedded object by default or with the array type when asArray is
// set; the good replies of the array-valued forms pass true so the field carries the array type.
BSONObj object(const char* key, const BSONObj& value, bool asArray = false) {
  BSONObjBuilder b;
  if (asArray) {
    b.appendArray(key, value);
  } else {
    b.append(key, value);
  }
  return b.obj();
}

template <typename T>
BSONObj field(const char* key, const T& value) {
  BSONObjBuilder b;
  b.append(key, value);
  return b.obj();
}

// Builds an error document with ErrorID before ErrorMsg; the order is part of the bytes that
// binaryEqual and the hex goldens compare.
BSONObj errorDoc(int code, const char* text) {
  BSONObjBuilder b;
  b.append("ErrorID", code);
  b.append("ErrorMsg", text);
  return b.obj();
}

// Renders every serialized byte of the document as two lowercase hex digits, length prefix and
// terminator included, so a golden string pins the whole encoding.
std::string hexOf(const BSONObj& doc) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < doc.objsize(); ++i) {
    const auto c = static_cast<unsigned char>(doc.objdata()[i]);
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// A decoder run with a recorder as its callback, and a reply that sets every value it reads.
struct Decoder {
  // The reply form's name, used for SCOPED_TRACE and to single out VoidReply.
  const char* name;
  // Decodes a reply with an error document; given a null log it passes an empty callback, which
  // the sweep uses to show a decoder copes with nothing to call.
  std::function<void(const BSONObj&, const BSONObj&, const std::shared_ptr<CallLog>&)> run;
  // Filled in by decoders() from its table, matched to rows by position.
  BSONObj goodReply;
};

// Expands one reply form into a row whose runner calls decode<form> with the flag true; the row
// goes through QUOTE_IF_CLIENT_ joined with the reader argument, so that macro decides whether the
// form contributes a row.
#define DECODER_ROW(form, reader)                                                            \
  QUOTE_IF_CLIENT_##reader(                                                                  \
      {#form,                                                                                \
       [](const BSONObj& reply, const BSONObj& error, const std::shared_ptr<CallLog>& log) { \
         form##Callback callback;                                                            \
         if (log) callback = log->callback();                                                \
         decode##form(reply, error, true, callback);                                         \
       },                                                                                    \
       BSONObj()}, )
// Rows arrive in QUOTE_REPLY_FORMS order and the good replies below must be listed in that same
// order, since they are paired by index.
std::vector<Decoder> decoders() {
  std::vector<Decoder> rows = {QUOTE_REPLY_FORMS(DECODER_ROW)};
  // Each entry gives its decoder every key it reads, so decoding it with no error must report
  // defaults false, VoidReply excepted.
  const BSONObj good[] = {
      BSONObj(),                                       // VoidReply
      field("success", true),                          // SuccessReply
      object("result", field("a", 1)),                 // ObjectReply
      object("result", array(1, 2), true),             // IntArrayReply
      field("result", "x"),                            // StringReply
      object("result", array("x"), true),              // StringArrayReply
      field("result", 3LL),                            // Int64Reply
      object("result", array(array(1LL, 2LL)), true),  // Int64PairArrayReply
      object("result", array(1LL, 10LL), true),        // Int64MapReply
      object("result", array(5LL), true),              // Int64ArrayReply
      object("result", array("a", 1.5), true),         // StringDoubleMapReply
      field("result", true),                           // BoolReply
      [] {                                             // ObjectPriceTickReply
        BSONObjBuilder b;
        b.append("result", field("a", 1));
        b.append("priceTick", 0.01);
        return b.obj();
      }(),
      [] {  // SubscribeReply
        BSONObjBuilder b;
        b.append("seq", 3LL);
        b.append("error", errorDoc(1, "e"));
        return b.obj();
      }(),
  };
  // A count mismatch fails here, and the loop below stops at the shorter list so a mismatch never
  // indexes past either.
  EXPECT_EQ(rows.size(), std::size(good));
  for (std::size_t i = 0; i < rows.size() && i < std::size(good); ++i) rows[i].goodReply = good[i];
  return rows;
}
#undef DECODER_ROW

// Every decoder is run on four cases and must call back exactly once in each, forwarding the error
// it was given unchanged.
TEST(ResponseDecodersTest, EveryDecoderCallsOnceAndHonoursTheErrorBySize) {
  const std::vector<Decoder> rows = decoders();
  // Fourteen forms; a form added to or dropped from QUOTE_REPLY_FORMS without a matching good
  // reply fails here.
  ASSERT_EQ(rows.size(), 14u);
  // 200003 is also the ErrorID the send path delivers when a request expires.
  const BSONObj timeout = errorDoc(200003, "超时");
  // A document that is no error document at all still counts by its size.
  const BSONObj oddError = field("x", 1);
  for (const auto& d : rows) {
    SCOPED_TRACE(d.name);
    // VoidReply reads nothing, so even its good reply reports defaults.
    const bool hasValues = std::string(d.name) != "VoidReply";
    // Expected defaults per case: only a good reply without error is read; an empty reply is not
    // an error but still yields defaults, and any non-empty error, even one lacking ErrorID, stops
    // all reading.
    const struct {
      BSONObj reply;
      BSONObj error;
      bool defaults;
    } kCases[] = {
        {d.goodReply, BSONObj(), !hasValues},  // read
        {BSONObj(), BSONObj(), true},          // missing keys are no error
        {d.goodReply, timeout, true},          // an error: nothing read
        {d.goodReply, oddError, true},
    };
    for (const auto& c : kCases) {
      // A fresh log per case so the single-call check counts only this run.
      auto log = std::make_shared<CallLog>();
      d.run(c.reply, c.error, log);
      const auto calls = log->calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].defaults, c.defaults);
      // The error must arrive byte for byte as passed in, not rebuilt.
      EXPECT_TRUE(calls[0].error.binaryEqual(c.error)) << calls[0].error.jsonString();
    }
    // Passes only if decoding with an empty callback neither throws nor crashes.
    d.run(d.goodReply, BSONObj(), nullptr);  // an empty callback: decoded, nothing called
  }
}

TEST(ResponseDecodersTest, ValuesAndDefaultsThatMatter) {
  {
    // With no result key the Int64 decoder falls back to INT64_MAX.
    int64_t value = 0;
    decodeInt64Reply(BSONObj(), BSONObj(), true, [&](int64_t v, const BSONObj&) { value = v; });
    EXPECT_EQ(value, INT64_MAX);
  }
  // A missing priceTick gives DBL_MAX; a 32-bit 5 and a 64-bit 7 both become doubles, and a string
  // gives 0.0.
  const struct {
    BSONObj reply;
    double priceTick;
  } kTicks[] = {
      {object("result", field("a", 1)), DBL_MAX},
      {field("priceTick", 5), 5.0},
      {field("priceTick", 7LL), 7.0},
      {field("priceTick", "x"), 0.0},
  };
  for (const auto& c : kTicks) {
    SCOPED_TRACE(c.reply.jsonString());
    // Starts at -1 so a callback that never ran shows up as a mismatch.
    double tick = -1;
    decodeObjectPriceTickReply(c.reply, BSONObj(), true,
                               [&](const BSONObj&, double t, const BSONObj&) { tick = t; });
    EXPECT_EQ(tick, c.priceTick);
  }
  // success is read only as a real bool: the integer 1 decodes as false.
  const struct {
    BSONObj reply;
    bool success;
  } kSuccess[] = {{field("success", 1), false}, {field("success", true), true}};
  for (const auto& c : kSuccess) {
    // Starts opposite to the expectation so a missed callback fails the check.
    bool success = !c.success;
    decodeSuccessReply(c.reply, BSONObj(), true, [&](bool s, const BSONObj&) { success = s; });
    EXPECT_EQ(success, c.success);
  }
}

// The reply's own error field is delivered as a GKError value while the callback's error argument
// stays empty, even when that value is ErrorID 0 with an empty message.
TEST(ResponseDecodersTest, SubscribeReplyErrorIsAValueNotAFailure) {
  BSONObjBuilder reply;
  reply.append("seq", 12LL);
  reply.append("error", errorDoc(0, ""));
  int64_t seq = 0;
  // Seeded with 9 and "unset" so zero values prove the field was decoded.
  utils::GKError value(9, "unset");
  BSONObj error;
  decodeSubscribeReply(reply.obj(), BSONObj(), true,
                       [&](int64_t s, const utils::GKError& v, const BSONObj& e) {
                         seq = s;
                         value = v;
                         // Copied with getOwned because the callback's argument need not outlive
                         // the call.
                         error = e.getOwned();
                       });
  EXPECT_EQ(seq, 12);
  EXPECT_EQ(value.getErrorId(), 0);
  EXPECT_EQ(value.getErrorMsg(), "");
  EXPECT_TRUE(error.isEmpty());
}

// An error field lacking ErrorMsg still produces exactly one callback, keeps the seq already read
// (12), and hands over a parse-failure document as the error.
TEST(ResponseDecodersTest, UnreadableKeyGivesTheParseFailureAndKeepsWhatWasRead) {
  BSONObjBuilder reply;
  reply.append("seq", 12LL);
  reply.append("error", field("ErrorID", 5));  // no ErrorMsg
  int64_t seq = 0;
  BSONObj error;
  int calls = 0;
  decodeSubscribeReply(reply.obj(), BSONObj(), true,
                       [&](int64_t s, const utils::GKError&, const BSONObj& e) {
                         ++calls;
                         seq = s;
                         error = e.getOwned();
                       });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seq, 12);
  // Golden bytes of the parse-failure document the decoder passes to the callback.
  EXPECT_EQ(hexOf(error), "23000000026572726f720013000000e5ad97e6aeb5e8a7a3e69e90e99499e8afaf0000");
}

}  // namespace
}  // namespace quote_test
