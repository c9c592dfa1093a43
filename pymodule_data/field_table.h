#pragma once

// Numpy field tables: for each packed market-data record class, the ordered fields a result row
// is made of, with their numpy type text, width and the operations that copy a field out of a
// record, write the value of a missing record and free what a copy left in the buffer.
//
// Every table is a constant built at compile time from a list of member names: each name is
// looked up in RecordFields<R>::kList, and the type text, width, offset and operations follow
// from the member's FieldType, so a misspelt name or an unpackable member stops the build.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "quoter/klinedatadef.h"

namespace pymodule_data {

struct FieldDescriptor {
  std::string_view name;   // as Python sees it
  std::string_view dtype;  // "<i8", "<f8", "<i4" or "O"
  uint64_t itemSize;       // bytes in a packed row: 8, or 4 for "<i4"
  std::size_t offset;      // of the member, from the start of the record object
  // Copies the member at `member` into `dest` (exactly itemSize bytes). An "O" getter stores a
  // new list that the slot owns and throws "Could not allocate list object!" when Python cannot
  // make it; a numeric getter only copies.
  void (*getter)(std::byte* dest, const std::byte* member);
  // Writes the value of a missing record: 0, NaN or a null reference (1 for the two bar flags).
  void (*fill)(std::byte* dest);
  // Frees what getter or fill stored; changes no bytes. Only "O" rows do anything.
  void (*release)(std::byte* dest);
  // The getter is a plain copy of itemSize bytes, which packing loops make inline.
  bool plainCopy;

  // `record` is the record's bytes (FieldTable::bytesOf), or null for a missing record.
  void put(std::byte* dest, const std::byte* record) const {
    if (record == nullptr) {
      fill(dest);
    } else if (plainCopy && itemSize == 8) {
      std::memcpy(dest, record + offset, 8);
    } else if (plainCopy) {
      std::memcpy(dest, record + offset, 4);
    } else {
      getter(dest, record + offset);
    }
  }
};

// One record class's rows, in the order of a result that takes every field.
class FieldTable {
 public:
  constexpr FieldTable(std::string_view recordName, const std::type_info* recordType,
                       std::span<const FieldDescriptor> rows)
      : recordName_(recordName), recordType_(recordType), rows_(rows) {}

  std::string_view recordName() const { return recordName_; }
  std::size_t size() const { return rows_.size(); }
  const FieldDescriptor& operator[](std::size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

  // The row named exactly `name`, or null.
  const FieldDescriptor* find(std::string_view name) const;
  // Bytes of a row that takes every field.
  uint64_t rowSize() const;

  // The record's bytes for the getters, or null for a missing record and for a record of
  // another class (whose members would lie elsewhere): both pack as fills. The class is checked
  // here once per record, not per field.
  const std::byte* bytesOf(const quoter::QuoterBase* record) const;

  // Packs every field of `record` (null: missing) back to back at dest.
  void packRow(std::byte* dest, const quoter::QuoterBase* record) const;

 private:
  std::string_view recordName_;
  const std::type_info* recordType_;  // null for a layout that is never a QuoterBase record
  std::span<const FieldDescriptor> rows_;
};

// Packs a selection of rows back to back. Neighbouring plain copies whose members are also
// neighbours in the record become one copy, so a row of numbers costs a few memcpy calls.
class RowPacker {
 public:
  RowPacker(const FieldTable& table, std::vector<const FieldDescriptor*> rows);
  // Every row of the table, in table order.
  explicit RowPacker(const FieldTable& table);

  const std::vector<const FieldDescriptor*>& rows() const { return rows_; }
  uint64_t rowSize() const { return rowSize_; }
  // Packs `record` (null: missing; another class: packs as missing) at dest.
  void pack(std::byte* dest, const quoter::QuoterBase* record) const;

 private:
  struct Step {
    std::size_t from;               // offset in the record of a merged copy
    std::size_t size;               // bytes of the merged copy
    const FieldDescriptor* getter;  // or this row's getter, when not a plain copy
  };
  const FieldTable& table_;
  std::vector<const FieldDescriptor*> rows_;
  std::vector<Step> steps_;
  uint64_t rowSize_ = 0;
};

// The table of record class R; one of the ten classes below.
template <typename R>
const FieldTable& fieldTable();

#define PYMODULE_FIELD_TABLE_CLASSES(C) \
  C(QuoterAllData)                      \
  C(KLineData)                          \
  C(QuoterDepthData)                    \
  C(OrderData)                          \
  C(TransactionData)                    \
  C(QuoteAux)                           \
  C(LevelOrderData)                     \
  C(LevelThousandData)                  \
  C(PriceVolumeData)                    \
  C(TransactionCount)

#define PYMODULE_DECLARE_FIELD_TABLE(Class) \
  template <>                               \
  const FieldTable& fieldTable<quoter::Class>();
PYMODULE_FIELD_TABLE_CLASSES(PYMODULE_DECLARE_FIELD_TABLE)
#undef PYMODULE_DECLARE_FIELD_TABLE

// The "O" getters: a new list of the values, in order, whose one reference is stored in the
// 8-byte slot at dest. They take the interpreter lock themselves (held already or not). Once
// the interpreter is finalising they store a null reference instead, as a fill would.
void makePyList(std::byte* dest, const quoter::Doubles5& values);
void makePyList(std::byte* dest, const quoter::Int64s5& values);
void makePyList(std::byte* dest, const quoter::Doubles10& values);
void makePyList(std::byte* dest, const quoter::Int64s10& values);
void makePyList(std::byte* dest, const quoter::DoubleVector& values);
void makePyList(std::byte* dest, const quoter::Int64Vector& values);
void makePyList(std::byte* dest, const quoter::Int32Vector& values);

// The "O" release: drops the reference in the slot. A null slot returns at once, without the
// interpreter lock; so does any slot once the interpreter is finalising (the object is left to
// the process's end). It runs in destructors, so a thread refused the lock as the interpreter
// finalises waits there for the process to end instead of unwinding.
void releasePyObject(std::byte* slot);

}  // namespace pymodule_data
