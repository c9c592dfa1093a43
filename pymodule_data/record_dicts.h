#pragma once

// The building half of the record converters: Python dicts from the values that
// client/record_reader.h reads. Every function needs the interpreter lock. Objects are held by
// owning references while they are built, so a failure (an allocation, a text that is not
// UTF-8) drops everything made so far and propagates as a Python error.

#include <pybind11/pybind11.h>

#include <vector>

#include "bson/bsonobj.h"
#include "client/record_reader.h"

namespace pymodule_data {

namespace py = pybind11;

// A dict of the layout's keys, in layout order, from values read with it.
py::dict valuesToDict(const se::records::Layout& layout,
                      const std::vector<se::records::Value>& values);
// Reads doc with layout and builds the dict.
py::dict recordToDict(const se::records::Layout& layout, const bson::BSONObj& doc);

py::dict dividDataToDict(const bson::BSONObj& doc);
py::dict kLineDataToDict(const bson::BSONObj& doc);
py::dict levelOrderDataToDict(const bson::BSONObj& doc);
py::dict orderDataToDict(const bson::BSONObj& doc);
py::dict quoteAuxToDict(const bson::BSONObj& doc);
py::dict quoterAllDataToDict(const bson::BSONObj& doc);
py::dict quoterDepthDataToDict(const bson::BSONObj& doc);
py::dict transactionCountToDict(const bson::BSONObj& doc);
py::dict transactionDataToDict(const bson::BSONObj& doc);

// Sets the basket's 19 keys into out, "stocks" last.
void etfInfoToDict(const bson::BSONObj& reply, py::dict& out);

// Reference-data replies.
py::dict dividendsToDict(const bson::BSONObj& reply);
py::dict changeBondInfoToDict(const bson::BSONObj& reply);
py::list ipoInfoToList(const bson::BSONObj& reply);
py::dict financialDataToDict(const bson::BSONObj& reply);

}  // namespace pymodule_data
