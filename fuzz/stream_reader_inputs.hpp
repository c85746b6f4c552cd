// How the stream-reader fuzz target turns fuzz bytes into calls of the readers of what a part
// answer and the event stream bring, shared with the unit test that replays its corpus
// (fuzz/corpus/stream_reader). The first byte picks the reader, the rest is its input; each run
// checks what must hold of any input and gives the first rule broken ("" when none).
//
//   0  the event stream: the input fed whole and again in pieces cut where its bytes say, which
//      must give the same events; every event named, its data a JSON value or nothing
//   1  a part's head: its Content-Type read as the part's type, and the media type a data URL of
//      it may carry, which must be none or a raster image's plain type/subtype of token
//      characters (it is spliced into HTML)
//   2  a part's file name and id as the part cache names its file, which must stay one plain
//      file name in the message's folder
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "live/live.hpp"
#include "mail_api/client.hpp"
#include "mail_api/parts.hpp"
#include "reading/reading.hpp"

namespace kw::fuzz {

// Pieces end after each byte 0x01 of the input (kept in the stream: it is an ordinary byte to
// the parser), so the fuzzer chooses where the transport splits the body.
inline std::string check_event_stream(std::string_view body) {
  live::EventStreamParser whole;
  const auto at_once = whole.feed(body);
  live::EventStreamParser pieces;
  std::vector<live::StreamEvent> in_pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '\x01') {
      const std::size_t end = i == body.size() ? i : i + 1;
      for (auto& event : pieces.feed(body.substr(start, end - start))) in_pieces.push_back(std::move(event));
      start = end;
    }
  }
  for (const auto& event : at_once) {
    if (event.name.empty()) return "an event without a name";
    if (event.data.is_discarded()) return "an event whose data is a discarded value";
  }
  // A piece can pass the bound where the whole text, read to its end, does not.
  if (whole.overflowed() || pieces.overflowed()) return "";
  return at_once == in_pieces ? "" : "the pieces give other events than the whole";
}

inline bool is_token_text(std::string_view text) {
  constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    SPECIALS.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

inline std::string check_part_head(std::string_view value) {
  api::AnswerHead head;
  head.status = 200;
  head.headers.emplace_back("content-type", std::string(value));
  const std::string type = api::part_content_type(head);
  if (type != value && type != "application/octet-stream")
    return "the part's type is neither its header nor the default";
  if (type == value && !api::is_visible_ascii(value)) return "a header that is not visible ASCII kept as the type";
  const auto media = reading::embeddable_image_type(type);
  if (!media) return "";
  const auto slash = media->find('/');
  if (slash == std::string::npos || !is_token_text(media->substr(0, slash)) ||
      !is_token_text(media->substr(slash + 1))) {
    return "a data URL media type that is not type/subtype";
  }
  if (!media->starts_with("image/") || media->find("svg") != std::string_view::npos) {
    return "a data URL media type that is not a raster image";
  }
  return "";
}

// "<part id>\n<file name>".
inline std::string check_part_name(std::string_view input) {
  const auto cut = input.find('\n');
  const std::string_view part_id = input.substr(0, cut);
  const std::string_view filename = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const std::filesystem::path folder = std::filesystem::path("/data") / "parts" / "acc" / "msg";
  const auto path = reading::part_cache_path("/data", "acc", "msg", part_id, filename);
  if (path.parent_path() != folder) return "the part's file lies outside its message's folder";
  const std::string name = path.filename().string();
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return "a file name with a / or NUL";
  if (name == "." || name == "..") return "a file name that names a folder";
  return "";
}

inline std::string read_stream_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  using Check = std::string (*)(std::string_view);
  static constexpr std::array<Check, 3> checks = {check_event_stream, check_part_head, check_part_name};
  return checks[data[0] % checks.size()](rest);
}

}  // namespace kw::fuzz
