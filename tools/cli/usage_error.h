// What a command line CLI11 refuses comes to: one line naming the fault, a "did you mean" when
// an option is one typing slip away from one the command has, and the help to see.
#ifndef VAXTO_TOOLS_CLI_USAGE_ERROR_H_
#define VAXTO_TOOLS_CLI_USAGE_ERROR_H_

#include <CLI/CLI.hpp>
#include <string>

namespace vaxto::tool {

// The line for `error`, raised while `app` parsed argv.
std::string UsageError(const CLI::App &app, const CLI::ParseError &error, int argc, char **argv);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_USAGE_ERROR_H_
