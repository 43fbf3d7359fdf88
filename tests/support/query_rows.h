// The answers of queries as text, a row a line ("a|b|c|") and "--" after each query's rows, so that
// two stores can be compared byte for byte with one EXPECT_EQ.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/sqlite.h"

namespace pelora::testing {

inline std::vector<std::string> QueryRows(sqlite::Connection& db, std::initializer_list<const char*> queries) {
  std::vector<std::string> out;
  for (const char* q : queries) {
    auto st = db.Prepare(q).value();
    while (st.Step().value()) {
      std::string row;
      for (int c = 0; c < st.ColumnCount(); ++c) row += st.ColumnText(c) + "|";
      out.push_back(std::move(row));
    }
    out.push_back("--");
  }
  return out;
}

}  // namespace pelora::testing
