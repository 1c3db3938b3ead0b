/*
 * Checks a recording's files against its ledger and prints what it finds. Run locates the ledger,
 * reads its lines into file and gap entries, sorts the files by position and walks them once,
 * comparing each with the disk and with the file before it. The counter signal is followed through
 * the same walk, so the order of the files matters to it. Disagreements are collected in one list
 * and do not end the walk; an empty list at the end means success. Without a usable ledger Run
 * returns early.
 */
#include "cli/verify.h"

#include <inttypes.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "formats/format_table.h"
#include "formats/ledger.h"
#include "formats/readers.h"
#include "host/report.h"

namespace vaxto::tool {

namespace {

// True for anything stat can see, a directory included.
bool Exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Gives 0 when stat fails, so a file that cannot be seen looks like an empty one; Run asks Exists
// first.
uint64_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A key that is absent or not a string reads as empty, so callers cannot tell either from an empty
// value.
std::string Text(const JsonObject &o, const char *key) {
  const auto it = o.find(key);
  return it != o.end() && it->second.type == JsonValue::Type::kString ? it->second.text : "";
}

// An absent key, another type or a negative number all read as 0, which keeps the cast to unsigned
// in range from below.
uint64_t Number(const JsonObject &o, const char *key) {
  const auto it = o.find(key);
  if (it == o.end() || it->second.type != JsonValue::Type::kNumber || it->second.number < 0) {
    return 0;
  }
  return static_cast<uint64_t>(it->second.number);
}

struct FileEntry {
  std::string name;
  std::string state;
  uint64_t first = 0;
  uint64_t samples = 0;
  uint64_t bytes = 0;
  bool counter = false;
  // Breaks ties in the sort, when two files start at the same position.
  int order = 0;  // of first appearance
};

// What the header and length of a closed file say, against the ledger's samples and bytes.
std::string CheckFile(const std::string &path, const FormatRow &row, const FileEntry &f,
                      const std::vector<LedgerGap> &gaps) {
  // The length is compared first, so the format's reader is asked only about a file of the size
  // the ledger gives. An empty result means agreement.
  const uint64_t size = SizeOf(path);
  if (f.bytes != size) return Printf("%" PRIu64 " bytes, the ledger says %" PRIu64, size, f.bytes);
  FileClaim claim;
  claim.first = f.first;
  claim.samples = f.samples;
  claim.bytes = size;
  claim.gaps = &gaps;
  return row.make_reader(path)->Check(claim);
}

}  // namespace

// Returns the path of a ledger that exists, or an empty string. A name that already ends in the
// suffix is taken as it is or not at all. Otherwise "run.raw" is tried as "run.raw.ledger.jsonl"
// first and then as "run.ledger.jsonl".
std::string FindLedger(const std::string &name) {
  static const std::string kSuffix = ".ledger.jsonl";
  if (name.size() > kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return Exists(name) ? name : std::string();
  }
  if (Exists(name + kSuffix)) return name + kSuffix;
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.find_last_of('.');
  // A dot in a directory's name, as in "a.b/run", is not an extension, nor is one that comes right
  // after the slash.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    const std::string stem = name.substr(0, dot) + kSuffix;
    if (Exists(stem)) return stem;
  }
  return std::string();
}

VerifyCommand::VerifyCommand(CLI::App *app)
    : Command(app->add_subcommand("verify", "check a recording's files against its ledger")) {
  app_->add_option("NAME", name_, "the recording: NAME, NAME.EXT or NAME.ledger.jsonl")
      ->type_name("")
      ->required();
  app_->footer(
      "Exit status: 0 the files agree with the ledger (and, with the counter signal, every "
      "stretch between gaps is unbroken), 1 they do not, 2 no ledger.");
}

int VerifyCommand::Run(FILE *out) {
  const std::string ledger = FindLedger(name_);
  if (ledger.empty()) {
    Say("no recording ledger for " + name_ + " (NAME.ledger.jsonl)");
    return kExitUsage;
  }
  const size_t slash = ledger.find_last_of("/\\");
  // Keeps the trailing slash, so that file names can simply be appended; empty when the ledger was
  // named without a directory.
  const std::string dir = slash == std::string::npos ? "" : ledger.substr(0, slash + 1);

  std::vector<std::string> problems;
  std::ifstream in(ledger, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string contents_end;
  {
    // getline drops the newline, so the lines alone cannot show whether the last one was complete.
    // The last byte is read separately; for an empty file contents_end stays empty.
    std::ifstream whole(ledger, std::ios::binary | std::ios::ate);
    const std::streamoff size = whole.tellg();
    if (size > 0) {
      whole.seekg(size - 1);
      contents_end.resize(1);
      whole.read(&contents_end[0], 1);
    }
  }
  JsonObject recording, end;
  std::map<std::string, FileEntry> files;
  std::vector<LedgerGap> gaps;
  bool torn = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    JsonObject o;
    if (!ParseJsonObject(lines[i], &o)) {
      // A line torn by a kill is the last one, without its newline.
      if (i + 1 == lines.size() && contents_end != "\n") {
        torn = true;
        continue;
      }
      problems.push_back(
          Printf("ledger line %" PRIu64 " does not parse", static_cast<uint64_t>(i + 1)));
      continue;
    }
    const std::string type = Text(o, "type");
    if (type == "recording") {
      recording = o;
    } else if (type == "file") {
      const std::string name = Text(o, "file");
      // A file may have several entries, and each overwrites the one before, so the last state
      // counts. An empty name marks a new entry, and only then is the order set: the first file
      // gets 1, and later entries for it leave that alone.
      FileEntry &f = files[name];
      if (f.name.empty()) f.order = static_cast<int>(files.size());
      f.name = name;
      f.state = Text(o, "state");
      f.first = Number(o, "first");
      f.samples = Number(o, "samples");
      f.bytes = Number(o, "bytes");
      f.counter = Text(o, "signal") == "counter";
    } else if (type == "gap") {
      LedgerGap g;
      g.position = Number(o, "position");
      g.cause = Text(o, "cause");
      g.began = Text(o, "began_utc");
      g.ended = Text(o, "ended_utc");
      g.missing = Number(o, "missing");
      g.uncertainty = Number(o, "uncertainty");
      const auto exact = o.find("exact");
      // Without the key the gap is taken as inexact.
      g.exact = exact != o.end() && exact->second.boolean;
      gaps.push_back(g);
    } else if (type == "end") {
      end = o;
    }
  }
  if (recording.empty()) {
    Say(ledger + " does not start with a recording entry");
    return kExitFailure;
  }
  const FormatRow *format = FindFormatNamed(Text(recording, "format"));
  if (format == nullptr) {
    Say(ledger + ": unknown format " + Text(recording, "format"));
    return kExitFailure;
  }

  std::vector<FileEntry> ordered;
  for (const auto &entry : files) ordered.push_back(entry.second);
  // The map is sorted by name, but the walk needs positions. Files with the same start keep the
  // order in which the ledger first named them.
  std::sort(ordered.begin(), ordered.end(), [](const FileEntry &a, const FileEntry &b) {
    return a.first != b.first ? a.first < b.first : a.order < b.order;
  });
  fprintf(out, "recording %s (%s), %" PRIu64 " files, %" PRIu64 " gaps%s\n",
          Text(recording, "name").c_str(), format->name, static_cast<uint64_t>(ordered.size()),
          static_cast<uint64_t>(gaps.size()),
          end.empty() ? ", no end entry (the recording did not finish)" : "");

  std::set<uint64_t> gap_positions;
  for (const LedgerGap &g : gaps) gap_positions.insert(g.position);
  // Decided from the raw text: one line with a "segment" that is not null makes the whole
  // recording triggered. Triggered files may leave positions out between them, untriggered ones
  // may not.
  const bool triggered = [&] {
    for (const std::string &line : lines) {
      if (line.find("\"segment\":") != std::string::npos &&
          line.find("\"segment\":null") == std::string::npos) {
        return true;
      }
    }
    return false;
  }();

  // The counter, followed across files in position order.
  bool have_previous = false;
  uint64_t previous_position = 0;
  int previous_value = 0;
  uint64_t checked = 0, breaks = 0, stretches = 0;
  std::vector<int> chunk;
  // Follows the counter through one file, carrying the last position and value over from the file
  // before. It reads in chunks and stops at the expected number of samples, even if the file holds
  // more.
  auto check_counter = [&](const std::string &path, const FileEntry &f, uint64_t samples) {
    const std::unique_ptr<SampleReader> reader = format->make_reader(path);
    uint64_t position = f.first;
    while (position < f.first + samples && reader->Next(&chunk, 1 << 20)) {
      for (const int value : chunk) {
        if (position >= f.first + samples) break;
        // A sample is compared only when it comes directly after the last one checked and no gap
        // is noted at its position. Otherwise it starts a new stretch and its value is taken as it
        // is: after samples 0 to 999 and a gap at 1000, sample 1000 opens the second stretch.
        const bool follows = have_previous && previous_position + 1 == position &&
                             gap_positions.count(position) == 0;
        if (!follows) {
          // The counter has 16 bits, so 0 is what must follow 65535.
          ++stretches;
        } else if (value != ((previous_value + 1) & 0xFFFF)) {
          // Only the first five breaks are listed; the rest are still counted in the summary.
          if (breaks < 5) {
            problems.push_back(
                Printf("%s: the counter breaks at position %" PRIu64 ": expected %d, found %d",
                       f.name.c_str(), position, (previous_value + 1) & 0xFFFF, value));
          }
          ++breaks;
        }
        // The value found becomes the new reference even after a break, so 5, 6, 9, 10 counts one
        // break, at the 9.
        have_previous = true;
        previous_position = position;
        previous_value = value;
        ++position;
        ++checked;
      }
    }
    // The reader ran out before the expected number of samples.
    if (position != f.first + samples) {
      problems.push_back(Printf("%s: %" PRIu64 " samples read, %" PRIu64 " expected",
                                f.name.c_str(), position - f.first, samples));
    }
  };

  uint64_t next_position = 0;  // untriggered: where the next file must start
  // The samples the files' entries account for, whatever their state: the end entry's samples.
  uint64_t filed = 0;
  bool any_previous = false;
  for (const FileEntry &f : ordered) {
    const std::string path = dir + f.name;
    std::string verdict = "ok";
    uint64_t samples = f.samples;
    if (f.state == "closed") {
      if (!Exists(path)) {
        verdict = "MISSING";
        problems.push_back(f.name + ": missing");
      } else {
        const std::string problem = CheckFile(path, *format, f, gaps);
        if (!problem.empty()) {
          // The counter check below tests for this prefix and for "MISSING", so the wording must
          // change in both places.
          verdict = "DISAGREES: " + problem;
          problems.push_back(f.name + ": " + problem);
        }
      }
    } else if (f.state == "open") {
      // A recording that was killed: the .part holds what reached the disk.
      const std::string part = path + ".part";
      if (!Exists(part)) {
        verdict = "open, no .part";
        samples = 0;
      } else {
        // CountPart replaces the ledger's number with what the .part holds. The other two results
        // set it to 0, so nothing of the file is read for the counter and the next file is
        // expected at this one's start.
        switch (format->make_reader(part)->CountPart(&samples)) {
          case PartRead::kCounted:
            verdict =
                Printf("open: %s holds %" PRIu64 " samples", (f.name + ".part").c_str(), samples);
            break;
          case PartRead::kUnreadable:
            samples = 0;
            verdict = std::string("open: .part not readable as ") + format->title;
            break;
          case PartRead::kNotRead:
            samples = 0;
            verdict = "open: .part not read in this format";
            break;
        }
      }
    } else if (f.state == "deleted") {
      verdict = "deleted";
      samples = 0;
      if (Exists(path)) {
        verdict = "DELETED BUT PRESENT";
        problems.push_back(f.name + ": the ledger says deleted, the file is there");
      }
    }
    fprintf(out, "  %-24s first %-12" PRIu64 " samples %-12" PRIu64 " %s\n", f.name.c_str(),
            f.first, f.state == "closed" ? f.samples : samples, verdict.c_str());
    // Positions: no sample in two files; untriggered files follow on from each other.
    if (any_previous && f.first < next_position && (f.state != "deleted" || !triggered)) {
      problems.push_back(Printf("%s: starts at position %" PRIu64 ", inside the file before it",
                                f.name.c_str(), f.first));
    } else if (!triggered && f.first != next_position) {
      problems.push_back(Printf("%s: starts at position %" PRIu64 ", expected %" PRIu64,
                                f.name.c_str(), f.first, next_position));
    }
    // An open file reaches as far as its .part was counted; the others, deleted ones included, as
    // far as the ledger says.
    next_position = f.first + (f.state == "open" ? samples : f.samples);
    any_previous = true;
    // Adds the ledger's own number and not the counted one, because the end entry is compared with
    // entries, not with the disk.
    filed += f.samples;
    const bool readable =
        format->make_reader(path)->ReadsSamples() && (f.state == "closed" || f.state == "open");
    // Files already found missing or disagreeing are left out, so the counter adds no further
    // problems for them. An open file without a .part has 0 samples here, and the check then reads
    // nothing.
    if (f.counter && readable && verdict.rfind("DISAGREES", 0) != 0 && verdict != "MISSING") {
      check_counter(f.state == "open" ? path + ".part" : path, f, samples);
    }
  }
  for (const LedgerGap &g : gaps) {
    fprintf(out, "  gap at %-12" PRIu64 " %-16s %s%" PRIu64 " +- %" PRIu64 " samples, %s to %s\n",
            g.position, g.cause.c_str(), g.exact ? "exactly " : "about ", g.missing, g.uncertainty,
            g.began.c_str(), g.ended.c_str());
  }
  if (!end.empty()) {
    fprintf(out, "  end: %s%s%s\n", Text(end, "reason").c_str(),
            Text(end, "message").empty() ? "" : ": ", Text(end, "message").c_str());
  }
  // A torn line is reported but is no problem in itself, and neither is an absent end entry, so a
  // killed recording can still be found consistent.
  if (torn) fprintf(out, "  the ledger's last line is torn (the recording was killed)\n");
  if (checked > 0) {
    fprintf(out,
            "counter: %" PRIu64 " samples checked in %" PRIu64 " stretches, %" PRIu64 " breaks\n",
            checked, stretches, breaks);
  }
  // A finished recording's end entry counts the samples its file entries hold, those of files
  // --keep-last deleted and of discarded segments included: a ledger whose end disagrees has
  // lost or gained a file entry, or been changed.
  if (!end.empty() && Number(end, "samples") != filed) {
    problems.push_back(Printf("the end entry says %" PRIu64
                              " samples, the file entries hold %" PRIu64,
                              Number(end, "samples"), filed));
  }
  if (problems.empty()) {
    fprintf(out, "verify: consistent\n");
    return kExitOk;
  }
  for (const std::string &p : problems) fprintf(out, "  PROBLEM %s\n", p.c_str());
  fprintf(out, "verify: %" PRIu64 " problem%s\n", static_cast<uint64_t>(problems.size()),
          problems.size() == 1 ? "" : "s");
  return kExitFailure;
}

}  // namespace vaxto::tool
