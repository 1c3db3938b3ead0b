/*
 * Holds the exit status text for the help and adds the device option, whose shown default is what
 * the caller's string holds at that moment.
 */
#include "cli/command.h"

namespace vaxto::tool {

const char *const kExitStatusHelp =
    "Exit status: 0 success; 1 the device failed, data was lost, or a file failed while being "
    "written; 2 bad input, refused before anything is captured; 130 a capture interrupted "
    "before the length or segment count asked for.";

void AddDevice(CLI::App *command, std::string *device) {
  command->add_option("-d,--device", *device, "device instance number")
      ->type_name("N")
      ->capture_default_str();
}

}  // namespace vaxto::tool
