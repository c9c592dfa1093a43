/*
 * Checks the error-document builders, the GKError value type and the error-code registry.
 * makeErrorBson takes its message from the registry by code, makeGenericErrorBson always uses code
 * 300000, and buildErrorBson takes both values. Each yields a two-field object with ErrorID first
 * and ErrorMsg second, and GKError::toBson builds the same bytes. The registry is a process-wide
 * singleton whose table is filled before main, and registerErrorMessages writes that table back
 * over any change.
 */
#include "utils/error_bson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utils/error_code_registry.h"
#include "utils/gk_error.h"

namespace {

// Copies the object's raw bytes (objsize bytes from objdata), so two documents compare byte for
// byte, including field order, types and length prefixes.
std::string bytesOf(const bson::BSONObj& obj) { return std::string(obj.objdata(), obj.objsize()); }

TEST(ErrorBson, TimeoutDocumentIsTheWireBytes) {
  const unsigned char kExpected[] = {0x27, 0x00, 0x00, 0x00, 0x10, 0x45, 0x72, 0x72, 0x6F, 0x72,
                                     0x49, 0x44, 0x00, 0x43, 0x0D, 0x03, 0x00, 0x02, 0x45, 0x72,
                                     0x72, 0x6F, 0x72, 0x4D, 0x73, 0x67, 0x00, 0x07, 0x00, 0x00,
                                     0x00, 0xE8, 0xB6, 0x85, 0xE6, 0x97, 0xB6, 0x00, 0x00};
  // The whole encoded document is checked against fixed bytes, which pins the wire layout and the
  // string encoding, not just the field values.
  const bson::BSONObj obj = utils::makeErrorBson(200003);
  EXPECT_EQ(bytesOf(obj), std::string(reinterpret_cast<const char*>(kExpected), sizeof kExpected));
  EXPECT_EQ(obj.jsonString(), R"({ "ErrorID" : 200003, "ErrorMsg" : "超时" })");
}

TEST(ErrorBson, Builders) {
  struct Case {
    const char* what;
    bson::BSONObj obj;
    std::int32_t code;
    std::string message;
  };
  // A code with no registry entry still gives a two-field document, with an empty message rather
  // than an error.
  const Case kCases[] = {
      {"unknown code", utils::makeErrorBson(12345), 12345, ""},
      {"no connection", utils::makeErrorBson(200000), 200000, "未建立连接"},
      {"no handler", utils::makeErrorBson(200005), 200005, "未找到处理函数"},
      {"generic", utils::makeGenericErrorBson("x"), 300000, "x"},
      {"built", utils::buildErrorBson(-1, "m"), -1, "m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Exactly two fields, read in order through the iterator, so a reordered document fails even
    // when its values are right.
    ASSERT_EQ(c.obj.nFields(), 2);
    auto it = c.obj.begin();
    EXPECT_STREQ(it->fieldName(), "ErrorID");
    EXPECT_EQ(it->Int(), c.code);
    ++it;
    EXPECT_STREQ(it->fieldName(), "ErrorMsg");
    EXPECT_EQ(it->String(), c.message);
  }
}

TEST(ErrorBson, EmptyTextIsLengthOneAndAZero) {
  const bson::BSONObj obj = utils::buildErrorBson(0, "");
  const bson::BSONElement msg = obj["ErrorMsg"];
  // A BSON string value is an int32 length that counts the terminating zero, then the bytes and
  // the zero: empty text gives length 1 plus one zero byte, 5 bytes in all.
  EXPECT_EQ(msg.valuesize(), 5);
  EXPECT_EQ(std::string(msg.value(), 5), std::string("\1\0\0\0\0", 5));
}

TEST(GKError, ValueAndDocument) {
  const utils::GKError ok;
  EXPECT_TRUE(ok.isSuccess());
  EXPECT_EQ(ok.getErrorId(), 0);
  EXPECT_EQ(ok.getErrorMsg(), "");
  const utils::GKError failed(300000, "function not realize");
  EXPECT_FALSE(failed.isSuccess());
  // toBson must produce exactly the bytes buildErrorBson gives for the same code and text.
  EXPECT_EQ(bytesOf(failed.toBson()),
            bytesOf(utils::buildErrorBson(300000, "function not realize")));
  try {
    throw failed;
  } catch (const utils::GKError& e) {
    EXPECT_EQ(e.getErrorId(), 300000);
  }
}

// The table is in the registry before main runs (a static initialiser fills it).
TEST(ErrorCodeRegistry, HoldsTheTableAndRegisteringAgainChangesNothing) {
  const auto table = utils::errorMessageTable();
  ASSERT_EQ(table.size(), 10u);
  auto* registry = utils::ErrorCodeRegistry::instance();
  for (const auto& [code, text] : table) EXPECT_EQ(registry->getMessage(code), text) << code;
  EXPECT_EQ(registry->getMessage(0), "成功");
  // 300000 is the generic code but has no table entry, so its lookup is empty.
  EXPECT_EQ(registry->getMessage(300000), "");

  // setMessage overrides an entry; each registerErrorMessages call returns 0 and restores every
  // table text, while a code outside the table, such as 210002, stays absent.
  registry->setMessage(200001, "changed");
  EXPECT_EQ(registry->getMessage(200001), "changed");
  EXPECT_EQ(utils::registerErrorMessages(), 0);
  EXPECT_EQ(utils::registerErrorMessages(), 0);
  for (const auto& [code, text] : table) EXPECT_EQ(registry->getMessage(code), text) << code;
  EXPECT_EQ(registry->getMessage(210002), "");
  EXPECT_EQ(utils::ErrorCodeRegistry::instance(), registry);
}

}  // namespace
