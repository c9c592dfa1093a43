/*
 * Parses JSON scripts into per-method rule lists and finds which rule fits a request's params.
 * loadText builds the whole document into a local map before taking the mutex. A script that fails
 * to load therefore leaves the current rules as they were, and a good one replaces only the
 * methods it names. match and methods read the same map under the same mutex, so loads and lookups
 * from different threads do not overlap.
 */
#include "tests/support/quote_server_script.h"

#include <bson/bson.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bson/bsonelement.h"

namespace testsupport {

namespace {

bool sameValue(const bson::BSONElement& a, const bson::BSONElement& b) {
  // Numbers compare by value across BSON number types. An int32 5 equals an int64 5, and when
  // either side is a double both are compared as doubles, so 1 equals 1.0.
  if (a.isNumber() && b.isNumber()) {
    if (a.type() == bson::NumberDouble || b.type() == bson::NumberDouble) {
      return a.numberDouble() == b.numberDouble();
    }
    return a.numberLong() == b.numberLong();
  }
  // Every other type must match in both type and value bytes, so the string "1" never equals the
  // number 1.
  return a.type() == b.type() && a.valuesize() == b.valuesize() &&
         std::memcmp(a.value(), b.value(), static_cast<std::size_t>(a.valuesize())) == 0;
}

}  // namespace

std::optional<bson::BSONObj> documentFromJson(std::string_view text, std::string* why) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &error);
  if (doc == nullptr) {
    if (why) *why = error.message;
    return std::nullopt;
  }
  // The object is built from the libbson data before bson_destroy releases that document.
  const bson::BSONObj obj = bson::BSONObj::fromBytes(bson_get_data(doc), doc->len);
  bson_destroy(doc);
  return obj;
}

bool ruleMatches(const bson::BSONObj& when, const bson::BSONObj& params) {
  // Each field of when must appear in params with an equal value. Extra params are ignored, and an
  // empty when matches any params.
  for (const bson::BSONElement& wanted : when) {
    const bson::BSONElement found = params.getField(wanted.fieldNameView());
    if (found.eoo() || !sameValue(wanted, found)) return false;
  }
  return true;
}

bool readTextFile(const std::string& path, std::string* text, std::string* why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (why) *why = "cannot open " + path;
    return false;
  }
  // A folder opens, then fails its first read: that is reported, not read as an empty text.
  std::string content;
  char buffer[1 << 14];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  // errno is captured before fclose, which could overwrite it.
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) {
    if (why) *why = "cannot read " + path + ": " + std::strerror(error);
    return false;
  }
  *text = std::move(content);
  return true;
}

bool QuoteServerScript::loadFile(const std::string& path, std::string* why) {
  std::string text;
  return readTextFile(path, &text, why) && loadText(text, why);
}

bool QuoteServerScript::loadText(std::string_view json, std::string* why) {
  const std::optional<bson::BSONObj> script = documentFromJson(json, why);
  if (!script) return false;
  std::map<std::string, std::vector<bson::BSONObj>> loaded;
  for (const bson::BSONElement& method : *script) {
    // operator[] returns the same vector when a method name appears twice in one document, so the
    // rules from both entries are appended in order.
    std::vector<bson::BSONObj>& rules = loaded[method.fieldName()];
    if (method.type() == bson::Object) {
      rules.push_back(method.embeddedObject());
    } else if (method.type() == bson::Array) {
      for (const bson::BSONElement& rule : method.embeddedObject()) {
        if (rule.type() != bson::Object) {
          if (why) *why = std::string("a rule of ") + method.fieldName() + " is not an object";
          return false;
        }
        rules.push_back(rule.embeddedObject());
      }
    } else {
      if (why) *why = std::string("the rules of ") + method.fieldName() + " are not a list";
      return false;
    }
  }
  // The lock covers only the merge, after the whole document has been checked.
  std::lock_guard<std::mutex> guard(mutex_);
  // Each named method's list is replaced whole; methods this script does not name keep their
  // earlier rules.
  for (auto& [method, rules] : loaded) rules_[method] = std::move(rules);
  return true;
}

std::optional<bson::BSONObj> QuoteServerScript::match(std::string_view method,
                                                      const bson::BSONObj& params) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = rules_.find(method);
  if (it == rules_.end()) return std::nullopt;
  // Rules are tried in script order, and the first whose "when" matches wins.
  for (const bson::BSONObj& rule : it->second) {
    if (ruleMatches(rule.getField("when").embeddedObject(), params)) return rule;
  }
  return std::nullopt;
}

std::vector<std::string> QuoteServerScript::methods() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> names;
  // The names come out sorted, because std::map iterates by key.
  for (const auto& entry : rules_) names.push_back(entry.first);
  return names;
}

}  // namespace testsupport
