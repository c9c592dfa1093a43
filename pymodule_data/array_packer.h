#pragma once

// The default result of a market-data query for every kind but bars: a dict from instrument
// key to a numpy structured array of that instrument's records. Rows are packed without the
// interpreter lock on the query's "dov_<i>" pool, a large instrument in blocks over several
// threads; the query's one "dov_py_0" thread turns each packed buffer into an array through the
// registered callable, taking the lock once per array. Each buffer belongs to a capsule that
// frees it (and its "O" cells) when numpy lets go.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/request_data.h"
#include "pymodule_data/field_table.h"

namespace pymodule_data {

// The UTF-8 texts of a list or tuple of str/bytes; TypeError naming `argument` for anything
// else. Needs the interpreter lock.
std::vector<std::string> textsOf(pybind11::handle sequence, const char* argument);

// The rows of `table` that `names` names, compared case-insensitively, in list order; each row
// once, at its first position (numpy refuses a repeated name). No names takes every row in
// table order; a name that matches nothing is skipped.
std::vector<const FieldDescriptor*> selectFields(const FieldTable& table,
                                                 const std::vector<std::string>& names);

// A str of UTF-8 text (bytes that are not UTF-8 kept by surrogate escapes).
pybind11::object textObject(const std::string& text);

// rows × itemSize, or false when it does not fit a size_t.
bool checkedBufferSize(uint64_t rows, uint64_t itemSize, std::size_t* bytes);

// The dict of every job of `query`, packed with `fields`. Called with the interpreter lock
// held; releases it while the pools run and has it again on return. A buffer that cannot be
// sized or allocated raises MemoryError; a callable that is missing, raises or returns None
// raises that error; either only after both pools have drained and every buffer made so far
// is freed.
pybind11::object packArrayDict(const FieldTable& table, se::RequestData& query,
                               const std::vector<const FieldDescriptor*>& fields);

}  // namespace pymodule_data
