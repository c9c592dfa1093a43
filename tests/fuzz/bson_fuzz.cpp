// Bytes from outside as a BSON document: validation, then every reader over what it accepts, and
// its JSON text against libbson's.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/document_arena.h"
#include "tests/support/bson_reference_json.h"
#include "utils/bson_rpc_types.h"

namespace {

// Aborts the process when a condition fails, so the fuzzer reports a crash; unlike assert, it
// still fires in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Calls each accessor on every element, whatever its type, and recurses into embedded documents
// and arrays; the sum only gives the reads a use, and the caller ignores it.
std::size_t walk(const bson::BSONObj& obj) {
  std::size_t touched = 0;
  for (const bson::BSONElement& e : obj) {
    touched += e.fieldNameView().size() + static_cast<std::size_t>(e.size());
    // Negative numbers cast to size_t wrap, which is defined for unsigned arithmetic, so odd
    // values only change the total.
    touched += static_cast<std::size_t>(e.numberInt()) + static_cast<std::size_t>(e.numberLong());
    touched += e.boolean() ? 1 : 0;
    touched += std::strlen(e.valuestr()) + e.strView().size() + (e.number() > 0 ? 1 : 0);
    int len = 0;
    if (e.binData(len) != nullptr) touched += static_cast<std::size_t>(len);
    if (e.isABSONObj()) touched += walk(e.Obj());
    if (e.type() == bson::Array) touched += e.Array().size();
  }
  return touched;
}

// Passes the document to each typed reader under the fixed names "0" and "a", whatever those
// fields hold, then passes every element to each converter; none of their results are checked.
void readAsRpcTypes(const bson::BSONObj& obj) {
  std::int32_t i = 0;
  std::int64_t l = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::vector<std::string> sv;
  std::vector<std::int32_t> iv;
  bson::BSONObj sub;
  std::vector<bson::BSONElement> elements;
  utils::readBsonInt(obj, "0", &i);
  utils::readBsonInt64(obj, "a", &l);
  utils::readBsonDouble(obj, "0", &d);
  utils::readBsonBool(obj, "a", &b);
  utils::readBsonString(obj, "a", &s);
  utils::readBsonStringVector(obj, "a", &sv);
  utils::readBsonIntVector(obj, "a", &iv);
  utils::readBsonObject(obj, "a", &sub);
  utils::readBsonArray(obj, "a", &elements);
  for (const bson::BSONElement& e : obj) {
    std::map<std::int64_t, std::int64_t> im;
    std::map<std::string, double> sm;
    std::vector<std::pair<std::int64_t, std::int64_t>> pv;
    std::vector<std::int64_t> lv;
    utils::elementToInt64Map(e, &im);
    utils::elementToStringDoubleMap(e, &sm);
    utils::elementToInt64PairVector(e, &pv);
    utils::elementToInt64Vector(e, &lv);
    utils::elementToStringVector(e, &sv);
    utils::GKError error;
    try {
      if (e.type() == bson::Object) utils::bsonToGKError(&error, e.Obj());
    } catch (const bson::AssertionException& ex) {
      // Only a type-check assertion is expected from a malformed error object; any other code
      // aborts the run.
      check(ex.code() == bson::kTypeCheck);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const auto accepted = bson::BSONObj::tryFromBytes(bytes, size);
  std::string why;
  // The throwing-free parser and the validator must reach the same verdict on every input.
  check(accepted.has_value() == bson::BSONObj::isValid(bytes, size, &why));
  // A received push goes through the arena: the same verdict, the same bytes.
  net::DocumentArena arena;
  std::optional<bson::BSONObj> copied;
  try {
    // The arena reports rejection by throwing, which leaves copied empty.
    copied = arena.copy(bytes, size);
  } catch (const bson::AssertionException&) {
  }
  check(copied.has_value() == accepted.has_value());
  if (!accepted) {
    // A rejection must come with a reason.
    check(!why.empty());
    return 0;
  }
  const bson::BSONObj& obj = *accepted;
  check(copied->isOwned() && copied->binaryEqual(obj));

  // What we accept, libbson accepts too.
  bson_t doc;
  // objsize, not size: libbson gets exactly the bytes the accepted document spans.
  check(bson_init_static(&doc, data, static_cast<std::size_t>(obj.objsize())));
  check(bson_validate(&doc, BSON_VALIDATE_NONE, nullptr));

  walk(obj);
  // Our JSON text is libbson's legacy text (on a newer libbson, where it has not changed it).
  const auto theirs = testsupport::libbsonLegacyJson(obj);
  // libbson must produce text for every accepted document, and it must match ours.
  check(theirs.has_value() && testsupport::sameAsLibbson(obj, obj.jsonString(), *theirs));
  readAsRpcTypes(obj);

  // Elements copied one by one give the same bytes.
  bson::BSONObjBuilder b;
  for (const bson::BSONElement& e : obj) b.append(e);
  // Appending each element again must give back the original bytes.
  check(b.obj().binaryEqual(obj));
  return 0;
}
