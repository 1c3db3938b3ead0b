#include "cli/usage_error.h"

namespace vaxto::tool {

namespace {

// The command a parse error belongs to: the deepest one parsed so far, and its name as typed
// ("vaxto capture") in `path`.
const CLI::App *CommandOf(const CLI::App &app, std::string *path) {
  *path = "vaxto";
  const CLI::App *at = &app;
  for (;;) {
    const CLI::App *next = nullptr;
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
  const auto slip = [](const std::string &a, const std::string &b) {
    if (a.size() > 3 && b.size() > 3 && (a.rfind(b, 0) == 0 || b.rfind(a, 0) == 0)) return true;
    // Two neighbouring letters swapped.
    if (a.size() == b.size()) {
      size_t first = 0;
      while (first < a.size() && a[first] == b[first]) ++first;
      if (first + 1 < a.size() && a[first] == b[first + 1] && a[first + 1] == b[first] &&
          a.compare(first + 2, std::string::npos, b, first + 2) == 0) {
        return true;
      }
    }
    // Edit distance at most 1.
    if (a.size() > b.size() + 1 || b.size() > a.size() + 1) return false;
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
    return edits + (a.size() - i) + (b.size() - j) <= 1;
  };
  for (const CLI::Option *option : command.get_options()) {
    for (const std::string &name : option->get_lnames()) {
      if (slip("--" + name, typed)) return "--" + name;
    }
  }
  return std::string();
}

}  // namespace

std::string UsageError(const CLI::App &app, const CLI::ParseError &e, int argc, char **argv) {
  std::string what = e.what();
  for (char &c : what) {
    if (c == '\n') c = ' ';
  }
  // The help to see is the command's own; an option that is not there may be a slip.
  std::string command;
  const CLI::App *at = CommandOf(app, &command);
  std::string hint;
  for (int i = 1; i < argc && hint.empty(); ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || what.find(arg) == std::string::npos) continue;
    const std::string name = arg.substr(0, arg.find('='));
    const std::string nearest = NearestOption(*at, name);
    if (!nearest.empty() && nearest != name) hint = "; did you mean " + nearest + "?";
  }
  return what + hint + " (see " + command + " --help)";
}

}  // namespace vaxto::tool
