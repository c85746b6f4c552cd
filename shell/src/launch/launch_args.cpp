/*
 * Sorts a launch's arguments into Pollenroom flags and links, and turns link texts into normalised
 * URLs. Arguments and URL texts are checked as UTF-8 before they are compared or parsed, and a
 * refused one gives an empty result or false. normalised_url serves both the payload reader and
 * DeepLinks, which hands the accepted URL to its listeners as JSON.
 */
#include "launch/launch_args.hpp"

#include <glib.h>

#include <algorithm>

#include "kw_base/json.hpp"

namespace kw::shell {

namespace {

constexpr std::string_view FLAG = "--pollenroom";
constexpr std::string_view LINK_PREFIXES[] = {"mailto:", "kestrelwing-mail:"};

bool is_utf8(std::string_view text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

}  // namespace

std::optional<PollenroomArg> parse_pollenroom_arg(std::string_view arg) {
  if (!is_utf8(arg)) return std::nullopt;
  if (arg == FLAG) return PollenroomArg{};
  // "--pollenroom=#/a" gives the route "#/a" and "--pollenroom=" an empty route, which differs
  // from the bare flag's absent one. "--pollenroomx" falls through to none.
  if (arg.starts_with(FLAG) && arg.substr(FLAG.size()).starts_with('='))
    return PollenroomArg{std::string(arg.substr(FLAG.size() + 1))};
  return std::nullopt;
}

std::optional<PollenroomArg> scan_launch_args(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (auto parsed = parse_pollenroom_arg(arg)) return parsed;
  return std::nullopt;
}

bool is_link_arg(std::string_view text) {
  if (!is_utf8(text)) return false;
  return std::ranges::any_of(LINK_PREFIXES, [&](std::string_view prefix) {
    // The prefix is ASCII, so a match ends on a character boundary of a UTF-8 text.
    return text.size() >= prefix.size() &&
           g_ascii_strncasecmp(text.data(), prefix.data(), static_cast<gsize>(prefix.size())) == 0;
  });
}

std::optional<std::string> normalised_url(std::string_view text) {
  if (!is_utf8(text)) return std::nullopt;
  // GLib needs a terminated string. is_utf8 has already refused a text with a zero byte inside, so
  // the parser sees all of it.
  const std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  gchar* serialised = g_uri_to_string(uri);
  std::string out = serialised;
  g_free(serialised);
  g_uri_unref(uri);
  return out;
}

std::optional<std::vector<std::string>> deep_link_payload_urls(std::string_view payload_json) {
  auto parsed = json::parse(payload_json);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *parsed) {
    // One bad element refuses the whole list, so a caller never gets part of it. An empty array
    // gives an empty list.
    if (!element.is_string()) return std::nullopt;
    auto url = normalised_url(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    out.push_back(std::move(*url));
  }
  return out;
}

bool DeepLinks::take_launch(const std::vector<std::string>& args) {
  if (args.size() != 1) return false;
  auto url = normalised_url(args.front());
  if (!url) return false;
  // Normalising has put the scheme in small letters, so "MAILTO:x" is looked up as "mailto". The
  // configured schemes are compared exactly and must be in small letters too.
  const std::string scheme = url->substr(0, url->find(':'));
  if (std::ranges::find(schemes_, scheme) == schemes_.end()) return false;
  // Replaced before the listeners run, so one that calls current() already sees the new URL.
  current_ = {*url};
  const std::string payload = Json(current_).dump();
  // A listener must not call listen(): growing listeners_ would invalidate this loop.
  for (const auto& listener : listeners_) listener(payload);
  return true;
}

void DeepLinks::listen(std::function<void(const std::string& payload_json)> listener) {
  // Earlier links are not replayed; a listener added after a launch was taken has to read
  // current().
  listeners_.push_back(std::move(listener));
}

}  // namespace kw::shell
