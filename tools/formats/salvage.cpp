/*
 * Acts on the salvage kind in the format's row. Binary files are cut by arithmetic on their size,
 * text files by a scan for the last newline, and the other two kinds leave the bytes as they are.
 * In the binary case the cut comes first, since the sample count it yields is what the header
 * patch writes.
 */
#include "formats/salvage.h"

#include <stdio.h>
#include <sys/stat.h>

#include "host/os.h"

namespace vaxto::tool {

namespace {

// A file that cannot be examined counts as empty.
uint64_t FileSize(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Cuts a text file after its last whole line; `whole` gets the lines after the header line.
bool CutToLines(const std::string &path, uint64_t *whole) {
  FILE *in = fopen(path.c_str(), "rb");
  uint64_t lines = 0, at = 0, last_newline = 0;
  if (in != nullptr) {
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), in)) > 0) {
      for (size_t i = 0; i < got; ++i) {
        if (chunk[i] == '\n') {
          ++lines;
          // The offset runs across chunks. For "index,value\n0,5\n1,7" it ends at 16, which drops
          // the partial "1,7" and leaves one whole line.
          last_newline = at + i + 1;
        }
      }
      at += got;
    }
    fclose(in);
  }
  *whole = lines > 0 ? lines - 1 : 0;
  return lines > 0 && TruncateFile(path, last_newline);
}

// Rewrites the header of a file cut to `whole` samples, so that its lengths say so.
bool CompleteHeader(const FormatRow &row, const std::string &path, uint32_t rate_hz,
                    uint64_t whole) {
  FILE *patch = fopen(path.c_str(), "r+b");
  if (patch == nullptr) return false;
  // Held back so that the stream is still synced and closed when the patch fails.
  const bool kept = row.complete_header(patch, whole, rate_hz);
  SyncFileToDisk(patch);
  return fclose(patch) == 0 && kept;
}

}  // namespace

bool SalvageFile(const FormatRow &row, const std::string &path, uint32_t rate_hz, uint64_t flushed,
                 uint64_t *whole) {
  *whole = 0;
  switch (row.salvage) {
    case Salvage::kWholeSamples: {
      const uint64_t size = FileSize(path);
      const uint64_t header = row.header_bytes;
      *whole = size > header ? (size - header) / row.bytes_per_sample : 0;
      // With a 44-byte header, 2 bytes per sample and a size of 51, 3 samples stay and the cut is
      // at 50.
      if (!TruncateFile(path, header + row.bytes_per_sample * *whole)) return false;
      return row.complete_header == nullptr || CompleteHeader(row, path, rate_hz, *whole);
    }
    case Salvage::kWholeLines:
      return CutToLines(path, whole);
    case Salvage::kLastFlush:
      *whole = flushed;
      return FileSize(path) > 0;
    case Salvage::kDelete:
      return false;
  }
  return false;
}

}  // namespace vaxto::tool
