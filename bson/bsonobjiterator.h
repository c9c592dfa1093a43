#pragma once

#include "bson/bsonelement.h"

namespace bson {

// Walks the elements of a document in order, either as more()/next() or through range-for:
//   for (const BSONElement& e : obj) ...
// It refers into the document's bytes: keep the document alive while iterating.
class BSONObjIterator {
 public:
  explicit BSONObjIterator(const BSONObj& obj);

  bool more() const { return pos_ < end_; }
  // The next element; the EOO element once the document is exhausted.
  BSONElement next() {
    if (!more()) return BSONElement();
    BSONElement e = current_;
    advance();
    return e;
  }

  const BSONElement& operator*() const { return current_; }
  const BSONElement* operator->() const { return &current_; }
  BSONObjIterator& operator++() {
    advance();
    return *this;
  }
  bool operator==(const BSONObjIterator& other) const { return pos_ == other.pos_; }

 private:
  friend class BSONObj;
  friend class BSONElement;
  struct AtEnd {};

  BSONObjIterator(const char* objdata, SharedBuffer::Holder* owner);
  BSONObjIterator(const char* objdata, AtEnd);

  void load() {
    if (pos_ < end_) current_ = BSONElement(pos_, owner_);
  }
  void advance() {
    pos_ += current_.size();
    load();
  }

  const char* pos_;
  const char* end_;  // the document's terminating zero
  SharedBuffer::Holder* owner_ = nullptr;
  BSONElement current_;
};

inline BSONObjIterator::BSONObjIterator(const char* objdata, SharedBuffer::Holder* owner)
    : pos_(objdata + 4), end_(objdata + BSONElement::readInt32(objdata) - 1), owner_(owner) {
  load();
}

inline BSONObjIterator::BSONObjIterator(const char* objdata, AtEnd)
    : pos_(objdata + BSONElement::readInt32(objdata) - 1), end_(pos_) {}

}  // namespace bson
