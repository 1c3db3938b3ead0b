// The tool's file writers on 10 million samples held in memory, each side by side with its
// floor, the least work that produces the same bytes:
//   csv: std::to_chars of "index,value" lines into a 1 MiB buffer, one fwrite per full buffer;
//   raw, wav, npy, sr: one fwrite of the finished bytes (header and framing included). The
//   raw, wav and npy images are built here; the sr image (a zip, with CRCs) is the sr writer's
//   own output from an untimed run, so for sr the byte comparison below shows only that the
//   writer is deterministic (its content is checked by the tool's tests, through sigrok-cli).
// Both sides open, write and close a new file on a tmpfs (VAXTO_BENCH_DIR, else /dev/shm), so
// the bytes really land in memory; the null device would take a write without touching it.
// That property gives the third figure, writer_null_ms: the same writer into /dev/null, which
// is the writer's own work (formatting, conversion, its calls) without the cost of the bytes
// landing anywhere. The writer gets the samples in blocks of 65536, about what one timer-mode
// read delivers at pacing 13 every 20 ms. After timing, the two files must hold the same bytes.
// The HDF5 writer (h5) is timed against the raw writer's floor, the same samples as bare bytes,
// once per chunk size of its samples dataset; its file is checked by reading the samples back
// through libhdf5. It writes by name, so it has no /dev/null figure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "formats/writers.h"
#include "vaxto.h"
#if VAXTO_TOOL_HAVE_SR
#include "formats/sr_writer.h"
#endif
#if VAXTO_TOOL_HAVE_H5
#include <hdf5.h>

#include "formats/h5_writer.h"
#endif

namespace vaxto::bench {
namespace {

using tool::Format;

constexpr size_t kSamples = 10'000'000;
constexpr size_t kBlock = 65536;
constexpr uint32_t kSampleRate = VAXTO_CLOCK_HZ / 13;
constexpr size_t kCsvFloorBuffer = 1 << 20;
constexpr time_t kStamp = 1700000000;  // the sr entries' date: the same bytes on every run

const std::vector<int> &Samples() {
  static const std::vector<int> samples = [] {
    std::vector<int> s(kSamples);
    for (size_t i = 0; i < kSamples; ++i) s[i] = static_cast<int>(i & 0xFFFF);
    return s;
  }();
  return samples;
}

std::string Directory() {
  const char *dir = getenv("VAXTO_BENCH_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void PutLe16(uint8_t *at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// NumPy's version 1.0 header for Samples(): magic, version, dictionary length, the dictionary
// padded with spaces to 128 bytes in all.
std::string NpyHeader() {
  std::string dict =
      "{'descr': '<u2', 'fortran_order': False, 'shape': (" + std::to_string(kSamples) + ",), }";
  dict.resize(117, ' ');
  dict += '\n';
  return std::string("\x93NUMPY\x01\x00\x76\x00", 10) + dict;
}

std::unique_ptr<tool::SampleWriter> MakeWriter(Format format, FILE *f) {
#if VAXTO_TOOL_HAVE_SR
  if (format == Format::kSr) return std::make_unique<tool::SrWriter>(f, kSampleRate, kStamp);
#endif
  return tool::MakeWriter(format, f, kSampleRate);
}

bool RunWriter(Format format, const std::string &path);

// The sr writer's file of Samples(), read back whole.
std::vector<uint8_t> SrImage() {
  char path[] = "/tmp/vaxto-bench-sr-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || !RunWriter(Format::kSr, path)) {
    perror("sr image");
    exit(2);
  }
  std::vector<uint8_t> image;
  uint8_t chunk[1 << 16];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0) image.insert(image.end(), chunk, chunk + got);
  close(fd);
  unlink(path);
  return image;
}

// The finished bytes of a raw, WAV, npy or sr file of Samples(), built once, outside any timing.
std::vector<uint8_t> BinaryImage(Format format) {
  if (format == Format::kSr) return SrImage();
  const std::vector<int> &s = Samples();
  const std::string npy = format == Format::kNpy ? NpyHeader() : "";
  const size_t header = format == Format::kWav ? 44 : npy.size();
  std::vector<uint8_t> image(header + 2 * s.size());
  memcpy(image.data(), npy.data(), npy.size());
  if (format == Format::kWav) {
    const uint32_t data = static_cast<uint32_t>(2 * s.size());
    uint8_t *h = image.data();
    memcpy(h, "RIFF", 4);
    PutLe32(h + 4, 36 + data);
    memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1);  // PCM
    PutLe16(h + 22, 1);  // one channel
    PutLe32(h + 24, kSampleRate);
    PutLe32(h + 28, 2 * kSampleRate);
    PutLe16(h + 32, 2);
    PutLe16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    PutLe32(h + 40, data);
  }
  const uint32_t flip = format == Format::kWav ? 0x8000 : 0;  // WAV holds value - 32768
  for (size_t i = 0; i < s.size(); ++i) {
    PutLe16(image.data() + header + 2 * i, static_cast<uint32_t>(s[i]) ^ flip);
  }
  return image;
}

FILE *OpenOrDie(const std::string &path) {
  FILE *f = fopen(path.c_str(), "wb+");
  if (f == nullptr) {
    perror(path.c_str());
    exit(2);
  }
  return f;
}

bool RunWriter(Format format, const std::string &path) {
  FILE *f = path == "/dev/null" ? fopen("/dev/null", "wb") : OpenOrDie(path);
  std::unique_ptr<tool::SampleWriter> writer = MakeWriter(format, f);
  const std::vector<int> &s = Samples();
  bool ok = true;
  for (size_t at = 0; at < s.size() && ok; at += kBlock) {
    ok = writer->Write(s.data() + at, std::min(kBlock, s.size() - at));
  }
  ok = ok && writer->Finish();
  return fclose(f) == 0 && ok;
}

bool RunCsvFloor(const std::string &path, std::vector<char> &buffer) {
  FILE *f = OpenOrDie(path);
  const std::vector<int> &s = Samples();
  char *const base = buffer.data();
  char *const limit = base + buffer.size() - 40;  // room for the longest line
  char *at = base;
  static constexpr char kHeader[] = "index,value\n";
  memcpy(at, kHeader, sizeof(kHeader) - 1);
  at += sizeof(kHeader) - 1;
  bool ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (at > limit) {
      ok &= fwrite(base, 1, static_cast<size_t>(at - base), f) == static_cast<size_t>(at - base);
      at = base;
    }
    at = std::to_chars(at, base + buffer.size(), static_cast<uint64_t>(i)).ptr;
    *at++ = ',';
    at = std::to_chars(at, base + buffer.size(), s[i]).ptr;
    *at++ = '\n';
  }
  ok &= fwrite(base, 1, static_cast<size_t>(at - base), f) == static_cast<size_t>(at - base);
  return fclose(f) == 0 && ok;
}

bool RunBinaryFloor(const std::string &path, const std::vector<uint8_t> &image) {
  FILE *f = OpenOrDie(path);
  const bool ok = fwrite(image.data(), 1, image.size(), f) == image.size();
  return fclose(f) == 0 && ok;
}

bool SameContents(const std::string &a, const std::string &b) {
  FILE *fa = fopen(a.c_str(), "rb");
  FILE *fb = fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const size_t na = fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && memcmp(ba.data(), bb.data(), na) == 0;
    if (na == 0) break;
  }
  if (fa != nullptr) fclose(fa);
  if (fb != nullptr) fclose(fb);
  return same;
}

void BM_Writer(benchmark::State &state, Format format) {
  const std::string dir = Directory();
  const std::string ext = tool::FormatName(format);
  const std::string tag = std::to_string(getpid()) + "." + ext;
  const std::string writer_path = dir + "/vaxto-bench-writer." + tag;
  const std::string floor_path = dir + "/vaxto-bench-floor." + tag;
  const std::vector<uint8_t> image =
      format == Format::kCsv ? std::vector<uint8_t>{} : BinaryImage(format);
  std::vector<char> csv_buffer(format == Format::kCsv ? kCsvFloorBuffer : 0);
  Samples();

  auto time_writer = [&] {
    const Clock::time_point t0 = Clock::now();
    const bool ok = RunWriter(format, writer_path);
    const double s = SecondsSince(t0);
    if (!ok) state.SkipWithError("the writer failed");
    return s;
  };
  auto time_floor = [&] {
    const Clock::time_point t0 = Clock::now();
    const bool ok = format == Format::kCsv ? RunCsvFloor(floor_path, csv_buffer)
                                           : RunBinaryFloor(floor_path, image);
    const double s = SecondsSince(t0);
    if (!ok) state.SkipWithError("the floor's write failed");
    return s;
  };

  std::vector<double> null_seconds;
  auto time_writer_to_null = [&] {
    const Clock::time_point t0 = Clock::now();
    if (!RunWriter(format, "/dev/null")) state.SkipWithError("the writer failed on /dev/null");
    null_seconds.push_back(SecondsSince(t0));
  };

  PairedTimes times;
  uint64_t i = 0;
  for (auto _ : state) {
    double writer, floor;
    if ((i++ & 1) == 0) {
      writer = time_writer();
      floor = time_floor();
    } else {
      floor = time_floor();
      writer = time_writer();
    }
    times.Add(writer, floor);
    state.SetIterationTime(writer);
    time_writer_to_null();
  }
  if (!SameContents(writer_path, floor_path)) {
    state.SkipWithError("the writer's file and the floor's differ");
  }
  unlink(writer_path.c_str());
  unlink(floor_path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
  times.Report(state, "writer_ms", "floor_ms", "writer/floor", 1e3);
  state.counters["writer_null_ms"] = Median(null_seconds) * 1e3;
}

#if VAXTO_TOOL_HAVE_H5
bool RunH5Writer(const std::string &path, size_t chunk) {
  tool::StreamInfo info;
  info.rate_hz = kSampleRate;
  tool::H5Writer writer(path, info, chunk);
  const std::vector<int> &s = Samples();
  bool ok = true;
  for (size_t at = 0; at < s.size() && ok; at += kBlock) {
    ok = writer.Write(s.data() + at, std::min(kBlock, s.size() - at));
  }
  return ok && writer.Finish();
}

// The samples of an HDF5 file are Samples(), read back through libhdf5.
bool H5HoldsSamples(const std::string &path) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return false;
  const hid_t set = H5Dopen2(file, "samples", H5P_DEFAULT);
  std::vector<uint16_t> got(kSamples + 1);
  const hid_t space = set >= 0 ? H5Dget_space(set) : -1;
  hsize_t n = 0;
  if (space >= 0) H5Sget_simple_extent_dims(space, &n, nullptr);
  bool same = n == kSamples &&
              H5Dread(set, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, got.data()) >= 0;
  for (size_t i = 0; same && i < kSamples; ++i) same = got[i] == (Samples()[i] & 0xFFFF);
  if (space >= 0) H5Sclose(space);
  if (set >= 0) H5Dclose(set);
  H5Fclose(file);
  return same;
}

void BM_H5Writer(benchmark::State &state, size_t chunk) {
  const std::string dir = Directory();
  const std::string tag = std::to_string(getpid()) + "." + std::to_string(chunk);
  const std::string writer_path = dir + "/vaxto-bench-writer." + tag + ".h5";
  const std::string floor_path = dir + "/vaxto-bench-floor." + tag + ".raw";
  const std::vector<uint8_t> image = BinaryImage(Format::kRaw);
  auto time_writer = [&] {
    const Clock::time_point t0 = Clock::now();
    const bool ok = RunH5Writer(writer_path, chunk);
    const double s = SecondsSince(t0);
    if (!ok) state.SkipWithError("the writer failed");
    return s;
  };
  auto time_floor = [&] {
    const Clock::time_point t0 = Clock::now();
    const bool ok = RunBinaryFloor(floor_path, image);
    const double s = SecondsSince(t0);
    if (!ok) state.SkipWithError("the floor's write failed");
    return s;
  };
  PairedTimes times;
  uint64_t i = 0;
  for (auto _ : state) {
    double writer, floor;
    if ((i++ & 1) == 0) {
      writer = time_writer();
      floor = time_floor();
    } else {
      floor = time_floor();
      writer = time_writer();
    }
    times.Add(writer, floor);
    state.SetIterationTime(writer);
  }
  if (!H5HoldsSamples(writer_path)) state.SkipWithError("the HDF5 file does not hold the samples");
  unlink(writer_path.c_str());
  unlink(floor_path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
  times.Report(state, "writer_ms", "floor_ms", "writer/floor", 1e3);
}
#endif

}  // namespace

void RegisterWriterBenchmarks() {
  for (Format format : {Format::kCsv, Format::kRaw, Format::kWav, Format::kNpy, Format::kSr}) {
    if (!tool::FormatAvailable(format)) continue;
    const std::string name = std::string("writer/") + tool::FormatName(format) + "/10M";
    WithMinMax(benchmark::RegisterBenchmark(name.c_str(), BM_Writer, format))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
#if VAXTO_TOOL_HAVE_H5
  // The writer's own chunk size (named without a suffix) and its neighbours, from which it was
  // chosen.
  for (size_t chunk : {size_t{4096}, size_t{16384}, size_t{32768}, tool::H5Writer::kChunkSamples,
                       size_t{524288}}) {
    std::string name = "writer/h5/10M";
    if (chunk != tool::H5Writer::kChunkSamples) name += "/chunk:" + std::to_string(chunk);
    WithMinMax(benchmark::RegisterBenchmark(name.c_str(), BM_H5Writer, chunk))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
#endif
}

}  // namespace vaxto::bench

int main(int argc, char **argv) {
  vaxto::bench::RegisterWriterBenchmarks();
  return vaxto::bench::RunBenchmarks(argc, argv);
}
