#include "sinks/recorder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "formats/h5_writer.h"
#include "formats/npy_writer.h"
#include "host/output_file.h"
#include "host/pacing.h"
#include "host/os.h"

namespace vaxto::tool::pipeline {

namespace {

constexpr uint64_t kCsvHeaderBytes = 12;  // "index,value\n"
// The writer takes what is queued at least this often without being woken. Blocks wake it only
// once a quarter of the queue's room is held: a wake per block would cost the device thread a
// system call, and the writer a context switch, thousands of times a second at fast pacings.
constexpr int kDrainMs = 100;

uint64_t Digits(uint64_t v) {
  uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

uint64_t HeaderBytes(Format format) {
  switch (format) {
    case Format::kCsv:
      return kCsvHeaderBytes;
    case Format::kWav:
      return WavWriter::kHeaderBytes;
    case Format::kNpy:
      return NpyWriter::kHeaderBytes;
    default:
      return 0;
  }
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// NAME and .EXT of NAME.EXT; the extension is what follows the last dot of the file's own
// name, unless that dot starts the name.
void SplitExtension(const std::string &path, std::string *stem, std::string *extension) {
  const size_t slash = path.find_last_of("/\\");
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= name) {
    *stem = path;
    extension->clear();
  } else {
    *stem = path.substr(0, dot);
    *extension = path.substr(dot);
  }
}

uint64_t FileSize(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void PutLe32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The cause in a writer's error, without its "write failed: " prefix (the HDF5 writer's:
// without its "cannot write WHAT: ").
std::string Cause(const std::string &error, Format format) {
  static const std::string kPrefix = "write failed: ", kWhat = "cannot write ";
  if (error.compare(0, kPrefix.size(), kPrefix) == 0) return error.substr(kPrefix.size());
  const size_t colon = error.find(": ");
  if (format == Format::kH5 && error.compare(0, kWhat.size(), kWhat) == 0 &&
      colon != std::string::npos) {
    return error.substr(colon + 2);
  }
  return error;
}

}  // namespace

struct Recorder::OpenFile {
  std::string name;  // as the ledger gives it: the file's own name
  std::string path;
  std::string write_path;  // path.part, or path itself when written directly
  uint64_t first = 0;
  uint64_t samples = 0;
  uint64_t bytes = 0;  // the file's size once closed; while open, what its data costs
  int64_t start_utc = 0;
  int segment = 0;       // 0: untriggered
  FILE *file = nullptr;  // null for a format written by its name (HDF5)
  std::unique_ptr<SampleWriter> writer;
};

Recorder::Recorder(RecorderSettings settings)
    : s_(std::move(settings)), ledger_path_(LedgerPath(s_.path)) {}

Recorder::~Recorder() {
  if (thread_.joinable() && !closed_) Close("interrupted", "");
}

std::string Recorder::LedgerPath(const std::string &path) {
  std::string stem, extension;
  SplitExtension(path, &stem, &extension);
  return stem + ".ledger.jsonl";
}

std::string Recorder::DeviceLedgerPath(const std::string &path) {
  return LedgerPath(BaseName(path));
}

std::string Recorder::TakenBy(const std::string &path, const std::string &ledger) {
  if (PathExists(ledger)) return ledger;
  std::string stem, extension;
  SplitExtension(path, &stem, &extension);
  const std::string prefix = BaseName(stem) + "-";
  const std::string folder = stem.substr(0, stem.size() - prefix.size() + 1);
  std::vector<std::string> taken;
  for (const std::string &name : FolderEntries(folder)) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // NAME-, six digits or more (FilePath's numbers), then the end or an extension.
    const size_t after = std::min(name.find_first_not_of("0123456789", prefix.size()), name.size());
    if (after - prefix.size() >= 6 && (after == name.size() || name[after] == '.')) {
      taken.push_back(name);
    }
  }
  if (taken.empty()) return std::string();
  // The same name whatever order the folder lists them in.
  return folder + *std::min_element(taken.begin(), taken.end());
}

std::string Recorder::FilePath(int number) const {
  if (direct_) return direct_path_;
  std::string stem, extension;
  SplitExtension(s_.path, &stem, &extension);
  char digits[16];
  snprintf(digits, sizeof(digits), "-%06d", number);
  return stem + digits + extension;
}

std::vector<std::string> Recorder::files() const {
  Locked lock(&mutex_);
  return files_;
}

uint64_t Recorder::deleted_files() const {
  Locked lock(&mutex_);
  return deleted_files_;
}

uint64_t Recorder::deleted_samples() const {
  Locked lock(&mutex_);
  return deleted_samples_;
}

std::string Recorder::error() const {
  Locked lock(&mutex_);
  return error_;
}

bool Recorder::Open(int64_t started_utc_ns, std::string *error) {
  // The tool's output rule: a named pipe or character device is written in place, in the
  // formats that stream.
  OutputTarget target;
  if (!ResolveOutput(s_.path, FormatStreams(s_.format), &target, error)) return false;
  direct_ = target.direct;
  if (target.device) ledger_path_ = DeviceLedgerPath(s_.path);
  if (direct_) {
    direct_path_ = target.target;
    if (s_.triggered || s_.rotate_samples != 0 || s_.rotate_bytes != 0 || s_.keep_last != 0) {
      *error = "cannot write " + s_.path +
               ": a named pipe takes one stream (no rotation, --keep-last or trigger)";
      return false;
    }
  }
  if (s_.format == Format::kH5 && s_.rotate_bytes != 0) {
    // Its chunks are allocated whole and its metadata grows with them: the size of an HDF5
    // file is known only once it is closed.
    *error = "h5 files rotate by samples or seconds, not by bytes";
    return false;
  }
  // Never over an earlier recording: its ledger and its files stay as they are.
  const std::string taken = TakenBy(s_.path, ledger_path_);
  if (!taken.empty()) {
    *error = "cannot record to " + s_.path + ": " + taken +
             " is there already, from an earlier recording (move it, or choose another name)";
    return false;
  }
  capacity_ =
      std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(s_.buffer_seconds * s_.rate_hz)));
  if (!ledger_.Open(ledger_path_, error)) return false;
  std::string stem, extension;
  SplitExtension(BaseName(s_.path), &stem, &extension);
  JsonLine first;
  first.Add("type", "recording")
      .Add("version", 1)
      .Add("name", stem)
      .Add("format", FormatName(s_.format))
      .Add("tool", s_.tool_version)
      .Add("device", s_.device)
      .Add("started_utc", UtcText(started_utc_ns));
  if (!ledger_.Append(first.Text())) {
    *error = "cannot write " + ledger_path_ + ": " + strerror(errno);
    return false;
  }
  thread_.Start([this] { WriterLoop(); });
  return true;
}

void Recorder::Push(Item item) {
  bool wake = item.kind != Kind::kBlock;  // gaps, files' ends and the close go at once
  {
    Locked lock(&mutex_);
    queued_samples_ += item.samples.size();
    queue_.push_back(std::move(item));
    wake = wake || queued_samples_ >= capacity_ / 4;
  }
  if (wake) wake_.Wake();
}

// The blocks dropped since the last one kept become one gap, exact in size; it ends with the
// block kept now.
void Recorder::FlushDrop(int64_t now_utc) {
  if (!dropping_) return;
  dropping_ = false;
  Item item;
  item.kind = Kind::kGap;
  item.gap.position = drop_position_;
  item.gap.cause = GapCause::kWriterBehind;
  item.gap.began_utc_ns = drop_began_utc_;
  item.gap.ended_utc_ns = now_utc;
  item.gap.missing = drop_count_;
  item.gap.exact = true;
  Push(std::move(item));
}

bool Recorder::Begin(const Segment &segment) {
  if (failed_) return false;
  if (!s_.triggered) return true;  // files open with their first sample
  segment_open_ = true;
  segment_broken_ = false;
  Item item;
  item.kind = Kind::kBegin;
  item.segment = segment;
  Push(std::move(item));
  return true;
}

bool Recorder::Take(const Block &block) {
  if (failed_) return false;
  const int64_t now = UtcNowNs();
  bool fits;
  std::vector<uint16_t> buffer;
  {
    Locked lock(&mutex_);
    fits = queued_samples_ == 0 || queued_samples_ + block.count <= capacity_;
    if (fits && !spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
      spare_samples_ -= buffer.capacity();
    }
  }
  if (!fits) {
    // Never wait for the writer: the device would overrun. The whole block goes.
    if (!dropping_) {
      dropping_ = true;
      drop_position_ = block.position - dropped_;
      drop_count_ = 0;
      drop_began_utc_ = last_kept_utc_ != 0 ? last_kept_utc_ : now;
    }
    drop_count_ += block.count;
    dropped_ += block.count;
    if (segment_open_ && !segment_broken_) {
      segment_broken_ = true;
      Item item;
      item.kind = Kind::kAbandon;
      Push(std::move(item));
    }
    return true;
  }
  FlushDrop(now);
  last_kept_utc_ = now;
  if (segment_broken_) return true;
  Item item;
  item.kind = Kind::kBlock;
  item.position = block.position - dropped_;
  item.utc_ns = now;
  item.samples = std::move(buffer);
  item.samples.resize(block.count);
  for (size_t i = 0; i < block.count; ++i) {
    item.samples[i] = static_cast<uint16_t>(block.samples[i]);
  }
  kept_ += block.count;
  Push(std::move(item));
  return true;
}

bool Recorder::End(const Segment &segment) {
  if (failed_) return false;
  const bool broken = segment_broken_;
  segment_open_ = false;
  segment_broken_ = false;
  if (s_.triggered && broken) return true;
  Item item;
  item.kind = Kind::kEnd;
  item.segment = segment;
  Push(std::move(item));
  return true;
}

// A triggered segment cut short is not kept; an untriggered stream keeps what it has.
void Recorder::Abandon(const Segment &segment) {
  const bool broken = segment_broken_;
  segment_open_ = false;
  segment_broken_ = false;
  if (broken) return;
  Item item;
  item.kind = s_.triggered ? Kind::kAbandon : Kind::kEnd;
  item.segment = segment;
  Push(std::move(item));
}

bool Recorder::TakeGap(const Gap &gap) {
  FlushDrop(UtcNowNs());
  Item item;
  item.kind = Kind::kGap;
  item.gap = gap;
  item.gap.position = gap.position - dropped_;
  Push(std::move(item));
  return !failed_;
}

void Recorder::BeginClose(const std::string &reason, const std::string &message) {
  if (close_begun_) return;
  close_begun_ = true;
  if (!thread_.joinable()) return;
  FlushDrop(UtcNowNs());
  Item item;
  item.kind = Kind::kClose;
  item.reason = reason;
  item.message = message;
  Push(std::move(item));
}

void Recorder::Close(const std::string &reason, const std::string &message) {
  if (closed_) return;
  BeginClose(reason, message);
  closed_ = true;
  if (!thread_.joinable()) return;
  thread_.Join();
  ledger_.Close();
}

void Recorder::Log(const JsonLine &line) { ledger_.Append(line.Text()); }

void Recorder::LogDurable(const JsonLine &line) {
  ledger_.Append(line.Text());
  ledger_.Sync();
}

JsonLine Recorder::FileEntry(const OpenFile &file, const char *state) const {
  JsonLine line;
  line.Add("type", "file")
      .Add("file", file.name)
      .Add("state", state)
      .Add("first", file.first)
      .Add("samples", file.samples)
      .Add("bytes", file.bytes)
      .Add("start_utc", UtcText(file.start_utc))
      .Add("rate_hz", s_.rate_hz)
      .Add("pacing", EffectivePacing(s_.pacing))
      .Add("mode", s_.polled ? "polled" : "timer")
      .Add("signal", s_.signal)
      .Add("amplitude", s_.amplitude)
      .Add("period", s_.period);
  if (file.segment != 0) {
    line.Add("segment", file.segment);
  } else {
    line.AddNull("segment");
  }
  return line;
}

void Recorder::WriterLoop() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(s_.flush_ms);
  Clock::time_point last_flush = Clock::now();
  for (;;) {
    Item item;
    bool have = false;
    {
      Locked lock(&mutex_);
      if (queue_.empty()) wake_.Wait(&mutex_, std::min(s_.flush_ms, kDrainMs));
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
        have = true;
      }
    }
    if (have) {
      Handle(item);
      // The room comes back only once the samples are written: the bound is what is held.
      Locked lock(&mutex_);
      queued_samples_ -= item.samples.size();
      if (item.kind == Kind::kClose) break;
      if (item.kind == Kind::kBlock && spare_samples_ + item.samples.capacity() <= capacity_ / 4) {
        spare_samples_ += item.samples.capacity();
        spare_.push_back(std::move(item.samples));
      }
    }
    if (file_ != nullptr && !failed_ && Clock::now() - last_flush >= period) {
      if (!file_->writer->Flush()) Salvage(file_->writer->error());
      last_flush = Clock::now();
    }
  }
}

void Recorder::Handle(Item &item) {
  switch (item.kind) {
    case Kind::kBegin:
      if (failed_) return;
      if (file_ != nullptr) CloseFile();
      segment_ = item.segment.number;
      return;
    case Kind::kBlock:
      if (!failed_) WriteBlock(item);
      return;
    case Kind::kEnd:
      if (!failed_ && file_ != nullptr && WritePendingGaps()) CloseFile();
      segment_ = 0;
      return;
    case Kind::kAbandon:
      if (!failed_ && file_ != nullptr) DiscardFile();
      segment_ = 0;
      return;
    case Kind::kGap: {
      const Gap &g = item.gap;
      JsonLine line;
      line.Add("type", "gap")
          .Add("position", g.position)
          .Add("cause", GapCauseName(g.cause))
          .Add("began_utc", UtcText(g.began_utc_ns))
          .Add("ended_utc", UtcText(g.ended_utc_ns))
          .Add("missing", g.missing)
          .Add("uncertainty", g.uncertainty)
          .Add("exact", g.exact);
      Log(line);
      ++gaps_;
      // The file that takes the sample after it holds it too (formats that keep gaps).
      pending_gaps_.push_back(g);
      return;
    }
    case Kind::kClose: {
      if (!failed_ && file_ != nullptr && WritePendingGaps()) CloseFile();
      // An output that failed, even while the queue was written out, is why it ended.
      const bool failed = failed_;
      JsonLine line;
      line.Add("type", "end")
          .Add("reason", failed ? std::string("output-failed") : item.reason)
          .Add("message", failed ? error() : item.message)
          .Add("samples", filed_)
          .Add("gaps", gaps_.load())
          .Add("ended_utc", UtcText(UtcNowNs()));
      Log(line);
      ledger_.Close();
      written_out_ = true;
      return;
    }
  }
}

uint64_t Recorder::CostOf(Format format, uint64_t index, int value) {
  switch (format) {
    case Format::kCsv:
      return Digits(index) + Digits(static_cast<uint64_t>(value)) + 2;
    case Format::kSr:
      return 4;
    default:
      return 2;
  }
}

// What `n` samples take in a file, the first of them its sample `index`: only CSV's lines differ
// in length.
uint64_t Recorder::BytesOf(uint64_t index, const uint16_t *samples, size_t n) const {
  if (s_.format != Format::kCsv) return n * CostOf(s_.format, 0, 0);
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += CostOf(s_.format, index + i, samples[i]);
  return bytes;
}

// How many of the next `n` samples the open file takes before a rotation limit; a file takes
// at least one. A triggered segment is never split, and a pipe is one stream.
size_t Recorder::Room(const uint16_t *samples, size_t n) const {
  if (segment_ != 0 || direct_) return n;
  size_t k = n;
  if (s_.rotate_samples != 0) {
    k = static_cast<size_t>(std::min<uint64_t>(k, s_.rotate_samples - file_->samples));
  }
  if (s_.rotate_bytes != 0) {
    uint64_t bytes = HeaderBytes(s_.format) + file_->bytes;
    if (s_.format != Format::kCsv) {  // a fixed size per sample
      const uint64_t each = CostOf(s_.format, 0, 0);
      const uint64_t fit = bytes < s_.rotate_bytes ? (s_.rotate_bytes - bytes) / each : 0;
      k = static_cast<size_t>(std::min<uint64_t>(k, fit));
    } else {
      size_t fit = 0;
      while (fit < k) {
        const uint64_t cost = CostOf(s_.format, file_->samples + fit, samples[fit]);
        if (bytes + cost > s_.rotate_bytes) break;
        bytes += cost;
        ++fit;
      }
      k = fit;
    }
  }
  if (file_->samples == 0) k = std::max<size_t>(k, 1);
  return k;
}

bool Recorder::OpenNext(uint64_t first, int64_t start_utc) {
  auto file = std::make_unique<OpenFile>();
  ++number_;
  file->path = FilePath(number_);
  file->name = BaseName(file->path);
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
  if (s_.format != Format::kH5) {
    file->file = fopen(file->write_path.c_str(), "wb");
    if (file->file == nullptr) {
      Fail("cannot write " + file->path + ": " + strerror(errno));
      return false;
    }
  }
  file->writer = MakeWriter(s_.format, file->file, file->write_path, info);
  if (file->writer == nullptr) {
    if (file->file != nullptr) fclose(file->file);
    remove(file->write_path.c_str());
    Fail(std::string("the ") + FormatName(s_.format) + " format is not available in this build");
    return false;
  }
  file->writer->Describe(info);
  file_ = std::move(file);
  Log(FileEntry(*file_, "open"));
  return true;
}

// The gaps that came since the last sample, into the open file, which holds the samples on
// both sides of them (or the one after, or the one before at the end of a stream). Gaps before
// the file's first position fell outside it (between triggered segments): the ledger has them.
bool Recorder::WritePendingGaps() {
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

void Recorder::WriteBlock(const Item &item) {
  const size_t n = item.samples.size();
  const uint16_t *const samples = item.samples.data();
  size_t done = 0;
  while (done < n) {
    if (file_ != nullptr && Room(samples + done, n - done) == 0) CloseFile();
    if (failed_) return;
    if (file_ == nullptr) {
      const double ahead_s = static_cast<double>(n - done) / s_.rate_hz;
      const int64_t start = item.utc_ns - static_cast<int64_t>(ahead_s * 1e9);
      if (!OpenNext(item.position + done, start)) return;
    }
    if (!pending_gaps_.empty() && !WritePendingGaps()) return;
    const size_t k = Room(samples + done, n - done);
    if (s_.before_write) s_.before_write();
    if (!file_->writer->Write16(samples + done, k)) {
      Salvage(file_->writer->error());
      return;
    }
    file_->bytes += BytesOf(file_->samples, samples + done, k);
    file_->samples += k;
    done += k;
    if (s_.rotate_samples != 0 && segment_ == 0 && !direct_ &&
        file_->samples >= s_.rotate_samples) {
      CloseFile();
    }
  }
}

void Recorder::CloseFile() {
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
      Fail("cannot write " + f.path + ": " + strerror(errno));
      return;
    }
  }
  // Durable in this order: the file's data, its name, then the ledger line that calls it
  // closed. A power cut at any point leaves a ledger that says no more than the disk holds.
  std::string error;
  if (!direct_) {
    if (!MoveIntoPlace(f.write_path, f.path, &error)) {
      Fail(error);
      return;
    }
    SyncFolderOf(f.path);
  }
  LogDurable(FileEntry(f, "closed"));
  filed_ += f.samples;
  {
    Locked lock(&mutex_);
    files_.push_back(f.name);
  }
  closed_files_.push_back(std::move(file_));
  KeepLast();
}

// A triggered segment cut short: its file goes, and the ledger says so.
void Recorder::DiscardFile() {
  OpenFile &f = *file_;
  f.writer.reset();
  if (f.file != nullptr) fclose(f.file);
  f.file = nullptr;
  remove(f.write_path.c_str());
  LogDurable(FileEntry(f, "deleted"));
  filed_ += f.samples;
  file_.reset();
}

// The flight recorder: closed files beyond the newest K go, oldest first.
void Recorder::KeepLast() {
  if (s_.keep_last <= 0) return;
  while (closed_files_.size() > static_cast<size_t>(s_.keep_last)) {
    const OpenFile &oldest = *closed_files_.front();
    remove(oldest.path.c_str());
    LogDurable(FileEntry(oldest, "deleted"));
    {
      Locked lock(&mutex_);
      files_.erase(std::find(files_.begin(), files_.end(), oldest.name));
      ++deleted_files_;
      deleted_samples_ += oldest.samples;
    }
    closed_files_.pop_front();
  }
}

void Recorder::Fail(const std::string &why) {
  Locked lock(&mutex_);
  if (error_.empty()) error_ = why;
  failed_ = true;
}

// The output refused data: the file is cut at its last whole sample on the disk, its header
// completed for that many, and it is renamed, so what was written stays. The recording ends.
void Recorder::Salvage(const std::string &why) {
  OpenFile &f = *file_;
  const std::string message = "cannot write " + f.path + ": " + Cause(why, s_.format);
  pending_gaps_.clear();
  uint64_t flushed = 0;  // HDF5: what a reader finds in it
#if VAXTO_TOOL_HAVE_H5
  if (auto *h5 = dynamic_cast<H5Writer *>(f.writer.get())) {
    h5->Cut();
    flushed = h5->flushed();
  }
#endif
  // What a writer still buffers may not reach the file: the disk decides below.
  f.writer.reset();
  if (f.file != nullptr) fclose(f.file);
  f.file = nullptr;
  if (direct_) {
    LogDurable(FileEntry(f, "closed"));
    filed_ += f.samples;
    file_.reset();
    Fail(message);
    return;
  }
  const uint64_t size = FileSize(f.write_path);
  const uint64_t header = HeaderBytes(s_.format);
  uint64_t whole = 0;
  bool kept = true;
  switch (s_.format) {
    case Format::kRaw:
    case Format::kWav:
    case Format::kNpy:
      whole = size > header ? (size - header) / 2 : 0;
      kept = TruncateFile(f.write_path, header + 2 * whole);
      break;
    case Format::kCsv: {
      // Up to the last whole line.
      FILE *in = fopen(f.write_path.c_str(), "rb");
      uint64_t lines = 0, at = 0, last_newline = 0;
      if (in != nullptr) {
        char chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), in)) > 0) {
          for (size_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
              ++lines;
              last_newline = at + i + 1;
            }
          }
          at += got;
        }
        fclose(in);
      }
      whole = lines > 0 ? lines - 1 : 0;
      kept = lines > 0 && TruncateFile(f.write_path, last_newline);
      break;
    }
    case Format::kSr:
      kept = false;  // a zip cut short has no directory: nothing in it can be read
      break;
    case Format::kH5:
      // Cut above: closed with what it buffered, in the room it kept on the disk. Should even
      // the close fail, a reader opening it with SWMR finds what its last flush wrote.
      whole = flushed;
      kept = FileSize(f.write_path) > 0;
      break;
  }
  if (kept && (s_.format == Format::kWav || s_.format == Format::kNpy)) {
    FILE *patch = fopen(f.write_path.c_str(), "r+b");
    kept = patch != nullptr;
    if (kept && s_.format == Format::kNpy) {
      const std::string h = NpyWriter::Header(whole);
      kept = fwrite(h.data(), 1, h.size(), patch) == h.size();
    } else if (kept) {
      WavWriter header_writer(patch, WholeHz(s_.rate_hz));
      // The header a WAV writer starts with, then its lengths for `whole` samples.
      kept = header_writer.Finish();
      uint8_t sizes[4];
      PutLe32(sizes, static_cast<uint32_t>(36 + 2 * whole));
      kept = kept && fseek(patch, 4, SEEK_SET) == 0 && fwrite(sizes, 1, 4, patch) == 4;
      PutLe32(sizes, static_cast<uint32_t>(2 * whole));
      kept = kept && fseek(patch, 40, SEEK_SET) == 0 && fwrite(sizes, 1, 4, patch) == 4;
    }
    if (patch != nullptr) {
      SyncFileToDisk(patch);
      kept = fclose(patch) == 0 && kept;
    }
  }
  std::string error;
  if (kept) kept = MoveIntoPlace(f.write_path, f.path, &error);
  if (kept) SyncFolderOf(f.path);
  f.samples = whole;
  f.bytes = kept ? FileSize(f.path) : 0;
  if (kept) {
    LogDurable(FileEntry(f, "closed"));
    Locked lock(&mutex_);
    files_.push_back(f.name);
  } else {
    remove(f.write_path.c_str());
    LogDurable(FileEntry(f, "deleted"));
  }
  filed_ += f.samples;
  file_.reset();
  Fail(message);
}

}  // namespace vaxto::tool::pipeline
