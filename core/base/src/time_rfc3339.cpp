// Reading RFC 3339 date-times (the one parser of the service's time texts) and writing every
// UTC time text of the program.
#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "kw_base/time.hpp"

namespace kw::time {
namespace {

constexpr std::string_view INVALID = "input contains invalid characters";
constexpr std::string_view TOO_SHORT = "premature end of input";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view TRAILING = "trailing input";

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The first second of year 0000 and the first past year 9999, in UTC.
constexpr std::int64_t FIRST_FOUR_DIGIT_SECOND = days_from_civil(0, 1, 1) * 86400;
constexpr std::int64_t PAST_FOUR_DIGIT_SECONDS = days_from_civil(10000, 1, 1) * 86400;

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The civil date and time of Unix seconds (proleptic Gregorian calendar). Pure arithmetic, no
// allocation: the crash handlers' time stamps come through here too.
constexpr CivilTime civil_from_seconds(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) rem += 86400, --days;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

// Seconds of Unix milliseconds, rounded towards the past.
constexpr std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : (ms - 999) / 1000; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Reads left to right and keeps the first fault: once one is found every later read is a no-op,
// so the grammar below reads as a plain sequence and is checked once at the end.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::string_view fault() const { return fault_; }
  bool ok() const { return fault_.empty(); }
  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(char c) const { return ok() && !at_end() && text_[pos_] == c; }
  bool next_is_digit() const { return ok() && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  char take() { return text_[pos_++]; }
  void fail_with(std::string_view fault) {
    if (ok()) fault_ = fault;
  }

  // Exactly `width` decimal digits.
  unsigned digits(std::size_t width) {
    unsigned out = 0;
    for (std::size_t i = 0; i < width && ok(); ++i) {
      if (at_end())
        fail_with(TOO_SHORT);
      else if (!next_is_digit())
        fail_with(INVALID);
      else
        out = out * 10 + static_cast<unsigned>(take() - '0');
    }
    return out;
  }

  // One character out of `allowed`; returns it (0 after a fault).
  char one_of(std::string_view allowed) {
    if (!ok()) return 0;
    if (at_end()) {
      fail_with(TOO_SHORT);
      return 0;
    }
    if (allowed.find(text_[pos_]) == std::string_view::npos) {
      fail_with(INVALID);
      return 0;
    }
    return take();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view fault_;
};

// The year: four digits, or with `Years::Signed` also a sign and four to nine digits.
std::int64_t read_year(Cursor& in, Years years) {
  if (years == Years::Signed && (in.next_is('+') || in.next_is('-'))) {
    const bool negative = in.take() == '-';
    std::int64_t year = in.digits(4);
    for (int extra = 0; extra < 5 && in.next_is_digit(); ++extra) year = year * 10 + (in.take() - '0');
    return negative ? -year : year;
  }
  return in.digits(4);
}

}  // namespace

Result<UtcInstant> parse_rfc3339(std::string_view text, Years years) {
  Cursor in(text);
  const std::int64_t year = read_year(in, years);
  in.one_of("-");
  const unsigned month = in.digits(2);
  in.one_of("-");
  const unsigned day = in.digits(2);
  in.one_of("Tt ");
  const unsigned hour = in.digits(2);
  in.one_of(":");
  const unsigned minute = in.digits(2);
  in.one_of(":");
  const unsigned second = in.digits(2);

  std::uint32_t nanos = 0;
  if (in.next_is('.')) {
    in.take();
    int count = 0;
    for (; in.next_is_digit(); ++count) {
      const auto digit = static_cast<std::uint32_t>(in.take() - '0');
      if (count < 9) nanos = nanos * 10 + digit;
    }
    if (count == 0) in.fail_with(in.at_end() ? TOO_SHORT : INVALID);
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  const char zone = in.one_of("Zz+-");
  if (zone == '+' || zone == '-') {
    const unsigned oh = in.digits(2);
    in.one_of(":");
    const unsigned om = in.digits(2);
    if (in.ok() && (oh > 23 || om > 59)) in.fail_with(OUT_OF_RANGE);
    offset_seconds = (zone == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  if (in.ok() && !in.at_end()) in.fail_with(TRAILING);
  if (in.ok() && (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
                  second > 60)) {
    in.fail_with(OUT_OF_RANGE);
  }
  if (!in.ok()) {
    ApiError error = ApiError::data(in.fault());
    error.detail = std::string(in.fault());
    return fail(std::move(error));
  }
  const std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  const UtcInstant instant{local - offset_seconds, nanos};
  // A service time must be one the program can write back as it came: in UTC within the four-digit
  // years (an offset or a leap second can carry a text past either end).
  if (years == Years::FourDigits &&
      (instant.seconds < FIRST_FOUR_DIGIT_SECOND || instant.seconds >= PAST_FOUR_DIGIT_SECONDS)) {
    ApiError error = ApiError::data(OUT_OF_RANGE);
    error.detail = std::string(OUT_OF_RANGE);
    return fail(std::move(error));
  }
  return instant;
}

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return fail(t.error());
  return t->unix_ms();
}

std::string rfc3339_text(UtcInstant instant) {
  const CivilTime t = civil_from_seconds(instant.seconds);
  std::string out = t.year >= 0 && t.year <= 9999 ? fmt::format("{:04}", t.year) : fmt::format("{:+05}", t.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", t.month, t.day, t.hour, t.minute, t.second);
  if (const std::uint32_t ns = instant.nanos % 1'000'000'000; ns != 0) {
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      out += fmt::format(".{:06}", ns / 1'000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

void format_utc_ms(std::int64_t ms, char out[24]) {
  const std::int64_t secs = floor_seconds(ms);
  const std::int64_t milli = ms - secs * 1000;
  const CivilTime t = civil_from_seconds(secs);
  auto put = [&](int at, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, t.year, 4);
  out[4] = '-';
  put(5, t.month, 2);
  out[7] = '-';
  put(8, t.day, 2);
  out[10] = 'T';
  put(11, t.hour, 2);
  out[13] = ':';
  put(14, t.minute, 2);
  out[16] = ':';
  put(17, t.second, 2);
  out[19] = '.';
  put(20, milli, 3);
  out[23] = 'Z';
}

std::string utc_ms_text(std::int64_t ms) {
  char buf[24];
  format_utc_ms(ms, buf);
  return std::string(buf, sizeof buf);
}

std::string utc_seconds_text(std::int64_t ms) { return rfc3339_text({floor_seconds(ms), 0}); }

std::string utc_file_stamp(std::int64_t ms) {
  const CivilTime t = civil_from_seconds(floor_seconds(ms));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace kw::time
