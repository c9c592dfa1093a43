/*
 * Tests the readers that take single fields from a name-service reply. Each reader reports whether
 * its field is present and updates its output only when the value has the expected BSON form.
 * Every case starts from the same earlier state, so a reader that changes a field it should leave
 * alone shows up in the result.
 */
#include "net/nameservice_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"

namespace {

using bson::BSONObj;
using bson::BSONObjBuilder;
using Tags = std::map<std::string, std::string>;
using Servers = std::vector<std::string>;

// Builds a reply document from a lambda that fills a fresh builder.
BSONObj reply(const std::function<void(BSONObjBuilder&)>& fill) {
  BSONObjBuilder b;
  fill(b);
  return b.obj();
}

// Every reader runs over each reply from the same earlier state, so a reader that touches a
// field it should leave, or clears what it should keep, shows in the outcome.
TEST(NameServiceReply, FieldsAreReadOnlyInTheirOwnFormAndOtherwiseLeftAsTheyWere) {
  // Pairs each reader's return value with what that reader left in its output.
  struct Outcome {
    bool hasSuccess, success;
    bool hasAddress;
    std::string address;
    bool hasServers;
    Servers servers;
    bool hasTags;
    Tags tags;
  };
  // Four old servers let a three-entry reply show the list shrinking.
  const Servers kOldServers{"old0", "old1", "old2", "old3"};
  const Tags kOldTags{{"a", "old"}};
  struct Case {
    const char* what;
    BSONObj reply;
    Outcome expected;
  };
  // A field that is present but of the wrong form still makes its reader return true. An int
  // `success` sets the flag to false, while an int `address` leaves the old text in place.
  const Case kCases[] = {
      {"empty reply",
       reply([](auto&) {}),
       {false, true, false, "prev", false, kOldServers, false, kOldTags}},
      {"boolean true",
       reply([](auto& b) { b.append("success", true); }),
       {true, true, false, "prev", false, kOldServers, false, kOldTags}},
      {"int32 1 is not a boolean",
       reply([](auto& b) { b.append("success", 1); }),
       {true, false, false, "prev", false, kOldServers, false, kOldTags}},
      {"address text",
       reply([](auto& b) { b.append("address", "10.0.0.1:9000"); }),
       {false, true, true, "10.0.0.1:9000", false, kOldServers, false, kOldTags}},
      {"address int keeps the previous text",
       reply([](auto& b) { b.append("address", 5); }),
       {false, true, true, "prev", false, kOldServers, false, kOldTags}},
      {"servers resize, non-strings keep their entry",
       reply([](auto& b) {
         bson::BSONArrayBuilder a(b.subarrayStart("servers"));
         // The list is resized to three entries. The int at position 1 keeps "old1" instead of
         // clearing it.
         a.append("s0").append(5).append("s2");
       }),
       {false, true, false, "prev", true, Servers{"s0", "old1", "s2"}, false, kOldTags}},
      {"tags: repeated key keeps its first value, dangling key ignored",
       reply([](auto& b) {
         bson::BSONArrayBuilder a(b.subarrayStart("tags"));
         // The entries read as pairs: (a, x), (b, 7), (a, y), with a trailing 5. Since "a" already
         // holds "old", it keeps that value. "b" gets an empty string for the non-text 7, the
         // second "a" is ignored, and the trailing 5 has no partner.
         a.append("a").append("x").append("b").append(7).append("a").append("y").append(5);
       }),
       {false, true, false, "prev", false, kOldServers, true, Tags{{"a", "old"}, {"b", ""}}}},
      {"tags: a key that is not text keeps the one before",
       reply([](auto& b) {
         bson::BSONArrayBuilder a(b.subarrayStart("tags"));
         // The key 3 is not text, so the key in force stays the empty one and "first" goes under
         // "". Later, 4 is not text, so "c" stays the key and "again" is dropped because "c" is
         // already set.
         a.append(3).append("first").append("c").append("z").append(4).append("again");
       }),
       {false, true, false, "prev", false, kOldServers, true,
        Tags{{"a", "old"}, {"", "first"}, {"c", "z"}}}},
      {"tags that are not an array",
       reply([](auto& b) { b.append("tags", "a"); }),
       {false, true, false, "prev", false, kOldServers, true, kOldTags}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the same values, so each expectation is measured against one known
    // state.
    Outcome got{false, true, false, "prev", false, kOldServers, false, kOldTags};
    got.hasSuccess = net::nameservice::readSuccess(c.reply, &got.success);
    got.hasAddress = net::nameservice::readAddress(c.reply, &got.address);
    got.hasServers = net::nameservice::readServers(c.reply, &got.servers);
    got.hasTags = net::nameservice::readTags(c.reply, &got.tags);
    EXPECT_EQ(got.hasSuccess, c.expected.hasSuccess);
    EXPECT_EQ(got.success, c.expected.success);
    EXPECT_EQ(got.hasAddress, c.expected.hasAddress);
    EXPECT_EQ(got.address, c.expected.address);
    EXPECT_EQ(got.hasServers, c.expected.hasServers);
    EXPECT_EQ(got.servers, c.expected.servers);
    EXPECT_EQ(got.hasTags, c.expected.hasTags);
    EXPECT_EQ(got.tags, c.expected.tags);
  }
}

TEST(NameServiceReply, TagsIntoAnEmptyMap) {
  const BSONObj r = reply([](auto& b) {
    bson::BSONArrayBuilder a(b.subarrayStart("tags"));
    a.append("a").append("x").append("b").append(7).append("a").append("y").append(5);
  });
  Tags tags;
  ASSERT_TRUE(net::nameservice::readTags(r, &tags));
  // In an empty map the first pair wins, so "a" takes "x" rather than "y".
  EXPECT_EQ(tags, (Tags{{"a", "x"}, {"b", ""}}));
}

}  // namespace
