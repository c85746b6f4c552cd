// The fake service's schedule of recurring sends. Zone offsets come from ICU; a wall time the
// clocks skip is read with the offset from before the change, one they pass twice is the later.
#include "fake_mail_recurring.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include "fake_common.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// Days since 1970-01-01 of a real "YYYY-MM-DD".
std::optional<std::int64_t> day_of(const std::string& text) {
  int y = 0, m = 0, d = 0;
  char rest = 0;
  // The trailing %c matches only when something follows the day, which makes the count 4 and
  // refuses the text; the length check refuses "2025-3-8".
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // Refuses days the calendar lacks, such as 2025-02-30.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// Day 0 was a Thursday: (0 + 3) % 7 + 1 is 4. The added 7 keeps days before 1970 in range.
int weekday_of(std::int64_t day) { return static_cast<int>(((day + 3) % 7 + 7) % 7) + 1; }  // 1 Monday … 7 Sunday
bool weekend(std::int64_t day) { return weekday_of(day) >= 6; }
std::int64_t working_day(std::int64_t day) {
  const int w = weekday_of(day);
  return w == 6 ? day - 1 : w == 7 ? day - 2 : day;
}

std::int64_t last_of_month(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
  const std::chrono::year_month_day_last last{ymd.year(), std::chrono::month_day_last(ymd.month())};
  return std::chrono::sys_days(last).time_since_epoch().count();
}

// Owns the ICU zone and converts both ways: offset takes a UTC instant, wall finds the instant of
// a local time.
struct Zone {
  std::unique_ptr<icu::TimeZone> tz;
  std::int64_t offset(std::int64_t instant) const {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz->getOffset(static_cast<UDate>(instant), false, raw, dst, status);
    return U_SUCCESS(status) ? static_cast<std::int64_t>(raw) + dst : 0;
  }
  std::int64_t wall(std::int64_t day, int minutes) const {
    // r is the wall time read as if it were UTC. The offsets a day either side cover a clock
    // change, and a candidate counts only if it maps back to r. For 02:30 in Berlin on 2025-10-26,
    // 00:30Z and 01:30Z both do, and the later wins.
    const std::int64_t r = day * fake::DAY_MS + minutes * 60'000LL;
    const std::int64_t before = offset(r - fake::DAY_MS), after = offset(r + fake::DAY_MS);
    std::optional<std::int64_t> found;
    for (const std::int64_t c : {r - before, r - after}) {
      if (c + offset(c) == r && (!found || c > *found)) found = c;
    }
    // New York's 02:30 on 2025-03-09 has no match, so the earlier offset of -5 hours gives 07:30Z,
    // which is 03:30 there.
    return found.value_or(r - before);
  }
};

std::optional<Zone> zone_of(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
  icu::UnicodeString id;
  tz->getID(id);
  // ICU returns its unknown zone, not null, for a name it does not have.
  if (id == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return std::nullopt;
  return Zone{std::move(tz)};
}

}  // namespace

std::vector<std::int64_t> recurring_times(const json& rule, std::int64_t after_ms, int count) {
  std::vector<std::int64_t> out;
  if (!rule.is_object() || count <= 0) return out;
  const std::string frequency = fake::text_or(rule, "frequency");
  const auto start = day_of(fake::text_or(rule, "startsOn"));
  const auto zone = zone_of(fake::text_or(rule, "timezone"));
  int h = 0, m = 0;
  char rest = 0;
  const std::string time = fake::text_or(rule, "time");
  if (!start || !zone || time.size() != 5 || std::sscanf(time.c_str(), "%2d:%2d%c", &h, &m, &rest) != 2 || h > 23 ||
      m > 59 || h < 0 || m < 0)
    return out;
  const bool working = rule.value("businessDaysOnly", false) == true;
  int weekday = 1;
  if (const auto w = rule.find("weekday"); w != rule.end() && w->is_number_integer()) weekday = w->get<int>();
  if (frequency == "weekly" && (weekday < 1 || weekday > 7)) return out;

  const std::int64_t s = *start;
  // The local day of after_ms less three is an early starting point; take drops times that are not
  // after after_ms.
  const std::int64_t f = (after_ms + zone->offset(after_ms)) / fake::DAY_MS - 3;
  const std::int64_t b = std::max(s, f);
  // The move to Friday stops at the start day.
  const auto adjust = [&](std::int64_t d) { return working ? std::max(working_day(d), s) : d; };
  const auto take = [&](std::int64_t day) {
    // Bounds the search, so a rule that starts more than 4000 days after f yields nothing.
    if (day > f + 4000) return false;
    const std::int64_t at = zone->wall(day, h * 60 + m);
    if (at > after_ms && (out.empty() || at > out.back())) out.push_back(at);
    return static_cast<int>(out.size()) < count;
  };
  if (frequency == "daily") {
    // Weekends are skipped here; moving them would land on a Friday that already has its send.
    for (std::int64_t d = b;; ++d)
      if ((!working || !weekend(d)) && !take(d)) break;
  } else if (frequency == "weekly") {
    std::int64_t d = b;
    while (weekday_of(d) != weekday) ++d;
    // Steps from the unadjusted day, so a move to Friday does not shift later weeks.
    for (;; d += 7)
      if (!take(adjust(d))) break;
  } else if (frequency == "every_30_days") {
    // Jumps close to b in whole periods, less one as a margin: 95 days after the start, k is 2.
    const std::int64_t k = std::max<std::int64_t>(0, (b - s) / 30 - 1);
    for (std::int64_t d = s + 30 * k;; d += 30) {
      const std::int64_t a = adjust(d);
      if ((a >= f || d >= f) && !take(a)) break;
    }
  } else if (frequency == "month_end") {
    for (std::int64_t last = last_of_month(std::max(b - 3, s));; last = last_of_month(last + 1)) {
      // 31 May 2025 is a Saturday, so on working days it becomes 30 May.
      if (last >= s && !take(adjust(last))) break;
    }
  }
  return out;
}

// An absent weekday reads as Monday, as in recurring_times.
std::string recurring_summary(const json& rule) {
  static constexpr const char* DAYS[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  const std::string at = fake::text_or(rule, "time");
  const bool working = rule.value("businessDaysOnly", false) == true;
  const std::string frequency = fake::text_or(rule, "frequency");
  if (frequency == "daily") return (working ? "Every weekday at " : "Every day at ") + at;
  if (frequency == "weekly") {
    const auto w = rule.find("weekday");
    const int day = w != rule.end() && w->is_number_integer() ? w->get<int>() : 1;
    return day >= 1 && day <= 7 ? std::string("Every ") + DAYS[day - 1] + " at " + at : std::string();
  }
  if (frequency == "every_30_days") return "Every 30 days at " + at;
  if (frequency == "month_end")
    return (working ? "Last working day of every month at " : "Last day of every month at ") + at;
  return {};
}

}  // namespace kw::test
