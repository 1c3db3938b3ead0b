// The pipeline's recorder: a long recording's files and its ledger (see ledger.h), written by
// a thread of its own so that a disk that pauses never holds up the thread that reads the
// device.
//
// The stages' calls only queue work. The queue is bounded in seconds of signal: when a block
// does not fit, it is dropped whole, and the hole is a "writer-behind" gap whose size is
// exact. Positions in the files and the ledger count the samples that reached the recorder
// and were kept, so every file holds an unbroken run of positions.
//
// Files are NAME-000001.EXT, NAME-000002.EXT, ... each complete with its own header, written
// as FILE.part and renamed when closed; a new file starts when a rotation limit is reached
// (never inside a triggered segment: each segment is a file of its own). Each file is
// described on its own (StreamInfo: its first position and first sample's time, the set-up),
// which the formats with room for it keep. HDF5 files are written by their name, not through a
// FILE*, and rotate by samples only (their size is known once closed); each holds in /gaps the
// ledger's gaps that fall in it: those just before one of its samples, and at the end of the
// file open when the stream ends. A gap between triggered segments, or after a file closed by
// rotation when no sample follows, is in the ledger only. What is queued
// reaches the operating system at least every `flush_ms`, so a killed process loses at most
// about that much of the open file. A closed file is flushed to the disk; a named pipe is
// written directly (no .part, no rename) and never synced.
//
// An output that fails while written (a full disk, a size limit) ends the recording: the open
// file is cut at its last whole sample, completed and renamed, and the ledger says why (an
// HDF5 file is closed with what its last flush holds; a sigrok session cut short cannot be
// read and is deleted).
//
// The recorder is made of: the queue and its drop policy (block_queue.h), the files' life
// (recording_files.h) with rotation (rotation.h), what differs by format (recording_formats.h),
// the ledger's lines (ledger_entries.h) and the files' names (recording_names.h). This unit
// holds the writer thread, which takes the queue's work in order and hands it on.
#ifndef VAXTO_TOOLS_SINKS_RECORDER_H_
#define VAXTO_TOOLS_SINKS_RECORDER_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "formats/ledger.h"
#include "host/worker_thread.h"
#include "pipeline/stage.h"
#include "sinks/block_queue.h"
#include "sinks/recorder_settings.h"
#include "sinks/recording_files.h"

namespace vaxto::tool::pipeline {

class Recorder : public Stage {
 public:
  explicit Recorder(RecorderSettings settings);
  ~Recorder() override;  // a recorder still open is closed as "interrupted"
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // NAME.ledger.jsonl for -o NAME.EXT: beside the files, or beside the named pipe written to.
  static std::string LedgerPath(const std::string &path);
  // The ledger of a recording into a character device (NAME.ledger.jsonl for -o
  // /dev/NAME.EXT): in the current folder, since a device's folder is no place for a file.
  static std::string DeviceLedgerPath(const std::string &path);
  // A file of an earlier recording under the same NAME (its ledger, or NAME-NNNNNN.* in any
  // format, finished or .part), which a new recording would write over or mix with; "" when
  // there is none. NAME.EXT itself is not one: a recording never writes it.
  static std::string TakenBy(const std::string &path, const std::string &ledger);
  // The path of file `number` (from 1).
  std::string FilePath(int number) const { return files_.FilePath(number); }

  // Checks the output can be written and that no earlier recording has its names, creates the
  // ledger with its first line and starts the writer. False with a one-line reason: nothing was
  // recorded, and nothing that was there is touched.
  bool Open(int64_t started_utc_ns, std::string *error);

  bool Begin(const Segment &segment) override;
  bool Take(const Block &block) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  bool TakeGap(const Gap &gap) override;
  std::string error() const override { return failure_.error(); }

  // Writes out everything queued, closes the open file and ends the ledger with `reason`
  // (completed, interrupted, give-up, output-failed) and `message`. Waits for the writer.
  void Close(const std::string &reason, const std::string &message);
  // Close in two steps, for a thread that may not wait (the panel's event loop): BeginClose
  // queues the end and returns at once; written_out() turns true once the writer has written
  // it and closed the ledger, after which Close returns at once.
  void BeginClose(const std::string &reason, const std::string &message);
  bool written_out() const { return written_out_.load(); }

  bool failed() const { return failure_.failed(); }
  // Samples queued and not yet written.
  uint64_t queued() const { return queue_.queued(); }
  uint64_t kept() const { return intake_.kept(); }  // samples queued for the files
  // The closed files `keep_last` deleted so far, and the samples they held.
  uint64_t deleted_files() const { return files_.deleted_files(); }
  uint64_t deleted_samples() const { return files_.deleted_samples(); }
  uint64_t dropped() const { return intake_.dropped(); }  // samples dropped with the writer behind
  uint64_t gaps() const { return gaps_; }                 // gaps handed to the ledger
  // Files closed and still there, oldest first (names as the ledger gives them).
  std::vector<std::string> files() const { return files_.names(); }
  const std::string &ledger_path() const { return ledger_path_; }

 private:
  void WriterLoop();
  void Handle(const Work &work);

  const RecorderSettings s_;
  std::string ledger_path_;
  Ledger ledger_;
  OutputFailure failure_;
  BlockQueue queue_;
  BlockIntake intake_;    // the device thread's
  RecordingFiles files_;  // the writer thread's
  bool close_begun_ = false;
  bool closed_ = false;
  std::atomic<bool> written_out_{false};
  std::atomic<uint64_t> gaps_{0};
  WorkerThread thread_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDER_H_
