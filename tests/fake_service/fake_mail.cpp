/*
 * Keeps mailboxes in memory and answers the message list, message detail and change feed routes
 * from them. Tests alter a mailbox through calls that take mu_ and hand over to the _locked
 * methods, which keep the message map, its indexes and the change log in step. A route handler
 * builds its whole answer under mu_, lets the mutex go, and passes the answer to answered(), where
 * a test may have asked for it to be held back or lost. Listings and the feed page with cursors of
 * different forms, so one cannot stand in for the other.
 */
#include "fake_mail.hpp"

#include <algorithm>
#include <charconv>
#include <random>
#include <ranges>
#include <string_view>
#include <vector>

#include "fake_common.hpp"
#include "fake_ids.hpp"
#include "fake_mail_box.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

constexpr std::size_t DEFAULT_PAGE = 50;
constexpr std::size_t DEFAULT_FEED_PAGE = 200;
constexpr std::size_t MAX_LIMIT = 1000;
constexpr std::size_t SNIPPET_BYTES = 140;

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "12x" leaves a rest, "+12" and " 12" do not start with a
  // digit, and a value too large for 64 bits sets ec, so each gives none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  // Unlike parse_u64 this takes a leading minus, which a page cursor needs when a message's time
  // lies before 1970.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The page size a request asks for: its "limit" (at most MAX_LIMIT), else `fallback`; none when
// the value is no number.
std::optional<std::size_t> page_size(const FakeRequest& request, std::size_t fallback) {
  const auto limit = request.query_param("limit");
  if (!limit) return fallback;
  const auto value = parse_u64(*limit);
  if (!value) return std::nullopt;
  // The minimum is taken in 64 bits before the cast, so a huge value cannot wrap: 5000 gives 1000,
  // while 0 stays 0.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*value, MAX_LIMIT));
}

// The first SNIPPET_BYTES of the body with its line breaks as blanks, never cutting a character.
std::string snippet_of(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size() && out.size() < SNIPPET_BYTES; ++i) {
    const char c = body[i];
    if (c == '\n' || c == '\r' || c == '\t') {
      // A run of line breaks and tabs leaves one blank, and none at the very start: "a\r\n\r\nb"
      // becomes "a b". Blanks already in the body are copied as they are.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string rfc3339(std::int64_t ms) {
  // Rounds down for times before 1970 too, so the rest is 0 to 999 ms: -1 gives second -1 and 999
  // ms. Plain division would give second 0 and a negative rest, which the unsigned cast below
  // would wrap.
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return time::rfc3339_text(time::UtcInstant{seconds, static_cast<std::uint32_t>((ms - seconds * 1000) * 1'000'000)});
}

json time_or_null(const std::optional<std::int64_t>& ms) { return ms ? json(rfc3339(*ms)) : json(nullptr); }

// Which messages a listing of a folder selects: the virtual folders as the service selects them,
// every other name as the folder of that name without scheduled and snoozed messages.
class FolderRule {
 public:
  // The folder name is kept as a view, so the caller's text must outlive the rule. `now` is fixed
  // here so that one listing judges every message by the same moment.
  FolderRule(std::string_view folder, std::int64_t now)
      : folder_(folder),
        now_(now),
        kind_(folder == "starred"     ? Kind::Starred
              : folder == "snoozed"   ? Kind::Snoozed
              : folder == "scheduled" ? Kind::Scheduled
              : folder == "all"       ? Kind::All
                                      : Kind::Plain) {}

  bool operator()(const FakeMessage& m) const {
    // A snooze whose time has passed counts as none, so the message is back in its plain folder
    // without any edit to it.
    const bool snoozed = m.snoozed_until && *m.snoozed_until > now_;
    switch (kind_) {
      case Kind::Starred: return m.starred && m.folder != "trash";
      case Kind::Snoozed: return m.folder == "inbox" && snoozed;
      case Kind::Scheduled: return m.folder == "drafts" && m.scheduled_at.has_value();
      case Kind::All: return true;
      case Kind::Plain: break;
    }
    // A scheduled draft therefore shows under "scheduled" and not under "drafts", and a snoozed
    // inbox message under "snoozed" and not under "inbox".
    return m.folder == folder_ && !m.scheduled_at && !snoozed;
  }

 private:
  enum class Kind { Plain, Starred, Snoozed, Scheduled, All };
  std::string_view folder_;
  std::int64_t now_;
  Kind kind_;
};

// The needle must already be lowered by the caller, since only the fields are lowered here. Case
// is ignored for A-Z alone; other letters have to match byte for byte.
bool matches_search(const FakeMessage& m, const std::string& needle) {
  if (needle.empty()) return true;
  for (const std::string* field : {&m.subject, &m.from, &m.from_name, &m.to, &m.body}) {
    if (fake::ascii_lower(*field).find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// ---- The model -----------------------------------------------------------------------------

FakeMail::FakeMail(FakeService& fake, FakeMailboxes& boxes, std::string prefix) : fake_(fake), boxes_(boxes) {
  // Cursors name the instance that issued them, so a restarted fake refuses the old ones.
  epoch_base_ = (static_cast<std::uint64_t>(std::random_device{}()) << 20) & 0xFFFFFFFFFFF00000ULL;
  fake.on("GET", prefix + "/mailbox/messages", [this](const FakeRequest& r) { return failed_or(r, &FakeMail::list); });
  fake.on("GET", prefix + "/mailbox/messages/:id",
          [this](const FakeRequest& r) { return failed_or(r, &FakeMail::detail); });
  fake.on("GET", prefix + "/mailbox/changes",
          [this](const FakeRequest& r) { return failed_or(r, &FakeMail::changes); });
  route_events(fake, prefix);
  add_address_routes(fake, prefix);
  add_change_routes(fake, prefix);
  templates_ = std::make_unique<FakeTemplates>(fake, boxes, prefix);
  add_inbox_routes(fake, prefix);
  workspace_ = std::make_unique<FakeWorkspace>(fake, boxes, prefix);
  add_part_routes(fake, prefix);
  add_outbox_routes(fake, prefix);
  add_draft_routes(fake, prefix);
  add_file_routes(fake, prefix);
}

// Releases every hold handed out, not just the pending ones: answered() takes a hold off holds_
// before blocking on it, so a request waiting there is reached through all_holds_. The list is
// copied so that the releases happen without mu_.
FakeMail::~FakeMail() {
  std::vector<std::shared_ptr<FakeHold>> holds;
  {
    std::lock_guard lock(mu_);
    holds = all_holds_;
  }
  for (auto& h : holds) h->release();
  close_streams();
}

// The counter runs across all mailboxes, so an id depends on how many were made before it: the
// first is the UUID of "kw-fake-mail/1".
std::string FakeMail::new_id() { return counted_uuid("kw-fake-mail", ++ids_made_); }

// Creates the mailbox on first use; call it with mu_ held. The const readers look in by_mailbox_
// themselves, as they must not add an entry.
FakeMail::Box& FakeMail::box(const std::string& mailbox_id) {
  auto& slot = by_mailbox_[mailbox_id];
  if (!slot) {
    slot = std::make_unique<Box>();
    slot->mailbox_id = mailbox_id;
  }
  return *slot;
}

// Keeps one entry per message, at its latest position, and never reuses a number. With a at 1 and
// b at 2, another change to a leaves b at 2 and a at 3, so a reader who stopped at 1 gets b and
// then a.
void FakeMail::record_change(Box& b, const std::string& id) {
  if (auto it = b.change_of.find(id); it != b.change_of.end()) b.changes.erase(it->second);
  b.changes[++b.seq] = id;
  b.change_of[id] = b.seq;
}

void FakeMail::index(Box& b, const FakeMessage& m) {
  b.order.emplace(m.received_at, m.id);
  if (m.thread_id) b.threads[*m.thread_id].insert(m.id);
}

// Finds the entries by the message's present received_at and thread_id, so it must run before
// either is changed; otherwise stale entries stay behind, and the lookups with at() throw once the
// message is gone. A thread that loses its last member is dropped.
void FakeMail::unindex(Box& b, const FakeMessage& m) {
  b.order.erase({m.received_at, m.id});
  if (m.thread_id) {
    auto it = b.threads.find(*m.thread_id);
    if (it != b.threads.end()) {
      it->second.erase(m.id);
      if (it->second.empty()) b.threads.erase(it);
    }
  }
}

std::string FakeMail::deliver(const std::string& mailbox_id, FakeMessage message) {
  std::unique_lock lock(mu_);
  deliver_locked(box(mailbox_id), message);
  // The message is stored and the mutex free before the event goes out, so a client that fetches
  // on hearing it finds the message. deliver_locked has filled in the id by then, which the event
  // and the return value use.
  lock.unlock();
  send_event(mailbox_id, "message.received", {{"id", message.id}, {"folder", message.folder}});
  return message.id;
}

void FakeMail::deliver_locked(Box& b, FakeMessage& message) {
  if (message.id.empty()) message.id = new_id();
  // Zero stands for "not given", so a message cannot be delivered with the epoch itself as its
  // time.
  if (message.received_at == 0) message.received_at = time::now_ms();
  if (message.snippet.empty()) message.snippet = snippet_of(message.body);
  for (auto& a : message.attachments) {
    if (a.id.empty()) a.id = new_id();
  }
  // Delivering an id again replaces the message. The old one is unindexed with its own time and
  // thread, and erased because emplace below would leave an existing entry untouched.
  if (auto old = b.messages.find(message.id); old != b.messages.end()) {
    unindex(b, old->second);
    b.messages.erase(old);
  }
  index(b, message);
  b.messages.emplace(message.id, message);
  record_change(b, message.id);
}

bool FakeMail::update(const std::string& mailbox_id, const std::string& id,
                      const std::function<void(FakeMessage&)>& change) {
  std::lock_guard lock(mu_);
  return update_locked(box(mailbox_id), id, change);
}

bool FakeMail::update_locked(Box& b, const std::string& id, const std::function<void(FakeMessage&)>& change) {
  auto it = b.messages.find(id);
  if (it == b.messages.end()) return false;
  // The order matters: out of the indexes with the old values, then the change, then back in with
  // the new ones. The callback runs with mu_ held and may alter time, thread or folder freely.
  unindex(b, it->second);
  change(it->second);
  // The id is the map key and what the indexes refer to, so it is put back even if the callback
  // replaced the whole message.
  it->second.id = id;
  index(b, it->second);
  record_change(b, id);
  return true;
}

bool FakeMail::move(const std::string& mailbox_id, const std::string& id, const std::string& folder) {
  return update(mailbox_id, id, [&](FakeMessage& m) { m.folder = folder; });
}

bool FakeMail::remove(const std::string& mailbox_id, const std::string& id) {
  std::lock_guard lock(mu_);
  return remove_locked(box(mailbox_id), id);
}

bool FakeMail::remove_locked(Box& b, const std::string& id) {
  auto it = b.messages.find(id);
  if (it == b.messages.end()) return false;
  unindex(b, it->second);
  b.messages.erase(it);
  // The log keeps the id after the message is gone; changes() finds no message for it and reports
  // a "delete".
  record_change(b, id);
  return true;
}

void FakeMail::set_label(const std::string& mailbox_id, FakeLabel label) {
  std::lock_guard lock(mu_);
  auto& labels = box(mailbox_id).labels;
  for (auto& l : labels) {
    // Labels are told apart by name: one of the same name is overwritten where it stands, id and
    // color included, so the order of the list stays.
    if (l.name == label.name) {
      l = std::move(label);
      return;
    }
  }
  labels.push_back(std::move(label));
}

void FakeMail::set_attachment_limits(std::optional<FakeAttachmentLimits> limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

void FakeMail::set_feed_available(bool on) {
  std::lock_guard lock(mu_);
  feed_available_ = on;
}

void FakeMail::invalidate_cursors(const std::string& mailbox_id) {
  std::lock_guard lock(mu_);
  // Feed cursors carry the epoch and are refused from here on. The page cursors of list() hold
  // only a time and an id, so they stay usable.
  ++box(mailbox_id).epoch;
}

void FakeMail::reset_feed_once(const std::string& mailbox_id) {
  std::lock_guard lock(mu_);
  box(mailbox_id).reset_once = true;
}

std::string FakeMail::feed_cursor(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  auto it = by_mailbox_.find(mailbox_id);
  // The low 20 bits of epoch_base_ are clear, which leaves room for the mailbox's own count beside
  // the random part. The text must match what changes() writes and checks; a mailbox not yet
  // created reads as epoch count 0, position 0.
  const std::uint64_t epoch = epoch_base_ + (it == by_mailbox_.end() ? 0 : it->second->epoch);
  const std::uint64_t seq = it == by_mailbox_.end() ? 0 : it->second->seq;
  return std::to_string(epoch) + "." + std::to_string(seq);
}

std::shared_ptr<FakeHold> FakeMail::hold(FakeMailRoute route, int skip) {
  auto h = std::make_shared<FakeHold>();
  // Marks the present point in the arrivals, so that a request which came in before this call
  // neither takes the hold nor uses up a skip.
  const std::uint64_t after = fake_.arrivals();
  std::lock_guard lock(mu_);
  holds_.push_back({{route, skip, after}, h});
  all_holds_.push_back(h);
  return h;
}

void FakeMail::lose(FakeMailRoute route, int skip) {
  const std::uint64_t after = fake_.arrivals();
  std::lock_guard lock(mu_);
  losses_.push_back({route, skip, after});
}

std::optional<FakeMessage> FakeMail::message(const std::string& mailbox_id, const std::string& id) const {
  std::lock_guard lock(mu_);
  auto b = by_mailbox_.find(mailbox_id);
  if (b == by_mailbox_.end()) return std::nullopt;
  auto it = b->second->messages.find(id);
  if (it == b->second->messages.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeMessage> FakeMail::messages(const std::string& mailbox_id, std::string_view folder) const {
  std::lock_guard lock(mu_);
  std::vector<FakeMessage> out;
  auto b = by_mailbox_.find(mailbox_id);
  if (b == by_mailbox_.end()) return out;
  for (const auto& [received, id] : b->second->order) {
    const FakeMessage& m = b->second->messages.at(id);
    // Compares the stored folder name alone, unlike a listing: snoozed and scheduled messages are
    // included, "starred" is no virtual folder here, and an empty name selects everything.
    if (folder.empty() || m.folder == folder) out.push_back(m);
  }
  return out;
}

json FakeMail::row_json(const std::string& mailbox_id, const FakeMessage& message) {
  std::lock_guard lock(mu_);
  return row_locked(box(mailbox_id), message);
}

json FakeMail::detail_json(const std::string& mailbox_id, const std::string& id) {
  std::lock_guard lock(mu_);
  Box& b = box(mailbox_id);
  const auto it = b.messages.find(id);
  return it == b.messages.end() ? json() : detail_locked(b, it->second);
}

json FakeMail::row_locked(const Box& b, const FakeMessage& m) const {
  json row = {
      {"id", m.id},
      {"folder", m.folder},
      {"from", m.from},
      {"fromName", m.from_name},
      {"to", m.to},
      {"cc", fake::or_null(m.cc)},
      {"bcc", fake::or_null(m.bcc)},
      {"subject", m.subject},
      {"snippet", m.snippet},
      {"label", fake::or_null(m.label)},
      {"avatarColor", fake::or_null(m.avatar_color)},
      {"unread", m.unread},
      {"starred", m.starred},
      {"receivedAt", rfc3339(m.received_at)},
      {"threadId", fake::or_null(m.thread_id)},
      {"status", fake::or_null(m.status)},
      {"scheduledAt", time_or_null(m.scheduled_at)},
      {"snoozedUntil", time_or_null(m.snoozed_until)},
      {"resurfacedAt", time_or_null(m.resurfaced_at)},
      {"mailboxId", b.mailbox_id},
  };
  // The count comes from the thread index and so spans all folders: two inbox messages and one in
  // "sent" give 3 and true. It can be 0 when row_json is given a message that was never stored.
  if (m.thread_id) {
    auto t = b.threads.find(*m.thread_id);
    std::uint64_t count = 0;
    bool has_me = false;
    if (t != b.threads.end()) {
      count = t->second.size();
      for (const auto& id : t->second) has_me = has_me || b.messages.at(id).folder == "sent";
    }
    row["threadCount"] = count;
    row["threadHasMe"] = has_me;
  }
  return row;
}

// ---- Routes --------------------------------------------------------------------------------

std::string FakeMail::mailbox_of_bearer(const FakeRequest& request) const {
  const auto auth = request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return {};
  return boxes_.mailbox_of_token(auth->substr(7));
}

FakeMail::Box* FakeMail::box_of_bearer(const FakeRequest& request) {
  const std::string mailbox_id = mailbox_of_bearer(request);
  if (mailbox_id.empty()) return nullptr;
  // A known token whose mailbox holds nothing yet gets an empty box, not a refusal. The pointer is
  // for use under mu_, which the caller already holds.
  return &box(mailbox_id);
}

// The answer arrives here finished, so a held request has already read its data, and changes made
// during the wait do not show in it.
FakeAnswer FakeMail::answered(FakeMailRoute route, const FakeRequest& request, FakeAnswer answer) {
  // The first of `pending` that this request is for (its skips counted down on the way), or none.
  const auto due = [&](auto& pending) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->route != route || request.arrival <= it->after) continue;
      // With skip 1 the first matching request lowers it to 0 and passes, and the second takes the
      // entry. A request lowers each matching entry it walks past, so several pending ones count
      // down together.
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      return it;
    }
    return pending.end();
  };
  std::shared_ptr<FakeHold> taken;
  {
    std::lock_guard lock(mu_);
    if (auto it = due(holds_); it != holds_.end()) {
      taken = it->hold;
      holds_.erase(it);
    }
    // Looked up apart from the holds, so one request can take both: it waits first and is then
    // dropped.
    if (auto it = due(losses_); it != losses_.end()) {
      answer.drop();
      losses_.erase(it);
    }
  }
  // Blocks only after mu_ is released; waiting inside the lock would stop every other route and
  // the test's own calls.
  if (taken) taken->block();
  return answer;
}

FakeAnswer FakeMail::list(const FakeRequest& request) {
  // The lambda is called on the spot, so its lock is gone before answered() takes mu_ itself. Keep
  // the lock inside the lambda.
  return answered(FakeMailRoute::List, request, [&] {
    std::lock_guard lock(mu_);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    const auto folder = request.query_param("folder");
    const auto size = page_size(request, DEFAULT_PAGE);
    if (!folder || !size) return fake::error(400, "validation", "folder and a numeric limit are required.");
    const std::string needle = fake::ascii_lower(request.query_param("search").value_or(""));
    const auto label = request.query_param("label");
    const std::int64_t now = time::now_ms();

    auto from = b->order.begin();
    if (const auto cursor = request.query_param("cursor")) {
      const auto dot = cursor->find('.');
      const auto at = dot == std::string::npos ? std::nullopt : parse_i64(std::string_view(*cursor).substr(0, dot));
      if (!at) return fake::error(400, "invalid_cursor", "That page cursor is not valid.");
      // The cursor is "<received_at>.<id>" of the last row sent. upper_bound starts behind that
      // key whether or not it still exists, so removing the row between two pages neither repeats
      // nor skips others.
      from = b->order.upper_bound({*at, cursor->substr(dot + 1)});
    }
    // The second rule serves the inbox count, which is the same whichever folder is listed.
    const FolderRule listed(*folder, now), inbox_rule("inbox", now);
    auto selected = [&](const FakeMessage& m) {
      return listed(m) && (!label || m.label == label) && matches_search(m, needle);
    };

    json items = json::array();
    std::optional<std::pair<std::int64_t, std::string>> last;
    bool more = false;
    for (auto it = from; it != b->order.end(); ++it) {
      const FakeMessage& m = b->messages.at(it->second);
      if (!selected(m)) continue;
      // Tested before adding, so a further match only proves there is more. With limit 2 and three
      // matches, two rows are sent, the third sets `more`, and the cursor names the second.
      if (items.size() == *size) {
        more = true;
        break;
      }
      items.push_back(row_locked(*b, m));
      last = *it;
    }
    // Counted over the whole mailbox and not from the cursor on, so total and unread do not shrink
    // from page to page.
    std::uint64_t total = 0, unread = 0, inbox = 0, drafts = 0, spam = 0;
    for (const auto& [id, m] : b->messages) {
      if (selected(m)) {
        ++total;
        unread += m.unread ? 1 : 0;
      }
      // The three counts differ: inbox takes unread messages that are not snoozed or scheduled,
      // drafts takes every draft, read or scheduled alike, and spam takes unread ones.
      inbox += m.unread && inbox_rule(m) ? 1 : 0;
      drafts += m.folder == "drafts" ? 1 : 0;
      spam += m.folder == "spam" && m.unread ? 1 : 0;
    }
    json labels = json::array();
    for (const auto& l : b->labels) labels.push_back({{"id", l.id}, {"name", l.name}, {"color", l.color}});
    json body = {
        {"items", std::move(items)},
        {"total", total},
        {"unread", unread},
        {"counts", {{"inbox", inbox}, {"drafts", drafts}, {"spam", spam}}},
        {"labels", std::move(labels)},
        {"page",
         {{"cursor", more && last ? json(std::to_string(last->first) + "." + last->second) : json(nullptr)},
          {"hasMore", more}}},
    };
    if (limits_) {
      body["attachmentLimits"] = {{"maxBytes", limits_->max_bytes},
                                  {"maxMessageBytes", limits_->max_message_bytes},
                                  {"maxCount", limits_->max_count}};
    }
    return fake::json(body);
  }());
}

FakeAnswer FakeMail::detail(const FakeRequest& request) {
  return answered(FakeMailRoute::Message, request, [&] {
    std::lock_guard lock(mu_);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    auto it = b->messages.find(request.params.at("id"));
    if (it == b->messages.end()) return fake::error(404, "not_found", "That message was not found.");
    return fake::json(detail_locked(*b, it->second));
  }());
}

json FakeMail::detail_locked(const Box& b, const FakeMessage& m) const {
  json body = row_locked(b, m);
  body["bodyText"] = m.body;
  json attachments = json::array();
  for (const auto& a : m.attachments) {
    attachments.push_back(
        {{"id", a.id}, {"filename", a.filename}, {"contentType", a.content_type}, {"sizeBytes", a.content.size()}});
  }
  body["attachments"] = std::move(attachments);
  // The conversation bears the subject of the message asked for, so two members of a thread may
  // give it different subjects.
  if (m.thread_id) body["thread"] = thread_locked(b, *m.thread_id, m.subject);
  // Comes last so that a test can override any member built above, or add ones the model does not
  // have.
  for (const auto& [key, value] : m.detail.items()) body[key] = value;
  return body;
}

// As the service details a conversation: every message of the thread, oldest first, the mailbox's
// own (its Sent copies, which also make a row's threadHasMe) as outbound entries.
json FakeMail::thread_locked(const Box& b, const std::string& thread_id, const std::string& subject) const {
  std::vector<const FakeMessage*> members;
  if (auto t = b.threads.find(thread_id); t != b.threads.end()) {
    for (const auto& id : t->second) members.push_back(&b.messages.at(id));
  }
  // Stable, so messages with equal times keep the order in which the thread index lists them and
  // the answer does not vary between calls.
  std::stable_sort(members.begin(), members.end(),
                   [](const FakeMessage* x, const FakeMessage* y) { return x->received_at < y->received_at; });
  json messages = json::array();
  for (const FakeMessage* m : members) {
    // No cc gives null, while a cc text gives an array: "a, b," becomes ["a", "b"], trimmed and
    // without the empty last part.
    json cc = nullptr;
    if (m->cc) {
      cc = json::array();
      for (auto part : std::views::split(std::string_view(*m->cc), ',')) {
        const std::string address(utf8::trim_white_space(std::string_view(part.begin(), part.end())));
        if (!address.empty()) cc.push_back(address);
      }
    }
    const auto html = m->detail.find("bodyHtml");
    messages.push_back({{"id", m->id},
                        {"direction", m->folder == "sent" ? "outbound" : "inbound"},
                        {"from", m->from},
                        {"fromName", m->from_name},
                        {"to", m->to},
                        {"cc", std::move(cc)},
                        {"subject", m->subject},
                        {"snippet", m->snippet},
                        {"bodyText", m->body},
                        {"bodyHtml", html != m->detail.end() ? *html : json(nullptr)},
                        {"occurredAt", rfc3339(m->received_at)},
                        {"folder", m->folder},
                        {"status", fake::or_null(m->status)},
                        {"avatarColor", fake::or_null(m->avatar_color)},
                        {"unread", m->unread}});
  }
  // The braces evaluate left to right, so the size is read before the messages are moved away;
  // keep messageCount in front.
  return {
      {"id", thread_id}, {"subject", subject}, {"messageCount", messages.size()}, {"messages", std::move(messages)}};
}

FakeAnswer FakeMail::changes(const FakeRequest& request) {
  return answered(FakeMailRoute::Changes, request, [&] {
    std::lock_guard lock(mu_);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    if (!feed_available_) return fake::error(404, "not_found", "This mailbox has no change feed.");
    const auto size = page_size(request, DEFAULT_FEED_PAGE);
    if (!size) return fake::error(400, "validation", "limit must be a number.");
    const std::uint64_t epoch = epoch_base_ + b->epoch;
    // Without a cursor a client starts following now: it gets the newest position and no
    // entries, and learns what the mailbox already holds from its folder listings. (Replaying the
    // whole history here would hand a first sync every message of a small mailbox, however far
    // back, and walk a large one through the feed 200 at a time.)
    std::uint64_t from = b->seq;
    if (const auto cursor = request.query_param("cursor")) {
      const auto dot = cursor->find('.');
      const std::string_view text = *cursor;
      const auto issued = dot == std::string::npos ? std::nullopt : parse_u64(text.substr(0, dot));
      const auto seq = dot == std::string::npos ? std::nullopt : parse_u64(text.substr(dot + 1));
      // Refuses a cursor from another instance or an older epoch, and a position beyond the newest
      // one, which this mailbox has not reached.
      if (!issued || !seq || *issued != epoch || *seq > b->seq) {
        return fake::error(400, "invalid_cursor", "That feed position is no longer valid.");
      }
      from = *seq;
    }
    json entries = json::array();
    std::uint64_t last = from;
    auto it = b->changes.upper_bound(from);
    for (; it != b->changes.end() && entries.size() < *size; ++it) {
      json entry = {{"id", it->second}};
      // The kind follows from what is stored now and not from what was done: a message delivered
      // and removed since the cursor appears only as a "delete", and an edited one with its
      // present row.
      if (auto m = b->messages.find(it->second); m != b->messages.end()) {
        entry["kind"] = "upsert";
        entry["message"] = row_locked(*b, m->second);
      } else {
        entry["kind"] = "delete";
      }
      entries.push_back(std::move(entry));
      // Positions may have gaps, so the cursor takes the number of the last entry sent. With b at
      // 2 and a at 3, cursor 0 and limit 1 give b, position 2 and hasMore true.
      last = it->first;
    }
    json body = {{"changes", std::move(entries)}, {"hasMore", it != b->changes.end()}, {"reset", false}};
    // Works for one answer and jumps the cursor to the newest position, past entries not sent. A
    // request refused above leaves the flag set, but an answer that answered() then drops has used
    // it up.
    if (b->reset_once) {
      b->reset_once = false;
      body["reset"] = true;
      body["hasMore"] = false;
      last = b->seq;
    }
    body["cursor"] = std::to_string(epoch) + "." + std::to_string(last);
    return fake::json(body);
  }());
}

}  // namespace kw::test
