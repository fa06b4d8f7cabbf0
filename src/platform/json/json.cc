#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_map>

// RapidJSON's internal stack adds to its null pointer before its first allocation, which clang's
// pointer-overflow check reports on every read; the arithmetic is never used to access memory.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "base/strings.h"

namespace platform::json {
namespace {

// A violated REQUIRES on a Value accessor is a bug in the caller; stop rather than read the wrong
// alternative of the variant.
template <typename T, typename V>
auto& Get(V& v) {
  // V is deduced with its constness, so the const Value accessors get a const reference and the
  // others a mutable one.
  auto* p = std::get_if<T>(&v);
  if (p == nullptr) std::abort();
  return *p;
}

// Iterative (no recursion on nesting), numbers handed over as their source text, and the reader
// stops after one value so that we check what follows it ourselves: the input stream reports an
// embedded NUL byte as its end, which must not pass for the end of the text.
constexpr unsigned kReadFlags = rapidjson::kParseIterativeFlag |
                                rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseStopWhenDoneFlag;

// Exactly the four white space bytes of the JSON grammar; form feed and vertical tab are not
// skipped, unlike std::isspace.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset checks come before the code: an error at the end of the text or at an embedded NUL
// byte is named by that position, whatever code the reader gave.
std::string_view ErrorText(rapidjson::ParseErrorCode code, std::string_view text,
                           std::size_t offset) {
  if (offset >= text.size()) return "unexpected end of input";
  if (text[offset] == '\0') return "unexpected nul byte";
  switch (code) {
    case rapidjson::kParseErrorValueInvalid:
      return "invalid value";
    case rapidjson::kParseErrorObjectMissName:
      return "expected a member name";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected ':' after a member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}'";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']'";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "lone surrogate escape";
    case rapidjson::kParseErrorStringEscapeInvalid:
    case rapidjson::kParseErrorStringMissQuotationMark:
      // A byte other than a backslash at the error offset is reported as a control character
      // inside the string.
      return text[offset] == '\\' ? "invalid escape" : "control character in string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number too large";
    case rapidjson::kParseErrorNumberMissFraction:
      return "expected digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "expected digits in the exponent";
    default:
      return "syntax error";
  }
}

// For example SyntaxError(5, "invalid value") gives "invalid json at offset 5: invalid value".
base::Error SyntaxError(std::size_t offset, std::string_view what) {
  return base::Error::Msg("invalid json at offset " + std::to_string(offset) + ": " +
                          std::string(what));
}

// RapidJSON turns a high surrogate escape without its low half into an error, but passes a lone
// low surrogate escape (\uDC00..\uDFFF) through as the three bytes of an encoded surrogate. We
// refuse both, so that a string never holds a surrogate that came from an escape.
// REQUIRES: `text` was read successfully, so every backslash starts a well-formed escape.
std::optional<std::size_t> FindLoneLowSurrogate(std::string_view text) {
  std::size_t i = 0;
  while ((i = text.find('\\', i)) != std::string_view::npos) {
    // Every other escape, such as \n or \", is two bytes long.
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    unsigned code = 0;
    std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
    if (code >= 0xDC00 && code <= 0xDFFF) return i;
    // A high surrogate is always followed by its low half here; skip the pair as one.
    i += (code >= 0xD800 && code <= 0xDBFF) ? 12 : 6;
  }
  return std::nullopt;
}

// Runs the reader over `text` with `handler`. Handlers report nesting beyond kMaxDepth through
// too_deep() after stopping the reader.
template <typename Handler>
base::Result<void> Read(std::string_view text, rapidjson::MemoryStream& stream, Handler& handler) {
  // The reader counts lengths in 32 bits.
  if (text.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
    return base::Error::Msg("invalid json: input too large");
  }
  rapidjson::Reader reader;
  // A handler returning false stops the reader with kParseErrorTermination, which is handled
  // below.
  reader.Parse<kReadFlags>(stream, handler);
  if (reader.HasParseError()) {
    const std::size_t offset = reader.GetErrorOffset();
    switch (reader.GetParseErrorCode()) {
      case rapidjson::kParseErrorDocumentEmpty:
        // Empty or all white space input; with the offset inside the text the case falls through
        // to ErrorText, which names the byte found there.
        if (offset >= text.size()) return base::Error::Msg("invalid json: empty input");
        break;
      case rapidjson::kParseErrorTermination:
        // RawMemberFinder also stops the reader when the top-level value is not an object; that
        // case is reported as "stopped".
        if (handler.too_deep()) {
          return SyntaxError(offset,
                             "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        return SyntaxError(offset, "stopped");
      default:
        break;
    }
    return SyntaxError(offset, ErrorText(reader.GetParseErrorCode(), text, offset));
  }
  // Because of kParseStopWhenDoneFlag the stream stands just past the value. Example: "1 x" skips
  // the space to offset 2 and fails there; "1\0" fails at offset 1, since NUL is not white space.
  std::size_t end = stream.Tell();
  while (end < text.size() && IsJsonSpace(text[end])) ++end;
  if (end != text.size()) return SyntaxError(end, "text after the value");
  // Runs only after a successful read, which the REQUIRES of FindLoneLowSurrogate needs.
  if (auto at = FindLoneLowSurrogate(text)) return SyntaxError(*at, "lone surrogate escape");
  return {};
}

// Builds a Value tree from reader events without recursion: containers under construction wait
// on an explicit stack.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value::Bool(b)); }
  // Called instead of Int or Double because of kParseNumbersAsStringsFlag, so "1.50" keeps its
  // exact text and no precision is lost.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(Value::Number(std::string(s, n)));
  }
  // The copy flag is ignored; the characters are always copied into the Value.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Add(Value::String(std::string(s, n)));
  }
  // The name waits in the innermost frame until the next value event reaches Add, which moves it
  // into the object.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    stack_.back().key.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(Value::MakeObject()); }
  bool StartArray() { return Open(Value::MakeArray()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  // Moves the root out; meaningful only once, after Read succeeded.
  Value TakeRoot() { return std::move(root_); }

 private:
  // Objects this large get a name index so that duplicate detection stays linear overall.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Value value;                                         // the array or object being filled
    std::string key;                                     // pending member name (objects)
    std::unordered_map<std::string, std::size_t> index;  // name -> position, from kIndexFrom on
  };

  // stack_ holds one frame per open container, so with kMaxDepth containers open the next
  // StartObject or StartArray stops the reader.
  bool Open(Value container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  // Moves the finished container out before popping its frame, then hands it to the parent (or
  // makes it the root) through Add.
  bool Close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(done));
  }

  // With no open container the value is the whole document. In an object a repeated name replaces
  // the earlier value in its first position, so {"a":1,"a":2} yields one member "a" holding 2.
  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.as_array().push_back(std::move(v));
      return true;
    }
    Object& members = f.value.as_object();
    // Small objects find duplicates by a linear scan.
    if (members.size() < kIndexFrom) {
      for (auto& [name, value] : members) {
        if (name == f.key) {
          value = std::move(v);
          return true;
        }
      }
      members.emplace_back(std::move(f.key), std::move(v));
      // When the sixteenth member is appended, all sixteen positions are indexed at once; from
      // then on every lookup is hashed.
      if (members.size() == kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      return true;
    }
    // A new name is mapped to the position it is about to take, members.size(); f.key is copied
    // here and only moved out below.
    auto [it, added] = f.index.try_emplace(f.key, members.size());
    if (!added) {
      members[it->second].second = std::move(v);
      return true;
    }
    members.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  bool too_deep_ = false;
};

// Finds the source span of one top-level member's value. Start and end come from the stream
// position: after a name the value begins past white space and ':'; a scalar ends where the
// stream stands when its event fires, a container one byte further (the reader reports the
// closing bracket before consuming it).
class RawMemberFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RawMemberFinder> {
 public:
  // `stream` must be the stream later passed to Read, since positions are taken from it during
  // parsing.
  RawMemberFinder(const rapidjson::MemoryStream& stream, std::string_view text,
                  std::string_view name)
      : stream_(stream), text_(text), name_(name) {}

  // BaseReaderHandler routes every scalar event (null, bool, number, string) here. At depth 1 a
  // scalar is a member value of the top object, and its end is the current stream position.
  bool Default() {
    if (depth_ == 0) return false;  // the top-level value is not an object
    if (depth_ == 1) Finish(stream_.Tell());
    return true;
  }
  // Only names of the top object count. A later duplicate of `name` starts a new capture, so the
  // last occurrence wins.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ != 1) return true;
    capturing_ = std::string_view(s, n) == name_;
    if (capturing_) {
      std::size_t at = stream_.Tell();
      while (at < text_.size() && (IsJsonSpace(text_[at]) || text_[at] == ':')) ++at;
      start_ = at;
    }
    return true;
  }
  bool StartObject() { return Open(); }
  // A top-level array is refused at once, while a top-level object opens to depth 1.
  bool StartArray() {
    if (depth_ == 0) return false;
    return Open();
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  std::optional<std::string_view> found() const { return found_; }

 private:
  // depth_ counts the top object too, so the limit matches TreeBuilder's.
  bool Open() {
    if (depth_ >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    // Back at depth 1 a member's container has just closed. Example: in {"a":[1]} the value starts
    // at 5 and EndArray fires at 7, so the end is 8 and the span is "[1]".
    if (depth_ == 1) Finish(stream_.Tell() + 1);
    return true;
  }
  void Finish(std::size_t end) {
    if (!capturing_) return;
    // Overwrites any earlier match, which gives duplicates their last-wins rule.
    found_ = text_.substr(start_, end - start_);
    capturing_ = false;
  }

  const rapidjson::MemoryStream& stream_;
  std::string_view text_;
  std::string_view name_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool capturing_ = false;
  std::size_t start_ = 0;
  std::optional<std::string_view> found_;
};

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char buf[6] = {'\\',
                       'u',
                       kHexDigits[(code >> 12) & 0xF],
                       kHexDigits[(code >> 8) & 0xF],
                       kHexDigits[(code >> 4) & 0xF],
                       kHexDigits[code & 0xF]};
  out.append(buf, sizeof buf);
}

// Bytes that a string writer must look at; everything else is copied in runs.
// 1: ASCII that needs an escape; 2: a byte of a multi-byte sequence; 3: "<", ">", "&".
constexpr std::array<unsigned char, 256> MakeByteClass() {
  // Class 0 is the zero default: bytes copied unchanged.
  std::array<unsigned char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  // Every non-ASCII byte is marked, so multi-byte sequences are decoded and checked.
  for (std::size_t c = 0x80; c < 0x100; ++c) t[c] = 2;
  t['<'] = 3;
  t['>'] = 3;
  t['&'] = 3;
  return t;
}
constexpr std::array<unsigned char, 256> kByteClass = MakeByteClass();

// Needs at least three bytes, so a truncated sequence at the end of the text is not matched.
bool IsLineOrParagraphSeparator(std::string_view s) {
  // U+2028 and U+2029 in UTF-8.
  return s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && (s[2] == '\xA8' || s[2] == '\xA9');
}

// Unchanged bytes are gathered in a run starting at `run` and copied in one append only when a
// byte needs rewriting, and at the end.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char cls = kByteClass[static_cast<unsigned char>(s[i])];
    // "<", ">" and "&" stay in the run unless escape_html is set.
    if (cls == 0 || (cls == 3 && !escape_html)) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const base::Utf8Rune r = base::DecodeUtf8(s.substr(i));
      // Valid sequences are copied as they are, except U+2028 and U+2029, which are escaped here
      // whatever escape_html says.
      if (r.valid && r.rune != 0x2028 && r.rune != 0x2029) {
        i += r.size;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendUnicodeEscape(out, r.valid ? static_cast<unsigned>(r.rune) : 0xFFFDu);
      i += r.size;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    const char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendUnicodeEscape(out, static_cast<unsigned char>(c));
        break;
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Removes white space outside strings by tracking quotes, so the input must already be valid JSON
// text; nothing is checked here.
void AppendCompact(std::string& out, std::string_view text, bool escape_html) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (IsJsonSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '\\':
        // An escape is kept as written; its second byte is never "<", ">", "&" or '"'.
        out.push_back(c);
        // Copying the escaped byte with the backslash keeps \" from ending the string.
        if (i + 1 < text.size()) out.push_back(text[++i]);
        break;
      case '<':
      case '>':
      case '&':
        if (escape_html) {
          AppendUnicodeEscape(out, static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
        break;
      case '\xE2':
        if (escape_html && IsLineOrParagraphSeparator(text.substr(i))) {
          // The escape stands for all three bytes of the separator; i += 2 plus the loop's ++i
          // skips them.
          AppendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028u : 0x2029u);
          i += 2;
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
        break;
    }
  }
}

void AppendNewLine(std::string& out, int indent, int depth) {
  out.push_back('\n');
  // Writes indent * depth spaces after the newline.
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// Indents compact JSON text that starts at nesting `depth`, the way Write indents a Value.
void AppendIndented(std::string& out, std::string_view compact, int indent, int depth) {
  // `escaped` marks the byte after a backslash inside a string, so \" does not end the string.
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty container stays "{}" or "[]", the same way WriteArray and WriteObject write
        // one.
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out.push_back(compact[++i]);
        } else {
          AppendNewLine(out, indent, ++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the newline so the closing bracket lines up with the line that
        // opened it. Example: {"a":[1,2]} with indent 2 gives "{", "  \"a\": [", "    1,", "
        // 2", "  ]", "}" on separate lines.
        AppendNewLine(out, indent, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        AppendNewLine(out, indent, depth);
        break;
      case ':':
        // Same separator as WriteMembers uses when indenting.
        out += ": ";
        break;
      default:
        out.push_back(c);
        break;
    }
  }
}

class Writer {
 public:
  // Keeps references only; `out` and `options` must outlive the Writer.
  Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

  // Recurses once per nesting level; `depth` is the level of `v`, used only for indentation.
  void WriteValue(const Value& v, int depth) {
    switch (v.type()) {
      case Type::kNull:
        out_ += "null";
        break;
      case Type::kBool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case Type::kNumber:
        out_ += v.number_text();
        break;
      case Type::kString:
        AppendQuoted(out_, v.as_string(), options_.escape_html);
        break;
      case Type::kRaw:
        WriteRaw(v.raw_text(), depth);
        break;
      case Type::kArray:
        WriteArray(v.as_array(), depth);
        break;
      case Type::kObject:
        WriteObject(v.as_object(), depth);
        break;
    }
  }

 private:
  // With no indent there are no newlines at all, which gives compact output.
  void NewLine(int depth) {
    if (options_.indent > 0) AppendNewLine(out_, options_.indent, depth);
  }

  void WriteRaw(std::string_view text, int depth) {
    if (options_.indent <= 0) {
      AppendCompact(out_, text, options_.escape_html);
      return;
    }
    // Raw text is compacted first so that AppendIndented starts from a layout with no white space
    // outside strings.
    std::string compact;
    AppendCompact(compact, text, options_.escape_html);
    AppendIndented(out_, compact, options_.indent, depth);
  }

  void WriteArray(const Array& a, int depth) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_.push_back(',');
      NewLine(depth + 1);
      WriteValue(a[i], depth + 1);
    }
    NewLine(depth);
    out_.push_back(']');
  }

  void WriteObject(const Object& o, int depth) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Skips building the sorted copy when keys need no sorting or are already in order.
    if (!options_.sort_keys || std::is_sorted(o.begin(), o.end(), by_name)) {
      WriteMembers(
          o.size(), [&](std::size_t i) -> const auto& { return o[i]; }, depth);
      return;
    }
    // std::string compares as unsigned bytes, which is the order of the UTF-8 names.
    std::vector<const Object::value_type*> sorted;
    sorted.reserve(o.size());
    for (const auto& m : o) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    WriteMembers(
        sorted.size(), [&](std::size_t i) -> const auto& { return *sorted[i]; }, depth);
  }

  // Shared by both member orders: `member_at(i)` returns the i-th member to write.
  template <typename MemberAt>
  void WriteMembers(std::size_t n, MemberAt member_at, int depth) {
    out_.push_back('{');
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [name, value] = member_at(i);
      if (i > 0) out_.push_back(',');
      NewLine(depth + 1);
      AppendQuoted(out_, name, options_.escape_html);
      out_ += options_.indent > 0 ? ": " : ":";
      WriteValue(value, depth + 1);
    }
    NewLine(depth);
    out_.push_back('}');
  }

  std::string& out_;
  const WriteOptions& options_;
};

// Used in conversion error messages, as in "expected an integer, got a string".
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "a boolean";
    case Type::kNumber:
      return "a number";
    case Type::kString:
      return "a string";
    case Type::kArray:
      return "an array";
    case Type::kObject:
      return "an object";
    case Type::kRaw:
      return "raw json text";
  }
  // Reached only for a value outside Type's enumerators.
  return "value";
}

// The decimal exponent of the leading significant digit of a JSON number, saturated far beyond
// the range of a double. REQUIRES: `text` is a JSON number whose digits are not all zero.
std::int64_t DecimalMagnitude(std::string_view text) {
  // Saturating at 2^40 keeps exponent * 10 far below the int64 limit for any number of exponent
  // digits.
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  // Example "123.4e2": the integer digits give magnitude 2 and the exponent adds 2, so 4
  // (1.234e4). Example "0.001e-400": leading zeros leave no integer digits, two zeros after the
  // point give -3, and the exponent makes it -403.
  std::size_t i = (text[0] == '-') ? 1 : 0;
  std::int64_t magnitude = 0;
  std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  std::size_t int_end = i;
  while (int_start < int_end && text[int_start] == '0') ++int_start;
  if (int_start < int_end) {
    magnitude = static_cast<std::int64_t>(int_end - int_start) - 1;
  } else if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    while (i < text.size() && text[i] == '0') ++zeros, ++i;
    magnitude = -zeros - 1;
  }
  // The first 'e' or 'E' is always the exponent marker, since the digits before it cannot contain
  // one.
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return magnitude;
  std::size_t j = e + 1;
  bool negative = false;
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
  std::int64_t exponent = 0;
  for (; j < text.size(); ++j) exponent = std::min(kCap, exponent * 10 + (text[j] - '0'));
  return magnitude + (negative ? -exponent : exponent);
}

}  // namespace

// Each factory default-constructs a Value and then sets the alternative of v_ it needs.
Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.v_ = NumberText{std::move(text)};
  return v;
}

// Stored as decimal text, like a parsed number.
Value Value::Int(std::int64_t n) { return Number(std::to_string(n)); }

// FormatDouble asserts that `d` is finite.
Value Value::Double(double d) { return Number(FormatDouble(d)); }

Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array a) {
  Value v;
  v.v_ = std::move(a);
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  v.v_ = std::move(o);
  return v;
}

Value Value::Raw(std::string text) {
  Value v;
  v.v_ = RawText{std::move(text)};
  return v;
}

// The variant index is cast to Type, so the alternatives of v_ must stay in the order of Type's
// enumerators.
Type Value::type() const { return static_cast<Type>(v_.index()); }

// Each accessor aborts through Get when the Value holds another type.
bool Value::as_bool() const { return Get<bool>(v_); }
const std::string& Value::number_text() const { return Get<NumberText>(v_).text; }
const std::string& Value::as_string() const { return Get<std::string>(v_); }
const Array& Value::as_array() const { return Get<Array>(v_); }
Array& Value::as_array() { return Get<Array>(v_); }
const Object& Value::as_object() const { return Get<Object>(v_); }
Object& Value::as_object() { return Get<Object>(v_); }
const std::string& Value::raw_text() const { return Get<RawText>(v_).text; }

// Linear scan returning the first match; null for a non-object or an absent key.
const Value* Value::Find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  for (const auto& [name, value] : *o) {
    if (name == key) return &value;
  }
  return nullptr;
}

// as_object aborts on a non-object. An existing key is replaced in its position; otherwise the
// member is appended.
void Value::Set(std::string key, Value v) {
  Object& o = as_object();
  for (auto& [name, value] : o) {
    if (name == key) {
      value = std::move(v);
      return;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
}

base::Result<Value> Parse(std::string_view text) {
  // The stream reports an embedded NUL as its end; Read checks for that afterwards.
  rapidjson::MemoryStream stream(text.data(), text.size());
  TreeBuilder builder;
  if (auto r = Read(text, stream, builder); !r) return r.error();
  return builder.TakeRoot();
}

// Yields nullopt on any parse error anywhere in the text, for a non-object top level, or when the
// name is absent. The view points into `text`, which must outlive it.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  RawMemberFinder finder(stream, text, name);
  if (!Read(text, stream, finder)) return std::nullopt;
  return finder.found();
}

// Does not validate `text`. Reserving the input size fits compacted output, except where HTML
// escapes make it grow.
std::string Compact(std::string_view text, bool escape_html) {
  std::string out;
  out.reserve(text.size());
  AppendCompact(out, text, escape_html);
  return out;
}

base::Result<std::int64_t> ToInt64(const Value& v) {
  if (!v.is_number()) {
    return base::Error::Msg("expected an integer, got " + std::string(TypeName(v.type())));
  }
  const std::string& text = v.number_text();
  // `digits` is the index where digits start, past an optional minus sign.
  const std::size_t digits = (!text.empty() && text[0] == '-') ? 1 : 0;
  // Only plain digits pass, so "1.0" and "1e2" are refused even though their values are whole
  // numbers.
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return base::Error::Msg("number " + text + " is not an integer");
  }
  std::int64_t n = 0;
  // from_chars accepts the leading minus for a signed type. Text out of range, such as
  // "9223372036854775808", reports result_out_of_range and fails here.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Error::Msg("number " + text + " does not fit in 64 bits");
  }
  return n;
}

// Text built through Value::Number can be any string, so trailing bytes and malformed text are
// refused here.
base::Result<double> ToDouble(const Value& v) {
  if (!v.is_number()) {
    return base::Error::Msg("expected a number, got " + std::string(TypeName(v.type())));
  }
  const std::string& text = v.number_text();
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (end != text.data() + text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::Error::Msg("invalid number " + text);
  }
  // Example: "1e400" has magnitude 400 and is refused; "1e-400" has -400 and reads as 0.0, and
  // "-1e-400" as -0.0. Zero never overflows, so DecimalMagnitude's REQUIRES holds.
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range alike; a value too small for a double reads as
    // zero, one too large is refused.
    if (DecimalMagnitude(text) > 0) {
      return base::Error::Msg("number " + text + " is out of range for a double");
    }
    return text[0] == '-' ? -0.0 : 0.0;
  }
  return d;
}

std::string FormatDouble(double d) {
  assert(std::isfinite(d));
  // Zero is handled first so its sign is kept as "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: [-]D[.DDD]e(+|-)XX.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "null";  // not finite; unreachable under the contract
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out;
  if (negative) out.push_back('-');
  const auto n = static_cast<int>(digits.size());
  // Plain notation for exponents -6 to 20. Examples: 1234.5 ("1.2345e+03") gives "1234.5"; 100
  // ("1e+02") gives "100"; 0.000001 ("1e-06") gives "0.000001".
  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  // Outside that range, for example 1e21 gives "1e+21" and 1e-7 gives "1e-7", with no leading
  // zeros in the exponent.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

// Output is compact unless options.indent is positive.
std::string Write(const Value& v, const WriteOptions& options) {
  std::string out;
  Writer(out, options).WriteValue(v, 0);
  return out;
}

}  // namespace platform::json
