#include "formats/output_file.h"

#include <errno.h>
#include <string.h>

#include "platform.h"

namespace vaxto::tool {

bool OutputFile::Open(const std::string &path, std::string *error) {
  Discard();
  path_ = path;
  part_path_ = path + ".part";
  // The data must end under its own name: a folder there would refuse the final rename only
  // after the whole capture, and its samples would be lost.
  if (IsDirectory(path)) {
    *error = "cannot write " + path + ": it is a folder";
    return false;
  }
  file_ = fopen(part_path_.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool OutputFile::Commit(std::string *error) {
  if (file_ == nullptr) {
    *error = "cannot write " + path_ + ": not open";
    return false;
  }
  const bool closed = fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) {
    *error = "cannot write " + path_ + ": " + strerror(errno);
    remove(part_path_.c_str());
    return false;
  }
  if (!MoveIntoPlace(part_path_, path_, error)) {
    remove(part_path_.c_str());
    return false;
  }
  part_path_.clear();
  return true;
}

void OutputFile::Discard() {
  if (file_ == nullptr) return;
  fclose(file_);
  file_ = nullptr;
  remove(part_path_.c_str());
}

}  // namespace vaxto::tool
