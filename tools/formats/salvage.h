// What is kept of a file whose writing failed part way (a full disk, a file size limit, an I/O
// error), as its format's row says: whole samples only, the header's lengths made to agree
// with them, so every file a recording keeps reads as a whole file of its format.
#ifndef VAXTO_TOOLS_FORMATS_SALVAGE_H_
#define VAXTO_TOOLS_FORMATS_SALVAGE_H_

#include <stdint.h>

#include <string>

#include "formats/format_table.h"

namespace vaxto::tool {

// Cuts the file at `path`, whose writer is gone, back to its last whole sample and completes
// its header (a WAV header for `rate_hz`). `flushed`: for a format kept as its last flush left
// it, the samples that flush holds. The samples kept go to `whole`; false when nothing of the
// file can be kept and it is to be deleted.
bool SalvageFile(const FormatRow &row, const std::string &path, uint32_t rate_hz, uint64_t flushed,
                 uint64_t *whole);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_SALVAGE_H_
