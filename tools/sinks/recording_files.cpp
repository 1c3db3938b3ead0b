#include "sinks/recording_files.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "formats/salvage.h"
#include "host/os.h"
#include "host/pacing.h"
#include "sinks/recording_formats.h"
#include "sinks/recording_names.h"

namespace vaxto::tool::pipeline {

namespace {

uint64_t FileSize(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

void OutputFailure::Set(const std::string &why) {
  Locked lock(&mutex_);
  if (error_.empty()) error_ = why;
  failed_ = true;
}

std::string OutputFailure::error() const {
  Locked lock(&mutex_);
  return error_;
}

struct RecordingFiles::OpenFile : FileFacts {
  std::string path;
  std::string write_path;  // path.part, or path itself when written directly
  FILE *file = nullptr;    // null for a format written by its name (HDF5)
  std::unique_ptr<SampleWriter> writer;
};

RecordingFiles::RecordingFiles(const RecorderSettings &settings, Ledger *ledger,
                               OutputFailure *failure)
    : s_(settings),
      ledger_(ledger),
      failure_(failure),
      rotation_(settings.format, settings.rotate_samples, settings.rotate_bytes) {}

RecordingFiles::~RecordingFiles() = default;

void RecordingFiles::WriteDirectly(const std::string &path) {
  direct_ = true;
  direct_path_ = path;
}

std::string RecordingFiles::FilePath(int number) const {
  return direct_ ? direct_path_ : NumberedPath(s_.path, number);
}

std::vector<std::string> RecordingFiles::names() const {
  Locked lock(&mutex_);
  return names_;
}

uint64_t RecordingFiles::deleted_files() const {
  Locked lock(&mutex_);
  return deleted_files_;
}

uint64_t RecordingFiles::deleted_samples() const {
  Locked lock(&mutex_);
  return deleted_samples_;
}

void RecordingFiles::LogDurable(const FileFacts &file, const char *state) {
  ledger_->Append(FileEntry(s_, file, state).Text());
  ledger_->Sync();
}

void RecordingFiles::Filed(const std::string &name) {
  Locked lock(&mutex_);
  names_.push_back(name);
}

bool RecordingFiles::OpenNext(uint64_t first, int64_t start_utc) {
  auto file = std::make_unique<OpenFile>();
  ++number_;
  file->path = FilePath(number_);
  file->name = FileNameOf(file->path);
  file->write_path = direct_ ? file->path : file->path + ".part";
  file->first = first;
  file->start_utc = start_utc;
  file->segment = segment_;
  // Each file describes itself: its first position, its first sample's time, the set-up.
  StreamInfo info;
  info.rate_hz = s_.rate_hz;
  info.pacing = EffectivePacing(s_.pacing);
  info.mode = s_.polled ? "polled" : "timer";
  info.signal = s_.signal;
  info.device = s_.device;
  info.tool = s_.tool_version;
  info.first = first;
  info.start_utc_ns = start_utc;
  std::string error;
  file->writer =
      CreateFileWriter(s_.format, file->path, file->write_path, info, &file->file, &error);
  if (file->writer == nullptr) {
    failure_->Set(error);
    return false;
  }
  file_ = std::move(file);
  ledger_->Append(FileEntry(s_, *file_, "open").Text());
  return true;
}

// The gaps that came since the last sample, into the open file, which holds the samples on
// both sides of them (or the one after, or the one before at the end of a stream). Gaps before
// the file's first position fell outside it (between triggered segments): the ledger has them.
bool RecordingFiles::WritePendingGaps() {
  for (const Gap &gap : pending_gaps_) {
    if (gap.position < file_->first) continue;
    if (!file_->writer->WriteGap(gap)) {
      pending_gaps_.clear();
      Salvage(file_->writer->error());
      return false;
    }
  }
  pending_gaps_.clear();
  return true;
}

void RecordingFiles::Write(uint64_t position, int64_t arrived_utc,
                           const std::vector<uint16_t> &block) {
  const size_t n = block.size();
  const uint16_t *const samples = block.data();
  // A triggered segment is never split, and a pipe is one stream.
  const bool whole = segment_ != 0 || direct_;
  size_t done = 0;
  while (done < n) {
    if (file_ != nullptr &&
        rotation_.Room(whole, file_->samples, file_->bytes, samples + done, n - done) == 0) {
      Close();
    }
    if (failure_->failed()) return;
    if (file_ == nullptr) {
      const double ahead_s = static_cast<double>(n - done) / s_.rate_hz;
      const int64_t start = arrived_utc - static_cast<int64_t>(ahead_s * 1e9);
      if (!OpenNext(position + done, start)) return;
    }
    if (!pending_gaps_.empty() && !WritePendingGaps()) return;
    const size_t k = rotation_.Room(whole, file_->samples, file_->bytes, samples + done, n - done);
    if (s_.before_write) s_.before_write();
    if (!file_->writer->Write16(samples + done, k)) {
      Salvage(file_->writer->error());
      return;
    }
    file_->bytes += rotation_.BytesOf(file_->samples, samples + done, k);
    file_->samples += k;
    done += k;
    if (rotation_.Full(whole, file_->samples)) Close();
  }
}

void RecordingFiles::Flush() {
  if (!file_->writer->Flush()) Salvage(file_->writer->error());
}

void RecordingFiles::CloseWithGaps() {
  if (WritePendingGaps()) Close();
}

void RecordingFiles::Close() {
  OpenFile &f = *file_;
  if (!f.writer->Finish()) {
    Salvage(f.writer->error());
    return;
  }
  if (f.file == nullptr) {
    // Written by its name: Finish closed it.
    f.writer.reset();
    SyncNamedToDisk(f.write_path);  // the file written by its name (HDF5), once closed
    f.bytes = FileSize(f.write_path);
  } else {
    // Finish wrote out what the writer and stdio held: the flush below takes all of the file.
    const long end = ftell(f.file);
    f.bytes = end > 0 ? static_cast<uint64_t>(end) : 0;
    if (!direct_) SyncFileToDisk(f.file);
    const bool closed = fclose(f.file) == 0;
    f.file = nullptr;
    if (!closed) {
      failure_->Set("cannot write " + f.path + ": " + strerror(errno));
      return;
    }
  }
  // Durable in this order: the file's data, its name, then the ledger line that calls it
  // closed. A power cut at any point leaves a ledger that says no more than the disk holds.
  std::string error;
  if (!direct_) {
    if (!MoveIntoPlace(f.write_path, f.path, &error)) {
      failure_->Set(error);
      return;
    }
    SyncFolderOf(f.path);
  }
  LogDurable(f, "closed");
  filed_ += f.samples;
  Filed(f.name);
  closed_files_.push_back(std::move(file_));
  KeepLast();
}

void RecordingFiles::Discard() {
  OpenFile &f = *file_;
  f.writer.reset();
  if (f.file != nullptr) fclose(f.file);
  f.file = nullptr;
  remove(f.write_path.c_str());
  LogDurable(f, "deleted");
  filed_ += f.samples;
  file_.reset();
}

// The flight recorder: closed files beyond the newest K go, oldest first.
void RecordingFiles::KeepLast() {
  if (s_.keep_last <= 0) return;
  while (closed_files_.size() > static_cast<size_t>(s_.keep_last)) {
    const OpenFile &oldest = *closed_files_.front();
    remove(oldest.path.c_str());
    LogDurable(oldest, "deleted");
    {
      Locked lock(&mutex_);
      names_.erase(std::find(names_.begin(), names_.end(), oldest.name));
      ++deleted_files_;
      deleted_samples_ += oldest.samples;
    }
    closed_files_.pop_front();
  }
}

// The output refused data: the file is cut at its last whole sample on the disk, its header
// completed for that many, and it is renamed, so what was written stays. The recording ends.
void RecordingFiles::Salvage(const std::string &why) {
  OpenFile &f = *file_;
  const std::string message = "cannot write " + f.path + ": " + WriteCause(why, s_.format);
  pending_gaps_.clear();
  const uint64_t flushed = CutWriter(f.writer.get());  // HDF5: what a reader finds in it
  // What a writer still buffers may not reach the file: the disk decides below.
  f.writer.reset();
  if (f.file != nullptr) fclose(f.file);
  f.file = nullptr;
  if (direct_) {
    LogDurable(f, "closed");
    filed_ += f.samples;
    file_.reset();
    failure_->Set(message);
    return;
  }
  uint64_t whole = 0;
  bool kept = SalvageFile(RowOf(s_.format), f.write_path, WholeHz(s_.rate_hz), flushed, &whole);
  std::string error;
  if (kept) kept = MoveIntoPlace(f.write_path, f.path, &error);
  if (kept) SyncFolderOf(f.path);
  f.samples = whole;
  f.bytes = kept ? FileSize(f.path) : 0;
  if (kept) {
    LogDurable(f, "closed");
    Filed(f.name);
  } else {
    remove(f.write_path.c_str());
    LogDurable(f, "deleted");
  }
  filed_ += f.samples;
  file_.reset();
  failure_->Set(message);
}

}  // namespace vaxto::tool::pipeline
