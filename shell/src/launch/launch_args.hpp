// What a launch hands the running application: the Pollenroom flag, mailto: and
// "kestrelwing-mail:" links, and the deep-link component that takes a launch's one link. Kept
// apart from GTK so the rules are tested as tables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::shell {

// A Pollenroom argument: "--pollenroom", or "--pollenroom=" with a route (maybe empty).
struct PollenroomArg {
  std::optional<std::string> route;
  bool operator==(const PollenroomArg&) const = default;
};
// Exact and case-sensitive; a text that is not UTF-8 is no Pollenroom argument.
std::optional<PollenroomArg> parse_pollenroom_arg(std::string_view arg);
// The first Pollenroom argument of a launch's list.
std::optional<PollenroomArg> scan_launch_args(const std::vector<std::string>& args);

// A link the page is handed: its first 7 bytes are "mailto:" or its first 17 are
// "kestrelwing-mail:", ASCII letters in either case; the text must be UTF-8.
bool is_link_arg(std::string_view text);

// A text as a URL in its normalised form (the scheme in small letters, escapes kept); none when
// it is not UTF-8 or no absolute URL.
std::optional<std::string> normalised_url(std::string_view text);

// The payload of "deep-link://new-url": a JSON array of URL texts, each normalised; none when it
// is not such an array or any element fails.
std::optional<std::vector<std::string>> deep_link_payload_urls(std::string_view payload_json);

// The deep-link component: the desktop's links of the configured schemes. Its launch rule takes
// a launch whose only argument after the program is a URL of one of those schemes: that URL
// becomes the current list and every listener hears it as "deep-link://new-url" (a JSON array).
// Main thread only.
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // The rule over one launch's arguments after the program; true when it took the link.
  bool take_launch(const std::vector<std::string>& args);
  void listen(std::function<void(const std::string& payload_json)> listener);
  const std::vector<std::string>& current() const { return current_; }
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
  std::vector<std::function<void(const std::string&)>> listeners_;
};

}  // namespace kw::shell
