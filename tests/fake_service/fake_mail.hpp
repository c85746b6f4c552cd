// The mail side of the fake service: per mailbox a store of messages that the message list, the
// message detail and the change feed serve, and hooks through which a test changes it as the
// service would (new mail, a move on another device, a removal).
//
//   kw::test::FakeService fake;
//   kw::test::FakeMailboxes boxes(fake);
//   kw::test::FakeMail mail(fake, boxes);            // routes under "/v1"
//   boxes.add({.id = "mb1", .address = "ann@x.test", .password = "pw"});
//   auto id = mail.deliver("mb1", {.from = "bo@y.test", .subject = "Hello", .body = "Hi Ann"});
//   mail.move("mb1", id, "archive");
//
// Requests are answered for the mailbox of their bearer token (`FakeMailboxes::mailbox_of_token`);
// an unknown or ended token gets 401. Routes:
//   GET /mailbox/messages?folder=&search=&label=&cursor=&limit=   newest first, `limit` rows a page
//       (50 when absent), continued by the page's cursor; the virtual folders "starred", "snoozed"
//       and "scheduled" select as the service does, "all" every message; `search` matches a
//       substring (ASCII case aside) of the subject, sender, recipients or body. Every page carries the mailbox's
//       labels, its counters and the attachment limits.
//   GET /mailbox/messages/:id   the row with its text body and attachments (and the message's
//       `detail` members over them); 404 "not_found".
//   GET /mailbox/messages/:id/parts/:part   the attachment's content with its content type
//       (fake_mail_parts.cpp); 404 "not_found" for a message or part that is not there. A hold
//       of `FakeMailRoute::Part` holds one download.
//   GET /mailbox/changes?cursor=&limit=   the feed: every change since the cursor, the latest
//       change of each message only, 200 a page unless `limit` says otherwise; without a cursor,
//       no entries and the newest position (a client starts following from now). A cursor the fake did not issue, or
//       one issued before `invalidate_cursors`, gets 400 "invalid_cursor".
//   GET /mailbox/events   the live event stream (fake_mail_events.cpp): "ready" {heartbeatMs} at
//       once, "message.received" {id, folder} for every delivery, "session_ended" when the
//       mailbox's sessions end through `end_sessions`; other modes answer 404, a JSON 200, hold
//       the head back (a stall) or send comments only.
//   GET /mailbox/addresses   the mailbox (id, address, its display name in FakeMailboxes), canManage,
//       its aliases, the domain's inboxes and the usage when one is set.
//   POST /mailbox/aliases {"localPart"}   a new active alias: the local part at the mailbox's
//       domain; an empty, taken or "@"-holding local part gets 400 with field messages. The
//       usage's count grows by one.
//   DELETE /mailbox/aliases/:id   204 (the usage's count shrinks by one), or 404 "not_found".
//   POST /mailbox/inboxes {"localPart", "displayName", "password"}   (fake_mail_inboxes.cpp) a new
//       inbox at the mailbox's domain (201, its InboxView); a password makes it a mailbox that can
//       sign in (loginEnabled). An empty local part gets 400, a taken one 409 "address_taken".
//   DELETE /mailbox/me?confirm=   204 when confirm is the mailbox's address (any letter case):
//       its sessions end and it leaves the domain's inboxes; else 400 "confirm_mismatch".
//   POST /mailbox/attachments   (fake_mail_outbox.cpp) one multipart part "file": an upload kept
//       with its part header's file name as sent; the AttachmentView. Refusals on demand.
//   DELETE /mailbox/attachments/:id   204, or 404 "not_found" for an id it does not hold.
//   POST /mailbox/send   the message (SendRequest) delivered into "sent" (and into the inbox when
//       it is addressed to the mailbox itself), or, with `sendAt`, held in "drafts" with its
//       `scheduledAt` until `deliver_scheduled`; {"message", "emailId"}. The first request of a
//       key is the delivery; a repeat is answered with the first answer, marked replayed, and
//       delivers nothing; a repeat while the first answer has not left gets 409
//       "idempotency_key_in_flight" (retryAfterMs 1000). A `draftId` must name a message of the
//       mailbox's "drafts" folder (404 "not_found"), which the send takes; `attachmentIds` must
//       name its uploads (400 "attachment_not_found", detail.missing).
// The workspace routes (GET /audiences, /contacts, /companies, /auth/me, ...) are `workspace()`'s.
// The change routes (fake_mail_changes.cpp) apply what they are asked, so the next sync agrees:
//   PATCH /mailbox/messages/:id   {unread, starred, folder, snoozeUntil}, each optional; the row.
//   DELETE /mailbox/messages/:id   removes the message.
//   POST /mailbox/trash/empty   removes the trash; {"deleted": n}.
//   POST /mailbox/messages/bulk   {action, conversation, fromFolder, ids}: each id's conversation
//       in `fromFolder` (the id's own folder when absent) moves to `action` or, for "delete", is
//       removed; {done, failed: [{id, code, message}]}.
//   DELETE /mailbox/messages/:id/schedule   the schedule dropped, the message's detail; 404
//       "not_found" for a message that is gone or no longer scheduled (sent).
// Each keeps the first successful answer of every Idempotency-Key (per mailbox) and answers a
// repeat of the key with it, marked "idempotency-replayed: true", changing nothing.
// The drafts routes (fake_mail_drafts.cpp) keep each copy as a message of the folder "drafts"
// whose receivedAt is its version (a change always moves it on), keyed like the change routes:
//   POST /mailbox/drafts {to, cc, bcc, subject, body, fromAliasId, attachmentIds, fileIds}   a new
//       copy from the mailbox's address (or the alias named), its detail; `fileIds` name
//       attachments of the mailbox's messages and become attachments of the copy (an unknown one
//       gets 422 "file_attachment_missing" with detail.partId).
//   PATCH /mailbox/drafts/:id {…, baseVersion}   the copy rewritten; a baseVersion that is not the
//       copy's receivedAt gets 409 "draft_conflict" with detail.current (the copy's detail); a
//       copy that is gone or has left "drafts" 404 "draft_not_found".
//   DELETE /mailbox/drafts/:id   204; 404 "draft_not_found".
//   Without drafts (`set_drafts_available(false)`) each answers 404 "Cannot <METHOD> <path>".
// The files routes (fake_mail_files.cpp) serve the attachments of the mailbox's messages:
//   GET /mailbox/files?kind=&q=&cursor=&limit=   newest message first, `limit` (50) a page
//       continued by the page's cursor, with `attachable`; `kind` one of the service's kind words
//       (made from the content type), `q` a substring of the file name (ASCII case aside); a row
//       carries the `fileSafety` that the message's detail gives its attachment.
//   GET /mailbox/files/:id/content   the bytes with their Content-Type and a Content-Disposition
//       (a quoted filename for a plain ASCII name, else filename*=UTF-8''...), its length stated
//       unless `set_file_lengths_stated(false)`; 404 "not_found" for an unknown id.
//   Without files (`set_files_available(false)`) both answer 404 "Cannot GET <path>".
// Templates, signatures and recurring sends: FakeTemplates (fake_mail_templates.hpp).
//
// Times are Unix milliseconds of the process clock (kw::time), so a test's manual clock moves the
// fake too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_mail_templates.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "fake_workspace.hpp"

namespace kw::test {

struct FakeAttachment {
  std::string id;  // the part id; made when empty
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string content;
  // The size the files list states in place of the content's, when set (a demo's huge file).
  std::uint64_t listed_size = 0;
};

struct FakeMessage {
  std::string id;  // made (a version-4 UUID) when empty
  std::string folder = "inbox";
  std::string from;
  std::string from_name;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string body;     // the text body
  std::string snippet;  // made from the body when empty
  std::optional<std::string> label;
  std::optional<std::string> avatar_color;
  bool unread = true;
  bool starred = false;
  std::int64_t received_at = 0;  // Unix ms; 0: when delivered
  std::optional<std::string> thread_id;
  std::optional<std::string> status;
  std::optional<std::int64_t> scheduled_at;
  std::optional<std::int64_t> snoozed_until;
  std::optional<std::int64_t> resurfaced_at;
  std::vector<FakeAttachment> attachments;
  // Members written over the detail answer as they stand (bodyHtml, thread, attachments with their
  // verdicts, authentication, safety, bodyExpiredAt): a message detail in full.
  nlohmann::json detail = nlohmann::json::object();
};

struct FakeLabel {
  std::string id;
  std::string name;
  std::string color;
};

struct FakeAttachmentLimits {
  std::uint64_t max_bytes = 26'214'400;
  std::uint64_t max_message_bytes = 36'700'160;
  std::uint32_t max_count = 25;
};

// How GET /mailbox/events answers.
enum class FakeEventsMode { Stream, NotFound, Json, Stall, CommentsOnly };

// One alias of a mailbox. The address is made from the local part and the mailbox's domain when
// empty, the id when it is empty.
struct FakeAlias {
  std::string id;
  std::string local_part;
  std::string address;
  bool active = true;
};

// One inbox of the mailbox's domain.
struct FakeInbox {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  bool login_enabled = false;
  bool catch_all = false;
  bool is_me = false;
};

// The domain's address quota.
struct FakeUsage {
  std::string domain;
  std::uint64_t used = 0;
  std::optional<std::uint64_t> max;
};

// The routes a test can hold an answer of.
enum class FakeMailRoute {
  List,
  Message,
  Changes,
  Patch,
  Delete,
  EmptyTrash,
  Bulk,
  CancelSchedule,
  Drafts,
  Files,
  FileContent,
  Upload,
  Send,
  Part
};

// One file uploaded through POST /mailbox/attachments.
struct FakeUpload {
  std::string id;
  // The file name as the part header carried it between its quotes, escapes and all.
  std::string header_filename;
  std::string content_type;
  std::string content;
  std::optional<std::string> attached;  // the "attached" query value
};

// One message that POST /mailbox/send delivered: the first request of its Idempotency-Key.
struct FakeDelivery {
  std::string key;
  nlohmann::json fields;  // the request's body
  std::string message_id;
  std::optional<std::string> draft_id;
  std::optional<std::string> send_at;
};

// How the change routes refuse a message (`FakeMail::refuse`).
struct FakeRefusal {
  int status = 403;
  std::string code = "forbidden";
  std::string message = "That change is not allowed.";
  int times = 0;  // how many requests it refuses; 0: every one until lifted
};

class FakeMail {
 public:
  FakeMail(FakeService& fake, FakeMailboxes& boxes, std::string prefix = "/v1");
  ~FakeMail();
  FakeMail(const FakeMail&) = delete;
  FakeMail& operator=(const FakeMail&) = delete;

  // ---- Changing the mailbox as the service would; each change is a feed entry.

  // Stores a new message (or replaces one with the same id) and gives its id.
  std::string deliver(const std::string& mailbox_id, FakeMessage message);
  // A message from a service detail answer (fake_mail_parts.cpp): its row members make the row,
  // bodyText the body, the rest is served as it stands; each listed attachment gets content of
  // its own ("part <id>") unless `contents` gives it (by part id).
  std::string deliver_detail(const std::string& mailbox_id, const nlohmann::json& detail,
                             const std::map<std::string, std::string>& contents = {});
  // False when the mailbox has no such message.
  bool move(const std::string& mailbox_id, const std::string& id, const std::string& folder);
  bool update(const std::string& mailbox_id, const std::string& id, const std::function<void(FakeMessage&)>& change);
  bool remove(const std::string& mailbox_id, const std::string& id);
  // Adds a label or gives an existing one (same name) its new id and colour.
  void set_label(const std::string& mailbox_id, FakeLabel label);
  // None: pages carry no attachment limits.
  void set_attachment_limits(std::optional<FakeAttachmentLimits> limits);

  // ---- Addresses (fake_mail_addresses.cpp).

  // Adds an alias and gives its id.
  std::string add_alias(const std::string& mailbox_id, FakeAlias alias);
  std::vector<FakeAlias> aliases(const std::string& mailbox_id) const;
  void set_can_manage(const std::string& mailbox_id, bool on);
  void set_usage(const std::string& mailbox_id, std::optional<FakeUsage> usage);
  std::optional<FakeUsage> usage(const std::string& mailbox_id) const;
  void add_inbox(const std::string& mailbox_id, FakeInbox inbox);

  // ---- Templates, signatures and recurring sends (fake_mail_templates.hpp).
  FakeTemplates& templates() { return *templates_; }

  // The workspace directory served beside the mailboxes (fake_workspace.hpp).
  FakeWorkspace& workspace() { return *workspace_; }

  // ---- The change feed's own states.

  // False: GET /mailbox/changes answers 404 "not_found", as a service without a feed does.
  void set_feed_available(bool on);
  // Every cursor issued so far for the mailbox becomes invalid ("invalid_cursor").
  void invalidate_cursors(const std::string& mailbox_id);
  // The next feed answer for the mailbox says `reset`, with the newest cursor and the changes it
  // would have carried.
  void reset_feed_once(const std::string& mailbox_id);
  // The cursor after the newest change (what a client that is up to date holds).
  std::string feed_cursor(const std::string& mailbox_id) const;

  // ---- The live event stream (fake_mail_events.cpp).
  void set_events_mode(FakeEventsMode mode);
  // The heartbeatMs of "ready"; none leaves the member out.
  void set_heartbeat_ms(std::optional<std::int64_t> ms);
  // One event to every open stream of the mailbox ("event: <name>", data the JSON text).
  void send_event(const std::string& mailbox_id, const std::string& name, const nlohmann::json& data);
  // Raw bytes to every open stream of the mailbox.
  void send_raw(const std::string& mailbox_id, const std::string& bytes);
  // Ends every session of the mailbox (FakeMailboxes::revoke_sessions) and tells its streams.
  void end_sessions(const std::string& mailbox_id, const std::string& address);
  // Ends every open stream, as the service dropping them.
  void close_streams();
  // Streams opened so far, and those still open, of the mailbox.
  std::size_t streams_opened(const std::string& mailbox_id) const;
  std::size_t open_streams(const std::string& mailbox_id) const;

  // Every message, feed and event request of the mailbox gets `answer` (none: served again).
  void fail_requests(const std::string& mailbox_id, std::optional<FakeAnswer> answer);

  // ---- Drafts and files (fake_mail_drafts.cpp).
  // False: the drafts routes answer as a service without drafts.
  void set_drafts_available(bool on);
  // The `attachable` of every files page (true until turned off).
  void set_files_attachable(bool on);

  // ---- Files (fake_mail_files.cpp).
  // False: the files routes answer as a service without them.
  void set_files_available(bool on);
  // False: downloads are sent chunked, without a Content-Length.
  void set_file_lengths_stated(bool on);
  // Every download gets `answer` instead (none: served again).
  void fail_file_downloads(std::optional<FakeAnswer> answer);
  // Downloads asked for so far (answered or not).
  std::size_t file_downloads() const;

  // ---- Holding an answer: the answer to the request of `route` after `skip` more of them. Only
  // requests that arrive after the call count: one already in the fake's log when it is made is
  // never held, even when its route has not got to it yet.
  std::shared_ptr<FakeHold> hold(FakeMailRoute route, int skip = 0);
  // ---- Losing an answer: the request of `route` after `skip` more of them (counted as for
  // `hold`) is carried out (a send delivers, its key keeps the answer), then the connection drops
  // before the answer's body.
  void lose(FakeMailRoute route, int skip = 0);

  // ---- Refusing changes: every change route that names the message (by path or as a bulk id)
  // answers the refusal until it is lifted; "" refuses POST /mailbox/trash/empty.
  void refuse(const std::string& message_id, FakeRefusal refusal = {});
  void lift_refusal(const std::string& message_id);
  // Requests answered from the idempotency store so far.
  std::size_t replays() const;

  // ---- The outbox (fake_mail_outbox.cpp).

  std::vector<FakeUpload> uploads(const std::string& mailbox_id) const;
  // Ids of the uploads that DELETE /mailbox/attachments/:id removed, in order.
  std::vector<std::string> deleted_uploads(const std::string& mailbox_id) const;
  std::vector<FakeDelivery> deliveries(const std::string& mailbox_id) const;
  // Send requests whose answer has not left yet (a held answer): a repeat of their key gets 409.
  std::size_t sends_in_flight() const;
  // The next `times` uploads (sends) get `answer` instead (0: every one); none lifts it.
  void refuse_uploads(std::optional<FakeAnswer> answer, int times = 0);
  void refuse_sends(std::optional<FakeAnswer> answer, int times = 0);
  // The service's refusals of a send: "validation" with one message per field, and
  // "attachment_not_found" naming the missing ids in `detail.missing`.
  static FakeAnswer validation_refusal(const std::vector<std::string>& fields);
  static FakeAnswer missing_attachments(const std::vector<std::string>& ids);
  // Sends every scheduled message of the mailbox now (from "drafts" to "sent"); their ids.
  std::vector<std::string> deliver_scheduled(const std::string& mailbox_id);

  // ---- Reading the model.
  std::optional<FakeMessage> message(const std::string& mailbox_id, const std::string& id) const;
  // Newest first; every folder when `folder` is empty.
  std::vector<FakeMessage> messages(const std::string& mailbox_id, std::string_view folder = {}) const;

  // The JSON forms the routes answer with.
  nlohmann::json row_json(const std::string& mailbox_id, const FakeMessage& message);
  // The detail GET /mailbox/messages/:id answers for a message (null when there is none): a
  // hostile route answers one message's request with another's.
  nlohmann::json detail_json(const std::string& mailbox_id, const std::string& id);

 private:
  struct Box;
  // A hold or a loss waiting for its request: one of `route` that arrived after `after` (the
  // fake's `arrivals` when it was made), past `skip` more of them.
  struct Pending {
    FakeMailRoute route;
    int skip;
    std::uint64_t after;
  };
  struct PendingHold : Pending {
    std::shared_ptr<FakeHold> hold;
  };

  // A mailbox's addresses beside its messages.
  struct AddressBook {
    std::vector<FakeAlias> aliases;
    std::vector<FakeInbox> inboxes;
    bool can_manage = false;
    std::optional<FakeUsage> usage;
  };

  FakeAnswer list(const FakeRequest& request);
  FakeAnswer detail(const FakeRequest& request);
  FakeAnswer changes(const FakeRequest& request);
  FakeAnswer events(const FakeRequest& request);
  FakeAnswer failed_or(const FakeRequest& request, FakeAnswer (FakeMail::*route)(const FakeRequest&));
  void route_events(FakeService& fake, const std::string& prefix);
  // fake_mail_changes.cpp
  void add_change_routes(FakeService& fake, const std::string& prefix);
  FakeAnswer keyed(FakeMailRoute route, const FakeRequest& request, const std::function<FakeAnswer(Box&)>& apply);
  FakeAnswer patch(const FakeRequest& request);
  FakeAnswer delete_route(const FakeRequest& request);
  FakeAnswer empty_trash(const FakeRequest& request);
  FakeAnswer bulk(const FakeRequest& request);
  FakeAnswer cancel_schedule(const FakeRequest& request);
  std::optional<FakeAnswer> refusal_locked(const std::string& message_id);
  nlohmann::json detail_locked(const Box& box, const FakeMessage& message) const;
  nlohmann::json thread_locked(const Box& box, const std::string& thread_id, const std::string& subject) const;
  FakeAnswer answered(FakeMailRoute route, const FakeRequest& request, FakeAnswer answer);
  void add_address_routes(FakeService& fake, const std::string& prefix);
  void add_part_routes(FakeService& fake, const std::string& prefix);
  FakeAnswer part(const FakeRequest& request);
  FakeAnswer addresses(const FakeRequest& request);
  FakeAnswer create_alias(const FakeRequest& request);
  FakeAnswer remove_alias(const FakeRequest& request);
  // fake_mail_drafts.cpp
  void add_draft_routes(FakeService& fake, const std::string& prefix);
  FakeAnswer create_draft(const FakeRequest& request);
  FakeAnswer update_draft(const FakeRequest& request);
  FakeAnswer delete_draft(const FakeRequest& request);
  std::optional<FakeAnswer> write_draft_locked(Box& box, FakeMessage& copy, const nlohmann::json& body);
  // fake_mail_files.cpp
  void add_file_routes(FakeService& fake, const std::string& prefix);
  FakeAnswer files(const FakeRequest& request);
  FakeAnswer file_content(const FakeRequest& request);
  // fake_mail_inboxes.cpp
  void add_inbox_routes(FakeService& fake, const std::string& prefix);
  FakeAnswer create_inbox(const FakeRequest& request);
  FakeAnswer delete_me(const FakeRequest& request);
  // fake_mail_outbox.cpp
  void add_outbox_routes(FakeService& fake, const std::string& prefix);
  FakeAnswer upload(const FakeRequest& request);
  FakeAnswer delete_upload(const FakeRequest& request);
  FakeAnswer send(const FakeRequest& request);
  // The delivery of a send with mu_ held: the messages it stored (the sent one first, then a copy in
  // the inbox for mail to the mailbox itself), or the refusal.
  std::optional<FakeAnswer> send_locked(Box& box, const FakeRequest& request, const std::string& key,
                                        std::vector<std::pair<std::string, std::string>>& stored);
  // Stores a message with mu_ held (what `deliver` does); the event is the caller's to send.
  void deliver_locked(Box& box, FakeMessage& message);
  Box* box_of_bearer(const FakeRequest& request);
  // The mailbox of the request's bearer token ("" when the token is unknown or ended).
  std::string mailbox_of_bearer(const FakeRequest& request) const;
  Box& box(const std::string& mailbox_id);
  void record_change(Box& box, const std::string& id);
  // The model's changes with mu_ held; false when the mailbox has no such message.
  bool update_locked(Box& box, const std::string& id, const std::function<void(FakeMessage&)>& change);
  bool remove_locked(Box& box, const std::string& id);
  void index(Box& box, const FakeMessage& message);
  void unindex(Box& box, const FakeMessage& message);
  nlohmann::json row_locked(const Box& box, const FakeMessage& message) const;
  std::string new_id();

  FakeService& fake_;
  FakeMailboxes& boxes_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Box>> by_mailbox_;
  std::map<std::string, AddressBook> address_books_;
  std::optional<FakeAttachmentLimits> limits_ = FakeAttachmentLimits{};
  bool feed_available_ = true;
  std::uint64_t epoch_base_ = 0;
  std::uint64_t ids_made_ = 0;
  std::vector<PendingHold> holds_;
  std::vector<Pending> losses_;
  std::vector<std::shared_ptr<FakeHold>> all_holds_;
  // The live event streams (their own lock: a delivery writes to them after the model's).
  mutable std::mutex streams_mu_;
  std::map<std::string, std::vector<std::shared_ptr<FakeStream>>> streams_;
  std::map<std::string, std::size_t> streams_opened_;
  FakeEventsMode events_mode_ = FakeEventsMode::Stream;
  std::map<std::string, FakeAnswer> failures_;  // by mailbox id
  std::optional<std::int64_t> heartbeat_ms_ = 25'000;
  std::map<std::string, FakeRefusal> refusals_;                     // by message id
  std::map<std::pair<std::string, std::string>, FakeAnswer> keys_;  // (mailbox, key) -> first answer
  std::size_t replays_ = 0;
  // The outbox: per mailbox its uploads and deliveries; the keys of sends whose answer is out.
  struct Outbox {
    std::vector<FakeUpload> uploads;
    std::vector<std::string> deleted;
    std::vector<FakeDelivery> deliveries;
  };
  std::map<std::string, Outbox> outboxes_;
  std::set<std::pair<std::string, std::string>> sends_in_flight_;
  struct Refusals {
    std::optional<FakeAnswer> answer;
    int times = 0;
  };
  Refusals upload_refusals_;
  Refusals send_refusals_;
  bool drafts_available_ = true;
  bool files_attachable_ = true;
  bool files_available_ = true;
  bool file_lengths_stated_ = true;
  std::optional<FakeAnswer> file_download_failure_;
  std::size_t file_downloads_ = 0;
  std::unique_ptr<FakeTemplates> templates_;
  std::unique_ptr<FakeWorkspace> workspace_;
};

}  // namespace kw::test
