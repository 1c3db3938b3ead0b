// Where the tool's data goes when the user names an output path, and how it gets there. The
// same rule holds for every file the tool, the long recorder and the panel's recordings write:
// - a symbolic link is followed: the file written is its final target;
// - a regular file (or nothing) there: the data is written as TARGET.part beside it and renamed
//   onto TARGET once complete, so a failed or interrupted run never leaves a partial file that
//   looks finished;
// - a named pipe or character device is written directly, with no .part and no rename, by the
//   formats that stream; a format that seeks back to complete its header refuses it;
// - the tool's own standard output or error (however reached: /dev/stdout, /dev/fd/1, a link
//   to them, the terminal they point at) is refused: standard output carries the library's trace
//   lines and, while the tool runs, points at the null device;
// - a folder, or any other kind of file, is refused.
// Refusals are one line, given before any data is captured.
#ifndef VAXTO_TOOLS_HOST_OUTPUT_FILE_H_
#define VAXTO_TOOLS_HOST_OUTPUT_FILE_H_

#include <stdio.h>

#include <string>

namespace vaxto::tool {

// Records which files descriptors 1 and 2 are, for ResolveOutput to refuse them later, after
// descriptor 1 has been pointed elsewhere. Call once at start, before anything redirects them.
void NoteStandardStreams();

// What an output path comes to under the rule above.
struct OutputTarget {
  std::string target;   // the file the data goes to: the path given, or a link's final target
  bool direct = false;  // a pipe or character device: written in place, no .part, no rename
  bool device = false;  // ... a character device
};

// Applies the rule to `path` for a format that streams (`streams`) or seeks back. False with a
// one-line reason, naming `path`, when the path is refused. Touches nothing.
bool ResolveOutput(const std::string &path, bool streams, OutputTarget *out, std::string *error);

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Resolves `path` by the rule and opens it for binary writing: TARGET.part, or the pipe or
  // device itself. False with a one-line reason in `error`.
  bool Open(const std::string &path, bool streams, std::string *error);
  FILE *file() const { return file_; }
  const std::string &path() const { return path_; }
  // TARGET.part while open; empty when written directly.
  const std::string &part_path() const { return part_path_; }
  bool direct() const { return direct_; }

  // Closes the stream and renames TARGET.part to TARGET. False with a reason (the .part removed).
  bool Commit(std::string *error);
  // Closes the stream and removes TARGET.part. Nothing happens if already committed or dropped.
  void Discard();

 private:
  FILE *file_ = nullptr;
  bool direct_ = false;
  std::string path_;
  std::string target_;
  std::string part_path_;
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_OUTPUT_FILE_H_
