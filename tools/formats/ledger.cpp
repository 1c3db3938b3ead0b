/*
 * Builds and parses one-line JSON objects, and appends finished lines to a file. JsonLine collects
 * text behind an opening brace that Text() closes, and Ledger passes such a line with its newline
 * to the file in one call. In the other direction ParseJsonObject drives Reader, a cursor that
 * moves forward over the line, and fills a map. A failed Reader call may leave the cursor part way
 * through a token, so the parser gives up the whole line at the first failure.
 */
#include "formats/ledger.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace vaxto::tool {

// The text starts as "{", so a length above 1 means that a member is already there and a comma is
// due. Keys go in unescaped: they must hold no quote, backslash or control character.
void JsonLine::Key(const char *key) {
  if (text_.size() > 1) text_ += ',';
  text_ += '"';
  text_ += key;
  text_ += "\":";
}

JsonLine &JsonLine::Add(const char *key, const std::string &value) {
  Key(key);
  text_ += '"';
  for (const char c : value) {
    // Where char is signed, the bytes of UTF-8 text above 0x7F are negative and would pass the
    // test for control characters below.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += c;
    } else if (u < 0x20) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", u);
      text_ += escape;
    } else {
      text_ += c;
    }
  }
  text_ += '"';
  return *this;
}

JsonLine &JsonLine::Add(const char *key, uint64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine &JsonLine::Add(const char *key, int value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine &JsonLine::Add(const char *key, double value) {
  Key(key);
  char text[40];
  // Three decimals: 0.12345 is written as 0.123.
  snprintf(text, sizeof(text), "%.3f", value);
  text_ += text;
  return *this;
}

JsonLine &JsonLine::Add(const char *key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonLine &JsonLine::AddNull(const char *key) {
  Key(key);
  text_ += "null";
  return *this;
}

bool Ledger::Open(const std::string &path, std::string *error) {
  Close();
  path_ = path;
  bool existed = false;
  // existed tells a ledger that is already there from other failures, whose reason is kept behind
  // the path.
  if (file_.OpenExclusive(path, &existed, error)) return true;
  *error = existed ? "cannot write " + path + ": a recording's ledger is there already"
                   : "cannot write " + path + ": " + *error;
  return false;
}

bool Ledger::Append(const std::string &line) { return file_.AppendWhole(line + "\n"); }

void Ledger::Sync() { file_.Sync(); }

void Ledger::Close() { file_.Close(); }

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  // Skips blanks, then takes c if it comes next. On a mismatch just the blanks are consumed, so
  // another character can be tried.
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // False when the closing quote is missing, as in a torn line; out then holds the part read so
  // far.
  bool String(std::string *out) {
    if (!Eat('"')) return false;
    out->clear();
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          const std::string hex(s_.substr(i_, 4));
          char *end = nullptr;
          const long code = strtol(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return false;
          i_ += 4;
          // Ledgers escape only control characters; others are kept as one byte if they fit.
          *out += static_cast<char>(code < 0x100 ? code : '?');
          break;
        }
        // A quote, backslash or slash stands for itself, and so does the character of an unknown
        // escape.
        default:
          *out += e;
      }
    }
    return false;
  }
  bool Value(JsonValue *v) {
    Space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      v->type = JsonValue::Type::kString;
      return String(&v->text);
    }
    // Word matches a prefix: of "nullx" the x stays behind, and the caller fails on it when it
    // looks for a comma or brace.
    if (Word("null")) {
      v->type = JsonValue::Type::kNull;
      return true;
    }
    if (Word("true") || Word("false")) {
      v->type = JsonValue::Type::kBool;
      // The cursor is past the word by now: "true" ends in "ue", "false" in "se".
      v->boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
      return true;
    }
    // strtod needs a terminated string, which a view is not. The copy is capped at 40 characters,
    // so a long line isn't copied again for each number.
    const std::string rest(s_.substr(i_, std::min<size_t>(40, s_.size() - i_)));
    char *end = nullptr;
    // Numbers are held as double, so integers above 2^53 may be rounded.
    v->number = strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return false;
    v->type = JsonValue::Type::kNumber;
    i_ += static_cast<size_t>(end - rest.c_str());
    return true;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }

 private:
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// On failure the object keeps the members parsed before it. Of duplicate keys the last one wins.
bool ParseJsonObject(std::string_view line, JsonObject *object) {
  object->clear();
  Reader r(line);
  if (!r.Eat('{')) return false;
  if (r.Eat('}')) return r.AtEnd();
  do {
    std::string key;
    JsonValue value;
    if (!r.String(&key) || !r.Eat(':') || !r.Value(&value)) return false;
    (*object)[key] = value;
  } while (r.Eat(','));
  // A comma before the closing brace has already failed above, where a key must follow it; text
  // after the brace fails here.
  return r.Eat('}') && r.AtEnd();
}

}  // namespace vaxto::tool
