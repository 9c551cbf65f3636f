#pragma once

// JSON reading in two layers: a byte-at-a-time scanner that alone decides syntax (and so owns
// every "invalid character ..." text), and a decoder that walks text the scanner has already
// accepted and stores values into records, collecting the first type mismatch on the way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wgk::json {

inline constexpr std::size_t kMaxDepth = 10000;

// What one byte did, as far as a driver needs to know.
enum class Step : std::uint8_t {
  Continue,   // part of the current value (or whitespace)
  EndNested,  // closed an object or array
  End,        // the top-level value had already ended before this byte; the byte is not part of it
  Error,
};

class Scanner {
 public:
  Scanner();

  Step step(unsigned char c);

  // End of input: true when the value is complete there (a number needs no terminator then).
  bool finish();

  // How many bytes at the start of `next` step over nothing but string content (no quote,
  // backslash or control byte), so a driver may skip them: 0 outside a string.
  std::size_t plainStringRun(std::string_view next) const;

  // Nesting depth after the last byte; 0 once a top-level object or array is closed.
  std::size_t depth() const { return stack_.size(); }
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t;
  enum class Frame : std::uint8_t { ObjectKey, ObjectValue, ArrayValue };

  Step beginValue(unsigned char c);
  Step endValue(unsigned char c);
  Step push(unsigned char c, Frame frame);
  Step fail(unsigned char c, std::string_view context);

  State state_;
  std::string stack_;  // Frames as bytes: nearly every document nests too little to allocate
  std::string error_;
};

// Checks all of `text`: one value and nothing but whitespace after it. Returns the value's text.
Result<std::string_view> documentValue(std::string_view text);

// Checks the one value at the start of `text` and stops right after it. Returns its text.
Result<std::string_view> streamValue(std::string_view text);

// Index of the field `key` names: the byte-exact name first, else the first name equal to it
// under simple case folding. Field names must be ASCII. -1 when none matches.
int matchField(std::string_view key, std::span<const std::string_view> names);

enum class Kind : std::uint8_t { Null, Bool, Number, String, Object, Array };

// Walks checked text into records. Every read* call consumes exactly one value. A value of the
// wrong kind is skipped and remembered as a mismatch; reading goes on and status() reports the
// first one.
class Decoder {
 public:
  Decoder(std::string_view checkedValue, std::string record);

  Kind peek();
  void skipValue();

  // null leaves `out` unchanged.
  void readString(std::string& out);
  void readInt64(std::int64_t& out);

  // null empties the list; an array is read over the existing elements, then cut to its length.
  template <class T, class ReadElement>
  void readList(std::vector<T>& list, std::string_view type, ReadElement&& readElement) {
    Kind kind = peek();
    if (kind == Kind::Null) {
      skipValue();
      list.clear();
      return;
    }
    if (kind != Kind::Array) {
      mismatch(kindName(kind), type);
      skipValue();
      return;
    }
    ++pos_;
    std::size_t count = 0;
    while (!closes(']')) {
      if (count == list.size()) list.emplace_back();
      readElement(list[count]);
      ++count;
    }
    list.resize(count);
  }

  // null leaves the record unchanged. `onMember(key)` must consume the member's value.
  template <class OnMember>
  void readObject(std::string_view type, OnMember&& onMember) {
    Kind kind = peek();
    if (kind == Kind::Null) {
      skipValue();
      return;
    }
    if (kind != Kind::Object) {
      mismatch(kindName(kind), type);
      skipValue();
      return;
    }
    ++pos_;
    std::string keyBuffer;
    while (!closes('}')) {
      std::string_view key = readKey(keyBuffer);
      onMember(key);
    }
  }

  // Reads a field's value with its JSON name on the path that mismatch texts show.
  template <class Read>
  void readField(std::string_view name, Read&& read) {
    Field field{name, path_};
    path_ = &field;
    read();
    path_ = field.outer;
  }

  void mismatch(std::string_view kind, std::string_view type);
  Status status() const;

  static std::string_view kindName(Kind kind);

 private:
  void skipSpace();
  // Steps past a ',' or, when `close` is next, past it too and answers true.
  bool closes(char close);
  std::string_view readKey(std::string& buffer);
  std::string_view literalAt();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string record_;
  // The fields being read, innermost first, each on the stack of its readField.
  struct Field {
    std::string_view name;
    const Field* outer;
  };
  const Field* path_ = nullptr;
  std::optional<Error> first_;
};

}  // namespace wgk::json
