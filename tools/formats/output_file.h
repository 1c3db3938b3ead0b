// A file that only appears under its name once it is complete: it is written as NAME.part
// beside NAME and renamed on Commit. Dropped (or destroyed) uncommitted, the .part is removed,
// so a failed or interrupted run never leaves a partial file that looks finished.
#ifndef VAXTO_TOOLS_OUTPUT_FILE_H_
#define VAXTO_TOOLS_OUTPUT_FILE_H_

#include <stdio.h>

#include <string>

namespace vaxto::tool {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Creates NAME.part for binary writing. False with a one-line reason in `error`.
  bool Open(const std::string &path, std::string *error);
  FILE *file() const { return file_; }
  const std::string &path() const { return path_; }
  const std::string &part_path() const { return part_path_; }

  // Closes the stream and renames NAME.part to NAME. False with a reason (the .part removed).
  bool Commit(std::string *error);
  // Closes the stream and removes NAME.part. Nothing happens if already committed or dropped.
  void Discard();

 private:
  FILE *file_ = nullptr;
  std::string path_;
  std::string part_path_;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_OUTPUT_FILE_H_
