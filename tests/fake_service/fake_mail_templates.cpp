// The template routes of FakeMail: templates, signatures and recurring sends with their runs.
#include "fake_mail_templates.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "fake_common.hpp"
#include "fake_ids.hpp"
#include "fake_mail_recurring.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// A one-pixel PNG (a green dot): what the demo templates' pictures are.
const std::string PIXEL_PNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01"
    "\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41"
    "\x54\x78\x9c\x63\xd0\xaf\x8d\xfe\x0f\x00\x03\xed\x02\x07\x74\x1b\x64\xa5\x00\x00"
    "\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

FakeAnswer unauthorized() { return fake::error(401, "unauthorized", "Sign in again."); }

// The period of a rule the fake can run: a day or a week; none for any other frequency.
std::optional<std::int64_t> period_ms(const json& rule) {
  // preview asks only whether there is a value; the length itself is not used there.
  const std::string frequency = fake::text_or(rule, "frequency");
  if (frequency == "daily") return fake::DAY_MS;
  if (frequency == "weekly") return 7 * fake::DAY_MS;
  return std::nullopt;
}

std::string time_text(std::int64_t ms) { return time::utc_seconds_text(ms); }

// The next `count` times of a rule after `from_ms`, every frequency in the rule's zone.
std::vector<std::string> next_times(const json& rule, std::int64_t from_ms, int count) {
  // Keeps the ascending order of recurring_times, so callers can take the front as the next run. A
  // rule that does not read gives an empty list.
  std::vector<std::string> out;
  for (const std::int64_t at : recurring_times(rule, from_ms, count)) out.push_back(time_text(at));
  return out;
}

std::string summary_of(const json& rule) {
  static constexpr const char* DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const std::string at = fake::text_or(rule, "time");
  if (fake::text_or(rule, "frequency") == "daily") return "Every day at " + at;
  const auto weekday = rule.find("weekday");
  if (weekday != rule.end() && weekday->is_number_unsigned() && weekday->get<unsigned>() < 7) {
    return std::string("Every ") + DAYS[weekday->get<unsigned>()] + " at " + at;
  }
  return "Every week at " + at;
}

// Where the save record puts its members in the service's record.
void merge_rule(json& rule, const json& input) {
  // Copies only members that are present, so a PATCH with just a time leaves the frequency and the
  // zone as they were. A member given as null is present and overwrites.
  for (const char* key : {"frequency", "weekday", "time", "timezone", "startsOn", "businessDaysOnly"}) {
    if (input.contains(key)) rule[key] = input[key];
  }
}

void merge_end(json& end, const json& input) {
  // The save format is flat and the record nested, so the names change on the way:
  // {"endAfterCount": 5} sets afterCount to 5 inside end and leaves its kind alone.
  if (input.contains("endKind")) end["kind"] = input["endKind"];
  if (input.contains("endAfterCount")) end["afterCount"] = input["endAfterCount"];
  if (input.contains("endOn")) end["onDate"] = input["endOn"];
}

// The schedule members of a send after a change of its rule or status.
void reschedule(json& record) {
  // Expects the merged rule and the final status to be in the record already. The upcoming times
  // are worked out for a paused send too; only nextRunAt depends on the status being active.
  const auto upcoming = next_times(record["rule"], time::now_ms(), 3);
  record["upcoming"] = upcoming;
  const std::string summary = recurring_summary(record["rule"]);
  record["summary"] = summary.empty() ? json(nullptr) : json(summary);
  const bool active = fake::text_or(record, "status") == "active";
  record["nextRunAt"] = active && !upcoming.empty() ? json(upcoming.front()) : json(nullptr);
}

}  // namespace

FakeTemplates::FakeTemplates(FakeService& fake, FakeMailboxes& boxes, const std::string& prefix)
    : boxes_(boxes), base_url_(fake.url(prefix)) {
  // Every route answers for the mailbox of its bearer token, with the model locked.
  auto route = [&](const char* method, const std::string& path, Route handler) {
    // The handler is captured by value because this lambda runs long after the constructor has
    // returned; this is captured too, so the object must outlive the serving of its routes.
    fake.on(method, prefix + path, [this, handler](const FakeRequest& r) {
      const std::string mailbox = mailbox_of(r);
      // An empty mailbox id means no valid token, and the 401 is given before a book would be
      // created for it.
      if (mailbox.empty()) return unauthorized();
      std::lock_guard lock(mu_);
      // The handlers run with mu_ held and do not lock it themselves. The book is created on a
      // mailbox's first request, so they can rely on having one.
      return (this->*handler)(r, mailbox, books_[mailbox]);
    });
  };
  route("GET", "/mailbox/templates", &FakeTemplates::list_templates);
  route("GET", "/mailbox/templates/:id", &FakeTemplates::template_detail);
  route("GET", "/mailbox/templates/:id/html", &FakeTemplates::template_html);
  route("GET", "/mailbox/signatures", &FakeTemplates::signatures);
  route("GET", "/mailbox/recurring-sends", &FakeTemplates::list_sends);
  route("POST", "/mailbox/recurring-sends", &FakeTemplates::create_send);
  route("GET", "/mailbox/recurring-sends/:id", &FakeTemplates::get_send);
  route("PATCH", "/mailbox/recurring-sends/:id", &FakeTemplates::update_send);
  route("DELETE", "/mailbox/recurring-sends/:id", &FakeTemplates::delete_send);
  route("POST", "/mailbox/recurring-sends/preview", &FakeTemplates::preview);
  route("POST", "/mailbox/recurring-sends/:id/skip", &FakeTemplates::skip_send);
  route("POST", "/mailbox/recurring-sends/:id/run", &FakeTemplates::run_send);
  // A name ending in ".svg" is a picture (the demo newsletters' images, which then load without
  // the internet); any other name the one-pixel image.
  fake.on("GET", prefix + "/assets/:name", [](const FakeRequest& r) {
    const std::string& name = r.params.at("name");
    if (!name.ends_with(".svg")) return fake::status(200, PIXEL_PNG, "image/png");
    std::uint32_t hue = 0;
    // The colour depends on the name alone, so a picture looks the same on each load. The sum
    // wraps within 32 bits, and unsigned char keeps bytes above 127 positive. For "a.svg" it comes
    // to 91066199, and modulo 360 that is a hue of 239.
    for (unsigned char c : name) hue = hue * 31 + c;
    const std::string picture =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"240\" viewBox=\"0 0 600 240\">"
        "<rect width=\"600\" height=\"240\" fill=\"hsl(" +
        std::to_string(hue % 360) +
        ",45%,62%)\"/>"
        "<circle cx=\"470\" cy=\"120\" r=\"80\" fill=\"rgba(255,255,255,.35)\"/></svg>";
    return fake::status(200, picture, "image/svg+xml");
  });
}

// Raises a shared counter for each id, so callers must hold mu_; the handlers and the add methods
// that use it do.
std::string FakeTemplates::new_id() { return counted_uuid("kw-fake-templates", ++ids_made_); }

std::string FakeTemplates::asset_url(const std::string& name) const { return base_url_ + "/assets/" + name; }

// Gives an empty id when the header is absent or does not start with exactly "Bearer "; those
// seven characters are cut off before the token is looked up.
std::string FakeTemplates::mailbox_of(const FakeRequest& request) const {
  const auto auth = request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return {};
  return boxes_.mailbox_of_token(auth->substr(7));
}

// Adds a template or, when the id is already in the mailbox's list, replaces that one at the same
// position. Returns the id, which is the only way to learn one made here.
std::string FakeTemplates::add_template(const std::string& mailbox_id, FakeTemplate t) {
  std::lock_guard lock(mu_);
  if (t.id.empty()) t.id = new_id();
  // Must follow the line above, since the public id is derived from the final id.
  if (t.public_id.empty()) t.public_id = "pub-" + t.id;
  auto& list = books_[mailbox_id].templates;
  const auto it = std::find_if(list.begin(), list.end(), [&](const FakeTemplate& x) { return x.id == t.id; });
  if (it != list.end()) {
    *it = t;
  } else {
    list.push_back(t);
  }
  return t.id;
}

void FakeTemplates::add_signature(const std::string& mailbox_id, FakeSignature signature) {
  std::lock_guard lock(mu_);
  books_[mailbox_id].signatures.push_back(std::move(signature));
}

// Stores a ready-made record and fills in only the members it lacks. It does not call reschedule,
// so upcoming, nextRunAt and summary are there only if the caller supplies them. The runs must be
// ordered newest first, as get_send looks at the front one.
std::string FakeTemplates::add_recurring(const std::string& mailbox_id, json record, std::vector<json> runs) {
  const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
  std::lock_guard lock(mu_);
  if (!record.contains("id")) record["id"] = new_id();
  if (!record.contains("sender") && mailbox) {
    record["sender"] = {
        {"mailboxId", mailbox->id}, {"address", mailbox->address}, {"displayName", mailbox->display_name}};
  }
  const std::string now = time_text(time::now_ms());
  if (!record.contains("createdAt")) record["createdAt"] = now;
  if (!record.contains("updatedAt")) record["updatedAt"] = now;
  // Read before the record is moved away below. An id supplied by the caller must be a string, or
  // this throws.
  const std::string id = record["id"].get<std::string>();
  books_[mailbox_id].sends.push_back({std::move(record), std::move(runs)});
  return id;
}

// The part that the list and the detail answer share. updatedAt and createdByMailbox are left out,
// not set to null, when the template has none.
json FakeTemplates::summary_json(const std::string& mailbox_id, const FakeTemplate& t) const {
  json out = {{"id", t.id}, {"publicId", t.public_id}, {"name", t.name}, {"status", t.status}};
  if (t.updated_at) out["updatedAt"] = time::utc_ms_text(*t.updated_at);
  if (t.made_by_mailbox) {
    const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
    out["createdByMailbox"] = {{"id", mailbox_id}, {"address", mailbox ? mailbox->address : ""}};
  }
  return out;
}

FakeAnswer FakeTemplates::list_templates(const FakeRequest& /*request*/, const std::string& mailbox, Book& book) {
  // Starting from an array makes a mailbox without templates answer [] and not null.
  json out = json::array();
  for (const auto& t : book.templates) out.push_back(summary_json(mailbox, t));
  return fake::json(out);
}

FakeAnswer FakeTemplates::template_detail(const FakeRequest& request, const std::string& mailbox, Book& book) {
  for (const auto& t : book.templates) {
    // Only the bearer's own book is searched, so a template of another mailbox is not found.
    if (t.id != request.params.at("id")) continue;
    json out = summary_json(mailbox, t);
    out["subject"] = t.subject;
    out["preheader"] = t.preheader;
    out["variables"] = {{"required", t.required}, {"optional", t.optional}};
    return fake::json(out);
  }
  return fake::not_found();
}

FakeAnswer FakeTemplates::template_html(const FakeRequest& request, const std::string& /*mailbox*/, Book& book) {
  for (const auto& t : book.templates) {
    if (t.id == request.params.at("id")) return fake::status(200, t.html, "text/html; charset=utf-8");
  }
  return fake::not_found();
}

FakeAnswer FakeTemplates::signatures(const FakeRequest& /*request*/, const std::string& /*mailbox*/, Book& book) {
  json out = json::array();
  for (const auto& s : book.signatures) {
    out.push_back({{"address", s.address}, {"name", s.name}, {"html", s.html}});
  }
  return fake::json(out);
}

// The pointer leads into book.sends and holds only until a send is added or erased there.
FakeTemplates::Send* FakeTemplates::find_send(Book& book, const std::string& id) {
  for (auto& send : book.sends) {
    if (send.record["id"] == id) return &send;
  }
  return nullptr;
}

// Gives the records without their runs. Listing does not count as a read of a send, so it never
// moves a run forward.
FakeAnswer FakeTemplates::list_sends(const FakeRequest& /*request*/, const std::string& /*mailbox*/, Book& book) {
  json out = json::array();
  for (const auto& send : book.sends) out.push_back(send.record);
  return fake::json(out);
}

// Reading is what moves a run forward; no timer is involved. With running_reads at 2, the first
// two reads lower it to 1 and 0 and still show the run as running, and the third finishes it
// before answering.
FakeAnswer FakeTemplates::get_send(const FakeRequest& request, const std::string& /*mailbox*/, Book& book) {
  Send* send = find_send(book, request.params.at("id"));
  if (!send) return fake::not_found();
  if (send->running_reads > 0) {
    --send->running_reads;
  } else if (!send->runs.empty() && send->runs.front().value("status", "") == "running") {
    finish_run(*send);
  }
  json out = send->record;
  out["runs"] = send->runs;
  return fake::json(out);
}

// Works a rule out without saving anything. A rule that cannot be scheduled is answered with a
// problem member and not through fake::error, which is kept for a body that is not an object.
FakeAnswer FakeTemplates::preview(const FakeRequest& request, const std::string&, Book&) {
  const json rule = request.json();
  if (!rule.is_object()) return fake::error(400, "validation", "The rule must be an object.");
  if (!period_ms(rule)) return fake::json({{"problem", "Only daily and weekly sends can be scheduled."}});
  const auto upcoming = next_times(rule, time::now_ms(), 3);
  // An empty list is the only sign next_times gives, so an unknown zone gets this same answer.
  if (upcoming.empty()) return fake::json({{"problem", "The start date or time does not read."}});
  return fake::json({{"summary", summary_of(rule)}, {"upcoming", upcoming}});
}

// Merges the input into the record for both create_send and update_send. A refusal can come after
// some members have been changed, so callers must pass a record they can throw away and store it
// only when nullopt comes back.
std::optional<FakeAnswer> FakeTemplates::apply_save(const std::string& mailbox_id, Book& book, json& record,
                                                    const json& input) {
  if (!input.is_object()) return fake::error(400, "validation", "The send must be an object.");
  for (const char* key : {"name", "subject", "variables", "recipients", "status"}) {
    if (input.contains(key)) record[key] = input[key];
  }
  if (input.contains("templateId")) {
    const std::string id = fake::text_or(input, "templateId");
    const auto t =
        std::find_if(book.templates.begin(), book.templates.end(), [&](const FakeTemplate& x) { return x.id == id; });
    if (t == book.templates.end()) return fake::not_found();
    // Copies the template's name, subject and availability as they are now. Later changes to the
    // template show in the send only after a save that names templateId again.
    record["template"] = {
        {"id", t->id}, {"name", t->name}, {"subject", t->subject}, {"available", t->status == "published"}};
  }
  // Starts from the rule already in the record, or an empty one for a new send, so members missing
  // from the input keep their values.
  json rule = record.value("rule", json::object());
  merge_rule(rule, input);
  record["rule"] = rule;
  json end = record.value("end", json{{"kind", "never"}});
  merge_end(end, input);
  record["end"] = end;
  if (fake::text_or(record, "status") == "active") record["pausedReason"] = nullptr;
  if (fake::text_or(record, "status") == "paused" && !record.contains("pausedReason"))
    record["pausedReason"] = "Paused by you";

  // Every required variable of the template needs a value.
  if (record.contains("template")) {
    const std::string template_id = fake::text_or(record["template"], "id");
    const auto t = std::find_if(book.templates.begin(), book.templates.end(),
                                [&](const FakeTemplate& x) { return x.id == template_id; });
    json missing = json::array();
    const json variables = record.value("variables", json::object());
    // Runs on each save, even one that does not name a template, so a PATCH that empties a needed
    // variable is refused. A template that is no longer in the book has no names to check and
    // passes.
    for (const auto& name : t == book.templates.end() ? std::vector<std::string>() : t->required) {
      const auto value = variables.find(name);
      // Absent, not a string and empty all count as missing: with first and last required and only
      // first given, the answer lists last.
      if (value == variables.end() || !value->is_string() || value->get<std::string>().empty()) missing.push_back(name);
    }
    if (!missing.empty()) {
      return fake::json({{"error",
                          {{"code", "template_variables_missing"},
                           {"message", "Fill in every variable the template needs."},
                           {"detail", {{"missing", missing}}}}}},
                        422);
    }
  }
  const auto mailbox = boxes_.mailbox_by_id(mailbox_id);
  if (!record.contains("sender") && mailbox) {
    record["sender"] = {
        {"mailboxId", mailbox->id}, {"address", mailbox->address}, {"displayName", mailbox->display_name}};
  }
  record["updatedAt"] = time_text(time::now_ms());
  // Comes last because it reads the merged rule and status. Each accepted save works the times out
  // afresh from now, whichever member was changed.
  reschedule(record);
  return std::nullopt;
}

FakeAnswer FakeTemplates::create_send(const FakeRequest& request, const std::string& mailbox, Book& book) {
  const json input = request.json();
  // The defaults go in before apply_save, so a status in the input replaces "active".
  json record = {{"id", new_id()},
                 {"status", "active"},
                 {"runCount", 0},
                 {"createdVia", "app"},
                 {"createdAt", time_text(time::now_ms())}};
  if (auto refused = apply_save(mailbox, book, record, input)) return *refused;
  // Checked here and not in apply_save, because an update may leave the template out while a new
  // send must have one.
  if (!record.contains("template")) return fake::error(400, "validation", "Pick a template.");
  book.sends.push_back({record, {}});
  return fake::json(record, 201);
}

FakeAnswer FakeTemplates::update_send(const FakeRequest& request, const std::string& mailbox, Book& book) {
  Send* send = find_send(book, request.params.at("id"));
  if (!send) return fake::not_found();
  // Works on a copy, so a refused update leaves the stored send as it was.
  json record = send->record;
  if (auto refused = apply_save(mailbox, book, record, request.json())) return *refused;
  send->record = record;
  return fake::json(record);
}

FakeAnswer FakeTemplates::delete_send(const FakeRequest& request, const std::string& /*mailbox*/, Book& book) {
  auto& sends = book.sends;
  const auto it = std::find_if(sends.begin(), sends.end(),
                               [&](const Send& s) { return s.record["id"] == request.params.at("id"); });
  if (it == sends.end()) return fake::not_found();
  sends.erase(it);
  return fake::json({{"deleted", true}});
}

// Drops the coming run and moves the schedule to the one after it, leaving the rule unchanged.
FakeAnswer FakeTemplates::skip_send(const FakeRequest& request, const std::string& /*mailbox*/, Book& book) {
  Send* send = find_send(book, request.params.at("id"));
  if (!send) return fake::not_found();
  json& record = send->record;
  const auto next = record.find("nextRunAt");
  // A paused send has null here, so there is nothing to skip.
  if (next == record.end() || !next->is_string()) return fake::error(409, "nothing_to_skip", "No send is coming up.");
  const auto next_ms = time::parse_rfc3339_ms(next->get<std::string>());
  if (!next_ms) return fake::error(409, "nothing_to_skip", "No send is coming up.");
  // Counts from the skipped run and not from now, as now would give the same run again. From a
  // month-end run on 31 March, the next is 30 April.
  const auto upcoming = next_times(record["rule"], *next_ms, 3);
  record["upcoming"] = upcoming;
  record["nextRunAt"] = upcoming.empty() ? json(nullptr) : json(upcoming.front());
  record["updatedAt"] = time_text(time::now_ms());
  return fake::json(record);
}

// Starts a run without looking at the status, so a paused send can be run by hand as well. The
// schedule members stay as they are.
FakeAnswer FakeTemplates::run_send(const FakeRequest& request, const std::string& /*mailbox*/, Book& book) {
  Send* send = find_send(book, request.params.at("id"));
  if (!send) return fake::not_found();
  json& record = send->record;
  const std::string now = time_text(time::now_ms());
  const std::size_t recipients = record.value("recipients", json::array()).size();
  const std::string run_id = new_id();
  // The run reads "running" for the next two reads of the send, then it is sent.
  send->runs.insert(send->runs.begin(), json{{"id", run_id},
                                             {"trigger", "manual"},
                                             {"occurrenceAt", now},
                                             {"status", "running"},
                                             {"recipientCount", recipients},
                                             {"sentCount", 0},
                                             {"failedCount", 0},
                                             {"error", nullptr},
                                             {"startedAt", now},
                                             {"finishedAt", nullptr},
                                             {"results", json::array()}});
  send->running_reads = 2;
  record["lastRunAt"] = now;
  record["lastRunStatus"] = "running";
  return fake::json({{"runId", run_id}}, 202);
}

// Needs at least one run, which get_send checks before calling. The recipients are read at this
// point and not when the run started, and each gets a result marked as sent with its own message
// id.
void FakeTemplates::finish_run(Send& send) {
  json& record = send.record;
  json& run = send.runs.front();
  json results = json::array();
  for (const auto& recipient : record.value("recipients", json::array())) {
    results.push_back({{"email", fake::text_or(recipient, "email")}, {"status", "sent"}, {"messageId", new_id()}});
  }
  run["status"] = "sent";
  run["sentCount"] = results.size();
  run["results"] = results;
  run["finishedAt"] = time_text(time::now_ms());
  // The default of 0 covers records from add_recurring that came without a count.
  record["runCount"] = record.value("runCount", 0) + 1;
  record["lastRunStatus"] = "sent";
}

}  // namespace kw::test
