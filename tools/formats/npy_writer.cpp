#include "formats/npy_writer.h"

#include <string.h>

namespace vaxto::tool {

std::string NpyWriter::Header(uint64_t count) {
  // Magic, version 1.0, then the dictionary's length (little-endian 16 bits). The dictionary is
  // padded with spaces and ends with a newline, as numpy itself writes it; 20 digits hold any
  // 64-bit count, so the patched header is as long as the first.
  static constexpr char kOpen[] = "{'descr': '<u2', 'fortran_order': False, 'shape': (";
  static constexpr char kClose[] = ",), }";
  static constexpr size_t kPrefix = 10;
  static_assert(kPrefix + sizeof(kOpen) - 1 + 20 + sizeof(kClose) - 1 + 1 <= kHeaderBytes,
                "room for the longest count");
  std::string dict = kOpen + std::to_string(count) + kClose;
  const size_t dict_bytes = kHeaderBytes - kPrefix;
  dict.resize(dict_bytes - 1, ' ');
  dict += '\n';
  std::string header("\x93NUMPY\x01\x00", 8);
  header += static_cast<char>(dict_bytes & 0xFF);
  header += static_cast<char>(dict_bytes >> 8);
  return header + dict;
}

NpyWriter::NpyWriter(FILE *out) : RawWriter(out, 0) {
  const std::string header = Header(0);
  memcpy(buffer_.data(), header.data(), header.size());
  used_ = header.size();  // the header goes out with the first buffer of samples
}

bool NpyWriter::Finish() {
  if (!Drain()) return false;
  const std::string header = Header(samples_);
  if (fseek(out_, 0, SEEK_SET) != 0 || !Emit(header.data(), header.size())) {
    return Fail("cannot complete the .npy header: the output is not seekable");
  }
  if (fseek(out_, 0, SEEK_END) != 0 || fflush(out_) != 0) return Fail("flush failed");
  return true;
}

}  // namespace vaxto::tool
