// One account's live event stream: opening it, reading its events, acting on them, and the
// back-off between connections.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "kw_base/utf8.hpp"
#include "live/live.hpp"
#include "live/live_internal.hpp"
#include "mail_api/events.hpp"
#include "sync/sync.hpp"
#include "view/view.hpp"

namespace kw::live {
namespace {

// The most a non-stream answer's body is read for its error: what the service says fits well
// within it.
constexpr std::size_t MAX_ERROR_BODY = 1 << 20;

api::ServiceError events_unsupported(std::uint16_t status) {
  api::ServiceError error;
  error.kind = ErrorKind::Refused;
  error.code = "events_unsupported";
  error.message = "This Kestrelwing does not offer live updates.";
  error.status = status;
  return error;
}

bool is_event_stream(const api::AnswerHead& head) {
  static constexpr std::string_view TYPE = "text/event-stream";
  const auto type = head.text_header("content-type");
  return head.success() && type && type->size() >= TYPE.size() && type->substr(0, TYPE.size()) == TYPE;
}

// The body's pieces, read one at a time on a thread of their own when the stream task asks for
// the next: the task waits for it against its idle deadline on the engine's clock, and nothing is
// read while the task is busy with what came before. Dropping the reader cancels a read in flight.
class PieceReader {
 public:
  using Piece = api::ServiceResult<std::optional<std::string>>;

  explicit PieceReader(api::BodyStream body)
      : body_(std::move(body)), thread_(rt::start_thread("live-read", [this](std::stop_token stop) { run(stop); })) {}
  ~PieceReader() {
    thread_.request_stop();
    thread_.join();
  }
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // The next piece; none when `deadline_mono_ms` passes or `stop` comes first.
  std::optional<Piece> next(std::int64_t deadline_mono_ms, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (!asked_) {
      asked_ = true;
      cv_.notify_all();
    }
    time::clock().wait_until(lock, cv_, deadline_mono_ms, stop, [&] { return piece_.has_value(); });
    if (!piece_) return std::nullopt;
    auto out = std::move(*piece_);
    piece_.reset();
    asked_ = false;
    return out;
  }

 private:
  void run(const std::stop_token& stop) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return asked_ && !piece_; })) return;
      }
      auto piece = body_.next(stop);
      const bool last = !piece || !*piece;
      {
        std::lock_guard lock(mu_);
        piece_ = std::move(piece);
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  api::BodyStream body_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool asked_ = false;
  std::optional<Piece> piece_;
  std::jthread thread_;  // last: it stops and joins before the members it uses go
};

enum class End { Clean, Unsupported, Failed, Stopped };

// The passes the events of one read ask for, each folder once, in the order first asked. Events
// that come while a pass runs wait unread and arrive together in the next read, so a flood of
// them costs one following pass per folder, not one pass each.
class PassesAsked {
 public:
  void ask(std::string_view folder) {
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.emplace_back(folder);
  }
  // Runs them; a pass's failure is its own business (it logs and reports it).
  void run(Engine& engine, const std::string& account_id, const std::stop_token& stop) {
    for (const auto& folder : folders_) {
      if (stop.stop_requested()) break;
      (void)sync::sync_folder(engine, account_id, folder, stop);
    }
    folders_.clear();
  }

 private:
  std::vector<std::string> folders_;
};

// Acts on one event, noting the passes it asks for; false when the event ends the connection
// ("session_ended").
bool handle(Engine& engine, const std::string& account_id, const StreamEvent& event, std::int64_t& idle_ms,
            PassesAsked& passes) {
  const Json& data = event.data;
  if (event.name == "ready") {
    if (data.is_object()) {
      if (auto beat = data.find("heartbeatMs"); beat != data.end() && beat->is_number_unsigned()) {
        const auto ms = beat->get<std::uint64_t>();
        idle_ms = ms >= static_cast<std::uint64_t>(MAX_IDLE_MS / 3) ? MAX_IDLE_MS
                                                                    : std::max<std::int64_t>(MIN_IDLE_MS, 3 * ms);
      }
    }
    set_connected(engine, account_id, true);
    passes.ask("inbox");
  } else if (event.name == "message.received") {
    if (!data.is_object()) return true;
    const auto id = data.find("id");
    if (id == data.end() || !id->is_string()) return true;
    const auto named = data.find("folder");
    const std::string folder = named != data.end() && named->is_string() ? named->get<std::string>() : "inbox";
    if (folder == "inbox") {
      passes.ask(folder);
    } else {
      const ViewState view = view::current(engine);
      if (view.folder == folder && (!view.account_id || *view.account_id == account_id)) passes.ask(folder);
    }
  } else if (event.name == "session_ended") {
    return false;
  }
  return true;
}

// One connection, from the back-off wait to its end.
End connect(Engine& engine, const std::string& account_id, const std::stop_token& stop) {
  auto opened = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return open_event_stream(engine.api(), token, stop); }, stop);
  if (stop.stop_requested()) return End::Stopped;
  if (!opened) return opened.error().code == "events_unsupported" ? End::Unsupported : End::Failed;

  PieceReader reader(std::move(opened->body));
  EventStreamParser parser;
  PassesAsked passes;
  std::int64_t idle_ms = DEFAULT_IDLE_MS;
  std::int64_t deadline = time::saturating_add(time::mono_ms(), idle_ms);
  for (;;) {
    auto piece = reader.next(deadline, stop);
    if (stop.stop_requested()) return End::Stopped;
    if (!piece) return End::Clean;  // the idle deadline passed
    if (!*piece) return End::Failed;
    if (!**piece) return End::Clean;  // the body ended
    bool ended = false;
    const auto events = parser.feed(***piece);
    for (const auto& event : events) {
      if (!handle(engine, account_id, event, idle_ms, passes)) {
        ended = true;
        break;
      }
    }
    passes.run(engine, account_id, stop);
    if (ended) return End::Failed;
    if (stop.stop_requested()) return End::Stopped;
    if (!events.empty()) deadline = time::saturating_add(time::mono_ms(), idle_ms);
    if (parser.overflowed()) return End::Failed;
  }
}

}  // namespace

api::ServiceResult<api::StreamAnswer> open_event_stream(const api::ApiClient& client, std::string_view token,
                                                        std::stop_token stop) {
  auto opened = api::events(client, token, stop);
  if (!opened || is_event_stream(opened->head)) return opened;
  const auto& head = opened->head;
  std::optional<std::uint64_t> retry_ms;
  if (auto value = head.text_header("retry-after")) retry_ms = api::parse_retry_after(*value);
  std::string body;
  while (body.size() < MAX_ERROR_BODY) {
    auto piece = opened->body.next(stop);
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    body += **piece;
  }
  if (head.status == 404 || head.success()) return std::unexpected(events_unsupported(head.status));
  return std::unexpected(api::ServiceError::from_status(head.status, body, retry_ms));
}

void follow_event_stream(Engine& engine, const std::string& account_id, std::stop_token stop) {
  std::uint32_t failures = 0;
  while (!stop.stop_requested()) {
    const End end = connect(engine, account_id, stop);
    if (end == End::Stopped) return;
    set_connected(engine, account_id, false);
    const std::int64_t base = base_delay_ms(engine);
    std::int64_t delay = 0;
    switch (end) {
      case End::Failed: {
        failures = std::min(failures + 1, MAX_STREAM_FAILURES);
        const std::int64_t stepped = std::min<std::int64_t>(base << (failures - 1), MAX_RECONNECT_MS);
        delay = static_cast<std::int64_t>(sync::jitter(static_cast<std::uint64_t>(std::max<std::int64_t>(stepped, 0))));
        break;
      }
      case End::Clean:
        failures = 0;
        delay = static_cast<std::int64_t>(sync::jitter(static_cast<std::uint64_t>(std::max<std::int64_t>(base, 0))));
        break;
      case End::Unsupported: delay = UNSUPPORTED_WAIT_MS; break;
      case End::Stopped: return;
    }
    (void)time::sleep_for(std::max<std::int64_t>(delay, 1), stop);
  }
}

// ---- The event-stream format

std::vector<StreamEvent> EventStreamParser::feed(std::string_view bytes) {
  std::vector<StreamEvent> out;
  if (overflowed_) return out;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n', start)) {
    std::string_view text(buffer_.data() + start, lf - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (auto event = line(utf8::lossy(text))) out.push_back(std::move(*event));
    start = lf + 1;
  }
  buffer_.erase(0, start);
  if (buffer_.size() + pending_bytes_ > MAX_EVENT_BYTES) overflowed_ = true;
  return out;
}

std::optional<StreamEvent> EventStreamParser::line(std::string_view text) {
  if (text.empty()) {
    if (data_.empty() && name_.empty()) return std::nullopt;
    StreamEvent event{name_.empty() ? "message" : name_, Json()};
    if (!data_.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += data_[i];
      }
      event.data = json::parse(joined).value_or(Json());
    }
    name_.clear();
    data_.clear();
    pending_bytes_ = 0;
    return event;
  }
  if (text.front() == ':') return std::nullopt;
  const auto colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    data_.emplace_back(value);
    pending_bytes_ += value.size() + 1;
  } else if (field == "event") {
    name_ = value;
  }
  return std::nullopt;
}

}  // namespace kw::live
