#pragma once

// The "v4" result of a market-data query: for each instrument its key, its time texts and, per
// selected field, the field's values back to back in one bytes object with the field's numpy
// type text. Each instrument is packed on the query's pool, a large one in blocks over several
// threads, straight into bytes objects made for it beforehand; the calling thread makes the time
// texts of finished blocks and the tuples of finished instruments, in order, while later ones
// are still being packed.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "client/request_data.h"
#include "pymodule_data/field_table.h"

namespace pymodule_data {

// [(key, [time text, ...], [(name, dtype, bytes), ...]), ...], one tuple per job in job order,
// fields in table order. `names` select case-insensitively (none: every row); a row is packed
// only when selected, and "time" always, for the texts. An "O" column's bytes hold 8-byte
// addresses of lists that the bytes object itself owns: they die with it.
//
// Called with the interpreter lock held; releases it while the units run. Every unit posted is
// waited for before anything is raised: the first of a size that cannot be allocated
// (MemoryError), a unit's exception, or a Python error while building the tuples. Each job's
// records are released once packed.
pybind11::list packColumnBytes(const FieldTable& table, se::RequestData& query,
                               const std::vector<std::string>& names);

}  // namespace pymodule_data
