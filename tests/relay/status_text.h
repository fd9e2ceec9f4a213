// Readers of the relay's status texts for the tests: a strict JSON reader and
// a Prometheus text reader.
#pragma once
#include <cctype>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// A strict JSON reader: true when `text` is one JSON value; the strings it holds
// (decoded, \u escapes of ASCII only) go to `strings`.
class Json {
 public:
  Json(const std::string& text, std::vector<std::string>* strings) : t_(text), strings_(strings) {}
  // Works once per object: i_ is not rewound, so a second call starts where the first ended.
  bool Valid() {
    Space();
    if (!Value()) return false;
    Space();
    // Anything left after the value refuses the text: "{} x" stops at the x, short of the end.
    return i_ == t_.size();
  }

 private:
  void Space() {
    while (i_ < t_.size() && isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
  }
  // Skips spaces even when the character does not match, so a caller can go on to try another one.
  bool Eat(char c) {
    Space();
    if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
    return false;
  }
  // Leaves i_ alone on a mismatch, which lets Value() try its alternatives one after the other
  // from the same place.
  bool Word(const char* w) {
    if (t_.compare(i_, strlen(w), w) != 0) return false;
    i_ += strlen(w);
    return true;
  }
  // Object keys come through here as well as values, so both land in the collected strings, in
  // text order. Strings read before a later error stay there.
  bool String() {
    if (!Eat('"')) return false;
    std::string s;
    while (i_ < t_.size() && t_[i_] != '"') {
      const unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c < 0x20) return false;
      if (c != '\\') {
        s += static_cast<char>(c);
        continue;
      }
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      if (e == 'u') {
        if (i_ + 4 > t_.size()) return false;
        s += static_cast<char>(std::stoi(t_.substr(i_, 4), nullptr, 16));
        i_ += 4;
      } else if (strchr("\"\\/", e)) {
        s += e;
      } else if (e == 'n') {
        s += '\n';
      } else {
        return false;
      }
    }
    // The loop also ends when the text runs out; without a closing quote the string is refused.
    if (i_ >= t_.size()) return false;
    ++i_;
    if (strings_) strings_->push_back(s);
    return true;
  }
  // The last character taken must be a digit, so "-" and "1." are refused, as is a value that
  // starts with some other character.
  bool Number() {
    const size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    while (i_ < t_.size() && (isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '.')) ++i_;
    return i_ > start && isdigit(static_cast<unsigned char>(t_[i_ - 1]));
  }
  // Reads an object or array by calling `item` for each element. A comma must be followed by
  // another item: in "[1,]" the second call meets the bracket and fails.
  template <typename Item>
  bool List(char open, char close, Item item) {
    if (!Eat(open)) return false;
    if (Eat(close)) return true;
    do {
      if (!item()) return false;
    } while (Eat(','));
    return Eat(close);
  }
  // Recurses through List() for nested values, so the depth of the text is the depth of the call
  // stack.
  bool Value() {
    Space();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') return List('{', '}', [&] { return String() && Eat(':') && Value(); });
    if (c == '[') return List('[', ']', [&] { return Value(); });
    if (c == '"') return String();
    return Word("true") || Word("false") || Word("null") || Number();
  }
  // Held by reference: the text must outlive the reader.
  const std::string& t_;
  std::vector<std::string>* strings_;
  size_t i_ = 0;
};

// Prometheus text: every sample's family has TYPE before it, counters end in
// _total, label values are quoted, values are numbers. Returns the samples.
inline std::vector<std::string> PrometheusSamples(const std::string& text, std::string* error) {
  static const std::regex kType(R"(# TYPE ([a-z_]+) (counter|gauge))");
  // The one label accepted is a numeric channel, as in x{channel="3"} 2. The whole line has to
  // match, so a trailing timestamp is an error.
  static const std::regex kSample(R"(([a-z_]+)(\{channel="[0-9]+"\})? (-?[0-9.]+))");
  std::set<std::string> typed;
  std::vector<std::string> samples;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  // An empty line fits no branch and is reported too. A later error replaces an earlier one in
  // `error`.
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, kType)) {
      if (m[2] == "counter" && m[1].str().rfind("_total") != m[1].str().size() - 6)
        *error = "counter without _total: " + line;
      typed.insert(m[1]);
    } else if (line.rfind("# HELP ", 0) == 0) {
    } else if (std::regex_match(line, m, kSample)) {
      // The sample is kept even then; callers must look at `error` as well.
      if (!typed.count(m[1])) *error = "sample before its TYPE: " + line;
      samples.push_back(line);
    } else {
      *error = "not Prometheus text: " + line;
    }
  }
  return samples;
}

