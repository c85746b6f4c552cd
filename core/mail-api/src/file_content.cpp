/*
 * Downloads a mailbox file as a stream and works out its name from the Content-Disposition header.
 * file_content opens the answer and looks at the status first: a failure is read into memory for
 * its message, while a success hands over the unread body with its type, name and length. The name
 * comes from disposition_filename, which splits the header into parameters and prefers the
 * extended form.
 */
#include "mail_api/file_content.hpp"

#include <utility>
#include <vector>

#include "kw_base/log.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/parts.hpp"
#include "mail_api/request.hpp"

namespace kw::api {
namespace {

// The most bytes of an error answer's body that are read for its message.
constexpr std::size_t ERROR_BODY_LIMIT = 1 << 20;

struct Parameter {
  std::string name;   // trimmed, ASCII letters lowered
  std::string value;  // trimmed
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parameters of a Content-Disposition value in order, the disposition type left out.
std::vector<Parameter> disposition_parameters(std::string_view header) {
  // Walks the header once, byte by byte. In attachment; filename="a;b.txt" the first segment is
  // dropped as the type, and the quoted ";" stays part of the value a;b.txt.
  std::vector<Parameter> out;
  bool first = true;
  std::string name;
  std::string value;
  bool has_eq = false;
  bool quoted = false;
  bool after_quote = false;
  const auto end_segment = [&] {
    // A segment without "=" is dropped as well, and the flags are reset so that nothing leaks into
    // the next one.
    if (!first && has_eq) {
      out.push_back({lower_ascii(utf8::trim_white_space(name)), std::string(utf8::trim_white_space(value))});
    }
    first = false;
    name.clear();
    value.clear();
    has_eq = quoted = after_quote = false;
  };
  for (std::size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if (quoted) {
      if (c == '\\') {
        // A backslash takes the next character literally, so \" adds a quote without closing the
        // value.
        if (i + 1 < header.size()) value.push_back(header[++i]);
      } else if (c == '"') {
        quoted = false;
        after_quote = true;
      } else {
        value.push_back(c);
      }
    } else if (c == ';') {
      end_segment();
    } else if (after_quote) {
      // What follows a closing quote up to the next ";" is dropped.
    } else if (!has_eq) {
      if (c == '=') {
        has_eq = true;
      } else {
        name.push_back(c);
      }
    } else if (c == '"' && utf8::trim_white_space(value).empty()) {
      // Drops white space collected before the opening quote. A quote later in an unquoted value
      // is an ordinary character.
      value.clear();
      quoted = true;
    } else {
      value.push_back(c);
    }
  }
  // The last parameter has no ";" after it, so it is stored here.
  end_segment();
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name of an extended "filename*" value, or none when it is refused.
std::optional<std::string> extended_name(std::string_view value) {
  std::string_view encoded = value;
  // In UTF-8''na%C3%AFve.txt the charset is checked in any letter case and the rest is decoded. A
  // value without '' is decoded whole.
  if (const auto at = value.find("''"); at != std::string_view::npos) {
    if (lower_ascii(value.substr(0, at)) != "utf-8") return std::nullopt;
    encoded = value.substr(at + 2);
  }
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Two hex digits must follow: %C3 gives 12 * 16 + 3 = 195. Otherwise the "%" is kept as it
    // stands, as in "50%".
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(encoded[i]);
  }
  if (decoded.empty() || utf8::repair(decoded)) return std::nullopt;  // empty, or not UTF-8
  return decoded;
}

}  // namespace

std::optional<std::string> disposition_filename(std::string_view header) {
  if (!is_visible_ascii(header)) return std::nullopt;
  const auto parameters = disposition_parameters(header);
  for (const auto& p : parameters) {
    if (p.name != "filename*" || p.value.empty()) continue;
    if (auto name = extended_name(p.value)) return name;
    // A refused extended name ends this search, and the plain filename below is tried instead.
    break;
  }
  for (const auto& p : parameters) {
    if (p.name == "filename" && !p.value.empty()) return p.value;
  }
  return std::nullopt;
}

ServiceResult<FileDownload> file_content(const ApiClient& client, std::string_view token, std::string_view id,
                                         std::stop_token stop) {
  auto request = client.stream_request(Method::Get, fill_path("/mailbox/files/{}/content", {id}), token);
  request.timeout_ms(FILE_DOWNLOAD_TIMEOUT_MS);
  auto answer = client.open(std::move(request), stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const AnswerHead& head = answer->head;
  KW_DEBUG(LOG_TARGET, "request", {"path", FILE_CONTENT_LOG_PATH}, {"status", head.status});
  if (!head.success()) {
    std::optional<std::uint64_t> retry_after;
    if (const auto value = head.header("retry-after")) retry_after = parse_retry_after(*value);
    std::string body;
    // The size is checked before each chunk, so the last one may carry the body past the limit.
    while (body.size() < ERROR_BODY_LIMIT) {
      auto chunk = answer->body.next(stop);
      // A failed read is reported in place of the answer's own status.
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      if (!*chunk) break;
      body += **chunk;
    }
    return std::unexpected(ServiceError::from_status(head.status, body, retry_after));
  }
  FileDownload download;
  download.content_type = part_content_type(head);
  if (const auto disposition = head.header("content-disposition")) {
    download.filename = disposition_filename(*disposition);
  }
  download.content_length = head.content_length();
  // Moved last and still unread: the caller pulls the content from it.
  download.body = std::move(answer->body);
  return download;
}

}  // namespace kw::api
