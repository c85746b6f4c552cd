// Writing JSON text without building a value, for the long answers (list pages, search
// results), which would otherwise build a value of thousands of members only to write it out.
// The text is the same, byte for byte, as that value dumped the way the door writes answers
// (`dump(-1, ' ', false, error_handler_t::replace)`: no spaces, UTF-8 as it is, ill-formed UTF-8
// replaced by U+FFFD). The caller writes each object's members in byte order of their names, the
// order nlohmann::json keeps them in.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kw::json {

// Appends `text` as a JSON string.
void write_string(std::string& out, std::string_view text);

// Appends values with the commas between them; a value after `key` is that member's value.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  TextWriter& begin_object() { return open('{'); }
  TextWriter& end_object() { return close('}'); }
  TextWriter& begin_array() { return open('['); }
  TextWriter& end_array() { return close(']'); }
  TextWriter& key(std::string_view name) {
    separate();
    write_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  TextWriter& value(std::string_view text) {
    separate();
    write_string(out_, text);
    return *this;
  }
  TextWriter& value(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
  }
  TextWriter& value(std::nullptr_t) {
    separate();
    out_ += "null";
    return *this;
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  TextWriter& value(T v) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  template <class T>
  TextWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : value(nullptr);
  }
  TextWriter& value(const std::string& text) { return value(std::string_view(text)); }
  TextWriter& value(const char* text) { return value(std::string_view(text)); }

 private:
  TextWriter& open(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
    return *this;
  }
  TextWriter& close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (first_) {
      first_ = false;
    } else {
      out_ += ',';
    }
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace kw::json
