#pragma once

// One sample of the values of each reply form the client reads, as JSON: what a test server's
// script answers with, and, re-encoded as the senders write them, what the client must hand
// its caller. Chosen to show a lost sign, a value cut to 32 bits, a map out of key order or a
// text in place of a number.

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "quote_service/reply_forms.h"

namespace testsupport {

using ReplyForm = verarovur::rpc_Quorle::ReplyForm;

struct ReplySample {
  ReplyForm form;
  const char* values;
};

inline constexpr ReplySample kReplySamples[] = {
    {ReplyForm::VoidReply, "{}"},
    {ReplyForm::SuccessReply, R"({"success": true})"},
    {ReplyForm::ObjectReply, R"({"result": {"k": 1, "s": "x"}})"},
    {ReplyForm::IntArrayReply, R"({"result": [3, -4]})"},
    {ReplyForm::StringReply, R"({"result": "text"})"},
    {ReplyForm::StringArrayReply, R"({"result": ["a", "b"]})"},
    {ReplyForm::Int64Reply, R"({"result": 9876543210123})"},
    {ReplyForm::Int64PairArrayReply, R"({"result": [[1, 2], [3, 4]]})"},
    {ReplyForm::Int64MapReply, R"({"result": [-100, 200, 5, 50]})"},
    {ReplyForm::Int64ArrayReply, R"({"result": [7, 8, 9]})"},
    {ReplyForm::StringDoubleMapReply, R"({"result": ["a", 0.25, "b", 2.5]})"},
    {ReplyForm::BoolReply, R"({"result": true})"},
    {ReplyForm::ObjectPriceTickReply, R"({"result": {"k": 2}, "priceTick": 0.001})"},
    {ReplyForm::SubscribeReply, R"({"seq": 77, "error": {"ErrorID": 5, "ErrorMsg": "e"}})"},
};

#define TESTSUPPORT_COUNT_CLIENT_FORM(form, side) QUOTE_IF_CLIENT_##side(+1)
static_assert(std::size(kReplySamples) == 0 QUOTE_REPLY_FORMS(TESTSUPPORT_COUNT_CLIENT_FORM),
              "one sample per reply form the client reads");
#undef TESTSUPPORT_COUNT_CLIENT_FORM

// The sample of the form; "{}" and a test failure when it has none.
inline std::string replySample(ReplyForm form) {
  for (const ReplySample& s : kReplySamples) {
    if (s.form == form) return s.values;
  }
  ADD_FAILURE() << "no reply sample for form " << static_cast<int>(form);
  return "{}";
}

}  // namespace testsupport
