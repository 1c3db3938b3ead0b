// Parsing of the numbers users type, with one-line reasons for what is refused.
#ifndef VAXTO_TOOLS_ARGUMENTS_H_
#define VAXTO_TOOLS_ARGUMENTS_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace vaxto::tool {

// A whole number in decimal or 0x-prefixed hexadecimal, within [min, max]. `what` names the
// value in the reason ("port", "--samples").
bool ParseWhole(std::string_view text, const char *what, uint64_t min, uint64_t max,
                uint64_t *value, std::string *error);

// A finite decimal number greater than zero ("2", "0.5", "1e6").
bool ParsePositive(std::string_view text, const char *what, double *value, std::string *error);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_ARGUMENTS_H_
