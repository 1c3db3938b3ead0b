/*
 * Prints the format table as tab-separated lines, a name followed by key=value fields, without
 * opening a device.
 */
#include "cli/formats_command.h"

#include <inttypes.h>

#include <string>

#include "formats/format_table.h"
#include "formats/readers.h"
#include "host/report.h"

namespace vaxto::tool {

FormatsCommand::FormatsCommand(CLI::App *app)
    : Command(app->add_subcommand("formats", "list the sample file formats, one per line")) {
  // In CLI11 an empty group name hides the subcommand from the help while it can still be run.
  app_->group("");
}

int FormatsCommand::Run(FILE *out) {
  for (const FormatRow &row : FormatRows()) {
    std::string extensions;
    for (const char *e : row.extensions) {
      // Two extensions a and b come out as "a,b"; a row without any prints "extensions=" and
      // nothing after it.
      if (!extensions.empty()) extensions += ',';
      extensions += e;
    }
    // The reader is made with an empty path just to ask whether it reads samples, and is gone once
    // the line is printed.
    fprintf(out,
            "%s\textensions=%s\theader-bytes=%" PRIu64 "\tbytes-per-sample=%" PRIu64
            "\tstreams=%s\tcapacity=%" PRIu64
            "\tsalvage=%s\tverify-reads-samples=%s\tavailable=%s\tplatforms=%s\n",
            row.name, extensions.c_str(), row.header_bytes, row.bytes_per_sample,
            row.streams ? "yes" : "no", row.capacity, SalvageName(row.salvage),
            row.make_reader(std::string())->ReadsSamples() ? "yes" : "no",
            row.available ? "yes" : "no", row.platforms);
  }
  return kExitOk;
}

}  // namespace vaxto::tool
