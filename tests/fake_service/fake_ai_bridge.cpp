/*
 * Serves the bridge's HTTP routes with canned JSON and scripted event streams. Handlers are
 * registered through `route`, which wraps them with the Host check and the CORS headers, so each
 * handler holds only its own answer. An assist request becomes a list of complete event lines,
 * `stream` alters the end of that list as scripted, and a writer thread feeds it in small chunks
 * to an answer returned at once. Handlers and setters reach the pairing, version, timing and
 * ending fields under `mu_`.
 */
#include "fake_ai_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "fake_workspace.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

bool asks(const std::string& lower_message, std::string_view word) {
  return lower_message.find(word) != std::string::npos;
}

// "localhost" or "127.0.0.1", with or without a port (any letter case).
bool loopback_host(std::string_view host) {
  // The last colon marks the port: "localhost:1430" splits into "localhost" and "1430", while
  // "localhost:" is refused for its empty port and "[::1]" because "1]" is not all digits.
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    host = host.substr(0, colon);
  }
  // The whole name has to match, so "localhost.evil.test" fails where a prefix test would let it
  // through.
  const std::string name = ws_lower(host);
  return name == "localhost" || name == "127.0.0.1";
}

// A loopback page (either scheme, any port) or the desktop's own pages.
bool loopback_origin(std::string_view origin) {
  if (origin == "kw-app://localhost") return true;
  for (const std::string_view scheme : {"http://", "https://"}) {
    // What follows the scheme must be just a host and an optional port; a trailing slash or path
    // makes the name or the port fail to match.
    if (origin.starts_with(scheme)) return loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace

std::string json_text(const json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  // A member that is null, a number or anything else but a string counts as absent, since
  // `get<std::string>` would throw on it.
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// `dump` without an indent writes one line and escapes line feeds inside strings, so the one added
// here is the only raw line feed and a reader can split on it.
std::string ndjson_line(const json& event) { return event.dump() + "\n"; }

std::vector<std::string> cut_stream(const std::vector<std::string>& lines, std::size_t size) {
  std::string all;
  for (const auto& line : lines) all += line;
  std::vector<std::string> out;
  // `size` must be above zero, or `at` would never advance. The last chunk holds what is left: 16
  // bytes cut by 7 give 7, 7 and 2, and no bytes give no chunks.
  for (std::size_t at = 0; at < all.size(); at += size) out.push_back(all.substr(at, size));
  return out;
}

std::vector<std::string> fake_company_assist_lines(const json& context, std::string_view message,
                                                   std::string_view provider, std::string_view model, bool enrich) {
  const json company = context.is_object() && context.contains("company") ? context["company"] : json::object();
  const std::string name = json_text(company, "name", "the company");
  const std::string domain = json_text(company, "domain", "example.test");
  const std::string m = ws_lower(message);
  // Eight events come before the result, in a fixed order that tests index: each `tool` is closed
  // by a `tool_end` with the same id, one succeeding and one failing, and the reply below mentions
  // that same 404.
  std::vector<std::string> lines = {
      ndjson_line({{"type", "status"}, {"text", "Reading " + domain}}),
      ndjson_line({{"type", "thinking"}, {"tokens", 120}}),
      ndjson_line({{"type", "tool"}, {"id", "t1"}, {"name", "Reading /"}, {"input", "https://" + domain + "/"}}),
      ndjson_line({{"type", "tool_end"}, {"id", "t1"}, {"ok", true}, {"note", "HTTP 200"}}),
      ndjson_line({{"type", "thinking"}, {"tokens", 480}}),
      ndjson_line(
          {{"type", "tool"}, {"id", "t2"}, {"name", "Reading /about"}, {"input", "https://" + domain + "/about"}}),
      ndjson_line({{"type", "tool_end"}, {"id", "t2"}, {"ok", false}, {"note", "HTTP 404"}}),
      ndjson_line({{"type", "progress"}, {"chars", 1234}}),
  };
  json result = {
      {"type", "result"},
      {"reply", "I read the homepage of " + name + " — /about answered 404, so the rest comes from the homepage."},
      {"patch",
       {{"what", name + " designs and sells handmade paper goods — notebooks, cards and wrapping."},
        {"city", "Porto"},
        {"founded", "2014"}}},
      {"dropped", json::array({{{"field", "teamSize"}, {"reason", "No page stated it."}}})},
      {"pages", json::array({"/"})},
      {"provider", provider},
      {"model", model},
      {"durationMs", 1834.4}};
  // `enrich` adds every extra whatever the message says; otherwise the words decide, so "Find
  // their logo" adds `logo` and leaves `people`, `social` and `categories` out.
  if (enrich || asks(m, "people") || asks(m, "contact")) {
    result["people"] = json::array({{{"name", "Rita Sousa"}, {"email", "rita@" + domain}, {"phone", nullptr}}});
  }
  if (enrich || asks(m, "logo"))
    result["logo"] = {{"url", "https://" + domain + "/logo.png"}, {"hint", "Found in the header"}};
  if (enrich || asks(m, "social")) {
    result["social"] = json::array(
        {{{"network", "instagram"}, {"url", "https://www.instagram.com/" + domain}, {"foundOn", "/"}, {"id", "so1"}}});
  }
  if (enrich || asks(m, "categor")) result["categories"] = {{"ecommerce", 72}, {"manufacturing", 41}, {"services", 12}};
  // An enrichment names the pages it read, which the service counts when it stores the run.
  if (enrich) result["sources"] = result["pages"];
  // The result has to stay last, because `stream` drops or trims the last line to script its
  // endings.
  lines.push_back(ndjson_line(result));
  return lines;
}

std::vector<std::string> fake_email_assist_lines(const json& context, std::string_view message,
                                                 std::string_view model) {
  const json recipients =
      context.is_object() && context.contains("recipients") ? context["recipients"] : json::object();
  // `value` throws on anything but an object, hence the check; without a total the status line
  // speaks of 0 people.
  const auto total = recipients.is_object() ? recipients.value("total", 0) : 0;
  return {
      ndjson_line({{"type", "status"}, {"text", "Writing for " + std::to_string(total) + " people"}}),
      ndjson_line({{"type", "thinking"}, {"tokens", 200}}),
      ndjson_line({{"type", "progress"}, {"chars", 640}}),
      ndjson_line({{"type", "result"},
                   {"reply", "Here is a draft for: " + std::string(message)},
                   {"subject", "A quick idea for {{company.name|your team}}"},
                   {"body",
                    "Hi {{contact.first_name|there}},\n\nI saw what {{company.name|your team}} does in "
                    "{{company.city|your city}} — could our offer help?\n\nBest"},
                   {"model", model},
                   {"durationMs", 2100},
                   {"warnings", json::array({"Some people have no city: the fallback is used."})},
                   {"fixed", json::array({"Added a fallback to {{company.city}}."})}}),
  };
}

FakeAiBridge::FakeAiBridge(int port) : service_(port) {
  route("GET", "/ping", [this](const FakeRequest&) {
    std::lock_guard lock(mu_);
    return fake::json({{"paired", paired_}, {"version", version_}});
  });
  route("POST", "/pair", [this](const FakeRequest&) {
    std::lock_guard lock(mu_);
    // A denial is used up by the one request that meets it. `paired_` is cleared here again
    // because `set_paired(true)` may have run since `deny`.
    if (deny_next_) {
      deny_next_ = false;
      paired_ = false;
      return fake::error(403, "denied", "The answer in the terminal was no.").slow(pair_delay_ms_);
    }
    paired_ = true;
    return fake::json({{"paired", true}}).slow(pair_delay_ms_);
  });
  route("GET", "/providers", [this](const FakeRequest&) {
    std::lock_guard lock(mu_);
    const json claude = {
        {"id", "claude"},
        {"label", "Claude"},
        {"installed", true},
        {"defaultModel", "sonnet"},
        {"models", json::array({{{"id", "sonnet"}, {"label", "Sonnet"}, {"note", "Fast and capable"}},
                                {{"id", "opus"}, {"label", "Opus"}, {"note", "Slower, most careful"}}})}};
    const json codex = {{"id", "codex"}, {"label", "Codex"}, {"installed", false}, {"models", json::array()}};
    return fake::json(
        {{"bridge", {{"version", version_}, {"machine", "fake-desk"}}}, {"providers", json::array({claude, codex})}});
  });
  route("POST", "/opening-line", [](const FakeRequest& request) {
    const json body = request.json();
    const json facts = body.is_object() ? body.value("facts", json::object()) : json::object();
    const std::string company = json_text(facts, "company", json_text(facts, "companyName", "your team"));
    return fake::json({{"line", "Loved what " + company + " shipped this spring."},
                       {"provider", json_text(body, "provider", "claude")},
                       {"model", json_text(body, "model", "sonnet")}});
  });
  route("POST", "/company-assist", [this](const FakeRequest& request) {
    const json body = request.json();
    const json context = body.is_object() ? body.value("context", json::object()) : json::object();
    // The mode is read from inside `context`, not from the top of the body; a missing context or
    // mode means a plain assist.
    const bool enrich = json_text(context, "mode") == "enrich";
    return stream(fake_company_assist_lines(context, json_text(body, "message"), json_text(body, "provider", "claude"),
                                            json_text(body, "model", "sonnet"), enrich));
  });
  route("POST", "/email-assist", [this](const FakeRequest& request) {
    const json body = request.json();
    return stream(fake_email_assist_lines(body.is_object() ? body.value("context", json::object()) : json::object(),
                                          json_text(body, "message"), json_text(body, "model", "sonnet")));
  });
}

FakeAiBridge::~FakeAiBridge() {
  // The order matters: a handler still running could add a writer, so the service stops first.
  // Clearing then asks each `jthread` to stop and joins it, which does not deadlock on the lock
  // because writers never take `mu_`.
  service_.stop();
  std::lock_guard lock(mu_);
  writers_.clear();  // joins
}

void FakeAiBridge::route(const std::string& method, const std::string& path, FakeHandler handler) {
  service_.on("OPTIONS", path, [this](const FakeRequest& request) { return with_cors(request, fake::status(204)); });
  service_.on(method, path, [this, handler = std::move(handler)](const FakeRequest& request) {
    // A missing Host counts as empty and is refused like a foreign one. The refusal skips
    // `with_cors`, so even a page with an allowed origin gets no CORS header on it.
    if (!loopback_host(request.header("host").value_or(""))) {
      return fake::error(403, "forbidden_host", "The bridge answers only on this computer's loopback names.");
    }
    return with_cors(request, handler(request));
  });
}

FakeAnswer FakeAiBridge::with_cors(const FakeRequest& request, FakeAnswer answer) const {
  const auto origin = request.header("origin");
  // Another origin still gets the answer itself, only without the headers, and the browser then
  // keeps it from the page. A request without an Origin passes through the same way.
  if (!origin || !loopback_origin(*origin)) return answer;
  answer.header("Access-Control-Allow-Origin", *origin).header("Vary", "Origin");
  if (request.method == "OPTIONS") {
    answer.header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        .header("Access-Control-Allow-Headers", "Content-Type")
        .header("Access-Control-Max-Age", "600");
    if (request.header("access-control-request-private-network")) {
      answer.header("Access-Control-Allow-Private-Network", "true");
    }
  }
  return answer;
}

FakeAnswer FakeAiBridge::stream(std::vector<std::string> lines) {
  std::lock_guard lock(mu_);
  // Taking the ending and resetting it in one step under the lock gives it to exactly one stream.
  const Ending ending = std::exchange(ending_, Ending::Normal);
  switch (ending) {
    case Ending::Normal: break;
    // Both builders put the result last, so this removes just that and the stream closes after
    // `progress`.
    case Ending::NoResult: lines.pop_back(); break;
    case Ending::ErrorLine:
      lines.push_back(ndjson_line({{"type", "error"}, {"message", "The AI stopped halfway."}, {"code", "ai_error"}}));
      break;
    case Ending::NoFinalLineFeed: lines.back().pop_back(); break;
  }
  FakeAnswer answer = fake::status(200, {}, "application/x-ndjson");
  answer.stream = std::make_shared<FakeStream>();
  // 7 bytes a chunk: every line and most multi-byte characters are cut somewhere.
  writers_.emplace_back(
      [stream = answer.stream, chunks = cut_stream(lines, 7), pause = pause_ms_](std::stop_token stop) {
        for (const auto& chunk : chunks) {
          if (stop.stop_requested()) break;
          stream->write(chunk);
          std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        // Closing also after an early stop tells the reader that no more will come.
        stream->close();
      });
  return answer;
}

void FakeAiBridge::deny() {
  std::lock_guard lock(mu_);
  deny_next_ = true;
  paired_ = false;
}

void FakeAiBridge::set_version(int version) {
  std::lock_guard lock(mu_);
  version_ = version;
}

void FakeAiBridge::set_paired(bool paired) {
  std::lock_guard lock(mu_);
  // A pending denial is left alone: after `deny`, setting this to true still leaves the next
  // `/pair` refused.
  paired_ = paired;
}

bool FakeAiBridge::paired() const {
  std::lock_guard lock(mu_);
  return paired_;
}

void FakeAiBridge::set_pair_delay_ms(std::int64_t ms) {
  std::lock_guard lock(mu_);
  pair_delay_ms_ = ms;
}

void FakeAiBridge::set_pause_ms(std::int64_t ms) {
  std::lock_guard lock(mu_);
  pause_ms_ = ms;
}

void FakeAiBridge::set_ending(Ending ending) {
  std::lock_guard lock(mu_);
  ending_ = ending;
}

}  // namespace kw::test
