#pragma once

// Field-by-field comparison of decoded records with the records a test expects, over the
// field lists of the record classes: a new field is compared without touching the tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quoter/field_list.h"
#include "quoter/klinedatadef.h"

namespace testsupport {

// Doubles compare exactly: expected values are computed with the decoder's own operations.
template <typename R>
void expectQuoteRecords(const quoter::RecordList& got, const std::vector<R>& want,
                        std::size_t from = 0) {
  ASSERT_EQ(got.size(), from + want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* record = dynamic_cast<const R*>(got[from + i].get());
    ASSERT_NE(record, nullptr) << "record " << i << " is not a " << quoter::RecordFields<R>::kName;
    quoter::forEachFieldPair(*record, want[i],
                             [&](const quoter::FieldInfo& f, const auto& a, const auto& b) {
                               EXPECT_EQ(a, b) << "record " << i << ", field " << f.name;
                             });
  }
}

template <typename R>
void expectQuoteRecords(const std::vector<R>& got, const std::vector<R>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    quoter::forEachFieldPair(got[i], want[i],
                             [&](const quoter::FieldInfo& f, const auto& a, const auto& b) {
                               EXPECT_EQ(a, b) << "record " << i << ", field " << f.name;
                             });
  }
}

}  // namespace testsupport
