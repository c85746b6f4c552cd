// Opening a message: the detail (stored or fetched), the read marks of its burst, one displayed
// item per message, embedded parts and the address a reply goes out from.
#include <algorithm>
#include <ctime>
#include <set>

#include "auth/auth.hpp"
#include "changes/changes.hpp"
#include "html/html.hpp"
#include "kw_base/base64.hpp"
#include "kw_base/log.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::reading {
namespace {

// The local calendar day of an instant, in the process's time zone.
std::optional<std::pair<int, int>> local_day(const time::UtcInstant& instant) {
  const auto seconds = static_cast<std::time_t>(instant.seconds);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so no static buffer is shared between threads. Null
  // means the instant has no local date, for example because its year does not fit an int.
  if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  // The year goes with the day of the year, since the day number repeats each year: 1 January 2024
  // is {124, 0}, 1 January 2025 is {125, 0}.
  return std::pair{tm.tm_year, tm.tm_yday};
}

// A stored detail, where one that does not read counts as none (it is logged and fetched again,
// or a message with a broken copy would never open again); "storage" stays a failure.
Result<std::optional<StoredDetail>> readable_stored_detail(Engine& engine, std::string_view id) {
  auto stored = load_stored_detail(engine, id);
  // "Nothing stored" is a success holding an empty optional and passes through here too.
  if (stored || stored.error().code != "data") return stored;
  KW_WARN(LOG_TARGET, "stored detail unreadable", {"message_id", id}, {"reason", stored.error().message});
  return std::optional<StoredDetail>();
}

// What the image rules say, read once per opening.
struct ImageRules {
  bool always = false;
  std::set<std::string> senders;
  // Concerns the opened message alone; `allows` ignores it for the other entries of the thread.
  bool message_allowed = false;

  // A sender rule loosens a protection, so it holds only for an item whose own stored detail
  // carries sender checks that passed. No detail of its own, no checks, or checks that merely did
  // not fail (a forged From on a domain that enforces nothing) gain nothing from it.
  bool allows(std::string_view from, const api::MessageDetail* own, bool is_opened) const {
    if (always || (is_opened && message_allowed)) return true;
    // `allow_images` stores senders lower-cased, so the From text is folded the same way before
    // the lookup.
    if (!own || !senders.contains(auth::ascii_lower(from))) return false;
    const auto checks = sender_check_view(*own);
    // A detail without an authentication record yields no view, which counts as not passed.
    return checks && checks->ok;
  }
};

// Reads the setting, the senders and the message's own mark under one connection lock. Each item
// of the opening is then judged by the same snapshot, even if a list changes meanwhile.
Result<ImageRules> read_image_rules(Engine& engine, std::string_view id) {
  ImageRules rules;
  auto db = engine.db();
  auto setting = store::get_setting(db, "remote_images");
  if (!setting) return fail(setting.error());
  // Both a missing setting and any text other than "always" leave the general permission off.
  rules.always = *setting && **setting == "always";
  auto senders = db.texts("SELECT sender FROM allowed_senders");
  if (!senders) return fail(senders.error());
  rules.senders =
      std::set<std::string>(std::make_move_iterator(senders->begin()), std::make_move_iterator(senders->end()));
  auto allowed = db.one(
      "SELECT 1 FROM allowed_messages WHERE message_id = ?1", [](const store::Statement& r) { return r.integer(0); },
      id);
  if (!allowed) return fail(allowed.error());
  // The row's presence is the answer; the selected 1 is only there to have a column to read.
  rules.message_allowed = allowed->has_value();
  return rules;
}

// Needs `images_allowed` already set, as it decides here whether the images are restored. Without
// a source the item keeps an absent body and a count of 0.
void set_html(MessageViewItem& item, const std::optional<std::string>& source) {
  if (!source) return;
  html::SanitizedHtml clean = html::sanitize_mail_html(*source);
  item.blocked_images = clean.blocked_images;
  item.html = restore_images_if_allowed(std::move(clean.html), item.images_allowed);
}

// The first img of each part in the item's body takes the part as a data URL when it is a raster
// image within what is left of `room`; every other address stays, and the page shows what it can.
void embed_parts(Engine& engine, std::string_view account_id, MessageViewItem& item, std::uint64_t& room) {
  if (!item.html) return;
  // `body` refers to the item's own text, and the image offsets count in it, so the result is
  // built in `out` and `item.html` is replaced only at the end.
  const std::string& body = *item.html;
  const std::vector<html::PartImage> images = html::part_image_sources(body);
  if (images.empty()) return;
  // The keys are views, so `images` must stay unchanged while this set is in use.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::string out;
  std::size_t copied = 0;
  for (const auto& image : images) {
    // A part counts as seen before any of the checks below, so when its first img is passed over,
    // its later ones are not tried either.
    if (!seen.emplace(image.message_id, image.part_id).second) continue;
    // A part of this message listed as larger than what is left is not fetched at all.
    const auto listed = std::find_if(item.attachments.begin(), item.attachments.end(),
                                     [&](const auto& a) { return a.id == image.part_id; });
    // Only parts of this very message can be looked up in the item's attachments. An image of
    // another message, or one not listed, is fetched first and measured afterwards.
    if (image.message_id == item.id && listed != item.attachments.end() && listed->size_bytes > room) continue;
    auto part = fetch_part(engine, account_id, image.message_id, image.part_id);
    // The listed size is only a statement, so the bytes received are measured again. This also
    // keeps the subtraction below from wrapping under zero.
    if (!part || part->bytes.size() > room) continue;
    const auto type = embeddable_image_type(part->content_type);
    if (!type) continue;
    // `room` belongs to the caller and shrinks across all items. With 25 MiB left, a 20 MiB image
    // leaves 5 MiB; a 6 MiB one is then skipped, while a later one of 1 MiB still fits. Raw bytes
    // are counted, not the longer base64 text.
    room -= part->bytes.size();
    // Copies the text between the last replaced address and this one. The images must come in
    // ascending `at`, or the length would wrap. An address at 100 with size 30 copies 0 to 99 and
    // moves `copied` to 130.
    out.append(body, copied, image.at - copied);
    out.append(fmt::format("data:{};base64,{}", *type, base64::encode(part->bytes)));
    copied = image.at + image.size;
  }
  if (copied == 0) return;  // nothing embedded: the body stays as it is
  out.append(body, copied);
  item.html = std::move(out);
}

// Prefers the account's address that the message was sent to, so a reply leaves from the alias
// that received it. With several matches the order of `options` decides.
std::optional<store::FromOption> reply_from(const std::vector<store::FromOption>& options,
                                            const list::MessageSummary& row) {
  std::set<std::string> recipients;
  for (const auto& piece : split_address_list(row.to)) recipients.insert(auth::ascii_lower(piece));
  for (const auto& option : options) {
    if (option.account_id == row.account_id && recipients.contains(auth::ascii_lower(option.address))) return option;
  }
  // No recipient matched, as with a blind copy: the account's option without an alias id serves.
  for (const auto& option : options) {
    if (option.account_id == row.account_id && !option.alias_id) return option;
  }
  return std::nullopt;
}

// The detail to show: the stored copy when fresh, else the service's (stored again); a message the
// service no longer has is deleted here too.
Result<api::MessageDetail> detail_for(Engine& engine, const list::MessageSummary& row,
                                      std::optional<StoredDetail> stored) {
  // A copy fetched 299,999 ms ago is fresh, one of 300,000 ms is not. A thread marked stale has
  // fetched_at 0, so its age is huge and the service is asked, except in "trash".
  const bool from_device = stored && (row.folder == "trash" || time::now_ms() - stored->fetched_at < DETAIL_FRESH_MS);
  KW_INFO(LOG_TARGET, "opening message", {"message_id", row.id}, {"folder", row.folder}, {"from_device", from_device});
  if (from_device) return std::move(stored->detail);

  auto fetched = auth::authed_send(engine, row.account_id,
                                   [&](const std::string& token) { return api::message(engine.api(), token, row.id); });
  if (!fetched) {
    if (fetched.error().code == "not_found") {
      // The row goes before the event is sent, so a list that reloads on it no longer finds the
      // message. If the deletion fails, that error is returned instead and no event goes out.
      if (auto deleted = store::delete_message(engine.store(), row.id); !deleted) return fail(deleted.error());
      engine.emit(events::MessagesChanged{row.account_id});
      return fail(std::move(fetched.error()));
    }
    if (stored) return std::move(stored->detail);  // a stale copy of any age beats nothing
    return fail(std::move(fetched.error()));
  }
  // Storing comes before the view is built, because `message_parts_view` and the reloaded row read
  // what it writes. A failure here ends the opening even though the detail is at hand.
  if (auto kept = store_message_detail(engine, row.account_id, *fetched); !kept) return fail(kept.error());
  return std::move(*fetched);
}

// The unread, incoming messages among the opened one and its burst, and their read marks.
Result<void> mark_read(Engine& engine, const list::MessageSummary& row,
                       const std::optional<std::vector<std::string>>& burst) {
  std::vector<std::string> ids;
  if (row.unread && !row.outgoing) ids.push_back(row.id);
  if (burst) {
    for (const auto& id : *burst) {
      // The burst contains the opened message, which was judged above from its row; without this
      // its id could be queued twice.
      if (id == row.id) continue;
      auto member = list::load_row_by_id(engine, id);
      if (!member) return fail(member.error());
      // A burst entry with no row on this device is passed over, whereas a failed read ends the
      // opening.
      if (*member && (*member)->unread && !(*member)->outgoing) ids.push_back(id);
    }
  }
  // The marks are a convenience: a failure to queue them does not keep the message closed.
  if (!ids.empty()) (void)changes::set_flags(engine, ids, FlagChange{.unread = false});
  return {};
}

Result<MessageViewItem> item_of_detail(Engine& engine, const api::MessageDetail& detail,
                                       const list::MessageSummary& row, const ImageRules& rules) {
  const api::MessageRow& d = detail.row;
  // Builds the single item of a view without a group. The detail is the opened message's own, so
  // both the message rule and the sender rule can allow its images.
  MessageViewItem item{
      .id = d.id,
      .outgoing = row.outgoing,
      .from = d.from,
      .from_name = d.from_name,
      .to = d.to,
      .cc = split_address_list(d.cc),
      .subject = d.subject,
      .occurred_at = d.received_at.unix_ms(),
      .status = d.status ? d.status : row.status,
      .avatar_color = d.avatar_color,
      .text = detail.body_text,
      .images_allowed = rules.allows(d.from, &detail, true),
      .auth = sender_check_view(detail),
      .body_expired = detail.body_expired_at.has_value(),
  };
  // Stored and fetched details hold the HTML as received, so it is sanitised at each opening
  // before it can be shown.
  set_html(item, detail.body_html);
  auto parts = message_parts_view(engine, d.id, &detail, !item.outgoing);
  if (!parts) return fail(parts.error());
  item.attachments = std::move(*parts);
  if (!item.outgoing) item.safety = safety::link_warnings(detail.safety);
  return item;
}

Result<MessageViewItem> item_of_entry(Engine& engine, const api::ThreadMessage& entry, const api::MessageDetail& detail,
                                      std::string_view opened_id, const ImageRules& rules) {
  // `own` may point into `stored`, so `stored` has to live until the item is finished.
  std::optional<StoredDetail> stored;
  const api::MessageDetail* own = nullptr;
  if (entry.id == detail.row.id) {
    own = &detail;
  } else {
    // Other entries use only what the device already holds; the service is not asked for their
    // details. Without a stored one, the item is built from the thread entry alone.
    auto loaded = readable_stored_detail(engine, entry.id);
    if (!loaded) return fail(loaded.error());
    stored = std::move(*loaded);
    if (stored) own = &stored->detail;
  }
  // Without an own detail there is no sender-check block, and the sender rule cannot allow images.
  // The body counts as expired when the thread entry carries neither text nor HTML, whatever the
  // stored detail holds.
  MessageViewItem item{
      .id = entry.id,
      .outgoing = entry.direction == "outbound",
      .from = entry.from,
      .from_name = entry.from_name,
      .to = entry.to,
      .cc = entry.cc.value_or(std::vector<std::string>{}),
      .subject = entry.subject,
      .occurred_at = entry.occurred_at.unix_ms(),
      .status = entry.status,
      .avatar_color = entry.avatar_color,
      .text = entry.body_text,
      .images_allowed = rules.allows(entry.from, own, entry.id == opened_id),
      .auth = own ? sender_check_view(*own) : std::nullopt,
      .body_expired = !entry.body_text && !entry.body_html,
  };
  // The entry's own detail is preferred for the HTML, and the copy in the thread fills in when it
  // has none.
  set_html(item, own && own->body_html ? own->body_html : entry.body_html);
  auto parts = message_parts_view(engine, entry.id, own, !item.outgoing);
  if (!parts) return fail(parts.error());
  item.attachments = std::move(*parts);
  if (!item.outgoing) item.safety = safety::link_warnings(own && own->safety ? own->safety : entry.safety);
  return item;
}

}  // namespace

std::vector<std::string> split_address_list(const std::optional<std::string>& text) {
  std::vector<std::string> pieces;
  if (!text) return pieces;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a further comma `find` gives npos, and `substr` takes the whole rest. "a, ,b" yields
    // "a" and "b"; the blank piece trims to nothing and is dropped.
    const std::string_view piece = utf8::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) return pieces;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> embeddable_image_type(std::string_view content_type) {
  static constexpr std::string_view RASTER[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"};
  // Parameters after ";" are cut before trimming: " Image/PNG ; name=x" becomes "image/png".
  const std::string type = auth::ascii_lower(utf8::trim_white_space(content_type.substr(0, content_type.find(';'))));
  for (const std::string_view raster : RASTER) {
    // Returns the constant from the static table, not `type`, whose buffer is gone once the
    // function returns.
    if (type == raster) return raster;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> burst_group(std::span<const api::ThreadMessage> messages,
                                                    std::string_view opened_id) {
  if (messages.size() < 2) return std::nullopt;
  const std::string sender = auth::ascii_lower(messages.front().from);
  const api::ThreadMessage* opened = nullptr;
  for (const auto& m : messages) {
    // A single outbound entry or a second sender anywhere in the thread rules out a burst, even
    // when it falls on another day.
    if (m.direction == "outbound" || auth::ascii_lower(m.from) != sender) return std::nullopt;
    if (!opened && m.id == opened_id) opened = &m;
  }
  if (!opened) return std::nullopt;
  const auto day = local_day(opened->occurred_at);
  std::vector<const api::ThreadMessage*> members;
  for (const auto& m : messages) {
    // An opened entry without a folder sets no limit, so entries of every folder match.
    const bool same_folder = !opened->folder || m.folder == opened->folder;
    // The opened entry is kept by identity, even if its local day cannot be told. The `day` test
    // matters then: two absent days compare equal and would wrongly group such entries.
    if (&m == opened || (same_folder && day && local_day(m.occurred_at) == day)) members.push_back(&m);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->occurred_at < b->occurred_at; });
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const auto* m : members) ids.push_back(m->id);
  // The list may hold the opened id alone, when nothing else falls on its day and folder.
  return ids;
}

// The order matters: the detail is settled first, since it names the burst; then the read marks
// are set, the row is read again, and the items are built and filled with embedded parts.
Result<MessageView> open_message(Engine& engine, std::string_view id, bool embed_parts_wanted) {
  auto first_row = list::load_row_by_id(engine, id);
  if (!first_row) return fail(first_row.error());
  if (!*first_row) return fail(ApiError::new_("not_found", "This message is no longer on this device."));
  // Keeps the row as it was before the read marks, which `mark_read` needs to see what was unread.
  const list::MessageSummary opened_row = std::move(**first_row);

  auto stored = readable_stored_detail(engine, id);
  if (!stored) return fail(stored.error());
  auto got = detail_for(engine, opened_row, std::move(*stored));
  if (!got) return fail(got.error());
  // `thread_messages` and the pointers in `group` lead into this detail, so `got` must not be
  // moved from or changed below.
  const api::MessageDetail& detail = *got;
  const std::vector<api::ThreadMessage> no_messages;
  const auto& thread_messages = detail.thread ? detail.thread->messages : no_messages;

  const auto burst = detail.thread ? burst_group(thread_messages, id) : std::nullopt;
  if (auto marked = mark_read(engine, opened_row, burst); !marked) return fail(marked.error());

  MessageView view;
  auto reloaded = list::load_row_by_id(engine, id);
  if (!reloaded) return fail(reloaded.error());
  // The row may have vanished in the meantime; the one read at the start then stands in.
  view.row = *reloaded ? std::move(**reloaded) : opened_row;

  auto rules = read_image_rules(engine, id);
  if (!rules) return fail(rules.error());

  std::vector<const api::ThreadMessage*> group;
  for (const auto& m : thread_messages) {
    if (!burst || std::find(burst->begin(), burst->end(), m.id) != burst->end()) group.push_back(&m);
  }
  if (burst) {
    // `burst_group` gives its ids oldest first, but they serve only as a filter here, and the
    // burst is shown newest first.
    std::stable_sort(group.begin(), group.end(),
                     [](const auto* a, const auto* b) { return a->occurred_at > b->occurred_at; });
  } else {
    std::stable_sort(group.begin(), group.end(),
                     [](const auto* a, const auto* b) { return a->occurred_at < b->occurred_at; });
  }

  // Covers a missing thread, a thread of one message and a burst of one. Three mails from one
  // sender on three different days show just the opened one, built from its full detail.
  if (group.size() < 2) {
    auto item = item_of_detail(engine, detail, view.row, *rules);
    if (!item) return fail(item.error());
    view.items.push_back(std::move(*item));
  } else {
    for (const auto* entry : group) {
      auto item = item_of_entry(engine, *entry, detail, id, *rules);
      if (!item) return fail(item.error());
      view.items.push_back(std::move(*item));
    }
  }

  if (embed_parts_wanted) {
    // One allowance for the whole view, spent in display order, so the items shown first get their
    // images first.
    std::uint64_t room = EMBED_TOTAL_BYTES;
    for (auto& item : view.items) embed_parts(engine, view.row.account_id, item, room);
  }

  auto options = store::from_options(engine);
  if (!options) return fail(options.error());
  view.reply_from = reply_from(*options, view.row);

  // Counts the whole thread, not the items shown, so a burst of one in a longer thread still takes
  // the thread's subject.
  view.subject = detail.thread && thread_messages.size() >= 2 ? detail.thread->subject : detail.row.subject;
  const bool outgoing_bounced = std::any_of(view.items.begin(), view.items.end(), [](const MessageViewItem& item) {
    return item.outgoing && item.status == "bounced";
  });
  view.bounced = outgoing_bounced || view.row.status == "bounced";
  return view;
}

}  // namespace kw::reading
