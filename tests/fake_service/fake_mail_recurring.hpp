// When the fake service's recurring sends go out: the next times of a rule (frequency daily,
// weekly, every_30_days or month_end; weekday 1 Monday … 7 Sunday; time "HH:MM" in the rule's
// IANA zone; startsOn "YYYY-MM-DD"; businessDaysOnly moves weekend sends to the Friday before,
// never before the start day), as the service schedules them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw::test {

// The next `count` send times of the rule strictly after `after_ms` (Unix ms); none when the rule
// does not read.
std::vector<std::int64_t> recurring_times(const nlohmann::json& rule, std::int64_t after_ms, int count);

// The service's one-line description of the rule ("Every Monday at 09:00"); empty when it does not read.
std::string recurring_summary(const nlohmann::json& rule);

}  // namespace kw::test
