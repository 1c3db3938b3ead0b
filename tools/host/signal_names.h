// The simulated devices' test signals by name: the one table the command line, the panel,
// file names and summaries spell them from. The codes are the public header's.
#ifndef VAXTO_TOOLS_HOST_SIGNAL_NAMES_H_
#define VAXTO_TOOLS_HOST_SIGNAL_NAMES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxto.h"

namespace vaxto::tool {

struct NamedSignal {
  const char *name;
  int code;  // port0Low of the set-up
};

// In code order, so that kSignals[code] is the signal of that code.
inline constexpr NamedSignal kSignals[] = {
    {"counter", VAXTO_SIGNAL_COUNTER},
    {"sine", VAXTO_SIGNAL_SINE},
    {"triangle", VAXTO_SIGNAL_TRIANGLE},
    {"noise", VAXTO_SIGNAL_NOISE},
};
static_assert(sizeof(kSignals) / sizeof(kSignals[0]) == VAXTO_SIGNAL_COUNT);
static_assert(kSignals[VAXTO_SIGNAL_COUNTER].code == VAXTO_SIGNAL_COUNTER &&
              kSignals[VAXTO_SIGNAL_SINE].code == VAXTO_SIGNAL_SINE &&
              kSignals[VAXTO_SIGNAL_TRIANGLE].code == VAXTO_SIGNAL_TRIANGLE &&
              kSignals[VAXTO_SIGNAL_NOISE].code == VAXTO_SIGNAL_NOISE);

// The name of a signal code; codes the device does not know make the counter, and are named so.
inline const char *SignalName(int code) {
  return code >= 0 && code < VAXTO_SIGNAL_COUNT ? kSignals[code].name
                                                : kSignals[VAXTO_SIGNAL_COUNTER].name;
}

// The code of a signal name; none for a name that is not in the table.
inline std::optional<int> SignalCode(std::string_view name) {
  for (const NamedSignal &s : kSignals) {
    if (name == s.name) return s.code;
  }
  return std::nullopt;
}

// Every name, in code order: "counter", "sine", "triangle", "noise".
inline std::vector<std::string> SignalNames() {
  std::vector<std::string> names;
  for (const NamedSignal &s : kSignals) names.emplace_back(s.name);
  return names;
}

// The names as a sentence lists them: "counter, sine, triangle or noise".
inline std::string SignalList() {
  std::string text;
  for (int i = 0; i < VAXTO_SIGNAL_COUNT; ++i) {
    if (i > 0) text += i + 1 == VAXTO_SIGNAL_COUNT ? " or " : ", ";
    text += kSignals[i].name;
  }
  return text;
}

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_SIGNAL_NAMES_H_
