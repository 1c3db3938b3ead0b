// NumPy's .npy, format version 1.0: a one-dimensional array of little-endian uint16 ('<u2'),
// what numpy.load reads, memory-mapped too.
#ifndef VAXTO_TOOLS_FORMATS_NPY_WRITER_H_
#define VAXTO_TOOLS_FORMATS_NPY_WRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "formats/writers.h"

namespace vaxto::tool {

// The header goes out first with shape (0,) and room for the longest count; Finish rewrites it
// in place with the real count, so the data never moves and the stream must be seekable. The
// sample bytes are those of a raw file.
class NpyWriter : public RawWriter {
 public:
  // The whole header: magic, version, length and the padded dictionary. A multiple of 64, so
  // the data that follows is aligned for a memory map.
  static constexpr size_t kHeaderBytes = 128;

  explicit NpyWriter(FILE *out);
  bool Finish() override;

  // The header of an array of `count` samples, kHeaderBytes long.
  static std::string Header(uint64_t count);
};

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_NPY_WRITER_H_
