// The recording ledger, NAME.ledger.jsonl: JSON Lines written beside a recording's files as it
// goes, one object per line, each line handed to the operating system whole by one write, so
// a process killed at any moment leaves a ledger whose lines all parse except at most a torn
// last one. docs/recording.md describes its entries as the contract of their writer and their
// readers, `vaxto verify` and the Python package.
#ifndef VAXTO_TOOLS_FORMATS_LEDGER_H_
#define VAXTO_TOOLS_FORMATS_LEDGER_H_

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>

#include "host/clock.h"
#include "host/os.h"

namespace vaxto::tool {

// One JSON object, keys in the order added.
class JsonLine {
 public:
  JsonLine &Add(const char *key, const std::string &value);
  JsonLine &Add(const char *key, const char *value) { return Add(key, std::string(value)); }
  JsonLine &Add(const char *key, uint64_t value);
  JsonLine &Add(const char *key, int value);
  JsonLine &Add(const char *key, double value);
  JsonLine &Add(const char *key, bool value);
  JsonLine &AddNull(const char *key);
  std::string Text() const { return text_ + "}"; }

 private:
  void Key(const char *key);
  std::string text_ = "{";
};

class Ledger {
 public:
  Ledger() = default;
  ~Ledger() { Close(); }
  Ledger(const Ledger &) = delete;
  Ledger &operator=(const Ledger &) = delete;

  // Creates the ledger; one already there is never emptied or written over. False with a
  // one-line reason.
  bool Open(const std::string &path, std::string *error);
  // Appends `line` and a newline with one write. False when the write fails.
  bool Append(const std::string &line);
  // Flushes what was appended to the disk: after a line that closes or deletes a file, so that
  // the ledger never calls a file open, or there, after a power cut that the file's new state
  // survived.
  void Sync();
  // Flushed to the disk and closed.
  void Close();
  const std::string &path() const { return path_; }

 private:
  AppendFile file_;
  std::string path_;
};

// Reading: a flat object of strings, numbers, booleans and nulls, which is all a ledger
// holds.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString } type = Type::kNull;
  double number = 0;
  bool boolean = false;
  std::string text;
};
using JsonObject = std::map<std::string, JsonValue>;

// False when `line` is not one such object.
bool ParseJsonObject(std::string_view line, JsonObject *object);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_LEDGER_H_
