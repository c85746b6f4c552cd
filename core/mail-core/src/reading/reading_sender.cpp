// The sender-check block: the failure chip and the sentence the reading view shows.
#include <array>

#include "reading/reading.hpp"

namespace kw::reading {
namespace {

// Turns the SPF, DKIM, DMARC and spam verdicts into at most one failure chip and finds the
// sentence that goes with it. `sender_check_view` gets the chip from `auth_fail_chip`, which tests
// each verdict with `is_fail`: ASCII case is ignored, so `FAIL` counts, while a missing verdict or
// `softfail` does not. The chip's text is the key into `CHIP_NOTES`, so both places must spell it
// alike.
bool is_fail(const std::optional<std::string>& verdict) {
  if (!verdict || verdict->size() != 4) return false;
  constexpr std::string_view FAIL = "fail";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*verdict)[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != FAIL[i]) return false;
  }
  return true;
}

struct ChipNote {
  std::string_view chip;
  std::string_view note;
};
constexpr std::array<ChipNote, 4> CHIP_NOTES{{
    {"SPF fail", "The server that sent this is not allowed to send for the domain (SPF failed)"},
    {"DKIM fail", "The message's signature did not verify (DKIM failed)"},
    {"DMARC fail", "The sender's domain did not authorise this message (DMARC failed)"},
    {"Spam", "Marked as spam by the receiving check"},
}};

}  // namespace

// The first failure in this order wins: when DMARC and SPF both failed, only `DMARC fail` is
// returned.
std::optional<std::string> auth_fail_chip(const std::optional<std::string>& spf, const std::optional<std::string>& dkim,
                                          const std::optional<std::string>& dmarc,
                                          const std::optional<std::string>& spam) {
  if (is_fail(dmarc)) return "DMARC fail";
  if (is_fail(spf)) return "SPF fail";
  if (is_fail(dkim)) return "DKIM fail";
  if (is_fail(spam)) return "Spam";
  return std::nullopt;
}

std::optional<SenderCheckView> sender_check_view(const api::MessageDetail& detail) {
  if (!detail.authentication) return std::nullopt;
  const api::Authentication& auth = *detail.authentication;
  SenderCheckView view{.summary = auth.summary,
                       .fail_chip = auth_fail_chip(auth.spf, auth.dkim, auth.dmarc, auth.spam)};
  if (!view.fail_chip) {
    // Reached only when no verdict failed; even then just the exact summary `passed` counts as ok.
    view.ok = auth.summary == "passed";
    view.note = view.ok ? "SPF, DKIM and DMARC passed" : "Not every sender check could confirm this message";
    return view;
  }
  for (const auto& [chip, note] : CHIP_NOTES) {
    if (chip == *view.fail_chip) view.note = note;
  }
  return view;
}

}  // namespace kw::reading
