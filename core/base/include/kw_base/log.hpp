// The structured-logging facade of the program.
//
// An event has a level, a target (the module path of the code that raised it, such as
// "mail_core::engine"), a message and named fields:
//
//   KW_INFO(LOG_TARGET, "engine opened", {"accounts", n}, {"background", on});
//
// A module names its target once, as the constant LOG_TARGET in its own namespace in its header
// (auth: "mail_core::auth"), and every log statement of the module writes LOG_TARGET.
//
// Each log statement owns a static Callsite that caches the installed subscriber's interest, so
// a statement whose level is switched off costs one load and one branch. Installing a subscriber
// re-evaluates every callsite seen before. With no subscriber installed nothing is written.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kw::log {

// The target of what the base library itself logs.
inline constexpr std::string_view LOG_TARGET = "mail_core";

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_word(Level level);

// A byte string field (written as [104, 105]).
struct Bytes {
  std::span<const std::uint8_t> data;
};
// An error value field: its display text.
struct ErrorText {
  std::string_view text;
};

// A field's value. A field whose value is empty (an absent optional) is skipped.
class Value {
 public:
  using Storage = std::variant<std::monostate, double, std::int64_t, std::uint64_t, int128, uint128, bool,
                               std::string_view, Bytes, ErrorText>;

  Value() = default;
  Value(bool v) : v_(v) {}
  template <std::floating_point F>
  Value(F v) : v_(static_cast<double>(v)) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(int128 v) : v_(v) {}
  Value(uint128 v) : v_(v) {}
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(Bytes v) : v_(v) {}
  Value(ErrorText v) : v_(v) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  Value value;
};

struct Callsite;

struct Event {
  const Callsite& callsite;
  std::string_view message;
  std::span<const Field> fields;
};

// The process-wide receiver of events.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Asked once per callsite (and again after a new subscriber is installed); false = never.
  virtual bool callsite_interest(Level level, std::string_view target) = 0;
  // Asked for every event of an interested callsite before it is written.
  virtual bool enabled(Level level, std::string_view target) = 0;
  virtual void write_event(const Event& event) = 0;
};

// Installs (or with nullptr removes) the process-wide subscriber and re-evaluates every
// callsite's cached interest.
void set_default_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> default_subscriber();

struct Callsite {
  Level level;
  std::string_view target;
  const char* file;
  int line;

  // 0: not yet asked, 1: never, 2: always.
  std::atomic<std::uint8_t> interest{0};
  Callsite* next = nullptr;  // registry of callsites seen, for re-evaluation

  bool enabled() {
    const auto i = interest.load(std::memory_order_relaxed);
    if (i == 2) return true;
    if (i == 1) return false;
    return evaluate();
  }
  bool evaluate();
};

// Hands one event of an enabled callsite to the subscriber.
void dispatch(const Callsite& callsite, std::string_view message, std::initializer_list<Field> fields);

// For the catch block of a door (call it only while an exception is being handled): logs
// "ended by an exception" at error level (target "mail_core") with the door's name, the place
// `where` within it and the exception's type, never its text (which may quote input or a
// secret). error::guard calls it.
void exception_escaped(std::string_view door, std::string_view where) noexcept;

}  // namespace kw::log

#define KW_LOG(LEVEL, TARGET, MESSAGE, ...)                                                          \
  do {                                                                                               \
    static ::kw::log::Callsite kw_log_callsite_{(LEVEL), (TARGET), __FILE__, __LINE__};              \
    if (kw_log_callsite_.enabled()) ::kw::log::dispatch(kw_log_callsite_, (MESSAGE), {__VA_ARGS__}); \
  } while (0)

#define KW_TRACE(TARGET, MESSAGE, ...) KW_LOG(::kw::log::Level::Trace, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define KW_DEBUG(TARGET, MESSAGE, ...) KW_LOG(::kw::log::Level::Debug, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define KW_INFO(TARGET, MESSAGE, ...) KW_LOG(::kw::log::Level::Info, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define KW_WARN(TARGET, MESSAGE, ...) KW_LOG(::kw::log::Level::Warn, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define KW_ERROR(TARGET, MESSAGE, ...) KW_LOG(::kw::log::Level::Error, TARGET, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
