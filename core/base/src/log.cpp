/*
 * Passes log events to one subscriber for the whole process. Each callsite caches in `interest`
 * whether it is wanted: 0 is not asked yet, 1 no, 2 yes. evaluate() links a callsite into the
 * registry on first use, and set_default_subscriber() walks that list to renew the answers; the
 * mutex orders the two, so no callsite keeps an answer from a replaced subscriber.
 */
#include "kw_base/log.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "kw_base/rt.hpp"

namespace kw::log {
namespace {

struct Registry {
  std::mutex mu;  // registration and re-evaluation
  Callsite* head = nullptr;
  std::atomic<std::shared_ptr<Subscriber>> subscriber;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: callsites outlive static destruction
  return *r;
}

// Without a subscriber the answer is 1, not 0: the callsite counts as evaluated until a new
// subscriber renews it.
std::uint8_t interest_of(const std::shared_ptr<Subscriber>& sub, const Callsite& cs) {
  return sub && sub->callsite_interest(cs.level, cs.target) ? 2 : 1;
}

}  // namespace

std::string_view level_word(Level level) {
  static constexpr std::array<std::string_view, 5> words = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return words[static_cast<std::size_t>(level)];
}

bool Callsite::evaluate() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Read again under the lock, as another thread may have evaluated this callsite in the meantime.
  std::uint8_t current = interest.load(std::memory_order_relaxed);
  if (current == 0) {
    if (next == nullptr && r.head != this) {
      next = r.head;
      r.head = this;
    }
    current = interest_of(r.subscriber.load(), *this);
    interest.store(current, std::memory_order_relaxed);
  }
  return current == 2;
}

void set_default_subscriber(std::shared_ptr<Subscriber> subscriber) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.subscriber.store(subscriber);
  for (Callsite* cs = r.head; cs != nullptr; cs = cs->next) {
    cs->interest.store(interest_of(subscriber, *cs), std::memory_order_relaxed);
  }
}

std::shared_ptr<Subscriber> default_subscriber() { return registry().subscriber.load(); }

void dispatch(const Callsite& callsite, std::string_view message, std::initializer_list<Field> fields) {
  // The local pointer keeps the subscriber alive through the call even if it is replaced
  // meanwhile.
  auto sub = registry().subscriber.load();
  if (!sub || !sub->enabled(callsite.level, callsite.target)) return;
  sub->write_event(Event{callsite, message, std::span<const Field>(fields.begin(), fields.size())});
}

void exception_escaped(std::string_view door, std::string_view where) noexcept {
  try {
    const std::string type = rt::current_exception_type();
    KW_ERROR(LOG_TARGET, "ended by an exception", {"door", door}, {"where", where}, {"exception", type});
  } catch (...) {
    // Out of memory while naming it: the line is lost, the caller still answers.
  }
}

}  // namespace kw::log
