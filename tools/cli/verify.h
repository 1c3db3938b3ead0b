// `vaxto verify NAME`: a recording checked against its ledger. Every closed file must be
// there with the length and header the ledger gives; the files' stream positions must not
// overlap (and, untriggered, follow on from each other); with the counter signal every
// sample is checked: within each stretch between gaps the counter is unbroken. The open file
// a killed recording leaves (FILE.part) is checked as far as it goes.
#ifndef VAXTO_TOOLS_CLI_VERIFY_H_
#define VAXTO_TOOLS_CLI_VERIFY_H_

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

namespace vaxto::tool {

class VerifyCommand {
 public:
  explicit VerifyCommand(CLI::App *app);
  // Also true for the hidden `formats` listing, which Run answers too.
  bool parsed() const { return command_->parsed() || formats_->parsed(); }
  // 0 when the recording agrees with its ledger, 1 when it does not, 2 when there is no
  // ledger to read. The report goes to `results`.
  int Run(FILE *results);

 private:
  int ListFormats(FILE *results);

  CLI::App *command_;
  CLI::App *formats_;
  std::string name_;
};

// The ledger of a recording named NAME, NAME.EXT (as given to record's -o) or the ledger's
// own path; empty when there is none.
std::string FindLedger(const std::string &name);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_VERIFY_H_
