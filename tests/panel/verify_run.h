// `vaxto verify NAME` run on a recording the panel's parts made, as a user would check it.
#ifndef VAXTO_TESTS_PANEL_VERIFY_RUN_H_
#define VAXTO_TESTS_PANEL_VERIFY_RUN_H_

#include <stdio.h>

#include <string>

namespace vaxto::panel {

// RunVerify's answer when this build has no tool to run (a cross-compiled one): the only case
// a caller may skip its check for.
inline constexpr int kNoTool = -1;

// The tool's exit status, and its report in `report`. A tool that cannot be started is 127 and
// one a signal ended is 128 + the signal's number, as a shell gives them: never 0, so a verify
// that did not run to its end fails the check that expects it to pass.
inline int RunVerify(const std::string &name, std::string *report) {
#if defined(VAXTO_TOOL_FILE)
  // exec: the status is the tool's own, whatever the shell does with a signal that ends it.
  FILE *out =
      popen(("exec " + std::string(VAXTO_TOOL_FILE) + " verify '" + name + "' 2>&1").c_str(), "r");
  if (out == nullptr) {
    *report += "verify could not be started";
    return 127;
  }
  char chunk[512];
  while (fgets(chunk, sizeof(chunk), out) != nullptr) *report += chunk;
  const int status = pclose(out);
  if (status < 0) {
    *report += "\nverify's status could not be had";
    return 127;
  }
  const int signal = status & 0x7F;
  if (signal != 0) {
    *report += "\nverify was ended by signal " + std::to_string(signal);
    return 128 + signal;
  }
  return (status >> 8) & 0xFF;
#else
  (void)name;
  (void)report;
  return kNoTool;
#endif
}

}  // namespace vaxto::panel

#endif  // VAXTO_TESTS_PANEL_VERIFY_RUN_H_
