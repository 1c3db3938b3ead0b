// The few operating-system services the tool needs beyond standard C++, behind one seam so
// that the same sources build for Linux and, with mingw-w64, for Windows.
#ifndef VAXTO_TOOLS_HOST_OS_H_
#define VAXTO_TOOLS_HOST_OS_H_

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

namespace vaxto::tool {

void SleepMilliseconds(int ms);

// True when standard error is a terminal (progress is shown there by default only then).
bool StderrIsTerminal();

// After this, the first SIGINT (Ctrl-C) or SIGTERM only raises the flag InterruptRequested()
// reports, so a capture can end cleanly; a second one ends the process as usual.
void InstallInterruptHandler();
bool InterruptRequested();

// A full disk (the file size limit) or a reader that went away must fail the write that meets
// them, for the tool to report, instead of ending the process with a signal.
void IgnoreOutputSignals();

// The library prints a trace line on the process's standard output for every bulk read, from
// the calling thread or its timer thread. While a TraceSilencer is active, file descriptor 1
// points at the null device, so those lines cannot mix with anything the tool writes;
// results() is a stream on the original standard output. Inactive (--trace), results() is
// stdout itself and the trace lines show.
class TraceSilencer {
 public:
  explicit TraceSilencer(bool silence);
  ~TraceSilencer();  // flushes the trace lines still buffered, then restores descriptor 1
  TraceSilencer(const TraceSilencer &) = delete;
  TraceSilencer &operator=(const TraceSilencer &) = delete;

  FILE *results() const { return results_; }

 private:
  int saved_fd_ = -1;
  FILE *results_ = stdout;
};

// True when `path` names an existing directory.
bool IsDirectory(const std::string &path);

// True when something (a file, a folder, a link) has this name.
bool PathExists(const std::string &path);

// Renames `from` to `to`, replacing `to` if it exists. False with a reason on failure. On
// Windows the rename is written through to the disk before it returns; on POSIX systems the
// folder holding `to` must be synced (SyncFolder) for the new name to survive a power cut.
bool MoveIntoPlace(const std::string &from, const std::string &to, std::string *error);

// Flushes the file or folder `path` names to the disk, by its name (POSIX: for a file written
// through another library, or a folder). Not done on Windows, where the files written by name
// are not made and MoveIntoPlace writes folders through.
void SyncNamedToDisk(const std::string &path);

// Flushes the folder holding `path` (its entries: names created, renamed or removed) to the
// disk, by SyncNamedToDisk.
void SyncFolderOf(const std::string &path);

// The names in `folder` ("" for the current one), "." and ".." left out; empty when it cannot
// be read.
std::vector<std::string> FolderEntries(const std::string &folder);

// A file written only at its end, each append handed to the system by one write, so that a
// process killed at any moment leaves whole appends but for at most a torn last one.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile &) = delete;
  AppendFile &operator=(const AppendFile &) = delete;

  // Creates `path`; one already there is never emptied or written over (`existed` says so).
  // False with the system's reason.
  bool OpenExclusive(const std::string &path, bool *existed, std::string *error);
  // False when the write fails or is short.
  bool AppendWhole(const std::string &bytes);
  // Flushes what was appended to the disk.
  void Sync();
  // Flushed to the disk and closed.
  void Close();

 private:
  int fd_ = -1;
};

// Flushes an open stream's file to the disk (what stdio holds must have been written out
// first); nothing for a pipe or a device.
void SyncFileToDisk(FILE *file);

// Cuts the file `path` names to `size` bytes. False when it cannot.
bool TruncateFile(const std::string &path, uint64_t size);

// `when` in the local time zone. False when the system cannot convert it.
bool LocalTime(time_t when, struct tm *local);

// Asks the system to show `url` in the user's browser, without waiting for it. False with what
// could not be started. The helper started may fail later (xdg-open finding no browser): then
// `failed_later` is called, on another thread, with its name. The helper's own output, several
// lines of explanation, is dropped.
bool StartBrowser(const std::string &url, std::string *error,
                  std::function<void(const std::string &)> failed_later);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_OS_H_
