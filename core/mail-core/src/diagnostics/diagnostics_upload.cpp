// Uploading crash records to the crash service, through the service client's transport.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/regex.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/client.hpp"

namespace kw::diagnostics {
namespace {

// Turns stored crash records into event envelopes and posts them to the service named by the
// KW_DIAGNOSTICS_DSN environment variable. upload_crash_reports runs a pass on the calling thread,
// while upload_task and upload_after_delay start a detached thread; all three end in run_pass,
// which holds one mutex throughout. A pass parses the address, skips records that lack consent or
// were already sent, and posts the rest one by one. crash_envelope wraps the JSON from
// crash_event, whose stack frames come from frames_of. An accepted record is written back as sent,
// and the first failure ends the pass.
constexpr std::int64_t UPLOAD_TIMEOUT_MS = 20'000;
// Slept on the upload thread before the pass starts, so the caller of upload_after_delay does not
// wait.
constexpr std::int64_t UPLOAD_DELAY_MS = 5'000;
// The crash service answers with a small JSON object; a longer answer is no answer.
constexpr std::uint64_t UPLOAD_ANSWER_LIMIT = 1 << 20;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Returns a view into the argument, which must outlive it. For "  a b " the first and last kept
// positions are 2 and 4, so three characters remain; the inner space stays.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Groups 1.. of the first match of `pattern` in `line` (an unset or empty group gives none), or
// none when it does not match.
std::optional<std::vector<std::optional<std::string>>> match(const regex::Pattern& pattern, std::string_view line,
                                                             int groups) {
  // Holds a begin and end offset for the whole match and for each group, so 12 slots allow at most
  // five groups, which script_frame uses in full. A pattern with more groups needs a larger array.
  std::size_t g[12] = {};
  std::size_t begin = 0, end = 0;
  if (!pattern.find(line, 0, begin, end, g, groups + 1)) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  for (int i = 1; i <= groups; ++i) {
    if (g[2 * i + 1] > g[2 * i])
      out.emplace_back(std::string(line.substr(g[2 * i], g[2 * i + 1] - g[2 * i])));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

// Gives 0 for missing text, for a character that is not a digit and for overflow, so a bad line
// number never stops a report.
std::uint64_t number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while a 6 returns 0.
    if (v > (UINT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

nlohmann::json frames_of(std::string_view raw) {
  // Names cut from this text go into JSON strings, and dump() throws on invalid UTF-8, so bad
  // bytes are replaced first.
  const std::string backtrace = utf8::lossy(raw);
  static const regex::Pattern native_frame(R"(^\s*\d+:\s+(.+)$)", true);
  static const regex::Pattern native_at(R"(^\s+at\s+(.+?):(\d+)(?::(\d+))?\s*$)", true);
  static const regex::Pattern script_frame(R"(^\s*(?:at\s+)?(?:(.*?)\s*\(|(.*?)@)?([^\s()]+?):(\d+):(\d+)\)?\s*$)",
                                           true);

  std::vector<std::string> lines;
  // The bound is inclusive, so text ending in a newline yields one last empty line. None of the
  // patterns matches an empty line, so it adds no frame.
  for (std::size_t start = 0; start <= backtrace.size();) {
    auto end = backtrace.find('\n', start);
    if (end == std::string_view::npos) end = backtrace.size();
    std::string_view line = std::string_view(backtrace).substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  // The layout is decided for the whole text before any line is parsed. A native location such as
  // "at src/a.cpp:12:5" would also match script_frame, so judging line by line could turn it into
  // a frame of its own.
  bool native = false;
  for (const auto& line : lines) native = native || match(native_frame, line, 1).has_value();

  nlohmann::json frames = nlohmann::json::array();
  for (const auto& line : lines) {
    if (native) {
      if (auto at = match(native_at, line, 3)) {
        // A location line describes the function line before it, so it fills in the last frame;
        // one that comes before any frame is dropped. This relies on the order of the text, so the
        // reversal has to wait until the loop is done.
        if (!frames.empty()) {
          frames.back()["filename"] = (*at)[0].value_or("");
          frames.back()["lineno"] = number((*at)[1]);
        }
      } else if (auto frame = match(native_frame, line, 1)) {
        const std::string function(trim((*frame)[0].value_or("")));
        const bool in_app = function.starts_with("mail_") || function.starts_with("kestrelwing");
        frames.push_back({{"function", function}, {"in_app", in_app}});
      }
    } else if (auto m = match(script_frame, line, 5)) {
      std::string function = "?";
      if ((*m)[0])
        function = *(*m)[0];
      else if ((*m)[1])
        function = *(*m)[1];
      frames.push_back({{"function", function},
                        {"filename", (*m)[2].value_or("")},
                        {"lineno", number((*m)[3])},
                        {"colno", number((*m)[4])},
                        {"in_app", true}});
    }
  }
  // Outermost call first, the failing frame last.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::mutex& pass_mutex() {
  static std::mutex mu;
  return mu;
}

// POSTs one envelope; the status, or none without an answer.
std::optional<long> post_envelope(const api::ApiClient& client, const std::string& endpoint, const std::string& auth,
                                  std::string body, std::stop_token stop) {
  auto request = client.outside_request(api::Method::Post, endpoint);
  request.header("x-sentry-auth", auth)
      .body(std::move(body), "application/x-sentry-envelope")
      .timeout_ms(UPLOAD_TIMEOUT_MS)
      .max_answer_bytes(UPLOAD_ANSWER_LIMIT);
  auto answer = client.fetch(std::move(request), stop);
  if (!answer) return std::nullopt;
  // Any HTTP status counts as an answer here, error codes included; run_pass decides what it
  // means.
  return answer->head.status;
}

void run_pass(const api::ApiClient& client, const std::filesystem::path& logs_dir, std::stop_token stop) {
  // Passes run one at a time, so a record is never sent twice.
  std::lock_guard serial(pass_mutex());
  // Read after the mutex is taken, so a pass that had to wait acts on the current settings and
  // sends nothing if sharing was turned off meanwhile.
  auto dsn_text = crash_service_dsn();
  if (!dsn_text || !sharing_enabled()) return;
  auto dsn = parse_dsn(*dsn_text);
  if (!dsn) {
    KW_WARN(LOG_TARGET, "crash service address is not a valid DSN; nothing sent");
    return;
  }
  const std::string endpoint = dsn->envelope_endpoint();
  // Listing under the mutex lets this pass see the sent marks written by the one before it.
  for (auto& [file, record] : list_crash_records(logs_dir)) {
    // Consent is stored with each record, so a record without it is skipped even when sharing is
    // on now.
    if (!record.consent || record.sent) continue;
    using namespace std::chrono;
    const auto now_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // The version is the one stored in the record, so a report sent after an update still names
    // the app that crashed.
    const std::string auth = fmt::format("Sentry sentry_version=7, sentry_client=kestrelwing-mail/{}, sentry_key={}",
                                         record.app_version, dsn->public_key);
    auto status = post_envelope(client, endpoint, auth, crash_envelope(record, now_ns), stop);
    // Stopping at the first silence limits the wait: ten records at 20 seconds each could
    // otherwise hold the mutex for over three minutes. The remaining records stay unsent for a
    // later pass.
    if (!status) {
      KW_WARN(LOG_TARGET, "crash service unreachable; reports kept for next launch");
      return;
    }
    // A 202 carries on with the next record, while a 429 ends the pass and leaves this record and
    // the later ones unsent.
    if (*status < 200 || *status > 299) {
      KW_WARN(LOG_TARGET, "crash service refused a report", {"status", *status});
      return;
    }
    // Set only after a 2xx answer, so a record whose upload failed or was cut off stays eligible.
    record.sent = true;
    (void)write_crash_record(logs_dir, record);
    KW_INFO(LOG_TARGET, "crash report sent", {"crash", std::string_view(record.id).substr(0, 8)});
  }
}

// Passes run on threads of their own that nobody waits for: a pass still running at exit ends
// with the process. Each holds the client it sends with.
void spawn_pass(std::shared_ptr<const api::ApiClient> client, const std::filesystem::path& logs_dir,
                std::int64_t delay_ms) {
  // The thread can outlive the caller, so the lambda owns its copy of the path and a share of the
  // client. run_pass gets an empty stop token, so nothing cancels a pass early.
  rt::start_thread("crash-upload", [client = std::move(client), logs_dir, delay_ms](std::stop_token) {
    if (delay_ms > 0) time::sleep_for(delay_ms);
    run_pass(*client, logs_dir, {});
  }).detach();
}

}  // namespace

// Reads the environment on each call and treats a blank value as unset. The text is returned
// untrimmed; parse_dsn does the trimming.
std::optional<std::string> crash_service_dsn() {
  const char* value = std::getenv("KW_DIAGNOSTICS_DSN");
  if (value == nullptr || blank(value)) return std::nullopt;
  return std::string(value);
}

// With prefix "/base" and project "42" the path becomes "/base/api/42/envelope/". The user part of
// the DSN is left out, as the key travels in the auth header.
std::string Dsn::envelope_endpoint() const {
  return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme, host, port ? ":" + *port : "", path_prefix, project_id);
}

// Gives none unless scheme, host, a non-empty user and a project id are all present. The user part
// becomes the public key.
std::optional<Dsn> parse_dsn(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  const std::string trimmed(trim(text));
  std::optional<Dsn> out;
  // The flag lets libcurl parse a scheme it has no support for, so passing this step does not mean
  // the address can be reached.
  if (curl_url_set(url, CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // Copies each part and frees libcurl's string at once, so the result does not depend on the
    // handle released below.
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
      char* value = nullptr;
      if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
      std::string s(value);
      curl_free(value);
      return s;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    auto user = part(CURLUPART_USER);
    // A port equal to the scheme's default is reported as absent, so an explicit 443 on https does
    // not appear in the endpoint.
    auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    auto path = part(CURLUPART_PATH).value_or("");
    // The last slash separates prefix from project id: "/base/42" gives "/base" and "42", and
    // "/42" gives an empty prefix. A path ending in a slash has no id and is rejected.
    const auto slash = path.rfind('/');
    if (scheme && host && user && !user->empty() && slash != std::string::npos && slash + 1 < path.size()) {
      out = Dsn{*scheme, *host, port, *user, path.substr(0, slash), path.substr(slash + 1)};
    }
  }
  curl_url_cleanup(url);
  return out;
}

nlohmann::json crash_event(const CrashRecord& r) {
  // Every kind other than "panic" is reported as a JavaScript error of level "error".
  const bool panic = r.kind == "panic";
  nlohmann::json exception_value = {{"type", panic ? "panic" : "UiError"},
                                    {"value", r.message},
                                    {"stacktrace", {{"frames", frames_of(r.backtrace)}}}};
  // In nlohmann's brace syntax a list made up of string-led pairs becomes an object, hence the
  // doubled braces around single pairs and the explicit array() for the exception values. The
  // record's time is in milliseconds, so 1500 is sent as 1.5 seconds.
  return nlohmann::json{
      {"event_id", r.id},
      {"timestamp", static_cast<double>(r.at) / 1000.0},
      {"platform", panic ? "native" : "javascript"},
      {"level", panic ? "fatal" : "error"},
      {"logger", "kestrelwing-mail"},
      {"release", "kestrelwing-mail@" + r.app_version},
      {"tags",
       {{"kind", r.kind},
        {"source", json::or_null(r.source)},
        {"engine", r.engine_version},
        {"os", r.os},
        {"arch", r.arch}}},
      {"contexts",
       {{"os", {{"name", r.os}}}, {"device", {{"arch", r.arch}}}, {"app", {{"app_version", r.app_version}}}}},
      {"exception", {{"values", nlohmann::json::array({exception_value})}}},
      {"extra",
       {{"location", json::or_null(r.location)}, {"thread", json::or_null(r.thread)}, {"backtrace", r.backtrace}}},
  };
}

std::string crash_envelope(const CrashRecord& record, std::int64_t sent_at_unix_ns) {
  // Rounds towards minus infinity, so that nanos stays between 0 and 999,999,999. For -1 ns secs
  // is -1 and nanos 999,999,999; plain division would give 0 and leave -1 for the unsigned cast.
  const std::int64_t secs =
      sent_at_unix_ns >= 0 ? sent_at_unix_ns / 1'000'000'000 : (sent_at_unix_ns - 999'999'999) / 1'000'000'000;
  const auto nanos = static_cast<std::uint32_t>(sent_at_unix_ns - secs * 1'000'000'000);
  std::string sent_at = time::rfc3339_text({secs, nanos});
  // Swaps just the last character, so it depends on rfc3339_text ending in a one-letter UTC mark.
  sent_at.replace(sent_at.size() - 1, 1, "+00:00");
  const nlohmann::json header = {{"event_id", record.id}, {"sent_at", sent_at}};
  // The envelope is read line by line: header, item header, event. dump() without indentation
  // escapes line breaks inside strings, so each part stays on one line. Redacting the finished
  // text covers all three.
  return redact_text(fmt::format("{}\n{{\"type\":\"event\"}}\n{}\n", header.dump(), crash_event(record).dump()));
}

// Blocks until the pass ends, including any wait for a pass already running.
void upload_crash_reports(const api::ApiClient& client, const std::filesystem::path& logs_dir) {
  run_pass(client, logs_dir, {});
}

void upload_after_delay(std::shared_ptr<const api::ApiClient> client, const std::filesystem::path& logs_dir) {
  spawn_pass(std::move(client), logs_dir, UPLOAD_DELAY_MS);
}

void upload_task(std::shared_ptr<const api::ApiClient> client, const std::filesystem::path& logs_dir) {
  spawn_pass(std::move(client), logs_dir, 0);
}

}  // namespace kw::diagnostics
