// The names of a recording's files: NAME-000001.EXT, NAME-000002.EXT, ... for -o NAME.EXT, and
// its ledger NAME.ledger.jsonl beside them. Pure string work, except RecordingThere, which
// lists a folder.
#ifndef VAXTO_TOOLS_SINKS_RECORDING_NAMES_H_
#define VAXTO_TOOLS_SINKS_RECORDING_NAMES_H_

#include <string>

namespace vaxto::tool::pipeline {

// The file's own name: what follows the last slash or backslash.
std::string FileNameOf(const std::string &path);
// NAME and .EXT of NAME.EXT; the extension is what follows the last dot of the file's own
// name, unless that dot starts the name (then the extension is empty).
void SplitExtension(const std::string &path, std::string *stem, std::string *extension);
// NAME.ledger.jsonl for NAME.EXT, in the same folder.
std::string LedgerPathFor(const std::string &path);
// NAME-NNNNNN.EXT for NAME.EXT: `number` (from 1) in six digits or more.
std::string NumberedPath(const std::string &path, int number);
// A file of an earlier recording under the same NAME: `ledger` if it exists, else the first
// (by name, whatever order the folder lists them in) of NAME-NNNNNN or NAME-NNNNNN.* with six
// digits or more; "" when there is none. NAME.EXT itself is not one.
std::string RecordingThere(const std::string &path, const std::string &ledger);

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_RECORDING_NAMES_H_
