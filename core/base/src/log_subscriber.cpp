/*
 * Turns events into redacted single lines and appends them to the log file. write_event() gathers
 * the message and fields in a LogFieldVisitor, and render_line() puts time, level and target in
 * front. Redaction happens twice: redact_field() replaces values whose field name marks them as
 * personal or secret, then the finished line is scrubbed as text. A flag for each thread drops
 * events raised while that thread is already writing one.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"

namespace kw::log {
namespace {

thread_local bool writing = false;

using Class = std::optional<RedactionKind>;  // nullopt: plain

struct ExactName {
  std::string_view name;
  RedactionKind kind;
};

// Field names that say they hold personal data or a secret, tested after ASCII lower-casing.
constexpr ExactName EXACT_NAMES[] = {
    {"to", RedactionKind::Address},
    {"cc", RedactionKind::Address},
    {"bcc", RedactionKind::Address},
    {"from", RedactionKind::Address},
    {"email", RedactionKind::Address},
    {"sender", RedactionKind::Address},
    {"address", RedactionKind::Address},
    {"reply_to", RedactionKind::Address},
    {"recipient", RedactionKind::Address},
    {"recipients", RedactionKind::Address},
    {"pw", RedactionKind::Password},
    {"password", RedactionKind::Password},
    {"token", RedactionKind::Token},
    {"bearer", RedactionKind::Token},
    {"authorization", RedactionKind::Token},
    {"key", RedactionKind::Key},
    {"idem_key", RedactionKind::Key},
    {"idempotency_key", RedactionKind::Key},
    {"subject", RedactionKind::Subject},
    {"snippet", RedactionKind::Snippet},
    {"preview", RedactionKind::Snippet},
    {"body", RedactionKind::Body},
    {"html", RedactionKind::Body},
    {"text", RedactionKind::Body},
    {"content", RedactionKind::Body},
    {"body_text", RedactionKind::Body},
    {"body_html", RedactionKind::Body},
    {"name", RedactionKind::Name},
    {"filename", RedactionKind::Name},
    {"from_name", RedactionKind::Name},
    {"file_name", RedactionKind::Name},
    {"display_name", RedactionKind::Name},
    {"q", RedactionKind::Query},
    {"query", RedactionKind::Query},
    {"search", RedactionKind::Query},
};

// Exact names come first, then endings and parts, and the first match wins: "User_Token" is a
// Token by its ending, and "password_token" is too, because endings are tested before "password".
// Short names such as "to" match only as a whole, so "total" stays plain.
Class classify(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& e : EXACT_NAMES) {
    if (lower == e.name) return e.kind;
  }
  const std::string_view n = lower;
  if (n.ends_with("_address") || n.ends_with("_email")) return RedactionKind::Address;
  if (n.ends_with("_token")) return RedactionKind::Token;
  if (n.find("password") != std::string_view::npos) return RedactionKind::Password;
  if (n.size() > 7 && n.ends_with("_subject")) return RedactionKind::Subject;
  return std::nullopt;
}

// Each address in a list gets its own pseudonym, joined by commas. A value under an address name
// in which no address is found falls through to one pseudonym for the whole, so it is not written
// in the clear.
std::string placeholder_text(Class cls, std::string_view value) {
  if (!cls) return std::string(value);
  if (*cls == RedactionKind::Address) {
    std::string joined;
    redact::for_each_address(value, [&](std::string_view address) {
      if (!joined.empty()) joined += ',';
      joined += redact::pseudonym(RedactionKind::Address, address);
    });
    if (!joined.empty()) return joined;
  }
  // Shows that the field was empty, which a pseudonym would hide.
  if (value.empty()) return "<" + std::string(redaction_label(*cls)) + ":empty>";
  return redact::pseudonym(*cls, value);
}

// Empty text is quoted so that the field reads name="" and not as a name with its value missing. A
// backslash alone does not call for quotes; it is doubled only inside quoted text.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    if (c == '"' || utf8::is_white_space(c)) return true;
  }
  return false;
}

bool escaped_by_code_point(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Remembered so that an ordinary character is copied with its original bytes, without encoding
    // it again.
    const std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    switch (c) {
      // `continue` here belongs to the for loop: it skips the copy at the loop's end, which only
      // the default case reaches.
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c == utf8::INVALID || escaped_by_code_point(c)) {
      char buf[16];
      const char32_t shown = c == utf8::INVALID ? 0xFFFD : c;
      const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(shown), 16).ptr;
      out += "\\u{";
      out.append(buf, end);
      out += '}';
      continue;
    }
    out.append(text, start, i - start);
  }
  out += '"';
}

// Serves the 128-bit types, for which std::to_string has no overload. Digits are filled in from
// the end of the buffer, which has room for the 39 that the largest value needs; the do loop makes
// 0 give "0".
template <class U>
std::string unsigned_decimal(U v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const double a = std::fabs(v);
  // Very small and very large values take the exponent form, which keeps the fixed form short
  // enough for the buffer. Zero is excepted and becomes "0.0".
  if (a != 0 && (a < 1e-4 || a >= 1e16)) {
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    // "1.5e+16" -> "1.5e16", "1e-07" -> "1e-7".
    std::string s(buf, end);
    const auto e = s.find('e');
    std::string exp = s.substr(e + 1);
    std::string sign;
    if (exp[0] == '+' || exp[0] == '-') {
      if (exp[0] == '-') sign = "-";
      exp.erase(0, 1);
    }
    // Drops leading zeros but keeps at least one digit: "07" becomes "7".
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return s.substr(0, e + 1) + sign + exp;
  }
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  std::string s(buf, end);
  // Keeps a whole number recognizable as floating point: 3 is written "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

struct ValueText {
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(double v) const { return float_text(v); }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(int128 v) const {
    if (v >= 0) return unsigned_decimal(static_cast<uint128>(v));
    // Negated in unsigned arithmetic, because the lowest int128 has no positive counterpart and
    // would overflow. For -5 the subtraction wraps round to 5.
    return "-" + unsigned_decimal(static_cast<uint128>(0) - static_cast<uint128>(v));
  }
  std::string operator()(uint128 v) const { return unsigned_decimal(v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(std::string_view v) const { return std::string(v); }
  std::string operator()(Bytes v) const {
    std::string out = "[";
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(v.data[i]);
    }
    return out + "]";
  }
  std::string operator()(ErrorText v) const { return std::string(v.text); }
};

// A value within LOG_FIELD_BYTES. A longer one is scrubbed before the cut, so that no part of a
// registered secret or a pattern is left behind where the cut falls.
std::string within_field_limit(std::string_view value) {
  if (value.size() <= LOG_FIELD_BYTES) return std::string(value);
  std::string scrubbed = redact_text(value);
  // Scrubbing may already have shortened the value enough, and then nothing is cut.
  if (scrubbed.size() <= LOG_FIELD_BYTES) return scrubbed;
  std::string out(utf8::cut(scrubbed, LOG_FIELD_BYTES));
  // Added after the cut, so the result can exceed LOG_FIELD_BYTES by the length of the mark.
  out += LOG_CUT_MARK;
  return out;
}

// Only `value` is lower-cased, so `word` must be given in lower case.
bool equals_ignoring_ascii_case(const char* value, std::string_view word) {
  if (std::strlen(value) != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool is_own_target(std::string_view target) {
  return target.starts_with("mail_core") || target.starts_with("mail_api") || target.starts_with("mail_ffi") ||
         target.starts_with("kestrelwing");
}

// Null and unknown words both give Info, which is why "info" needs no entry in the table. Case is
// ignored, so "DEBUG" gives Debug.
Level own_level_from(const char* kw_log) {
  if (kw_log == nullptr) return Level::Info;
  static constexpr std::pair<std::string_view, Level> WORDS[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"warn", Level::Warn}, {"error", Level::Error}};
  for (const auto& [word, level] : WORDS) {
    if (equals_ignoring_ascii_case(kw_log, word)) return level;
  }
  return Level::Info;
}

std::string value_text(const Value& value) { return std::visit(ValueText{}, value.storage()); }

void redact_field(LogFieldVisitor& visitor, std::string_view name, std::string_view value) {
  // A field of this name replaces the event's message instead of joining the fields. It is not
  // classified; the scrub in render_line() still covers it.
  if (name == "message") {
    visitor.message = within_field_limit(value);
    return;
  }
  // A placeholder is short, except one per address of a long list.
  const Class cls = classify(name);
  const std::string text = cls ? within_field_limit(placeholder_text(cls, value)) : within_field_limit(value);
  visitor.fields += ' ';
  visitor.fields += name;
  visitor.fields += '=';
  if (needs_quotes(text)) {
    append_quoted(visitor.fields, text);
  } else {
    visitor.fields += text;
  }
}

bool writing_on_this_thread() { return writing; }
// Only a caller that got true may call leave_writing(); otherwise a nested call would clear the
// flag of the outer one.
bool enter_writing() {
  if (writing) return false;
  writing = true;
  return true;
}
void leave_writing() { writing = false; }

std::string render_line(std::int64_t now_ms, Level level, std::string_view target, std::string_view message,
                        std::string_view fields) {
  std::string line;
  line.reserve(32 + target.size() + message.size() + fields.size());
  char time[24];
  time::format_utc_ms(now_ms, time);
  line.append(time, sizeof time);
  line += ' ';
  const std::string_view word = level_word(level);
  line += word;
  // Pads to the width of the longest level word, so the targets line up: "INFO" gets one space,
  // "ERROR" none.
  line.append(5 - word.size(), ' ');
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += fields;
  // Scrubbed as a whole, so that text spanning message and fields is seen together, and before
  // line breaks are replaced, so that the patterns meet the original characters.
  const std::string scrubbed = redact_text(line);
  std::string out;
  out.reserve(scrubbed.size() + 1);
  for (const char c : scrubbed) {
    // One event must stay one line in the file, so breaks inside it become a visible mark; "\r\n"
    // gives two.
    if (c == '\r' || c == '\n') {
      out += " \u23CE ";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

LogSubscriber::LogSubscriber(Level own_threshold, std::shared_ptr<LogFile> file)
    : own_threshold_(own_threshold), file_(std::move(file)) {}

// The configured level applies to the program's own targets only; others are held to Warn even
// when it is Trace.
Level LogSubscriber::threshold(std::string_view target) const {
  return is_own_target(target) ? own_threshold_ : Level::Warn;
}

// Uses the same test as enabled(), so the answer cached in a callsite agrees with the one given
// for each event.
bool LogSubscriber::callsite_interest(Level level, std::string_view target) { return level >= threshold(target); }
bool LogSubscriber::enabled(Level level, std::string_view target) { return level >= threshold(target); }

void LogSubscriber::write_event(const Event& event) {
  // An event logged from inside the work below is dropped; it could otherwise recurse without end
  // or re-enter LogFile::append() while its mutex is held.
  if (!enter_writing()) return;
  // Clears the flag on every way out, exceptions included. It is created only after
  // enter_writing() succeeded, so a dropped event leaves the outer flag set.
  struct Leave {
    ~Leave() { leave_writing(); }
  } leave;
  try {
    LogFieldVisitor visitor;
    visitor.message = within_field_limit(event.message);
    for (const Field& field : event.fields) {
      if (field.value.empty()) continue;
      redact_field(visitor, field.name, value_text(field.value));
    }
    // The line is complete before append() takes its lock, so threads wait for each other only
    // during the file work.
    file_->append(
        render_line(time::now_ms(), event.callsite.level, event.callsite.target, visitor.message, visitor.fields));
  } catch (...) {
    // Logging never fails its caller: a line that cannot be built (out of memory) is lost.
  }
}

}  // namespace kw::log
