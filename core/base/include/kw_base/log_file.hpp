// The receiving end of the logging facade: the subscriber that filters events per target, the
// field visitor that renders and scrubs fields, and the log file with its rotation.
//
// A line is: UTC time with milliseconds, the level padded to five characters, the target, ": ",
// the message, then " name=value" per field; the whole line passes `redact_text`, and line breaks
// become " ⏎ ", so one event is always one line of mail.log.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kw_base/log.hpp"

namespace kw::log {

inline constexpr std::uint64_t LOG_ROTATE_BYTES = 1048576;
// The most bytes of one field's value (the message among them) a line keeps; a longer value is
// scrubbed whole, cut at a character boundary within this many bytes and marked LOG_CUT_MARK, so
// one event can never write a line far past the rotation size.
inline constexpr std::size_t LOG_FIELD_BYTES = 8192;
inline constexpr std::string_view LOG_CUT_MARK = "\u2026(cut)";

// The program's own targets: byte prefixes "mail_core", "mail_api", "mail_ffi", "kestrelwing".
bool is_own_target(std::string_view target);

// The own-target threshold for a value of KW_LOG (nullptr: unset): "trace", "debug", "warn" and
// "error" in any ASCII letter case, INFO for anything else.
Level own_level_from(const char* kw_log);

// The one writer of mail.log, rotating at LOG_ROTATE_BYTES to mail.log.1 and mail.log.2.
class LogFile {
 public:
  explicit LogFile(std::filesystem::path dir);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // mail.log for n = 0, else mail.log.<n>.
  static std::filesystem::path path(const std::filesystem::path& dir, unsigned n);

  // Appends one whole line; never fails (a line that cannot be written is lost).
  void append(std::string_view line);

  const std::filesystem::path& dir() const { return dir_; }

  // Runs `fn` with the writer's lock held: no append or rotation happens meanwhile.
  template <class F>
  auto with_lock(F&& fn) {
    std::lock_guard lock(mu_);
    return fn();
  }

  // The descriptor of the open file (-1: none), for the fatal-signal handler, which writes its
  // line with write(2) because it may not take the lock.
  int current_fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  void open_locked();

  const std::filesystem::path dir_;
  std::mutex mu_;
  std::atomic<int> fd_{-1};
  std::uint64_t written_ = 0;
};

// One event's fields, rendered: the message (replaced by a field named "message") and the text
// of " name=value" pairs.
struct LogFieldVisitor {
  std::string message;
  std::string fields;
};

// The value text of a field (floats shortest with a fractional digit, bytes as [1, 2], ...).
std::string value_text(const Value& value);

// Classifies the field by its name, writes a placeholder for personal data or secrets and the
// value in clear otherwise (cut at LOG_FIELD_BYTES), quoted where needed.
void redact_field(LogFieldVisitor& visitor, std::string_view name, std::string_view value_text);

// True while the calling thread writes a log line (or a crash handler works on it).
bool writing_on_this_thread();
// Sets the flag; false when it was set already.
bool enter_writing();
void leave_writing();

class LogSubscriber final : public Subscriber {
 public:
  LogSubscriber(Level own_threshold, std::shared_ptr<LogFile> file);

  bool callsite_interest(Level level, std::string_view target) override;
  bool enabled(Level level, std::string_view target) override;
  void write_event(const Event& event) override;

  const std::shared_ptr<LogFile>& file() const { return file_; }

 private:
  Level threshold(std::string_view target) const;

  Level own_threshold_;
  std::shared_ptr<LogFile> file_;
};

// The finished line for an event (time, level, target, message, fields), scrubbed, with line
// breaks marked and a final line feed.
std::string render_line(std::int64_t now_ms, Level level, std::string_view target, std::string_view message,
                        std::string_view fields);

}  // namespace kw::log
