// `vaxto verify NAME` run on a recording the panel's parts made, as a user would check it.
#ifndef VAXTO_TESTS_PANEL_VERIFY_RUN_H_
#define VAXTO_TESTS_PANEL_VERIFY_RUN_H_

#include <stdio.h>

#include <string>

namespace vaxto::panel {

// The tool's exit status, and its report in `report`; -1 when this build has no tool to run.
inline int RunVerify(const std::string &name, std::string *report) {
#if defined(VAXTO_TOOL_FILE)
  FILE *out = popen((std::string(VAXTO_TOOL_FILE) + " verify '" + name + "' 2>&1").c_str(), "r");
  if (out == nullptr) return -1;
  char chunk[512];
  while (fgets(chunk, sizeof(chunk), out) != nullptr) *report += chunk;
  const int status = pclose(out);
  return status >= 0 && (status & 0x7F) == 0 ? (status >> 8) & 0xFF : -1;
#else
  (void)name;
  (void)report;
  return -1;
#endif
}

}  // namespace vaxto::panel

#endif  // VAXTO_TESTS_PANEL_VERIFY_RUN_H_
