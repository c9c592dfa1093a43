#include "tests/support/compact_payload_builder.h"

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/p4delta_encoder.h"

namespace testsupport {
namespace {

void appendBlock(bson::BSONObjBuilder& b, const char* key, const std::vector<int64_t>& values) {
  const std::vector<uint8_t> block = compactDeltaBlock(values);
  b.appendBinData(key, static_cast<int>(block.size()), 0, block.data());
}

}  // namespace

// arithmetic32 is set and chooseWidths fills the plan before encodeDeltaBlock reads it.
std::vector<uint8_t> compactDeltaBlock(const std::vector<int64_t>& values) {
  p4delta::testing::BlockPlan plan;
  plan.values = values;
  plan.arithmetic32 = true;
  p4delta::testing::chooseWidths(plan);
  return p4delta::testing::encodeDeltaBlock(plan);
}

// Maps each present optional of CompactColumn to its key. Every vector is turned into a delta
// block by compactDeltaBlock and stored as binary subtype 0 through appendBlock. compactPayload
// gathers the descriptors into the array "D".
bson::BSONObj compactDescriptor(const CompactColumn& c) {
  bson::BSONObjBuilder b;
  b.append("M", c.name);
  if (c.type) b.append("T", *c.type);
  if (c.scale) b.append("P", *c.scale);
  // An explicit declared count wins over the size of values, so a test can make "DS" disagree with
  // "D". With neither set, "DS" is left out.
  if (c.declared) {
    b.append("DS", *c.declared);
  } else if (c.values) {
    b.append("DS", static_cast<int32_t>(c.values->size()));
  }
  if (c.values) appendBlock(b, "D", *c.values);
  if (c.lowParts) appendBlock(b, "at", *c.lowParts);
  if (c.itemCounts) {
    // Unlike "DS", "IS" always equals the number of item counts.
    b.append("IS", static_cast<int32_t>(c.itemCounts->size()));
    appendBlock(b, "I", *c.itemCounts);
  }
  if (c.strings) {
    bson::BSONArrayBuilder s(b.subarrayStart("S"));
    for (const std::string& text : *c.strings) s.append(text);
  }
  return b.obj();
}

bson::BSONObj compactPayload(const std::vector<CompactColumn>& columns) {
  bson::BSONObjBuilder b;
  {
    bson::BSONArrayBuilder d(b.subarrayStart("D"));
    for (const CompactColumn& c : columns) d.append(compactDescriptor(c));
  }
  return b.obj();
}

}  // namespace testsupport
