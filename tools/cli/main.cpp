// vaxto: the command-line tool for the acquisition device, written on the public library
// header alone. Exit status: 0 success, 1 device failure, lost data or a write that failed,
// 2 bad input refused before anything is captured, 130 a capture interrupted short.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "host/pacing.h"
#include "host/os.h"
#include "cli/record.h"
#include "host/report.h"
#include "cli/verify.h"
#include "host/signal_names.h"
#include "host/output_file.h"
#include "formats/writers.h"
#if defined(VAXTO_WITH_PANEL)
#include "panel/server.h"
#endif

namespace vaxto::tool {
namespace {

// What the command line holds, as typed; numbers are checked after parsing so that every
// refusal gets one line naming the value and its range.
struct TypedCommandLine {
  std::string device = "0";
  bool trace = false;
  // Shared between subcommands: port read and port write both fill port, and port write and dio
  // write both fill value. The range to check therefore depends on which subcommand was parsed.
  std::string port, value;
  bool read_back = false;

  std::string mode = "timer";
  // Empty means not given, here and in the other strings without a default. pacing is filled by
  // both bulk read and capture.
  std::string pacing, rate;
  std::string signal = "counter";
  std::string samples, seconds;
  std::string output, format, plot;
  bool verify_counter = false;
  bool progress = false;
  std::string trigger, pre, post, segments, trigger_timeout;
  std::string bytes = "4096";

  std::string panel_port = "8765";
  std::string listen = "127.0.0.1";
  std::string record_dir = ".";
  bool open = false;
};

// Names not in the table are refused while parsing.
int SignalFrom(const std::string &name) { return SignalCode(name).value_or(VAXTO_SIGNAL_COUNTER); }

// Called for the tool and for its commands with the same line, so -d lands in one string wherever
// it is typed.
void AddDevice(CLI::App *command, TypedCommandLine *line) {
  command->add_option("-d,--device", line->device, "device instance number")
      ->type_name("N")
      ->capture_default_str();
}

constexpr const char *kExitStatusHelp =
    "Exit status: 0 success; 1 the device failed, data was lost, or a file failed while being "
    "written; 2 bad input, refused before anything is captured; 130 a capture interrupted "
    "before the length or segment count asked for.";

// The command a parse error belongs to: the deepest one parsed so far, and its name as typed
// ("vaxto capture") in `path`.
const CLI::App *CommandOf(const CLI::App &app, std::string *path) {
  *path = "vaxto";
  // Walks down from the root, one parsed child at a time: for "vaxto port read" the path grows
  // from "vaxto" to "vaxto port" and then "vaxto port read".
  const CLI::App *at = &app;
  for (;;) {
    const CLI::App *next = nullptr;
    // With a filter, get_subcommands lists the defined children rather than the parsed ones, so
    // parsed() does the choosing. If several were parsed, the last in the list is taken.
    for (const CLI::App *sub : at->get_subcommands([](const CLI::App *) { return true; })) {
      if (sub->parsed()) next = sub;
    }
    if (next == nullptr) return at;
    *path += " " + next->get_name();
    at = next;
  }
}

// The options of `command` one typing slip away from `typed` (a letter added, dropped or
// changed, or one a prefix of the other), for "did you mean".
std::string NearestOption(const CLI::App &command, const std::string &typed) {
  // Compares two names with their leading dashes. The tests run from prefix to swap to edit
  // distance, and the first that fits decides.
  const auto slip = [](const std::string &a, const std::string &b) {
    // The length test keeps very short text from matching everything, since "--" is a prefix of
    // every long option. "--sam" matches "--samples", but "--s" has just 3 characters and does not
    // count as a prefix.
    if (a.size() > 3 && b.size() > 3 && (a.rfind(b, 0) == 0 || b.rfind(a, 0) == 0)) return true;
    // Two neighbouring letters swapped.
    if (a.size() == b.size()) {
      size_t first = 0;
      while (first < a.size() && a[first] == b[first]) ++first;
      // "--siganl" and "--signal" first differ at index 5, the pair there is crossed and the rest
      // agrees, so they match. This needs its own test because a swap counts as two edits below.
      // The bound on first + 1 also covers equal strings and a difference in the last character.
      if (first + 1 < a.size() && a[first] == b[first + 1] && a[first + 1] == b[first] &&
          a.compare(first + 2, std::string::npos, b, first + 2) == 0) {
        return true;
      }
    }
    // Edit distance at most 1.
    if (a.size() > b.size() + 1 || b.size() > a.size() + 1) return false;
    // One pass over both names. At a mismatch the longer one skips a character, or both do when
    // the lengths are equal: "--rte" against "--rate" skips the a, counts one edit and matches to
    // the end.
    size_t i = 0, j = 0, edits = 0;
    while (i < a.size() && j < b.size()) {
      if (a[i] == b[j]) {
        ++i, ++j;
        continue;
      }
      if (++edits > 1) return false;
      if (a.size() > b.size()) {
        ++i;
      } else if (b.size() > a.size()) {
        ++j;
      } else {
        ++i, ++j;
      }
    }
    // Characters left over in either name count as edits too.
    return edits + (a.size() - i) + (b.size() - j) <= 1;
  };
  // The first option that fits is returned, not the closest one. get_lnames gives names without
  // dashes, so they are put back before comparing.
  for (const CLI::Option *option : command.get_options()) {
    for (const std::string &name : option->get_lnames()) {
      if (slip("--" + name, typed)) return "--" + name;
    }
  }
  return std::string();
}

// --trigger EDGE:LEVEL[:HYST] and the options that go with it.
void TriggerFrom(const TypedCommandLine &line, double rate_hz, CaptureSettings *s,
                 TypedValueChecker *check) {
  // Without --trigger these options would have no effect, so they are refused rather than ignored.
  const bool others = !line.pre.empty() || !line.post.empty() || !line.segments.empty() ||
                      !line.trigger_timeout.empty();
  if (line.trigger.empty()) {
    if (others) check->Refuse("--pre, --post, --segments and --trigger-timeout need --trigger");
    return;
  }
  // Set before the values are checked; the capacity check in CaptureSettingsFrom uses it to choose
  // between segment length and total length.
  s->triggered = true;
  TriggerEdgeFrom(line.trigger, &s->trigger, check);
  if (line.post.empty()) {
    check->Refuse("--trigger needs --post N (samples from the crossing on; --pre N before it)");
  }
  if (!line.samples.empty() || !line.seconds.empty()) {
    check->Refuse(
        "--trigger takes segments of --pre + --post samples: --samples and --seconds "
        "do not apply");
  }
  // The braces fill TypedTrigger by position, so this order must follow its member order.
  const TypedTrigger typed{line.trigger, line.pre, line.post, line.segments, line.trigger_timeout};
  TriggerCountsFrom(typed, rate_hz, &s->trigger, &s->trigger_timeout_s, check);
}

bool EndsWithSvg(const std::string &path) {
  // Below 4 characters the subtraction in substr would wrap around to a huge position.
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  // "plot.SVG" passes as well. The cast to unsigned char is needed because tolower is undefined
  // for negative char values other than EOF.
  for (char &c : end) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return end == ".svg";
}

// Turns the typed capture options into settings, or refuses them with one reason.
bool CaptureSettingsFrom(const TypedCommandLine &line, CaptureSettings *s, std::string *error) {
  // A refusal does not end the function: later steps still run, and the result is read from check
  // at the end. The settings are usable only when this returns true.
  TypedValueChecker check;
  s->instance = check.Int(line.device, "device", 0, INT_MAX);
  s->polled = line.mode == "polled";
  s->signal = SignalFrom(line.signal);
  s->pacing = kDefaultPacing;
  PacingFrom(line.pacing, line.rate, &s->pacing, &check);
  // Taken from the pacing settled on and not from the typed --rate, because the nearest pacing can
  // give a slightly different rate. --seconds and the trigger are worked out at this rate.
  const double rate_hz = SampleRateHz(s->pacing);
  if (!line.samples.empty()) s->samples = check.Count(line.samples, "--samples", kMaxSamples);
  if (!line.seconds.empty()) {
    const double seconds = check.Positive(line.seconds, "--seconds");
    // At 1 MHz, 0.5 s gives 500000 samples, while 0.0000001 s rounds to 0 and is refused below.
    const double count = std::llround(seconds * rate_hz);
    // ok() comes first so that a number already refused is not also judged by its range. The count
    // is still a double here and is converted to an integer after it has passed.
    if (check.ok() && (count < 1 || count > kMaxSamples)) {
      check.Refuse("--seconds " + line.seconds + " is out of range at " +
                   std::to_string(WholeHz(rate_hz)) + " Hz");
    }
    if (check.ok()) s->samples = static_cast<uint64_t>(count);
  }
  // Must come before the capacity check, which reads the pre and post counts this fills in.
  TriggerFrom(line, rate_hz, s, &check);
  s->output = line.output;
  s->plot = line.plot;
  if (s->output == "-" || s->plot == "-") {
    check.Refuse("data goes to files only: standard output carries the library's trace lines");
  }
  // --format wins over the extension, so "-o a.wav --format raw" writes raw. Without --format the
  // extension decides, and an unknown one falls back to CSV.
  std::optional<Format> format = Format::kCsv;
  if (!line.format.empty()) {
    format = ParseFormat(line.format);
    if (line.output.empty()) check.Refuse("--format needs -o FILE");
  } else if (!line.output.empty()) {
    format = FormatFromPath(line.output).value_or(Format::kCsv);
  }
  s->format = format.value_or(Format::kCsv);
  if (!FormatAvailable(s->format)) {
    check.Refuse(std::string("the ") + FormatName(s->format) +
                 " format is not available in this build");
  }
  // The capacity limit applies to one file, and each segment has its own: --pre 1000 with --post
  // 4000 is checked as 5000 samples, whatever --segments says.
  const uint64_t per_file = s->triggered ? s->trigger.pre + s->trigger.post : s->samples;
  const std::string too_long = CapacityProblem(s->format, per_file);
  if (!too_long.empty()) check.Refuse(too_long);
  // The first test keeps two absent options, both empty, from counting as the same file.
  if (!s->output.empty() && s->output == s->plot) check.Refuse("-o and --plot name the same file");
  if (!s->plot.empty() && !EndsWithSvg(s->plot)) {
    check.Refuse("--plot " + s->plot + ": the plot is SVG; give it a name ending in .svg");
  }
  s->verify_counter = line.verify_counter;
  if (s->verify_counter && s->signal != VAXTO_SIGNAL_COUNTER) {
    check.Refuse("--verify-counter checks the counter signal, not " + line.signal +
                 ": leave it out, or capture --signal counter");
  }
  // --progress turns reports on when stderr is redirected, but the inline form still depends on a
  // terminal.
  s->progress = line.progress || StderrIsTerminal();
  s->progress_inline = StderrIsTerminal();
  *error = check.error();
  return check.ok();
}

// Declares the options, parses, checks the values of the command found, and then runs it. A
// refusal in the first three stages returns kExitUsage before a command has started, so the order
// of the stages is what keeps bad input away from the device.
int Main(int argc, char **argv) {
  // Before descriptor 1 is pointed at the null device: data must never go to either stream.
  NoteStandardStreams();
  IgnoreOutputSignals();
  CLI::App app{"vaxto: drive the USB data-acquisition device (16-bit ADC, 16-bit digital I/O)",
               "vaxto"};
  // Lets a subcommand pass an option it does not know up to its parent, so "vaxto info --trace"
  // works like "vaxto --trace info".
  app.fallthrough();
  app.footer(kExitStatusHelp);
  app.set_version_flag("--version", std::string("vaxto ") + VAXTO_VERSION);
  // The options below hold references into line, so it must stay in place until parsing is over;
  // the dispatch at the end reads it too.
  TypedCommandLine line;
  // -d goes before the command or after it: `vaxto -d 1 info` and `vaxto info -d 1`.
  AddDevice(&app, &line);
  app.add_flag("--trace", line.trace,
               "show the library's \"BULK read Length:N\" lines on standard output");

  CLI::App *info = app.add_subcommand("info", "print the device's identity");
  // Fallthrough would already accept -d here; adding it to the command also lists it in the
  // command's own help.
  AddDevice(info, &line);

  // A group does nothing itself. The pointer is kept for the test after parsing that one of its
  // commands followed.
  CLI::App *port = app.add_subcommand("port", "read or write one byte port");
  CLI::App *port_read = port->add_subcommand("read", "print the value of byte port PORT");
  port_read->add_option("PORT", line.port, "port number, 0-255")->type_name("")->required();
  AddDevice(port_read, &line);
  CLI::App *port_write = port->add_subcommand("write", "write VALUE to byte port PORT");
  port_write->add_option("PORT", line.port, "port number, 0-255")->type_name("")->required();
  port_write->add_option("VALUE", line.value, "byte value, 0-255 (decimal or 0x..)")
      ->type_name("")
      ->required();
  port_write->add_flag("--read-back", line.read_back, "read the port afterwards and print it");
  AddDevice(port_write, &line);

  CLI::App *dio = app.add_subcommand("dio", "read or write the 16-bit digital port");
  CLI::App *dio_read = dio->add_subcommand("read", "print the digital inputs");
  AddDevice(dio_read, &line);
  CLI::App *dio_write = dio->add_subcommand("write", "set the digital outputs to VALUE");
  dio_write->add_option("VALUE", line.value, "0-65535 (decimal or 0x..)")
      ->type_name("")
      ->required();
  dio_write->add_flag("--read-back", line.read_back, "read the inputs afterwards and print them");
  AddDevice(dio_write, &line);

  CLI::App *reset = app.add_subcommand("reset", "reset the device");
  AddDevice(reset, &line);

  CLI::App *bulk = app.add_subcommand("bulk", "one raw bulk read, for inspection");
  CLI::App *bulk_read = bulk->add_subcommand(
      "read", "start sampling, make one bulk read of BYTES, stop, print what came");
  bulk_read->add_option("-n,--bytes", line.bytes, "bytes to ask for, 1-32768")
      ->type_name("N")
      ->capture_default_str();
  const std::string pacing_help = PacingHelp();
  bulk_read->add_option("--pacing", line.pacing, pacing_help)->type_name("N");
  bulk_read->add_option("--signal", line.signal, SignalList())
      ->type_name("SIGNAL")
      ->check(CLI::IsMember(SignalNames()))
      ->capture_default_str();
  AddDevice(bulk_read, &line);

  CLI::App *capture = app.add_subcommand("capture", "capture samples to a file");
  AddDevice(capture, &line);
  capture
      ->add_option("--mode", line.mode,
                   "timer (timer-driven, up to about 3.28 MS/s) or polled (up to 3.33 MS/s, "
                   "pacing 12)")
      ->type_name("MODE")
      ->check(CLI::IsMember({"timer", "polled"}))
      ->capture_default_str();
  // Kept so that --rate can name it in excludes, which CLI11 applies in both directions.
  // option_text replaces the type and default that the help would otherwise show.
  CLI::Option *pacing = capture->add_option("--pacing", line.pacing, pacing_help)->option_text("N");
  // Which options exclude which is said in the descriptions: CLI11 would run its "Excludes:"
  // note into them.
  capture
      ->add_option("--rate", line.rate,
                   "sample rate in Hz, instead of --pacing: the nearest pacing is used")
      ->option_text("HZ")
      ->excludes(pacing);
  capture->add_option("--signal", line.signal, SignalList())
      ->type_name("SIGNAL")
      ->check(CLI::IsMember(SignalNames()))
      ->capture_default_str();
  CLI::Option *samples =
      capture->add_option("--samples", line.samples, "capture exactly this many samples")
          ->option_text("N");
  capture
      ->add_option("--seconds", line.seconds,
                   "instead of --samples: rate x S samples, S seconds of signal")
      ->option_text("S")
      ->excludes(samples);
  capture->add_option("-o,--output", line.output, "data file (written as FILE.part until done)")
      ->type_name("FILE");
  // The accepted names are listed by hand, so a new format must be added here before --format
  // takes it.
  capture
      ->add_option("--format", line.format,
                   "csv, raw, wav, npy, sr (sigrok session) or h5 (HDF5) (default: from -o's "
                   "extension)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"csv", "raw", "wav", "npy", "sr", "h5"}));
  capture->add_option("--plot", line.plot, "SVG plot of the first 2000 samples (a .svg name)")
      ->type_name("FILE.svg");
  capture->add_flag("--verify-counter", line.verify_counter,
                    "check every sample of the counter signal; count what is lost");
  capture->add_flag("--progress", line.progress, "report progress even when stderr is no terminal");
  capture
      ->add_option("--trigger", line.trigger,
                   "take segments around edges: rising:LEVEL[:HYST] or falling:LEVEL[:HYST] in "
                   "ADC counts (HYST default 655, 1 % of full scale)")
      ->type_name("EDGE:LEVEL");
  capture
      ->add_option("--pre", line.pre,
                   "with --trigger: samples kept before the crossing (default 0)")
      ->type_name("N");
  capture->add_option("--post", line.post, "with --trigger: samples kept from the crossing on")
      ->type_name("N");
  capture->add_option("--segments", line.segments, "with --trigger: segments to take (default 1)")
      ->type_name("K");
  capture
      ->add_option("--trigger-timeout", line.trigger_timeout,
                   "with --trigger: give up after S seconds of signal without an edge, counted "
                   "from each arming")
      ->type_name("S");
  capture->footer(
      "Without --samples or --seconds a capture runs until Ctrl-C. Data goes only to -o FILE.\n"
      "With --trigger and K > 1 segments, segment k goes to NAME-k.EXT.\n" +
      std::string(kExitStatusHelp));

  // record and verify add their own options to app, so they are built before the parse and must
  // live until the dispatch below.
  RecordCommand record(&app);
  VerifyCommand verify(&app);

  CLI::App *panel_cmd = app.add_subcommand(
      "panel", "serve the live test panel: watch the signal, drive every control, record");
  AddDevice(panel_cmd, &line);
  panel_cmd->add_option("--port", line.panel_port, "TCP port, 0-65535 (0 picks a free one)")
      ->type_name("P")
      ->capture_default_str();
  panel_cmd
      ->add_option("--listen", line.listen, "IP address to listen on (loopback only by default)")
      ->type_name("ADDR")
      ->capture_default_str();
  panel_cmd->add_option("--record-dir", line.record_dir, "directory the recordings go to")
      ->type_name("DIR")
      ->capture_default_str();
  panel_cmd->add_flag("--open", line.open, "start the system's browser on the panel's address");
  panel_cmd->footer(
      "Prints the panel's address on standard output. To reach it from another machine, use an "
      "SSH tunnel (ssh -L 8765:127.0.0.1:8765 HOST) rather than --listen.\n" +
      std::string(kExitStatusHelp));

  // CLI11 reports requests for help and the version by exception, just like errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Exit code 0 means help or the version was asked for; app.exit prints it and gives the status
    // to return.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string what = e.what();
    // Some parser messages span several lines; a refusal is to stay on one.
    for (char &c : what) {
      if (c == '\n') c = ' ';
    }
    // The help to see is the command's own; an option that is not there may be a slip.
    std::string command;
    const CLI::App *at = CommandOf(app, &command);
    std::string hint;
    // Looks for the typed option that the parser's message names. With "vaxto capture --sampels
    // 100" the message contains "--sampels", NearestOption finds the swapped letters, and the hint
    // becomes "; did you mean --samples?". The loop ends at the first hint.
    for (int i = 1; i < argc && hint.empty(); ++i) {
      const std::string arg = argv[i];
      if (arg.rfind("--", 0) != 0 || what.find(arg) == std::string::npos) continue;
      // Cuts "--name=value" down to the name; without '=' find gives npos and substr keeps the
      // whole argument.
      const std::string name = arg.substr(0, arg.find('='));
      const std::string nearest = NearestOption(*at, name);
      // If the typed name is itself the nearest, the option exists and the error concerns
      // something else, such as its value.
      if (!nearest.empty() && nearest != name) hint = "; did you mean " + nearest + "?";
    }
    Say(what + hint + " (see " + command + " --help)");
    return kExitUsage;
  }

  // CLI11 is not told to require a subcommand, so a bare "vaxto" parses without error and is
  // caught here. Without a filter, get_subcommands lists the parsed ones.
  if (app.get_subcommands().empty()) {
    Say("a command is required: info, port, dio, reset, bulk, capture, record, verify or panel "
        "(see vaxto --help)");
    return kExitUsage;
  }
  // Likewise, "vaxto port" alone parses without error. Let through, it would match none of the
  // tests in the dispatch and reach the capture at the end.
  for (CLI::App *group : {port, dio, bulk}) {
    if (group->parsed() && group->get_subcommands().empty()) {
      const std::string name = group->get_name();
      Say(name + " needs " + (group == bulk ? "read" : "read or write") + " (see vaxto " + name +
          " --help)");
      return kExitUsage;
    }
  }
  // Apart from the device, a value is checked only when its command was parsed. The strings of
  // other commands may be empty, and checking those as numbers would refuse a good command line.
  TypedValueChecker check;
  const int instance = check.Int(line.device, "device", 0, INT_MAX);
  CaptureSettings settings;
  std::string error;
  // Capture uses a checker of its own; its reason is carried over so that all refusals leave by
  // the same exit below.
  if (capture->parsed() && !CaptureSettingsFrom(line, &settings, &error)) check.Refuse(error);
  int port_number = 0, value = 0, bytes = 0, bulk_pacing = kDefaultPacing;
  if (port_read->parsed() || port_write->parsed()) {
    port_number = check.Int(line.port, "port", 0, 255);
  }
  if (port_write->parsed()) value = check.Int(line.value, "value", 0, 255);
  if (dio_write->parsed()) value = check.Int(line.value, "value", 0, 65535);
  if (bulk_read->parsed()) {
    bytes = check.Int(line.bytes, "--bytes", 1, VAXTO_BULK_MAX_BYTES);
    if (!line.pacing.empty()) bulk_pacing = check.Int(line.pacing, "--pacing", 1, kPacingMax);
  }
  int panel_port = 0;
  if (panel_cmd->parsed()) {
    panel_port = check.Int(line.panel_port, "--port", 0, 65535);
    // The directory is looked at only once the numbers have passed.
    if (check.ok() && !IsDirectory(line.record_dir)) {
      check.Refuse("--record-dir " + line.record_dir + " is not a directory");
    }
  }
  if (!check.ok()) {
    Say(check.error());
    return kExitUsage;
  }

  // Created after parsing and checking, so help and version text still go to the ordinary standard
  // output. It must live until the command returns, because the commands print through the stream
  // it hands out.
  TraceSilencer silencer(!line.trace);
  FILE *results = silencer.results();
  if (panel_cmd->parsed()) {
#if defined(VAXTO_WITH_PANEL)
    panel::ServerOptions options;
    options.instance = instance;
    options.port = panel_port;
    options.listen = line.listen;
    options.record_dir = line.record_dir;
    options.open_browser = line.open;
    return panel::RunPanel(options, results);
#else
    (void)panel_port;
    // The panel command and its options exist in this build as well, so the user gets the reason
    // instead of an unknown-command error.
    Say(std::string("this vaxto was built without the panel: ") + VAXTO_PANEL_WHY);
    return kExitUsage;
#endif
  }
  // record takes the device as typed text, unlike the commands below, which get the checked
  // instance.
  if (record.parsed()) return record.Run(line.device, results);
  if (verify.parsed()) return verify.Run(results);
  if (info->parsed()) return RunInfo(instance, results);
  if (port_read->parsed()) return RunPortRead(instance, port_number, results);
  if (port_write->parsed()) {
    return RunPortWrite(instance, port_number, value, line.read_back, results);
  }
  if (dio_read->parsed()) return RunDioRead(instance, results);
  if (dio_write->parsed()) return RunDioWrite(instance, value, line.read_back, results);
  if (reset->parsed()) return RunReset(instance);
  if (bulk_read->parsed()) {
    return RunBulkRead(instance, bytes, bulk_pacing, SignalFrom(line.signal), results);
  }
  // Capture is what remains once the tests above have failed, and its settings were filled in
  // before. A new command has to be dispatched above this line, or it would start a capture with
  // default settings. results is not passed, since samples go to files.
  return RunCapture(settings);
}

}  // namespace
}  // namespace vaxto::tool

int main(int argc, char **argv) { return vaxto::tool::Main(argc, argv); }
