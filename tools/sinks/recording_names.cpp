/*
 * Builds and recognizes file names as text. The ledger and the numbered files both start from
 * SplitExtension's stem, so they stay side by side, and RecordingThere applies the same split to
 * find names that NumberedPath could have made.
 */
#include "sinks/recording_names.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "host/os.h"

namespace vaxto::tool::pipeline {

std::string FileNameOf(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SplitExtension(const std::string &path, std::string *stem, std::string *extension) {
  const size_t slash = path.find_last_of("/\\");
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // The second test covers a leading dot and a dot in a folder's name: in "out.d/run" the dot is
  // at 3 and the name starts at 6, so there is no extension.
  if (dot == std::string::npos || dot <= name) {
    *stem = path;
    extension->clear();
  } else {
    *stem = path.substr(0, dot);
    *extension = path.substr(dot);
  }
}

std::string LedgerPathFor(const std::string &path) {
  std::string stem, extension;
  SplitExtension(path, &stem, &extension);
  return stem + ".ledger.jsonl";
}

std::string NumberedPath(const std::string &path, int number) {
  std::string stem, extension;
  SplitExtension(path, &stem, &extension);
  char digits[16];
  // Six digits is a minimum: 7 gives "-000007", 1234567 gives "-1234567".
  snprintf(digits, sizeof(digits), "-%06d", number);
  return stem + digits + extension;
}

std::string RecordingThere(const std::string &path, const std::string &ledger) {
  if (PathExists(ledger)) return ledger;
  std::string stem, extension;
  SplitExtension(path, &stem, &extension);
  const std::string prefix = FileNameOf(stem) + "-";
  // The added 1 makes up for the dash, which is in the prefix but not in the stem: "d/run" has 5
  // characters and "run-" has 4, so 2 remain, "d/".
  const std::string folder = stem.substr(0, stem.size() - prefix.size() + 1);
  std::vector<std::string> taken;
  for (const std::string &name : FolderEntries(folder)) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // NAME-, six digits or more (NumberedPath's numbers), then the end or an extension.
    const size_t after = std::min(name.find_first_not_of("0123456789", prefix.size()), name.size());
    // For "run-000012.csv" the prefix is 4 long and the digits end at 10, so it counts;
    // "run-000012b" does not.
    if (after - prefix.size() >= 6 && (after == name.size() || name[after] == '.')) {
      taken.push_back(name);
    }
  }
  if (taken.empty()) return std::string();
  // The same name whatever order the folder lists them in.
  return folder + *std::min_element(taken.begin(), taken.end());
}

}  // namespace vaxto::tool::pipeline
