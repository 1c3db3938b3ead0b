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

#include "formats/h5_writer.h"
#include "formats/ledger.h"
#include "formats/npy_writer.h"
#include "formats/writers.h"
#include "host/report.h"

namespace vaxto::tool {

namespace {

bool Exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

uint64_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string Text(const JsonObject &o, const char *key) {
  const auto it = o.find(key);
  return it != o.end() && it->second.type == JsonValue::Type::kString ? it->second.text : "";
}

uint64_t Number(const JsonObject &o, const char *key) {
  const auto it = o.find(key);
  if (it == o.end() || it->second.type != JsonValue::Type::kNumber || it->second.number < 0) {
    return 0;
  }
  return static_cast<uint64_t>(it->second.number);
}

uint32_t Le32(const unsigned char *at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

struct FileEntry {
  std::string name;
  std::string state;
  uint64_t first = 0;
  uint64_t samples = 0;
  uint64_t bytes = 0;
  bool counter = false;
  int order = 0;  // of first appearance
};

struct GapEntry {
  uint64_t position = 0;
  std::string cause;
  std::string began, ended;
  uint64_t missing = 0;
  uint64_t uncertainty = 0;
  bool exact = false;
};

// Reads a file's samples in order, in pieces, for the counter check.
class SampleReader {
 public:
  SampleReader(const std::string &path, Format format)
      : format_(format), in_(path, std::ios::binary) {
#if VAXTO_TOOL_HAVE_H5
    if (format == Format::kH5) {
      std::string error;
      h5_ok_ = h5_.Open(path, &error);
    }
#endif
    if (format == Format::kWav) in_.seekg(WavWriter::kHeaderBytes);
    if (format == Format::kNpy) in_.seekg(NpyWriter::kHeaderBytes);
    if (format == Format::kCsv) {
      std::string header;
      std::getline(in_, header);
    }
  }
  // Up to `max` samples into `out`; false at the end.
  bool Next(std::vector<int> *out, size_t max) {
    out->clear();
#if VAXTO_TOOL_HAVE_H5
    if (format_ == Format::kH5) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(max, h5_.samples() - h5_at_));
      if (!h5_ok_ || n == 0 || !h5_.Read(h5_at_, n, out)) return false;
      h5_at_ += n;
      return true;
    }
#endif
    if (!in_) return false;
    if (format_ == Format::kCsv) {
      std::string line;
      while (out->size() < max && std::getline(in_, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) return !out->empty();
        out->push_back(atoi(line.c_str() + comma + 1));
      }
      return !out->empty();
    }
    bytes_.resize(2 * max);
    in_.read(reinterpret_cast<char *>(bytes_.data()), static_cast<std::streamsize>(2 * max));
    const size_t got = static_cast<size_t>(in_.gcount()) / 2;
    const int flip = format_ == Format::kWav ? 0x8000 : 0;
    for (size_t i = 0; i < got; ++i)
      out->push_back((bytes_[2 * i] | (bytes_[2 * i + 1] << 8)) ^ flip);
    return got > 0;
  }

 private:
  Format format_;
  std::ifstream in_;
  std::vector<unsigned char> bytes_;
#if VAXTO_TOOL_HAVE_H5
  H5Reader h5_;
  bool h5_ok_ = false;
  uint64_t h5_at_ = 0;
#endif
};

#if VAXTO_TOOL_HAVE_H5
// What an HDF5 file holds against the ledger: its samples, its first position, and in /gaps
// the ledger's gaps that fall in it (those just before one of its samples; one at its end may
// be there too).
std::string CheckH5(const std::string &path, const FileEntry &f, uint64_t samples,
                    const std::vector<GapEntry> &gaps) {
  H5Reader reader;
  std::string error;
  if (!reader.Open(path, &error)) return error;
  if (reader.samples() != samples) {
    return Printf("its /samples holds %" PRIu64 ", the ledger says %" PRIu64, reader.samples(),
                  samples);
  }
  if (reader.first() != f.first) {
    return Printf("its first position is %" PRIu64 ", the ledger says %" PRIu64, reader.first(),
                  f.first);
  }
  std::vector<pipeline::Gap> held;
  if (!reader.Gaps(&held)) return "its /gaps cannot be read";
  std::vector<const GapEntry *> expected;
  for (const GapEntry &g : gaps) {
    if (g.position >= f.first && g.position < f.first + samples) expected.push_back(&g);
  }
  size_t matched = 0;
  for (const pipeline::Gap &h : held) {
    const bool in_ledger = std::any_of(gaps.begin(), gaps.end(), [&](const GapEntry &g) {
      return g.position == h.position && g.cause == pipeline::GapCauseName(h.cause) &&
             g.missing == h.missing && g.uncertainty == h.uncertainty && g.exact == h.exact;
    });
    if (!in_ledger || h.position < f.first || h.position > f.first + samples) {
      return Printf("its /gaps has a gap at %" PRIu64 " that the ledger does not give it",
                    h.position);
    }
    if (h.position < f.first + samples) ++matched;
  }
  if (matched != expected.size()) {
    return Printf("its /gaps holds %" PRIu64 " of the ledger's %" PRIu64 " gaps within it",
                  static_cast<uint64_t>(matched), static_cast<uint64_t>(expected.size()));
  }
  return std::string();
}
#endif

// What the header and length of a closed file say, against the ledger's samples and bytes.
std::string CheckFile(const std::string &path, Format format, const FileEntry &f,
                      const std::vector<GapEntry> &gaps) {
  const uint64_t size = SizeOf(path);
  if (f.bytes != size) return Printf("%" PRIu64 " bytes, the ledger says %" PRIu64, size, f.bytes);
  std::ifstream in(path, std::ios::binary);
  unsigned char head[128] = {0};
  in.read(reinterpret_cast<char *>(head), sizeof(head));
  switch (format) {
    case Format::kRaw:
      if (size != 2 * f.samples) return "its length is not 2 bytes per sample";
      break;
    case Format::kWav:
      if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
        return "no WAV header";
      }
      if (Le32(head + 40) != 2 * f.samples || Le32(head + 4) != 36 + 2 * f.samples ||
          size != 44 + 2 * f.samples) {
        return Printf("its WAV header says %u samples, the ledger %" PRIu64, Le32(head + 40) / 2,
                      f.samples);
      }
      break;
    case Format::kNpy: {
      const std::string expected = NpyWriter::Header(f.samples);
      if (size != expected.size() + 2 * f.samples ||
          memcmp(head, expected.data(), expected.size()) != 0) {
        return "its .npy header or length disagrees with the ledger's samples";
      }
      break;
    }
    case Format::kCsv: {
      std::ifstream text(path);
      std::string line;
      std::getline(text, line);
      if (line != "index,value") return "no csv header";
      uint64_t lines = 0;
      while (std::getline(text, line)) {
        const uint64_t index = strtoull(line.c_str(), nullptr, 10);
        if (index != lines) return Printf("line %" PRIu64 " has index %" PRIu64, lines + 2, index);
        ++lines;
      }
      if (lines != f.samples) {
        return Printf("%" PRIu64 " samples, the ledger says %" PRIu64, lines, f.samples);
      }
      break;
    }
    case Format::kSr:
      if (memcmp(head, "PK", 2) != 0) return "not a zip";
      break;
    case Format::kH5:
      if (memcmp(head, "\x89HDF\r\n\x1a\n", 8) != 0) return "no HDF5 signature";
#if VAXTO_TOOL_HAVE_H5
      return CheckH5(path, f, f.samples, gaps);
#else
      (void)gaps;
      break;
#endif
  }
  return std::string();
}

}  // namespace

std::string FindLedger(const std::string &name) {
  static const std::string kSuffix = ".ledger.jsonl";
  if (name.size() > kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return Exists(name) ? name : std::string();
  }
  if (Exists(name + kSuffix)) return name + kSuffix;
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.find_last_of('.');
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
  const std::string dir = slash == std::string::npos ? "" : ledger.substr(0, slash + 1);

  std::vector<std::string> problems;
  std::ifstream in(ledger, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string contents_end;
  {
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
  std::vector<GapEntry> gaps;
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
      FileEntry &f = files[name];
      if (f.name.empty()) f.order = static_cast<int>(files.size());
      f.name = name;
      f.state = Text(o, "state");
      f.first = Number(o, "first");
      f.samples = Number(o, "samples");
      f.bytes = Number(o, "bytes");
      f.counter = Text(o, "signal") == "counter";
    } else if (type == "gap") {
      GapEntry g;
      g.position = Number(o, "position");
      g.cause = Text(o, "cause");
      g.began = Text(o, "began_utc");
      g.ended = Text(o, "ended_utc");
      g.missing = Number(o, "missing");
      g.uncertainty = Number(o, "uncertainty");
      const auto exact = o.find("exact");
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
  const std::optional<Format> format = ParseFormat(Text(recording, "format"));
  if (!format) {
    Say(ledger + ": unknown format " + Text(recording, "format"));
    return kExitFailure;
  }

  std::vector<FileEntry> ordered;
  for (const auto &entry : files) ordered.push_back(entry.second);
  std::sort(ordered.begin(), ordered.end(), [](const FileEntry &a, const FileEntry &b) {
    return a.first != b.first ? a.first < b.first : a.order < b.order;
  });
  fprintf(out, "recording %s (%s), %" PRIu64 " files, %" PRIu64 " gaps%s\n",
          Text(recording, "name").c_str(), FormatName(*format),
          static_cast<uint64_t>(ordered.size()), static_cast<uint64_t>(gaps.size()),
          end.empty() ? ", no end entry (the recording did not finish)" : "");

  std::set<uint64_t> gap_positions;
  for (const GapEntry &g : gaps) gap_positions.insert(g.position);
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
  auto check_counter = [&](const std::string &path, const FileEntry &f, uint64_t samples) {
    SampleReader reader(path, *format);
    uint64_t position = f.first;
    while (position < f.first + samples && reader.Next(&chunk, 1 << 20)) {
      for (const int value : chunk) {
        if (position >= f.first + samples) break;
        const bool follows = have_previous && previous_position + 1 == position &&
                             gap_positions.count(position) == 0;
        if (!follows) {
          ++stretches;
        } else if (value != ((previous_value + 1) & 0xFFFF)) {
          if (breaks < 5) {
            problems.push_back(
                Printf("%s: the counter breaks at position %" PRIu64 ": expected %d, found %d",
                       f.name.c_str(), position, (previous_value + 1) & 0xFFFF, value));
          }
          ++breaks;
        }
        have_previous = true;
        previous_position = position;
        previous_value = value;
        ++position;
        ++checked;
      }
    }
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
      } else if (*format == Format::kRaw || *format == Format::kWav || *format == Format::kNpy) {
        const uint64_t header = *format == Format::kWav   ? WavWriter::kHeaderBytes
                                : *format == Format::kNpy ? NpyWriter::kHeaderBytes
                                                          : 0;
        const uint64_t size = SizeOf(part);
        samples = size > header ? (size - header) / 2 : 0;
        verdict = Printf("open: %s holds %" PRIu64 " samples", (f.name + ".part").c_str(), samples);
#if VAXTO_TOOL_HAVE_H5
      } else if (*format == Format::kH5) {
        // What its last flush holds, read with SWMR as any reader of a killed recording would.
        samples = 0;
        verdict = H5SamplesIn(part, &samples) ? Printf("open: %s holds %" PRIu64 " samples",
                                                       (f.name + ".part").c_str(), samples)
                                              : "open: .part not readable as HDF5";
#endif
      } else {
        samples = 0;
        verdict = "open: .part not read in this format";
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
    next_position = f.first + (f.state == "open" ? samples : f.samples);
    any_previous = true;
    filed += f.samples;
    const bool readable = *format != Format::kSr && (f.state == "closed" || f.state == "open");
    if (f.counter && readable && verdict.rfind("DISAGREES", 0) != 0 && verdict != "MISSING") {
      check_counter(f.state == "open" ? path + ".part" : path, f, samples);
    }
  }
  for (const GapEntry &g : gaps) {
    fprintf(out, "  gap at %-12" PRIu64 " %-16s %s%" PRIu64 " +- %" PRIu64 " samples, %s to %s\n",
            g.position, g.cause.c_str(), g.exact ? "exactly " : "about ", g.missing, g.uncertainty,
            g.began.c_str(), g.ended.c_str());
  }
  if (!end.empty()) {
    fprintf(out, "  end: %s%s%s\n", Text(end, "reason").c_str(),
            Text(end, "message").empty() ? "" : ": ", Text(end, "message").c_str());
  }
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
