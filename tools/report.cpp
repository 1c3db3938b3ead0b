#include "report.h"

#include <stdio.h>

namespace vaxto::tool {

void Say(const std::string &line) {
  fputs(("vaxto: " + line + "\n").c_str(), stderr);
  fflush(stderr);
}

}  // namespace vaxto::tool
