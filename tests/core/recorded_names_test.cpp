// The rule for a file name recorded in a document, and the reason it gives
// for each name it refuses: the same for both faces.
#include "support/recorded_names.hpp"

#include <gtest/gtest.h>

#include "tavrin_core/utils/files.hpp"

namespace {

using tavrin_core::utils::recorded_name_refusal;
using tavrin_core::utils::recorded_output_name;

TEST(RecordedNames, EveryRefusedNameNamesTheRuleThatRefusesIt) {
  for (const auto& row : velmoran_test::recorded_names()) {
    SCOPED_TRACE(testing::PrintToString(row.recorded));
    EXPECT_EQ(recorded_output_name(row.recorded), row.written);
    EXPECT_EQ(recorded_name_refusal(row.recorded), row.refusal);
  }
}

}  // namespace
