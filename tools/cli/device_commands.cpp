/*
 * Turns the typed words of the small device commands into calls of the Run functions. Building a
 * command adds a subcommand whose options write into the command's own strings, with -d going to
 * the shared GlobalOptions. After parsing, Check converts those strings to ints through
 * TypedValueChecker, and Run hands the ints on. Run checks nothing itself, so it must follow a
 * Check that refused nothing.
 */
#include "cli/device_commands.h"

#include <limits.h>

#include "cli/capture_options.h"
#include "cli/commands.h"
#include "host/pacing.h"
#include "host/signal_names.h"
#include "vaxto.h"

namespace vaxto::tool {

namespace {

// A command on device -d: the instance is checked (and refused) before the command's own
// values. Each adds its own options first, then -d, as the help lists them.
class DeviceCommand : public Command {
 public:
  // global must outlive the command: Check reads the typed device from it long after construction.
  DeviceCommand(CLI::App *app, GlobalOptions *global) : Command(app), global_(global) {}
  void Check(TypedValueChecker *check) override {
    // A refused instance does not stop here: CheckOwn still runs, so an override cannot assume
    // that instance_ is valid.
    instance_ = check->Int(global_->device, "device", 0, INT_MAX);
    CheckOwn(check);
  }

 protected:
  void AddDeviceOption() { AddDevice(app_, &global_->device); }
  // The commands that take nothing but the device (info, dio read and reset) keep this empty
  // version.
  virtual void CheckOwn(TypedValueChecker *check) { (void)check; }
  int instance_ = 0;

 private:
  GlobalOptions *global_;
};

class InfoCommand : public DeviceCommand {
 public:
  // The base is built first, so app_ already refers to the new subcommand when the constructor
  // body adds options to it. The other commands here rely on the same order.
  InfoCommand(CLI::App *parent, GlobalOptions *global)
      : DeviceCommand(parent->add_subcommand("info", "print the device's identity"), global) {
    AddDeviceOption();
  }
  int Run(FILE *results) override { return RunInfo(instance_, results); }
};

// PORT as the read and the write take it.
void AddPort(CLI::App *command, std::string *port) {
  // CLI11 keeps a reference to the string and fills it while parsing, so it must live as long as
  // the app. As it is text, a PORT of 300 passes the parser and is refused later by the range
  // check. The empty type name keeps a type label out of the help.
  command->add_option("PORT", *port, "port number, 0-255")->type_name("")->required();
}

class PortReadCommand : public DeviceCommand {
 public:
  PortReadCommand(CLI::App *port, GlobalOptions *global)
      : DeviceCommand(port->add_subcommand("read", "print the value of byte port PORT"), global) {
    AddPort(app_, &port_);
    AddDeviceOption();
  }
  int Run(FILE *results) override { return RunPortRead(instance_, number_, results); }

 private:
  // Run reads number_, which stays 0 until this has run.
  void CheckOwn(TypedValueChecker *check) override { number_ = check->Int(port_, "port", 0, 255); }
  std::string port_;
  int number_ = 0;
};

class PortWriteCommand : public DeviceCommand {
 public:
  PortWriteCommand(CLI::App *port, GlobalOptions *global)
      : DeviceCommand(port->add_subcommand("write", "write VALUE to byte port PORT"), global) {
    AddPort(app_, &port_);
    app_->add_option("VALUE", value_, "byte value, 0-255 (decimal or 0x..)")
        ->type_name("")
        ->required();
    app_->add_flag("--read-back", read_back_, "read the port afterwards and print it");
    AddDeviceOption();
  }
  int Run(FILE *results) override {
    return RunPortWrite(instance_, number_, byte_, read_back_, results);
  }

 private:
  void CheckOwn(TypedValueChecker *check) override {
    number_ = check->Int(port_, "port", 0, 255);
    byte_ = check->Int(value_, "value", 0, 255);
  }
  std::string port_, value_;
  bool read_back_ = false;
  int number_ = 0, byte_ = 0;
};

class DioReadCommand : public DeviceCommand {
 public:
  DioReadCommand(CLI::App *dio, GlobalOptions *global)
      : DeviceCommand(dio->add_subcommand("read", "print the digital inputs"), global) {
    AddDeviceOption();
  }
  int Run(FILE *results) override { return RunDioRead(instance_, results); }
};

class DioWriteCommand : public DeviceCommand {
 public:
  DioWriteCommand(CLI::App *dio, GlobalOptions *global)
      : DeviceCommand(dio->add_subcommand("write", "set the digital outputs to VALUE"), global) {
    app_->add_option("VALUE", value_, "0-65535 (decimal or 0x..)")->type_name("")->required();
    app_->add_flag("--read-back", read_back_, "read the inputs afterwards and print them");
    AddDeviceOption();
  }
  int Run(FILE *results) override { return RunDioWrite(instance_, word_, read_back_, results); }

 private:
  void CheckOwn(TypedValueChecker *check) override {
    // The digital port is 16 bits wide, hence 65535 here against 255 for a byte port.
    word_ = check->Int(value_, "value", 0, 65535);
  }
  std::string value_;
  bool read_back_ = false;
  int word_ = 0;
};

class ResetCommand : public DeviceCommand {
 public:
  ResetCommand(CLI::App *parent, GlobalOptions *global)
      : DeviceCommand(parent->add_subcommand("reset", "reset the device"), global) {
    AddDeviceOption();
  }
  int Run(FILE *results) override {
    (void)results;
    // A reset has no value to print; the exit status is its whole answer.
    return RunReset(instance_);
  }
};

class BulkReadCommand : public DeviceCommand {
 public:
  BulkReadCommand(CLI::App *bulk, GlobalOptions *global)
      : DeviceCommand(
            bulk->add_subcommand(
                "read", "start sampling, make one bulk read of BYTES, stop, print what came"),
            global) {
    // The default is text, so capture_default_str can show 4096 in the help and CheckOwn converts
    // it just as it would a typed value.
    app_->add_option("-n,--bytes", bytes_typed_, "bytes to ask for, 1-32768")
        ->type_name("N")
        ->capture_default_str();
    app_->add_option("--pacing", pacing_typed_, PacingHelp())->type_name("N");
    // IsMember refuses an unlisted name during parsing, so SignalFrom in Run gets a name from the
    // table.
    app_->add_option("--signal", signal_, SignalList())
        ->type_name("SIGNAL")
        ->check(CLI::IsMember(SignalNames()))
        ->capture_default_str();
    AddDeviceOption();
  }
  int Run(FILE *results) override {
    return RunBulkRead(instance_, bytes_, pacing_, SignalFrom(signal_), results);
  }

 private:
  void CheckOwn(TypedValueChecker *check) override {
    bytes_ = check->Int(bytes_typed_, "--bytes", 1, VAXTO_BULK_MAX_BYTES);
    // Empty text means that --pacing was not given, and pacing_ then keeps kDefaultPacing.
    // Converting it regardless would check an empty string as a number.
    if (!pacing_typed_.empty()) pacing_ = check->Int(pacing_typed_, "--pacing", 1, kPacingMax);
  }
  std::string bytes_typed_ = "4096";
  std::string pacing_typed_;
  std::string signal_ = "counter";
  int bytes_ = 0, pacing_ = kDefaultPacing;
};

}  // namespace

// The options are bound to strings inside the command objects, so *commands must stay alive while
// app parses. Holding them by unique_ptr keeps their addresses fixed when the vector grows.
void AddDeviceCommands(CLI::App *app, GlobalOptions *global,
                       std::vector<std::unique_ptr<Command>> *commands,
                       std::vector<CommandGroup> *groups) {
  commands->push_back(std::make_unique<InfoCommand>(app, global));
  CLI::App *port = app->add_subcommand("port", "read or write one byte port");
  commands->push_back(std::make_unique<PortReadCommand>(port, global));
  commands->push_back(std::make_unique<PortWriteCommand>(port, global));
  CLI::App *dio = app->add_subcommand("dio", "read or write the 16-bit digital port");
  commands->push_back(std::make_unique<DioReadCommand>(dio, global));
  commands->push_back(std::make_unique<DioWriteCommand>(dio, global));
  commands->push_back(std::make_unique<ResetCommand>(app, global));
  CLI::App *bulk = app->add_subcommand("bulk", "one raw bulk read, for inspection");
  commands->push_back(std::make_unique<BulkReadCommand>(bulk, global));
  // Groups are listed so that a bare "vaxto port" can be answered with what must follow. info and
  // reset run on their own and are not listed.
  groups->push_back({port, "read or write"});
  groups->push_back({dio, "read or write"});
  groups->push_back({bulk, "read"});
}

}  // namespace vaxto::tool
