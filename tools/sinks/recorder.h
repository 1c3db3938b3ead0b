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
#ifndef VAXTO_TOOLS_SINKS_RECORDER_H_
#define VAXTO_TOOLS_SINKS_RECORDER_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/ledger.h"
#include "host/pacing.h"
#include "host/worker_thread.h"
#include "formats/writers.h"
#include "pipeline/stage.h"

namespace vaxto::tool::pipeline {

struct RecorderSettings {
  std::string path;  // NAME.EXT as given: the files are NAME-000001.EXT, ...
  Format format = Format::kRaw;
  double rate_hz = kSampleClockHz / kDefaultPacing;
  // The set-up each file is recorded with, for the ledger.
  int pacing = kDefaultPacing;
  bool polled = false;
  std::string signal = "counter";
  int amplitude = 0;
  int period = 0;
  bool triggered = false;
  std::string device;        // the device's identity text
  std::string tool_version;  // the tool's version

  double buffer_seconds = 4;    // the queue's room, in seconds of signal
  uint64_t rotate_samples = 0;  // a new file after this many samples; 0 = no limit
  uint64_t rotate_bytes = 0;    // ... or before a file would pass this size (not for h5)
  int keep_last = 0;            // closed files beyond the newest K are deleted; 0 keeps all
  int flush_ms = 500;           // what is queued reaches write() at least this often
  // Test seam: called on the writer thread before each block is written.
  std::function<void()> before_write;
};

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
  std::string FilePath(int number) const;

  // Checks the output can be written and that no earlier recording has its names, creates the
  // ledger with its first line and starts the writer. False with a one-line reason: nothing was
  // recorded, and nothing that was there is touched.
  bool Open(int64_t started_utc_ns, std::string *error);

  bool Begin(const Segment &segment) override;
  bool Take(const Block &block) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  bool TakeGap(const Gap &gap) override;
  std::string error() const override;

  // Writes out everything queued, closes the open file and ends the ledger with `reason`
  // (completed, interrupted, give-up, output-failed) and `message`. Waits for the writer.
  void Close(const std::string &reason, const std::string &message);
  // Close in two steps, for a thread that may not wait (the panel's event loop): BeginClose
  // queues the end and returns at once; written_out() turns true once the writer has written
  // it and closed the ledger, after which Close returns at once.
  void BeginClose(const std::string &reason, const std::string &message);
  bool written_out() const { return written_out_.load(); }

  bool failed() const { return failed_.load(); }
  // Samples queued and not yet written.
  uint64_t queued() const {
    Locked lock(&mutex_);
    return queued_samples_;
  }
  uint64_t kept() const { return kept_; }  // samples queued for the files
  // The closed files `keep_last` deleted so far, and the samples they held.
  uint64_t deleted_files() const;
  uint64_t deleted_samples() const;
  uint64_t dropped() const { return dropped_; }  // samples dropped with the writer behind
  uint64_t gaps() const { return gaps_; }        // gaps handed to the ledger
  // Files closed and still there, oldest first (names as the ledger gives them).
  std::vector<std::string> files() const;
  const std::string &ledger_path() const { return ledger_path_; }

 private:
  enum class Kind { kBegin, kBlock, kEnd, kAbandon, kGap, kClose };
  struct Item {
    Kind kind = Kind::kBlock;
    Segment segment;
    Gap gap;
    uint64_t position = 0;
    std::vector<uint16_t> samples;
    int64_t utc_ns = 0;  // when the block arrived
    std::string reason, message;
  };
  struct OpenFile;

  void Push(Item item);
  void FlushDrop(int64_t now_utc);
  void WriterLoop();
  void Handle(Item &item);
  void WriteBlock(const Item &item);
  bool OpenNext(uint64_t first, int64_t start_utc);
  bool WritePendingGaps();
  void CloseFile();
  void DiscardFile();
  void Salvage(const std::string &why);
  void Fail(const std::string &why);
  void KeepLast();
  void Log(const JsonLine &line);
  // Log for a line that closes or deletes a file: flushed to the disk before the writer goes on.
  void LogDurable(const JsonLine &line);
  JsonLine FileEntry(const OpenFile &file, const char *state) const;
  size_t Room(const uint16_t *samples, size_t n) const;
  static uint64_t CostOf(Format format, uint64_t index, int value);
  uint64_t BytesOf(uint64_t index, const uint16_t *samples, size_t n) const;

  const RecorderSettings s_;
  std::string ledger_path_;
  bool direct_ = false;  // a named pipe or device: written to directly
  std::string direct_path_;
  uint64_t capacity_ = 0;
  Ledger ledger_;

  // The device thread's side.
  uint64_t kept_ = 0;
  uint64_t deleted_files_ = 0;    // guarded by mutex_
  uint64_t deleted_samples_ = 0;  // guarded by mutex_
  uint64_t dropped_ = 0;          // positions are the stream's minus this
  bool dropping_ = false;         // blocks are being dropped: a writer-behind gap is open
  uint64_t drop_position_ = 0;    // its position
  uint64_t drop_count_ = 0;       // samples it has dropped
  int64_t drop_began_utc_ = 0;    // the arrival of the last block kept before it
  int64_t last_kept_utc_ = 0;
  bool segment_open_ = false;    // a triggered segment's blocks are being kept
  bool segment_broken_ = false;  // ... one of them was dropped: the segment is abandoned
  bool close_begun_ = false;
  bool closed_ = false;

  // Shared.
  mutable Mutex mutex_;
  WakeSignal wake_;
  std::deque<Item> queue_;
  uint64_t queued_samples_ = 0;
  // Blocks' buffers once written, taken again by the blocks that follow; at most a quarter of
  // the queue's room is kept.
  std::vector<std::vector<uint16_t>> spare_;
  uint64_t spare_samples_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<bool> written_out_{false};
  std::string error_;
  std::atomic<uint64_t> gaps_{0};
  std::vector<std::string> files_;
  WorkerThread thread_;

  // The writer thread's side.
  std::unique_ptr<OpenFile> file_;
  std::deque<std::unique_ptr<OpenFile>> closed_files_;  // for --keep-last, oldest first
  int number_ = 0;                                      // the last file number used
  int segment_ = 0;                // the triggered segment being written, 0 for none
  std::vector<Gap> pending_gaps_;  // in the ledger, not yet in a file
  // The samples of every file's last ledger entry, whatever its state: the end entry's
  // samples. Those --keep-last deletes and discarded segments count; of a file an output
  // failure cut, what it kept; blocks queued after the failure reach no file and do not.
  uint64_t filed_ = 0;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDER_H_
