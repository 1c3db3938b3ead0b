#include "formats/h5_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <hdf5.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "formats/ledger.h"

namespace vaxto::tool {

static_assert(std::endian::native == std::endian::little, "gap entries are stored as in memory");

namespace {

constexpr size_t kTimeText = 27;  // 2026-12-16T13:40:00.123456Z
constexpr hsize_t kGapChunk = 64;

// One entry of /gaps, in memory and in the file.
struct GapEntry {
  uint64_t position;
  uint8_t cause;
  char began_utc[kTimeText];
  char ended_utc[kTimeText];
  uint64_t missing;
  uint64_t uncertainty;
  int8_t exact;
};

constexpr pipeline::GapCause kCauses[] = {
    pipeline::GapCause::kOverrun, pipeline::GapCause::kSilent, pipeline::GapCause::kReopened,
    pipeline::GapCause::kWriterBehind, pipeline::GapCause::kStopped};

// Why HDF5's last failed call failed: the most specific message on its error stack (for a
// failed write, the system's reason). HDF5 calls Remember as the failing call returns, before
// any later call clears the stack; nothing is printed.
thread_local std::string last_reason;

herr_t Remember(hid_t stack, void *) {
  std::string reason;
  H5Ewalk2(
      stack, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t *e, void *out) -> herr_t {
        if (n == 0 && e->desc != nullptr) *static_cast<std::string *>(out) = e->desc;
        return 0;
      },
      &reason);
  // A file's failure carries the system's words among much else: keep those.
  const std::string marker = "error message = '";
  const size_t at = reason.find(marker);
  if (at != std::string::npos) {
    const size_t from = at + marker.size();
    reason = reason.substr(from, reason.find('\'', from) - from);
  }
  for (char &c : reason) {
    if (c == '\n') c = ' ';
  }
  last_reason = reason.empty() ? "HDF5 error" : reason;
  return 0;
}

std::string H5Reason() {
  std::string reason = last_reason.empty() ? "HDF5 error" : last_reason;
  last_reason.clear();
  return reason;
}

hid_t TextType(size_t size) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, size);
  // Attributes are UTF-8 text (h5py gives str); the fixed-length times are plain ASCII.
  const bool variable = size == H5T_VARIABLE;
  H5Tset_strpad(type, variable ? H5T_STR_NULLTERM : H5T_STR_NULLPAD);
  H5Tset_cset(type, variable ? H5T_CSET_UTF8 : H5T_CSET_ASCII);
  return type;
}

// One scalar attribute of `object`; false when HDF5 refuses it.
bool PutAttribute(hid_t object, const char *name, hid_t type, const void *value) {
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  const bool ok = attribute >= 0 && H5Awrite(attribute, type, value) >= 0;
  if (attribute >= 0) H5Aclose(attribute);
  H5Sclose(space);
  return ok;
}

bool PutText(hid_t object, const char *name, const std::string &text) {
  const hid_t type = TextType(H5T_VARIABLE);
  const char *value = text.c_str();
  const bool ok = PutAttribute(object, name, type, &value);
  H5Tclose(type);
  return ok;
}

// The compound type of GapEntry.
hid_t GapType() {
  const hid_t cause = H5Tenum_create(H5T_NATIVE_UINT8);
  for (pipeline::GapCause c : kCauses) {
    const uint8_t value = static_cast<uint8_t>(c);
    H5Tenum_insert(cause, pipeline::GapCauseName(c), &value);
  }
  const hid_t flag = H5Tenum_create(H5T_NATIVE_INT8);  // h5py's bool
  const int8_t no = 0, yes = 1;
  H5Tenum_insert(flag, "FALSE", &no);
  H5Tenum_insert(flag, "TRUE", &yes);
  const hid_t text = TextType(kTimeText);
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(GapEntry));
  H5Tinsert(type, "position", offsetof(GapEntry, position), H5T_NATIVE_UINT64);
  H5Tinsert(type, "cause", offsetof(GapEntry, cause), cause);
  H5Tinsert(type, "began_utc", offsetof(GapEntry, began_utc), text);
  H5Tinsert(type, "ended_utc", offsetof(GapEntry, ended_utc), text);
  H5Tinsert(type, "missing", offsetof(GapEntry, missing), H5T_NATIVE_UINT64);
  H5Tinsert(type, "uncertainty", offsetof(GapEntry, uncertainty), H5T_NATIVE_UINT64);
  H5Tinsert(type, "exact", offsetof(GapEntry, exact), flag);
  H5Tclose(cause);
  H5Tclose(flag);
  H5Tclose(text);
  return type;
}

// An empty, extensible, chunked one-dimensional dataset.
hid_t MakeDataset(hid_t file, const char *name, hid_t type, hsize_t chunk) {
  const hsize_t none = 0, unlimited = H5S_UNLIMITED;
  const hid_t space = H5Screate_simple(1, &none, &unlimited);
  const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(create, 1, &chunk);
  const hid_t set = H5Dcreate2(file, name, type, space, H5P_DEFAULT, create, H5P_DEFAULT);
  H5Pclose(create);
  H5Sclose(space);
  return set;
}

// Writes `count` elements of `type` from `data` at the end of the one-dimensional `set`,
// which holds `at` of them.
bool Append(hid_t set, hid_t type, hsize_t at, hsize_t count, const void *data) {
  const hsize_t size = at + count;
  if (H5Dset_extent(set, &size) < 0) return false;
  const hid_t space = H5Dget_space(set);
  if (space < 0) return false;
  const hid_t memory = H5Screate_simple(1, &count, nullptr);
  const bool ok = H5Sselect_hyperslab(space, H5S_SELECT_SET, &at, nullptr, &count, nullptr) >= 0 &&
                  H5Dwrite(set, type, memory, space, H5P_DEFAULT, data) >= 0;
  H5Sclose(memory);
  H5Sclose(space);
  return ok;
}

}  // namespace

H5Writer::H5Writer(std::string path, const StreamInfo &info, size_t chunk_samples)
    : SampleWriter(nullptr),
      path_(std::move(path)),
      info_(info),
      chunk_(std::max<size_t>(chunk_samples, 1)),
      buffer_(chunk_) {}

H5Writer::~H5Writer() { Close(); }

void H5Writer::Describe(const StreamInfo &info) {
  if (file_ < 0) info_ = info;
}

bool H5Writer::H5Failed(const std::string &what) {
  return Fail("cannot write " + what + ": " + H5Reason());
}

// Called before any other HDF5 call. A file whose writing failed cannot always be closed, and
// the library's own clean-up at exit would then crash on it; what its last flush wrote stays
// on the disk either way, and every file that can be closed is closed by its owner.
void StartLibrary() {
  static const bool started = [] {
    H5dont_atexit();
    return true;
  }();
  (void)started;
  // Failures are reported once, as one line each, by this writer.
  H5Eset_auto2(H5E_DEFAULT, Remember, nullptr);
}

bool H5Writer::Create() {
  StartLibrary();
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);  // SWMR needs it
  file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
  H5Pclose(access);
  if (file_ < 0) return H5Failed("the HDF5 file");

  samples_set_ = MakeDataset(file_, "samples", H5T_STD_U16LE, chunk_);
  gap_type_ = GapType();
  gaps_set_ = MakeDataset(file_, "gaps", gap_type_, kGapChunk);
  if (samples_set_ < 0 || gaps_set_ < 0) return H5Failed("the HDF5 datasets");

  const int32_t pacing = info_.pacing;
  const uint64_t first = info_.first;
  const bool described =
      PutAttribute(file_, "rate_hz", H5T_NATIVE_DOUBLE, &info_.rate_hz) &&
      PutAttribute(file_, "pacing", H5T_NATIVE_INT32, &pacing) &&
      PutText(file_, "mode", info_.mode) && PutText(file_, "signal", info_.signal) &&
      PutText(file_, "device", info_.device) &&
      PutText(file_, "start_utc", UtcText(info_.start_utc_ns)) &&
      PutText(file_, "tool", info_.tool) && PutAttribute(file_, "first", H5T_NATIVE_UINT64, &first);
  if (!described) return H5Failed("the HDF5 attributes");
  // From here on objects can only grow: SWMR allows no new ones.
  if (H5Fstart_swmr_write(file_) < 0) return H5Failed("the HDF5 file (SWMR)");
  void *handle = nullptr;
  if (H5Fget_vfd_handle(file_, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    return H5Failed("the HDF5 file");
  }
  fd_ = *static_cast<int *>(handle);
  struct stat st {};
  if (fstat(fd_, &st) != 0)
    return Fail(std::string("cannot write the HDF5 file: ") + strerror(errno));
  metadata_ = static_cast<uint64_t>(st.st_size);
  last_flush_ = Clock::now();
  return Reserve();
}

// HDF5 writes its superblock in place, with the end of the file it has allocated; a file cut
// short of that end cannot be opened at all. So the file keeps room on the disk ahead of what
// the library allocates: the chunk being filled and the next, and the metadata a close writes.
// When that room cannot be had (a full disk, a size limit), the writer fails while the room it
// has still takes what is buffered and the close (Cut).
bool H5Writer::Reserve() {
  const uint64_t chunk_bytes = chunk_ * sizeof(uint16_t);
  const uint64_t chunks = base_ / chunk_ + 2;
  const uint64_t gap_bytes = (gaps_ / kGapChunk + 2) * kGapChunk * sizeof(GapEntry);
  const uint64_t data = chunks * chunk_bytes + gap_bytes;
  const uint64_t need = metadata_ + data + kMetadataRoom + data / 64;
  if (need <= reserved_) return true;
  // Ahead by a step, so that this is rare; else exactly what is needed.
  int err = posix_fallocate(fd_, 0, static_cast<off_t>(need + kReserveStep));
  if (err == 0) {
    reserved_ = need + kReserveStep;
    return true;
  }
  err = posix_fallocate(fd_, 0, static_cast<off_t>(need));
  if (err == 0) {
    reserved_ = need;
    return true;
  }
  room_for_cut_ = reserved_ != 0;
  return Fail(std::string("cannot write the samples: ") + strerror(err));
}

bool H5Writer::Cut() {
  if (file_ < 0) return false;
  const std::string error = error_;
  error_.clear();
  if (room_for_cut_) AppendBuffered();  // counted in in_file_ only if it went through
  error_.clear();
  Close();
  const bool closed = error_.empty();
  if (closed) flushed_ = in_file_;
  error_ = error;
  return closed;
}

// The buffer is always the chunk at base_, whole or in part. A whole chunk goes straight to
// the file as bytes (no selection, conversion or chunk cache: most of the writer's speed); a
// part is written the ordinary way when it must be seen (a flush, a gap, the end) and stays
// buffered, so the chunk is written whole once full and the next chunks stay aligned.
bool H5Writer::AppendBuffered() {
  if (used_ == 0 || in_file_ == base_ + used_) return true;
  if (!room_for_cut_ && !Reserve()) return false;
  if (used_ == chunk_) {
    const hsize_t at = base_, size = base_ + chunk_;
    if (H5Dset_extent(samples_set_, &size) < 0 ||
        H5Dwrite_chunk(samples_set_, H5P_DEFAULT, 0, &at, chunk_ * sizeof(uint16_t),
                       buffer_.data()) < 0) {
      return H5Failed("the samples");
    }
  } else {
    const hsize_t from = in_file_ - base_;
    if (!Append(samples_set_, H5T_NATIVE_UINT16, in_file_, used_ - from, buffer_.data() + from)) {
      return H5Failed("the samples");
    }
  }
  in_file_ = base_ + used_;
  if (used_ == chunk_) {
    base_ += chunk_;
    used_ = 0;
  }
  return true;
}

bool H5Writer::Flush() {
  if (!error_.empty()) return false;
  if (file_ < 0) return true;
  if (!AppendBuffered()) return false;
  if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return H5Failed("the HDF5 file");
  flushed_ = in_file_;
  last_flush_ = Clock::now();
  return Reserve();
}

bool H5Writer::FlushIfDue() { return Clock::now() - last_flush_ < kFlushPeriod || Flush(); }

bool H5Writer::Write(const int *samples, size_t n) {
  if (!error_.empty()) return false;
  if (n == 0) return true;
  if (file_ < 0) {
    // The last of these samples arrived about now; the first was taken n samples earlier.
    if (info_.start_utc_ns == 0) {
      const double span_ns = info_.rate_hz > 0 ? 1e9 * static_cast<double>(n) / info_.rate_hz : 0;
      info_.start_utc_ns = UtcNowNs() - static_cast<int64_t>(span_ns);
    }
    if (!Create()) return false;
  }
  while (n > 0) {
    const size_t take = std::min(n, buffer_.size() - used_);
    uint16_t *to = buffer_.data() + used_;
    for (size_t i = 0; i < take; ++i) to[i] = static_cast<uint16_t>(samples[i]);
    used_ += take;
    samples += take;
    n -= take;
    samples_ += take;
    if (used_ == buffer_.size() && !AppendBuffered()) return false;
  }
  return FlushIfDue();
}

bool H5Writer::WriteGap(const pipeline::Gap &gap) {
  if (!error_.empty()) return false;
  if (file_ < 0) {
    if (info_.start_utc_ns == 0) info_.start_utc_ns = UtcNowNs();
    if (!Create()) return false;
  }
  GapEntry entry{};
  entry.position = gap.position;
  entry.cause = static_cast<uint8_t>(gap.cause);
  memcpy(entry.began_utc, UtcText(gap.began_utc_ns).data(), kTimeText);
  memcpy(entry.ended_utc, UtcText(gap.ended_utc_ns).data(), kTimeText);
  entry.missing = gap.missing;
  entry.uncertainty = gap.uncertainty;
  entry.exact = gap.exact ? 1 : 0;
  // The samples before it first, so that a reader never sees a gap past the samples it has.
  if (!AppendBuffered() || !Reserve()) return false;
  if (!Append(gaps_set_, gap_type_, gaps_, 1, &entry)) return H5Failed("the gaps");
  ++gaps_;
  return Flush();  // rare, and worth seeing at once
}

bool H5Writer::Finish() {
  if (!error_.empty()) return false;
  if (file_ < 0) {
    if (info_.start_utc_ns == 0) info_.start_utc_ns = UtcNowNs();
    if (!Create()) return false;
  }
  if (!AppendBuffered()) return false;
  Close();
  if (error_.empty()) flushed_ = in_file_;
  return error_.empty();
}

void H5Writer::Close() {
  if (file_ < 0) return;
  for (int64_t *id : {&samples_set_, &gaps_set_}) {
    if (*id >= 0) H5Dclose(*id);
    *id = -1;
  }
  if (gap_type_ >= 0) H5Tclose(gap_type_);
  gap_type_ = -1;
  const bool closed = H5Fclose(file_) >= 0;
  file_ = -1;
  if (!closed) {
    H5Failed("the HDF5 file");
    return;
  }
  // The room kept ahead goes: the file ends where its superblock says (the library never
  // shortens a file it did not lengthen itself).
  FILE *f = fopen(path_.c_str(), "rb");
  unsigned char head[36] = {0};
  const bool read = f != nullptr && fread(head, 1, sizeof(head), f) == sizeof(head);
  if (f != nullptr) fclose(f);
  uint64_t end = 0;
  for (int i = 7; i >= 0; --i) end = end << 8 | head[28 + i];
  // Superblock version 2 or 3 (what SWMR files have) with 8-byte addresses, at the start.
  if (read && memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0 && (head[8] == 2 || head[8] == 3) &&
      head[9] == 8 && end > 0 && end <= reserved_) {
    truncate(path_.c_str(), static_cast<off_t>(end));
  }
}

H5Reader::~H5Reader() {
  for (int64_t id : {samples_set_, gaps_set_}) {
    if (id >= 0) H5Dclose(id);
  }
  if (file_ >= 0) H5Fclose(file_);
}

bool H5Reader::Open(const std::string &path, std::string *error) {
  StartLibrary();
  file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  if (file_ < 0) {
    *error = "cannot open it as HDF5: " + H5Reason();
    return false;
  }
  samples_set_ = H5Dopen2(file_, "samples", H5P_DEFAULT);
  gaps_set_ = H5Dopen2(file_, "gaps", H5P_DEFAULT);
  if (samples_set_ < 0 || gaps_set_ < 0) {
    *error = "no /samples or /gaps dataset";
    return false;
  }
  const hid_t space = H5Dget_space(samples_set_);
  hsize_t size = 0;
  const bool one = space >= 0 && H5Sget_simple_extent_ndims(space) == 1 &&
                   H5Sget_simple_extent_dims(space, &size, nullptr) == 1;
  if (space >= 0) H5Sclose(space);
  if (!one) {
    *error = "/samples is not one-dimensional";
    return false;
  }
  samples_ = size;
  const hid_t attribute = H5Aopen(file_, "first", H5P_DEFAULT);
  const bool read = attribute >= 0 && H5Aread(attribute, H5T_NATIVE_UINT64, &first_) >= 0;
  if (attribute >= 0) H5Aclose(attribute);
  if (!read) {
    *error = "no \"first\" attribute";
    return false;
  }
  return true;
}

bool H5Reader::Read(uint64_t at, size_t n, std::vector<int> *out) {
  out->clear();
  if (at > samples_ || n > samples_ - at) return false;
  if (n == 0) return true;
  buffer_.resize(n);
  const hsize_t start = at, count = n;
  const hid_t space = H5Dget_space(samples_set_);
  const hid_t memory = H5Screate_simple(1, &count, nullptr);
  const bool ok =
      space >= 0 &&
      H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &count, nullptr) >= 0 &&
      H5Dread(samples_set_, H5T_NATIVE_UINT16, memory, space, H5P_DEFAULT, buffer_.data()) >= 0;
  H5Sclose(memory);
  if (space >= 0) H5Sclose(space);
  if (ok) out->assign(buffer_.begin(), buffer_.end());
  return ok;
}

bool H5Reader::Gaps(std::vector<pipeline::Gap> *out) {
  out->clear();
  const hid_t space = H5Dget_space(gaps_set_);
  hsize_t size = 0;
  if (space < 0 || H5Sget_simple_extent_dims(space, &size, nullptr) != 1) {
    if (space >= 0) H5Sclose(space);
    return false;
  }
  H5Sclose(space);
  std::vector<GapEntry> entries(size);
  const hid_t type = GapType();
  const bool ok =
      size == 0 || H5Dread(gaps_set_, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, entries.data()) >= 0;
  H5Tclose(type);
  if (!ok) return false;
  for (const GapEntry &e : entries) {
    pipeline::Gap gap;
    gap.position = e.position;
    gap.cause = static_cast<pipeline::GapCause>(e.cause);
    gap.missing = e.missing;
    gap.uncertainty = e.uncertainty;
    gap.exact = e.exact != 0;
    out->push_back(gap);
  }
  return true;
}

bool H5SamplesIn(const std::string &path, uint64_t *samples) {
  H5Reader reader;
  std::string error;
  if (!reader.Open(path, &error)) return false;
  *samples = reader.samples();
  return true;
}

}  // namespace vaxto::tool
