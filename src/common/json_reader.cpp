/*
 * Checks JSON text one byte at a time with a state machine, then decodes text that has passed the
 * check. documentValue and streamValue each drive a Scanner over their input and return the slice
 * that holds the value. A Decoder walks such a slice with one shared position and no syntax checks
 * of its own, so it relies on quotes, brackets, colons and escapes being complete. Give it only
 * text that the scanner has accepted, because many of its reads have no bounds test.
 */
#include "common/json_reader.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "common/text.hpp"

namespace wgk::json {
namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Bytes a number, true, false or null can be made of.
bool isLiteralByte(unsigned char c) {
  // Looser than the grammar, which is enough to find where a literal ends in checked text: in
  // "12,34" the run stops at the comma.
  return isDigit(c) || (c >= 'a' && c <= 'z') || c == 'E' || c == '.' || c == '-' || c == '+';
}

// String content that neither ends nor escapes anything, bytes from 0x20 up to `end`: what
// nearly all of a string is.
constexpr std::array<bool, 256> plainStringBytes(int end) {
  std::array<bool, 256> table{};
  // Entries below 0x20 and from `end` upward stay false, so a loop over the table stops at them as
  // it does at a quote or backslash.
  for (int c = 0x20; c < end; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}
constexpr std::array<bool, 256> kPlainInString = plainStringBytes(256);
// Without the bytes of multi-byte UTF-8, which decoding checks.
constexpr std::array<bool, 256> kPlainAscii = plainStringBytes(0x80);

std::uint32_t hex4(std::string_view s, std::size_t at) {
  std::uint32_t r = 0;
  for (std::size_t k = 0; k < 4; ++k) r = r << 4 | static_cast<std::uint32_t>(hexValue(s[at + k]));
  return r;
}

// Picks the shortest form for the code point. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 2, 0x80 | 0x2C, so E2 82 AC. Surrogates are not filtered here, so the caller has to replace them
// first.
void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

unsigned char upperAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

// Simple case folding against an ASCII name. Outside ASCII only the Kelvin sign and the long s
// share a fold class with an ASCII letter, so any other non-ASCII rune cannot match.
bool equalFold(std::string_view key, std::string_view asciiName) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    unsigned char folded;
    if (c < 0x80) {
      folded = upperAscii(c);
      ++i;
    } else {
      std::uint32_t r = 0;
      std::size_t n = utf8SequenceLength(key.substr(i), r);
      // A malformed sequence matches no name.
      if (n == 0) return false;
      if (r == 0x212A) {
        folded = 'K';
      } else if (r == 0x017F) {
        folded = 'S';
      } else {
        return false;
      }
      // The key advances by the sequence's length but the name by one letter, since U+017F takes
      // two bytes and stands for a single S. That is why the two positions are kept apart.
      i += n;
    }
    // The length test comes first so that a key longer than the name fails without reading past
    // the name. A key that is a mere prefix fails at the final return.
    if (j == asciiName.size() || folded != upperAscii(static_cast<unsigned char>(asciiName[j]))) {
      return false;
    }
    ++j;
  }
  return j == asciiName.size();
}

// Position just past the string literal whose opening quote is at `at` (checked text).
std::size_t stringEnd(std::string_view s, std::size_t at) {
  // A backslash takes the next byte with it, so an escaped quote does not end the literal. With
  // the literal "a\"b" at 0, the positions visited are 1, 2, 4 and 5, and the result is 6.
  std::size_t i = at + 1;
  while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The byte between apostrophes in a syntax error.
std::string quoteChar(unsigned char c) {
  // The apostrophe needs a backslash because apostrophes delimit the result; the double quote
  // stands bare between them.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  switch (c) {
    case '\\':
      q += "\\\\";
      break;
    case '\a':
      q += "\\a";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\v':
      q += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += kHexDigits[c >> 4];
        q += kHexDigits[c & 0xF];
      } else if (c < 0x7F) {
        q += static_cast<char>(c);
      } else if (c >= 0xA1 && c != 0xAD) {
        // The byte is shown as the code point with the same number, so 0xC3 appears as U+00C3 even
        // when it began a multi-byte character in the input.
        appendUtf8(q, c);
      } else {
        // C1 controls, no-break space and soft hyphen would be invisible in a message.
        q += "\\u00";
        q += kHexDigits[c >> 4];
        q += kHexDigits[c & 0xF];
      }
  }
  q += '\'';
  return q;
}

}  // namespace

// What the next byte is judged against. Zero, One, Dot0 and E0 are the states in which a number
// may end, and only the byte after the number shows that it has. Strings and the literals true,
// false and null move to EndValue on their own last byte.
enum class Scanner::State : std::uint8_t {
  BeginValue,
  BeginValueOrEmpty,
  BeginStringOrEmpty,
  BeginString,
  EndValue,
  EndTop,
  InString,
  InStringEsc,
  InStringEscU,
  InStringEscU1,
  InStringEscU12,
  InStringEscU123,
  Neg,
  One,
  Zero,
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T,
  Tr,
  Tru,
  F,
  Fa,
  Fal,
  Fals,
  N,
  Nu,
  Nul,
  Error,
};

Scanner::Scanner() : state_(State::BeginValue) {}

Step Scanner::fail(unsigned char c, std::string_view context) {
  // The error state is final: step() then answers Error without touching the text, so the first
  // error is the one reported.
  state_ = State::Error;
  error_ = "invalid character ";
  error_.append(quoteChar(c)).append(" ").append(context);
  return Step::Error;
}

// Callers set the next state before calling this, because a failure here must be able to overwrite
// it with Error. Depth kMaxDepth is still accepted; the bracket that goes one deeper fails.
Step Scanner::push(unsigned char c, Frame frame) {
  stack_.push_back(static_cast<char>(frame));
  if (stack_.size() > kMaxDepth) return fail(c, "exceeded max depth");
  return Step::Continue;
}

Step Scanner::beginValue(unsigned char c) {
  if (isSpace(c)) return Step::Continue;
  switch (c) {
    case '{':
      state_ = State::BeginStringOrEmpty;
      return push(c, Frame::ObjectKey);
    case '[':
      state_ = State::BeginValueOrEmpty;
      return push(c, Frame::ArrayValue);
    case '"':
      state_ = State::InString;
      return Step::Continue;
    case '-':
      state_ = State::Neg;
      return Step::Continue;
    case '0':
      // Zero accepts no further digits, so in "01" the value ends before the 1.
      state_ = State::Zero;
      return Step::Continue;
    case 't':
      state_ = State::T;
      return Step::Continue;
    case 'f':
      state_ = State::F;
      return Step::Continue;
    case 'n':
      state_ = State::N;
      return Step::Continue;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::One;
    return Step::Continue;
  }
  return fail(c, "looking for beginning of value");
}

// A value has just ended before `c` (scalars) or with it (closing brackets are handled here).
Step Scanner::endValue(unsigned char c) {
  // The stack is empty here only after a top-level scalar. A container pops its own frame further
  // down and answers EndNested instead.
  if (stack_.empty()) {
    state_ = State::EndTop;
    // The value is complete either way; a document reader still has to reject the byte.
    if (!isSpace(c)) fail(c, "after top-level value");
    return Step::End;
  }
  if (isSpace(c)) {
    // Leaving the number's state keeps digits after a space from continuing it: "[1 2]" fails at
    // the 2.
    state_ = State::EndValue;
    return Step::Continue;
  }
  // A reference into the stack, so an object keeps a single frame that is rewritten in turn:
  // ObjectKey until the ':', ObjectValue until the ',', then ObjectKey again.
  char& frame = stack_.back();
  switch (static_cast<Frame>(frame)) {
    case Frame::ObjectKey:
      if (c == ':') {
        frame = static_cast<char>(Frame::ObjectValue);
        state_ = State::BeginValue;
        return Step::Continue;
      }
      return fail(c, "after object key");
    case Frame::ObjectValue:
      if (c == ',') {
        frame = static_cast<char>(Frame::ObjectKey);
        // BeginString rather than BeginStringOrEmpty, so a '}' straight after a comma is refused.
        // Arrays do the same with BeginValue, which refuses "[1,]".
        state_ = State::BeginString;
        return Step::Continue;
      }
      if (c == '}') break;
      return fail(c, "after object key:value pair");
    case Frame::ArrayValue:
      if (c == ',') {
        state_ = State::BeginValue;
        return Step::Continue;
      }
      if (c == ']') break;
      return fail(c, "after array element");
  }
  stack_.pop_back();
  // EndNested is the answer for inner and outermost containers alike, so drivers test depth() for
  // 0. Going to EndTop at once means that a closed top-level container is complete without a
  // further byte.
  state_ = stack_.empty() ? State::EndTop : State::EndValue;
  return Step::EndNested;
}

Step Scanner::step(unsigned char c) {
  auto literal = [&](unsigned char want, State next, std::string_view context) {
    if (c != want) return fail(c, context);
    state_ = next;
    return Step::Continue;
  };
  auto hex = [&](State next) {
    if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
    state_ = next;
    return Step::Continue;
  };
  switch (state_) {
    case State::BeginValue:
      return beginValue(c);
    case State::BeginValueOrEmpty:
      if (isSpace(c)) return Step::Continue;
      // The frame is already ArrayValue, for which endValue() accepts the ']' as it stands.
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::BeginStringOrEmpty:
      if (isSpace(c)) return Step::Continue;
      if (c == '}') {
        // After '{' the frame is still ObjectKey, for which endValue() accepts nothing but ':'.
        // Changing it to ObjectValue lets the '}' of an empty object close it.
        stack_.back() = static_cast<char>(Frame::ObjectValue);
        return endValue(c);
      }
      [[fallthrough]];
    case State::BeginString:
      if (isSpace(c)) return Step::Continue;
      if (c == '"') {
        state_ = State::InString;
        return Step::Continue;
      }
      return fail(c, "looking for beginning of object key string");
    case State::EndValue:
      return endValue(c);
    case State::EndTop:
      if (!isSpace(c)) return fail(c, "after top-level value");
      return Step::Continue;
    case State::InString:
      if (c == '"') {
        // Keys and string values both end here. The frame on the stack decides what may follow: a
        // ':' after a key, a comma or closing bracket after a value.
        state_ = State::EndValue;
      } else if (c == '\\') {
        state_ = State::InStringEsc;
      } else if (c < 0x20) {
        return fail(c, "in string literal");
      }
      return Step::Continue;
    case State::InStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = State::InString;
          return Step::Continue;
        case 'u':
          state_ = State::InStringEscU;
          return Step::Continue;
      }
      return fail(c, "in string escape code");
    case State::InStringEscU:
      return hex(State::InStringEscU1);
    case State::InStringEscU1:
      return hex(State::InStringEscU12);
    case State::InStringEscU12:
      return hex(State::InStringEscU123);
    case State::InStringEscU123:
      return hex(State::InString);
    case State::Neg:
      if (c == '0') {
        state_ = State::Zero;
        return Step::Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::One;
        return Step::Continue;
      }
      return fail(c, "in numeric literal");
    case State::One:
      if (isDigit(c)) return Step::Continue;
      // After its digits a number goes on as a zero does: with a fraction, an exponent or its end.
      [[fallthrough]];
    case State::Zero:
      if (c == '.') {
        state_ = State::Dot;
        return Step::Continue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Step::Continue;
      }
      // The number ended one byte earlier, so `c` is judged as what follows a value. In "[12]" the
      // ']' both ends the number and closes the array in a single step.
      return endValue(c);
    case State::Dot:
      if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
      state_ = State::Dot0;
      return Step::Continue;
    case State::Dot0:
      if (isDigit(c)) return Step::Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Step::Continue;
      }
      return endValue(c);
    case State::E:
      if (c == '+' || c == '-') {
        state_ = State::ESign;
        return Step::Continue;
      }
      // The sign is optional but a digit is not: "1e" and "1e+" both still wait for one.
      [[fallthrough]];
    case State::ESign:
      if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
      state_ = State::E0;
      return Step::Continue;
    case State::E0:
      if (isDigit(c)) return Step::Continue;
      return endValue(c);
    case State::T:
      return literal('r', State::Tr, "in literal true (expecting 'r')");
    case State::Tr:
      return literal('u', State::Tru, "in literal true (expecting 'u')");
    case State::Tru:
      return literal('e', State::EndValue, "in literal true (expecting 'e')");
    case State::F:
      return literal('a', State::Fa, "in literal false (expecting 'a')");
    case State::Fa:
      return literal('l', State::Fal, "in literal false (expecting 'l')");
    case State::Fal:
      return literal('s', State::Fals, "in literal false (expecting 's')");
    case State::Fals:
      return literal('e', State::EndValue, "in literal false (expecting 'e')");
    case State::N:
      return literal('u', State::Nu, "in literal null (expecting 'u')");
    case State::Nu:
      return literal('l', State::Nul, "in literal null (expecting 'l')");
    case State::Nul:
      return literal('l', State::EndValue, "in literal null (expecting 'l')");
    case State::Error:
      return Step::Error;
  }
  return Step::Error;
}

std::size_t Scanner::plainStringRun(std::string_view next) const {
  // Inside a string such bytes leave the state as it is, so skipping them has the same effect as
  // stepping over each one.
  if (state_ != State::InString) return 0;
  std::size_t n = 0;
  while (n < next.size() && kPlainInString[static_cast<unsigned char>(next[n])]) ++n;
  return n;
}

bool Scanner::finish() {
  if (state_ == State::Error) return false;
  // A number is the one value that only its terminator ends; a space stands in for it.
  if (state_ != State::EndTop) step(' ');
  return state_ == State::EndTop;
}

// Runs over the whole input even after the value has ended, so that anything but whitespace behind
// it is found.
Result<std::string_view> documentValue(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  Scanner scanner;
  std::size_t begin = npos;
  std::size_t end = npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    Step s = scanner.step(c);
    if (s == Step::Continue) {
      if (begin == npos && !isSpace(c)) begin = i;
      // The run starts after the current byte, and the loop's own increment then moves to the
      // first byte that has to be stepped.
      i += scanner.plainStringRun(text.substr(i + 1));
      continue;
    }
    // For "1x" the step answers End although the x has been recorded as an error, so the error
    // text has to be tested as well.
    if (s == Step::Error || !scanner.error().empty()) return fail(scanner.error());
    if (s == Step::End) {
      end = i;
    } else if (scanner.depth() == 0) {
      // The closing bracket belongs to the value, unlike the byte that comes with End. Inner
      // brackets leave the depth above 0 and set nothing.
      end = i + 1;
    }
  }
  if (!scanner.finish()) return fail("unexpected end of JSON input");
  // Still unset when a scalar runs to the last byte, as in "12". `begin` is set by now, because
  // finish() refuses blank text.
  if (end == npos) end = text.size();
  return text.substr(begin, end - begin);
}

Result<std::string_view> streamValue(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  Scanner scanner;
  std::size_t begin = npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (begin == npos && !isSpace(c)) begin = i;
    switch (scanner.step(c)) {
      case Step::Continue:
        i += scanner.plainStringRun(text.substr(i + 1));
        break;
      case Step::Error:
        return fail(scanner.error());
      case Step::End:
        // Leaves out the byte that ended the scalar and ignores an error recorded for it, so "1x"
        // gives "1". What follows the value is for the caller to read.
        return text.substr(begin, i - begin);
      case Step::EndNested:
        if (scanner.depth() == 0) return text.substr(begin, i + 1 - begin);
        break;
    }
  }
  // Blank input gets its own text, which lets a caller tell the end of a stream from a value that
  // was cut short.
  if (begin == npos) return fail("EOF");
  if (!scanner.finish()) return fail("unexpected EOF");
  return text.substr(begin);
}

namespace {

// Appends the decoded content of a string literal (quotes included, already checked by the
// scanner): escapes resolved, surrogate pairs joined, lone surrogates and bad UTF-8 as U+FFFD.
void appendUnquoted(std::string_view literal, std::string& out) {
  std::string_view s = literal.substr(1, literal.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // There is a byte after the backslash, since the scanner does not let a string end within an
      // escape.
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        // The one case that leaves the switch; the others continue the outer loop directly.
        case 'u':
          break;
        default:  // '"', '\\', '/'
          out += e;
          continue;
      }
      std::uint32_t r = hex4(s, i);
      i += 4;
      if (r >= 0xD800 && r < 0xE000) {
        std::uint32_t low = 0;
        bool paired = r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' &&
                      (low = hex4(s, i + 2)) >= 0xDC00 && low < 0xE000;
        if (paired) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          r = kReplacement;
        }
      }
      appendUtf8(out, r);
    } else if (c < 0x80) {
      std::size_t run = i + 1;
      while (run < s.size() && s[run] != '\\' && static_cast<unsigned char>(s[run]) < 0x80) ++run;
      out.append(s.substr(i, run - i));
      i = run;
    } else {
      std::uint32_t r = 0;
      std::size_t n = utf8SequenceLength(s.substr(i), r);
      if (n == 0) {
        appendUtf8(out, kReplacement);
        // Moves on by one byte, giving one U+FFFD for each bad byte and keeping a valid character
        // that follows.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  }
}

}  // namespace

int matchField(std::string_view key, std::span<const std::string_view> names) {
  // A full pass of its own, so that an exact name wins over an earlier folded match: with the
  // names "ID" and "id", the key "id" gives 1, not 0.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equalFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Keeps a view of the text, not a copy, so the text must outlive the decoder.
Decoder::Decoder(std::string_view checkedValue, std::string record)
    : text_(checkedValue), record_(std::move(record)) {}

void Decoder::skipSpace() {
  while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Moves past whitespace but not into the value, so it can be called repeatedly. A value must lie
// ahead, as the byte is read without a bounds test. In checked text, whatever matches no case
// begins a number.
Kind Decoder::peek() {
  skipSpace();
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    default:
      return Kind::Number;
  }
}

std::string_view Decoder::kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
  }
  return "value";
}

// Iterative, so that skipping deep nesting in an ignored value costs no stack.
void Decoder::skipValue() {
  skipSpace();
  std::size_t depth = 0;
  // A scalar leaves the depth at 0 and ends the loop after one round; a container goes on until
  // its own bracket brings the depth back to 0.
  do {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      // Strings are passed over whole, so brackets inside them are not counted: in ["]"] only the
      // last byte closes the array.
      pos_ = stringEnd(text_, pos_);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (isLiteralByte(c)) {
      while (pos_ < text_.size() && isLiteralByte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    } else {
      ++pos_;  // whitespace, ',' or ':' between the members of a container
    }
  } while (depth > 0);
}

bool Decoder::closes(char close) {
  skipSpace();
  if (text_[pos_] == close) {
    ++pos_;
    return true;
  }
  // Tolerates a missing comma because the first member has none. Over "[1,2]" the calls after the
  // '[' find the 1, pass the comma, and take the ']'.
  if (text_[pos_] == ',') ++pos_;
  return false;
}

// The result points into the checked text or into `buffer`. In the second case it lasts only until
// the next key is read into the same buffer, so a caller that keeps a key has to copy it.
std::string_view Decoder::readKey(std::string& buffer) {
  skipSpace();
  std::size_t end = stringEnd(text_, pos_);
  std::string_view literal = text_.substr(pos_, end - pos_);
  pos_ = end;
  skipSpace();
  ++pos_;  // ':'
  std::string_view raw = literal.substr(1, literal.size() - 2);
  bool plain = true;
  // Bytes from 0x80 up also count as not plain, since malformed UTF-8 among them has to be
  // replaced.
  for (char c : raw) plain = plain && c != '\\' && static_cast<unsigned char>(c) < 0x80;
  if (plain) return raw;
  buffer.clear();
  appendUnquoted(literal, buffer);
  return buffer;
}

std::string_view Decoder::literalAt() {
  // The size test matters for a top-level number, which may have nothing after it.
  std::size_t end = pos_;
  while (end < text_.size() && isLiteralByte(static_cast<unsigned char>(text_[end]))) ++end;
  std::string_view literal = text_.substr(pos_, end - pos_);
  pos_ = end;
  return literal;
}

void Decoder::readString(std::string& out) {
  Kind kind = peek();
  if (kind == Kind::String) {
    // Printable ASCII without escapes, nearly every string, stands as it is.
    std::size_t plain = pos_ + 1;
    while (kPlainAscii[static_cast<unsigned char>(text_[plain])]) ++plain;
    // The scan also stops at a backslash or a non-ASCII byte. Only a quote shows that the whole
    // string is plain; otherwise decoding starts again from the opening quote.
    if (text_[plain] == '"') {
      out.assign(text_, pos_ + 1, plain - pos_ - 1);
      pos_ = plain + 1;
      return;
    }
    std::size_t end = stringEnd(text_, pos_);
    out.clear();
    appendUnquoted(text_.substr(pos_, end - pos_), out);
    pos_ = end;
    return;
  }
  // Null is skipped without a mismatch, and in both cases `out` keeps its value.
  if (kind != Kind::Null) mismatch(kindName(kind), "string");
  skipValue();
}

void Decoder::readInt64(std::int64_t& out) {
  Kind kind = peek();
  if (kind == Kind::Number) {
    std::string_view literal = literalAt();
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // Parsing stops at a '.' or an exponent, so "1.5" and "1e3" leave `end` short and become
    // mismatches instead of 1. A number beyond the range sets `ec`. Either way `out` is unchanged.
    if (ec == std::errc() && end == literal.data() + literal.size()) {
      out = value;
    } else {
      mismatch("number " + std::string(literal), "int64");
    }
    // literalAt() has already consumed the number; a skipValue() here would swallow what follows
    // it.
    return;
  }
  if (kind != Kind::Null) mismatch(kindName(kind), "int64");
  skipValue();
}

void Decoder::mismatch(std::string_view kind, std::string_view type) {
  if (first_) return;
  // The text is built at once because the fields on the path live on the stacks of readField()
  // calls that will have returned by the time status() is asked.
  std::string text = "json: cannot unmarshal ";
  text.append(kind);
  if (!path_) {
    text.append(" into value");
  } else {
    text.append(" into field ").append(record_);
    std::vector<std::string_view> names;
    // The path runs from the innermost field outward, so the names are collected and then written
    // in reverse. For record R with field b inside field a, the text says "into field R.a.b".
    for (const Field* field = path_; field; field = field->outer) names.push_back(field->name);
    for (auto name = names.rbegin(); name != names.rend(); ++name) text.append(".").append(*name);
  }
  text.append(" of type ").append(type);
  first_ = Error{std::move(text)};
}

// Values read before and after a mismatch have still been stored, so an error here can come with
// partly filled records.
Status Decoder::status() const {
  if (first_) return tl::unexpected<Error>(*first_);
  return ok();
}

}  // namespace wgk::json
