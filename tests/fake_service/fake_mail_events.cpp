// The fake's live event stream (GET /mailbox/events) and the failures a test scripts per mailbox.
#include "fake_mail.hpp"

namespace kw::test {

void FakeMail::route_events(FakeService& fake, const std::string& prefix) {
  fake.on("GET", prefix + "/mailbox/events", [this](const FakeRequest& r) { return failed_or(r, &FakeMail::events); });
}

// Scripts one answer for every route of this mailbox that goes through failed_or. It is not used
// up by a request and stays until this is called without an answer.
void FakeMail::fail_requests(const std::string& mailbox_id, std::optional<FakeAnswer> answer) {
  std::lock_guard lock(streams_mu_);
  if (answer) {
    failures_[mailbox_id] = std::move(*answer);
  } else {
    failures_.erase(mailbox_id);
  }
}

// Gives the scripted failure or runs the route. A request without a known session skips the
// lookup, so the route itself decides how to refuse it. The lock ends with the if block, because a
// route such as events takes streams_mu_ itself.
FakeAnswer FakeMail::failed_or(const FakeRequest& request, FakeAnswer (FakeMail::*route)(const FakeRequest&)) {
  if (const std::string mailbox_id = mailbox_of_bearer(request); !mailbox_id.empty()) {
    std::lock_guard lock(streams_mu_);
    if (auto it = failures_.find(mailbox_id); it != failures_.end()) return it->second;
  }
  return (this->*route)(request);
}

FakeAnswer FakeMail::events(const FakeRequest& request) {
  const std::string mailbox_id = mailbox_of_bearer(request);
  if (mailbox_id.empty()) return fake::error(401, "unauthorized", "Sign in again.");
  std::lock_guard lock(streams_mu_);
  // Counted before the mode is looked at, so attempts answered with NotFound, Json or Stall count
  // as well. A request refused for its session or by a scripted failure does not.
  ++streams_opened_[mailbox_id];
  FakeAnswer answer;
  answer.content_type = "text/event-stream";
  // The first three modes return at once and leave no stream behind. Only the modes that break
  // reach the end, where the stream is kept for later events.
  switch (events_mode_) {
    case FakeEventsMode::NotFound: return fake::error(404, "not_found", "Not Found");
    case FakeEventsMode::Json: return fake::json({{"events", false}});
    case FakeEventsMode::Stall: return fake::status(200).slow(24 * 3'600'000);  // the head comes when the fake stops
    case FakeEventsMode::CommentsOnly:
      answer.stream = std::make_shared<FakeStream>();
      // In an event stream a line starting with a colon is a comment, so the client sees bytes
      // arrive but gets no event, not even ready.
      answer.chunks = {": hello\n\n"};
      break;
    case FakeEventsMode::Stream: {
      answer.stream = std::make_shared<FakeStream>();
      nlohmann::json ready = nlohmann::json::object();
      if (heartbeat_ms_) ready["heartbeatMs"] = *heartbeat_ms_;
      answer.chunks = {fake::sse("ready", ready.dump())};
      break;
    }
  }
  // The list and the answer share the same stream object, which is how send_raw later reaches the
  // open connection.
  streams_[mailbox_id].push_back(answer.stream);
  return answer;
}

void FakeMail::set_events_mode(FakeEventsMode mode) {
  std::lock_guard lock(streams_mu_);
  events_mode_ = mode;
}

void FakeMail::set_heartbeat_ms(std::optional<std::int64_t> ms) {
  std::lock_guard lock(streams_mu_);
  heartbeat_ms_ = ms;
}

void FakeMail::send_raw(const std::string& mailbox_id, const std::string& bytes) {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(mailbox_id);
  if (it == streams_.end()) return;
  // Closed streams are dropped here, before writing. Bytes sent while no stream is open are lost
  // and not kept for the next one.
  std::erase_if(it->second, [](const auto& s) { return s->closed(); });
  for (auto& s : it->second) s->write(bytes);
}

void FakeMail::send_event(const std::string& mailbox_id, const std::string& name, const nlohmann::json& data) {
  send_raw(mailbox_id, fake::sse(name, data.dump()));
}

void FakeMail::end_sessions(const std::string& mailbox_id, const std::string& address) {
  // The sessions are revoked before the event goes out, so a client that reacts to it at once
  // already finds its session gone.
  boxes_.revoke_sessions(address);
  send_event(mailbox_id, "session_ended", nlohmann::json::object());
}

void FakeMail::close_streams() {
  std::lock_guard lock(streams_mu_);
  for (auto& [id, list] : streams_) {
    for (auto& s : list) s->close();
    list.clear();
  }
}

std::size_t FakeMail::streams_opened(const std::string& mailbox_id) const {
  std::lock_guard lock(streams_mu_);
  auto it = streams_opened_.find(mailbox_id);
  return it == streams_opened_.end() ? 0 : it->second;
}

// Counts only the streams still open now, while streams_opened counts every attempt so far. Closed
// ones are skipped but stay in the list until the next send_raw or close_streams.
std::size_t FakeMail::open_streams(const std::string& mailbox_id) const {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(mailbox_id);
  if (it == streams_.end()) return 0;
  std::size_t n = 0;
  for (const auto& s : it->second) n += s->closed() ? 0 : 1;
  return n;
}

}  // namespace kw::test
