/*
 * Runs a table of folder names through RetiredFolderTime, expecting nullopt wherever the ending
 * breaks the form of underscore, eight digits, underscore, six digits, or holds an impossible
 * month. A counter such as "_2" may follow the stamp without changing the time that is read.
 */
#include "plugin/tables.h"

#include <gtest/gtest.h>

namespace pelora::plugin {
namespace {

TEST(RetiredFolderTimeTest, ReadsTheStampAtTheEndOfTheName) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"vector_storage_20240102_030405", "2024-01-02 03:04:05"},
      {"vector_storage_20240102_030405_2", "2024-01-02 03:04:05"},  // a counter after the stamp
      {"_20241231_235959", "2024-12-31 23:59:59"},
      {"vector_storage_20241301_000000", std::nullopt},  // month 13
      {"vector_storage_2024010_030405", std::nullopt},   // seven date digits
      {"vector_storage_20240102-030405", std::nullopt},
      {"vector_storage", std::nullopt},
      {"vector_storage_20240102_030405_", std::nullopt},  // "_" without digits
  };
  for (const Case& c : cases) EXPECT_EQ(RetiredFolderTime(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace pelora::plugin
