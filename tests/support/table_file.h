// The tables of cases that the C++ tests and the Python package's tests both read
// (tests/trigger_vectors.txt, tests/gap_estimates.txt): a row a line, its name and then
// KEY=VALUE words; empty lines and lines starting with '#' are skipped.
#ifndef VAXTO_TESTS_SUPPORT_TABLE_FILE_H_
#define VAXTO_TESTS_SUPPORT_TABLE_FILE_H_

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vaxto::test {

struct TableRow {
  std::string name;
  std::map<std::string, std::string> field;
};

// The rows of the table at `path`; a file that cannot be read fails the test that asks.
inline std::vector<TableRow> LoadTable(const char *path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<TableRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream words(line);
    TableRow row;
    words >> row.name;
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      row.field[word.substr(0, eq)] = word.substr(eq + 1);
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace vaxto::test

#endif  // VAXTO_TESTS_SUPPORT_TABLE_FILE_H_
