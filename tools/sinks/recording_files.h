// A recording's files, from the writer thread: each opened as FILE.part with its own header and
// description, written until a rotation limit or the end of its segment, then completed,
// flushed to the disk and renamed; with --keep-last, closed files beyond the newest K deleted,
// oldest first. A named pipe or device is written directly: no .part, no rename, no sync.
//
// Every change of a file's state is a ledger line, and the lines that close or delete a file
// are durable in this order: the file's data, its name, its folder, then the ledger line and
// the ledger's own sync. A power cut at any point leaves a ledger that says no more than the
// disk holds.
//
// An output that refuses data (a full disk, a size limit) ends the recording: the open file is
// salvaged (cut at its last whole sample, completed, renamed; see recording_formats.h) and the
// failure is kept for the recorder to report.
#ifndef VAXTO_TOOLS_SINKS_RECORDING_FILES_H_
#define VAXTO_TOOLS_SINKS_RECORDING_FILES_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "formats/ledger.h"
#include "host/worker_thread.h"
#include "pipeline/block.h"
#include "sinks/ledger_entries.h"
#include "sinks/recorder_settings.h"
#include "sinks/rotation.h"

namespace vaxto::tool::pipeline {

// The first failure of a recording's output, set by the writer thread, read by any.
class OutputFailure {
 public:
  void Set(const std::string &why);  // the first reason is kept
  bool failed() const { return failed_.load(); }
  std::string error() const;

 private:
  mutable Mutex mutex_;
  std::string error_;
  std::atomic<bool> failed_{false};
};

class RecordingFiles {
 public:
  RecordingFiles(const RecorderSettings &settings, Ledger *ledger, OutputFailure *failure);
  ~RecordingFiles();
  RecordingFiles(const RecordingFiles &) = delete;
  RecordingFiles &operator=(const RecordingFiles &) = delete;

  // Before the writer starts: every file is `path` itself, written in place.
  void WriteDirectly(const std::string &path);
  // The path of file `number` (from 1).
  std::string FilePath(int number) const;

  // The writer thread's side.
  bool is_open() const { return file_ != nullptr; }
  // The triggered segment the files that open now belong to; 0 for none.
  void set_segment(int number) { segment_ = number; }
  // Writes a block's samples, the first at `position`, which arrived at `arrived_utc`: into the
  // open file, or a new one, closing files at the rotation limits on the way.
  void Write(uint64_t position, int64_t arrived_utc, const std::vector<uint16_t> &samples);
  // A gap the ledger has: the file that takes the sample after it holds it too, or the open
  // file if the stream ends first (formats that keep gaps).
  void AddGap(const Gap &gap) { pending_gaps_.push_back(gap); }
  // Writes out what the open file's writer holds; on failure the file is salvaged.
  void Flush();
  // Writes the pending gaps into the open file, then closes it (unless the output failed).
  void CloseWithGaps();
  void Close();    // completes the open file, makes it durable and renames it
  void Discard();  // a triggered segment cut short: its file goes, and the ledger says so
  // The samples of every file's last ledger entry, whatever its state: what the end entry
  // says. Those --keep-last deletes and discarded segments count; of a file an output failure
  // cut, what it kept; blocks queued after the failure reach no file and do not.
  uint64_t filed() const { return filed_; }

  // Any thread's.
  std::vector<std::string> names() const;  // files closed and still there, oldest first
  uint64_t deleted_files() const;          // closed files --keep-last deleted
  uint64_t deleted_samples() const;        // ... and the samples they held

 private:
  struct OpenFile;

  bool OpenNext(uint64_t first, int64_t start_utc);
  bool WritePendingGaps();
  void Salvage(const std::string &why);
  void KeepLast();
  void LogDurable(const FileFacts &file, const char *state);
  void Filed(const std::string &name);

  const RecorderSettings &s_;
  Ledger *const ledger_;
  OutputFailure *const failure_;
  const Rotation rotation_;
  bool direct_ = false;  // a named pipe or device: written to directly
  std::string direct_path_;

  std::unique_ptr<OpenFile> file_;
  std::deque<std::unique_ptr<OpenFile>> closed_files_;  // for --keep-last, oldest first
  int number_ = 0;                                      // the last file number used
  int segment_ = 0;
  std::vector<Gap> pending_gaps_;  // in the ledger, not yet in a file
  uint64_t filed_ = 0;

  mutable Mutex mutex_;  // guards the three below
  std::vector<std::string> names_;
  uint64_t deleted_files_ = 0;
  uint64_t deleted_samples_ = 0;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDING_FILES_H_
