// The fake's personalised e-mails and workspace templates: who a selection reaches and what each
// field holds for them, the two sends (one copy per person, or one to a company's person) with
// their idempotency keys, and templates made from text blocks, published and read back as HTML.
#include <algorithm>
#include <set>
#include <utility>

#include "fake_ai_bridge.hpp"
#include "fake_common.hpp"
#include "fake_workspace.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// Runs of whitespace collapsed, trimmed.
std::string collapsed(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only remembered here and written before the next visible character, so leading
      // whitespace leaves no trace and trailing whitespace is dropped. For example, "  a \n b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Text that is empty or nothing but whitespace becomes null, so a field with no real content
// counts as having no value when fill looks it up.
json text_or_null(std::string_view text) {
  const std::string c = collapsed(text);
  return c.empty() ? json(nullptr) : json(c);
}

// A key that is absent, or whose value is not a string, gives null just as blank text does. An
// empty object is therefore a fine argument, which the callers use when a company has no offers.
json member_text(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? text_or_null(it->get<std::string>()) : json(nullptr);
}

// With no space in the collapsed name, find gives npos and substr keeps the whole of it, so "Bo"
// stays "Bo" and "Ada Lind" gives "Ada".
std::string first_word(std::string_view name) {
  const std::string c = collapsed(name);
  return c.substr(0, c.find(' '));
}

// These are the same keys that recipient_values fills. The two lists must change together: a key
// present there but absent here is refused by fill as unknown, even when a value exists for it.
const std::set<std::string>& editor_fields() {
  static const std::set<std::string> fields = {
      "contact.first_name", "contact.name",    "contact.email",    "contact.role", "company.name",
      "company.city",       "company.country", "company.category", "company.what", "company.markets",
      "company.tech.main",  "company.project", "ai.opening_line",  "offer.name",   "offer.pitch"};
  return fields;
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
// Braces and bars pass through unchanged, which lets create_template escape a block without
// damaging its {{field|fallback}} marks.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The outcome of one fill. The text is fit to send only when both lists are empty, because a
// missing or unknown field keeps its {{...}} mark in the text.
struct Filled {
  std::string text;
  std::vector<std::string> missing;
  std::vector<std::string> unknown;
};

// Keeps the order of first appearance and drops repeats, so a field used in both the subject and
// the body is named once in the message to the caller.
void note(std::vector<std::string>& list, const std::string& key) {
  if (std::ranges::find(list, key) == list.end()) list.push_back(key);
}

// A text for one person, by the page's rules: a value, else the fallback, else the field is
// missing; keys outside the editor's fields are unknown. In HTML the values are escaped and the
// template's own two fields are filled.
Filled fill(std::string_view text, const json& values, bool html, const std::string& postal) {
  Filled out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find("{{", at);
    const auto close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    const auto inner = close == std::string_view::npos ? std::string_view() : text.substr(open + 2, close - open - 2);
    // Covers three cases: no opening mark left, which copies the rest; an opening mark that is not
    // closed; and a brace inside the mark. In the last two only the text through the first brace
    // is copied and the search restarts one character on. So "{{{contact.name}}" writes one "{"
    // and then finds "{{contact.name}}".
    if (close == std::string_view::npos || inner.find_first_of("{}") != std::string_view::npos) {
      const auto next = open == std::string_view::npos ? text.size() : open + 1;
      out.text.append(text.substr(at, next - at));
      at = next;
      continue;
    }
    out.text.append(text.substr(at, open - at));
    at = close + 2;
    // The first bar splits the key from the fallback; further bars belong to the fallback.
    // "{{company.name|you}}" gives the key "company.name" and the fallback "you", while
    // "{{company.name|}}" gives an empty fallback, which still counts as one and fills the field
    // with nothing.
    const auto bar = inner.find('|');
    const std::string key = collapsed(inner.substr(0, bar));
    const std::optional<std::string> fallback =
        bar == std::string_view::npos ? std::nullopt : std::optional(collapsed(inner.substr(bar + 1)));
    const std::string raw(text.substr(open, close + 2 - open));
    // These two keys are not among the editor's fields, so in plain text they fall through to the
    // unknown branch below.
    if (html && key == "unsubscribe_url") {
      out.text += "https://kestrelwing.test/unsubscribe";
    } else if (html && key == "postal_address") {
      out.text += escape_html(postal);
    } else if (!editor_fields().contains(key)) {
      note(out.unknown, key);
      out.text += raw;
    } else if (const auto v = values.find(key); v != values.end() && v->is_string() && !v->get<std::string>().empty()) {
      out.text += html ? escape_html(v->get<std::string>()) : v->get<std::string>();
    } else if (fallback) {
      // The fallback is added as it stands, even in HTML: in a template from create_template it
      // was already escaped with the rest of its block, and escaping it again would show the
      // entities to the reader.
      out.text += *fallback;
    } else {
      note(out.missing, key);
      out.text += raw;
    }
  }
  return out;
}

// Joins the keys in their marks, such as "{{ai.opening_line}}, {{company.city}}", so the message
// shows the fields as they are written in the text.
std::string field_list(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + ("{{" + k + "}}");
  return out;
}

// Shared by both sends, so an unknown field gives the same 400 and code whichever route is used.
FakeAnswer not_fields(const std::vector<std::string>& unknown) {
  return fake::error(400, "unknown_fields", field_list(unknown) + " cannot be filled.");
}

// Opening lines written from the profile alone, as the page words them.
json profile_lines(const FakeWsCompany& co) {
  const std::string t = collapsed(co.name).empty() ? "your team" : collapsed(co.name);
  const std::string city = collapsed(co.city.value_or(""));
  const std::string category = ws_lower(collapsed(co.category.value_or("")));
  const std::string year = collapsed(co.founded.value_or(""));
  std::vector<std::string> lines;
  for (const auto& p : co.profile.value("projects", json::array())) {
    const std::string name = collapsed(json_text(p, "name"));
    if (name.empty()) continue;
    lines.push_back("Saw the news about " + name + " \u2014 looks like a big year for " + t);
    // Only the first project that has a name gives a line; unnamed ones before it are passed over.
    break;
  }
  int points = 0;
  for (const auto& p : co.profile.value("talkingPoints", json::array())) {
    const std::string point = p.is_string() ? collapsed(p.get<std::string>()) : "";
    // Blank points and entries that are not strings do not use up the limit, so the three lines
    // come from the first three usable points.
    if (point.empty() || points == 3) continue;
    ++points;
    lines.push_back("One thing stood out reading up on " + t + ": " + point);
  }
  if (!year.empty()) {
    lines.push_back(t + " has been at it" + (city.empty() ? "" : " in " + city) + " since " + year +
                    " \u2014 that\u2019s a long run.");
  }
  if (!category.empty() && !city.empty()) {
    lines.push_back("Came across " + t + " while looking at " + category + " teams in " + city + ".");
  }
  // Guarantees at least one line, which recipient_values relies on when it takes element 0.
  if (lines.empty()) lines.push_back("Came across " + t + " and wanted to reach out.");
  json out = json::array();
  for (auto& line : lines) {
    const char last = line.back();
    // The ellipsis is several bytes in UTF-8, so it is compared as a string and not through the
    // last char. A point such as "Opened a second site" gains a full stop, while the founding-year
    // line already ends in one and is left alone.
    if (last != '.' && last != '!' && last != '?' && !line.ends_with("\u2026")) line.push_back('.');
    // The comparison comes after the full stop is added, so two points that differ only in that
    // ending count as one line.
    if (std::ranges::find(out, json(line)) == out.end()) out.push_back(line);
  }
  return out;
}

// Why a contact cannot get a copy; empty when it can.
std::string unsendable(const FakeWsContact& c) {
  // The status is judged before the address, so a bounced contact with no usable address is still
  // reported as bounced.
  if (c.status == "bounced") return "Bounced earlier \u2014 on the suppression list";
  if (c.status == "unsubscribed") return "Unsubscribed from your emails";
  if (!ws_is_address(c.email)) return "No email address";
  return {};
}

// The ids of a JSON list of texts; false when it is something else.
bool id_list(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& id : v) {
    // Ids read before the bad entry stay in the output list, so a caller must not use the list
    // after false.
    if (!id.is_string()) return false;
    out.push_back(id.get<std::string>());
  }
  return true;
}

// Whether a From address is one the operator's workspace can send from.
bool can_send_from(const FakeOperator& op, const std::vector<FakeWsMailbox>& extra, const std::string& from) {
  const std::string wanted = ws_lower(from);
  // The operator's own addresses are tried first and need no mailbox entry. Both sides of each
  // comparison go through ws_lower.
  if (std::ranges::any_of(op.addresses, [&](const std::string& a) { return ws_lower(a) == wanted; })) return true;
  // A mailbox must be both unarchived and able to send: an archived one is refused even when its
  // can_send is true.
  return std::ranges::any_of(
      extra, [&](const FakeWsMailbox& m) { return !m.archived && m.can_send && ws_lower(m.address) == wanted; });
}

}  // namespace

// Binds the paths under the prefix p to their handlers. Both sends go through once_per_key;
// creating and publishing a template do not, so posting the same template twice makes two.
void FakeWorkspace::route_personalized(FakeService& fake, const std::string& p) {
  route(fake, "POST", p + "/personalized-emails/recipients", &FakeWorkspace::recipients);
  route(fake, "POST", p + "/personalized-emails", &FakeWorkspace::send_many);
  route(fake, "POST", p + "/companies/:id/emails", &FakeWorkspace::send_to_company);
  route(fake, "GET", p + "/templates", &FakeWorkspace::list_templates);
  route(fake, "POST", p + "/templates", &FakeWorkspace::create_template);
  route(fake, "GET", p + "/templates/:id", &FakeWorkspace::get_template);
  route(fake, "GET", p + "/templates/:id/html", &FakeWorkspace::template_html);
  route(fake, "POST", p + "/templates/:id/publish", &FakeWorkspace::publish_template);
}

// Puts a template straight into an operator's directory, keeping the status it is given, so a test
// can start from a published one without the create and publish calls. An id is made only when the
// caller gives none; the id in use is returned.
std::string FakeWorkspace::add_template(const std::string& email, FakeWsTemplate t) {
  std::lock_guard lock(mu_);
  if (t.id.empty()) t.id = "tpl-" + new_id();
  by_operator_[email].templates.push_back(t);
  return t.id;
}

// Returns a copy taken under the lock, so the caller can inspect it while later sends add to the
// directory's own list. An operator with no directory gives an empty list and none is created.
std::vector<FakeSentEmail> FakeWorkspace::sent(const std::string& email) const {
  std::lock_guard lock(mu_);
  const auto it = by_operator_.find(email);
  return it == by_operator_.end() ? std::vector<FakeSentEmail>() : it->second.sent;
}

// Builds the value table that fill reads. Every editor field is present from the start, with null
// for no value, so callers can index any of them whether or not there is a company. With a null
// co, only the contact and offer fields can hold text.
json FakeWorkspace::recipient_values(const Directory&, const FakeWsContact& c, const FakeWsCompany* co,
                                     const json& offer) const {
  json v = {{"contact.first_name", text_or_null(first_word(c.name))},
            {"contact.name", text_or_null(c.name)},
            {"contact.email", text_or_null(c.email)},
            {"contact.role", text_or_null(c.role.value_or(""))},
            {"company.name", nullptr},
            {"company.city", nullptr},
            {"company.country", nullptr},
            {"company.category", nullptr},
            {"company.what", nullptr},
            {"company.markets", nullptr},
            {"company.tech.main", nullptr},
            {"company.project", nullptr},
            {"ai.opening_line", nullptr},
            {"offer.name", member_text(offer, "name")},
            {"offer.pitch", member_text(offer, "pitch")}};
  if (co == nullptr) return v;
  v["company.name"] = text_or_null(co->name);
  v["company.city"] = text_or_null(co->city.value_or(""));
  v["company.country"] = text_or_null(co->country.value_or(""));
  v["company.category"] = text_or_null(co->category.value_or(""));
  v["company.what"] = text_or_null(co->what.value_or(""));
  v["company.markets"] = member_text(co->profile, "markets");
  for (const auto& group : co->profile.value("tech", json::array())) {
    for (const auto& item : group.value("items", json::array())) {
      // The first item with visible text wins. An empty one leaves the field null, so the search
      // goes on: the items "" and "WordPress" give "WordPress".
      if (v["company.tech.main"].is_null() && item.is_string())
        v["company.tech.main"] = text_or_null(item.get<std::string>());
    }
  }
  for (const auto& project : co->profile.value("projects", json::array())) {
    if (v["company.project"].is_null()) v["company.project"] = member_text(project, "name");
  }
  // The service's line: the profile's first, for a company with a name.
  if (!v["company.name"].is_null()) v["ai.opening_line"] = profile_lines(*co)[0];
  return v;
}

namespace {

// The contacts a selection names, in the directory's order; none when the body names none.
std::optional<std::vector<const FakeWsContact*>> selected(
    const json& body, const std::vector<FakeWsContact>& contacts,
    const std::function<std::string(const FakeWsContact&)>& company_of) {
  // No result and an empty result differ. Nullopt means the body is malformed or names nothing,
  // which the callers answer with 400; an empty list means a valid selection matched nobody, and
  // the request goes ahead with zero people.
  if (!body.is_object()) return std::nullopt;
  std::vector<std::string> contact_ids;
  std::vector<std::string> company_ids;
  std::string audience;
  if (body.contains("contactIds") && !id_list(body["contactIds"], contact_ids)) return std::nullopt;
  if (body.contains("companyIds") && !id_list(body["companyIds"], company_ids)) return std::nullopt;
  // A null audienceId counts as not given, whereas a null contactIds or companyIds is refused
  // because id_list accepts only arrays.
  if (const auto a = body.find("audienceId"); a != body.end() && !a->is_null()) {
    if (!a->is_string()) return std::nullopt;
    audience = a->get<std::string>();
  }
  if (contact_ids.empty() && company_ids.empty() && audience.empty()) return std::nullopt;
  std::vector<const FakeWsContact*> out;
  for (const auto& c : contacts) {
    const bool by_id = std::ranges::find(contact_ids, c.id) != contact_ids.end();
    const std::string company = company_ids.empty() ? "" : company_of(c);
    // The check for an empty company keeps a contact with no linked company from matching an empty
    // string in companyIds.
    const bool by_company = !company.empty() && std::ranges::find(company_ids, company) != company_ids.end();
    const bool by_audience = !audience.empty() && std::ranges::find(c.audience_ids, audience) != c.audience_ids.end();
    // One pass over the contacts adds each at most once, even if it is named by id, company and
    // audience together. The pointers refer into the contacts vector and hold only while it is not
    // changed.
    if (by_id || by_company || by_audience) out.push_back(&c);
  }
  return out;
}

}  // namespace

// Previews a selection without sending. People who cannot be written to are still listed, with the
// reason, and only the count leaves them out. The values come from the same recipient_values call,
// with the same first-ranked offer, as in send_many, so the preview matches a send that brings no
// opening lines of its own.
FakeAnswer FakeWorkspace::recipients(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const auto company_of = [&](const FakeWsContact& c) {
    const FakeWsCompany* co = linked_company(dir, c);
    return co == nullptr ? std::string() : co->id;
  };
  const auto picked = selected(request.json(), dir.contacts, company_of);
  if (!picked) return ws_bad_request("selection", "name contactIds, companyIds or an audienceId");
  json out = json::array();
  std::size_t sendable = 0;
  for (const FakeWsContact* c : *picked) {
    const FakeWsCompany* co = linked_company(dir, *c);
    const json offers = co == nullptr ? json::array() : ranked_offers(dir, *co);
    const std::string why = unsendable(*c);
    if (why.empty()) ++sendable;
    json company = nullptr;
    if (co != nullptr) {
      company = {{"id", co->id},
                 {"name", text_or_null(co->name)},
                 {"color", co->color},
                 {"mono", co->mono},
                 {"logoUrl", co->logo_url ? json(*co->logo_url) : json(nullptr)}};
    }
    out.push_back({{"contactId", c->id},
                   {"name", c->name},
                   {"email", c->email},
                   {"sendable", why.empty()},
                   {"reason", why.empty() ? json(nullptr) : json(why)},
                   {"company", std::move(company)},
                   {"values", recipient_values(dir, *c, co, offers.empty() ? json::object() : offers[0])},
                   {"openingLines", co == nullptr ? json::array() : profile_lines(*co)}});
  }
  return fake::json({{"recipients", std::move(out)}, {"sendable", sendable}});
}

// Runs send at most once for a key whose answer was stored. The map belongs to the directory and
// is shared by both sends, and the lookup uses the key alone, not the path or the body. A request
// without a key runs each time.
FakeAnswer FakeWorkspace::once_per_key(Directory& dir, const FakeRequest& request,
                                       const std::function<FakeAnswer()>& send) {
  const std::string key = request.header("idempotency-key").value_or("");
  if (!key.empty()) {
    if (const auto it = dir.sends_by_key.find(key); it != dir.sends_by_key.end()) {
      // The replay mark goes on a copy, so the stored answer stays as it was first given.
      FakeAnswer again = it->second;
      return again.replayed();
    }
  }
  FakeAnswer answer = send();
  // Refusals such as 400 and 409 are stored too, so a corrected request needs a new key. Answers
  // of 500 and above are not stored, so a retry with the same key runs the send again.
  if (!key.empty() && answer.status < 500) dir.sends_by_key.emplace(key, answer);
  return answer;
}

// Checks the whole request first and only then goes through the people, so a refused request adds
// nothing to the sent list. After that point a problem with one person becomes a skipped entry and
// does not stop the others. The role check stands outside once_per_key, so a 403 is not stored
// under the key.
FakeAnswer FakeWorkspace::send_many(const FakeOperator& op, Directory& dir, const FakeRequest& request) {
  if (!ws_may_send(dir.info.role)) return ws_forbidden();
  return once_per_key(dir, request, [&]() -> FakeAnswer {
    const json body = request.json();
    const auto company_of = [&](const FakeWsContact& c) {
      const FakeWsCompany* co = linked_company(dir, c);
      return co == nullptr ? std::string() : co->id;
    };
    const auto picked = selected(body, dir.contacts, company_of);
    if (!picked) return ws_bad_request("selection", "name contactIds, companyIds or an audienceId");
    const std::string from = json_text(body, "from");
    if (!can_send_from(op, dir.mailboxes, from)) return ws_bad_request("from", "is not an address you can send from");
    if (dir.info.postal_address.empty()) {
      return fake::error(409, "postal_address_missing", "Add your workspace's postal address before sending.");
    }
    std::string subject = json_text(body, "subject");
    std::string text = json_text(body, "body");
    bool html = false;
    if (const std::string template_id = json_text(body, "templateId"); !template_id.empty()) {
      const auto t = std::ranges::find(dir.templates, template_id, &FakeWsTemplate::id);
      if (t == dir.templates.end() || t->status != "published")
        return ws_bad_request("templateId", "is not a published template");
      // A subject in the request overrides the template's, while the body comes from the template
      // whatever the request holds.
      if (subject.empty()) subject = t->subject;
      text = t->html;
      html = true;
    } else if (collapsed(subject).empty() || collapsed(text).empty()) {
      return ws_bad_request("body", "write a subject and a body");
    }
    std::vector<std::string> excluded;
    if (body.contains("excludeContactIds") && !id_list(body["excludeContactIds"], excluded)) {
      return ws_bad_request("excludeContactIds", "must be a list of contact ids");
    }
    // The body is known to be an object here because selected has refused anything else. An
    // explicit null for openingLines is returned as null, not as the default, and so is refused.
    const json lines = body.value("openingLines", json::object());
    if (!lines.is_object()) return ws_bad_request("openingLines", "must map contact ids to lines");
    // A trial fill with no values, read only for its unknown fields. Those depend on the text and
    // not on the person, so one pass can refuse the request before any copy is queued; the missing
    // fields it finds mean nothing here.
    if (const auto unknown = fill(subject + "\n" + text, json::object(), html, "").unknown; !unknown.empty()) {
      return not_fields(unknown);
    }
    std::size_t queued = 0;
    json skipped = json::array();
    for (const FakeWsContact* c : *picked) {
      // Excluded people are dropped without a skipped entry, so queued plus skipped can be less
      // than the number selected.
      if (std::ranges::find(excluded, c->id) != excluded.end()) continue;
      const FakeWsCompany* co = linked_company(dir, *c);
      const json offers = co == nullptr ? json::array() : ranked_offers(dir, *co);
      json values = recipient_values(dir, *c, co, offers.empty() ? json::object() : offers[0]);
      if (const auto line = lines.find(c->id);
          line != lines.end() && line->is_string() && !values["company.name"].is_null()) {
        // A line given for this person replaces the service's own, and a blank one makes the field
        // null instead of bringing the service's line back. Without a company name the given line
        // is ignored and the field stays null, so a text that uses it with no fallback skips the
        // person.
        values["ai.opening_line"] = text_or_null(line->get<std::string>());
      }
      if (const std::string why = unsendable(*c); !why.empty()) {
        skipped.push_back({{"contactId", c->id}, {"email", c->email}, {"message", why}});
        continue;
      }
      const Filled s = fill(subject, values, false, dir.info.postal_address);
      const Filled b = fill(text, values, html, dir.info.postal_address);
      std::vector<std::string> missing = s.missing;
      for (const auto& k : b.missing) note(missing, k);
      // Only fields with neither a value nor a fallback reach this list, the subject's first and
      // then any further ones from the body.
      if (!missing.empty()) {
        skipped.push_back(
            {{"contactId", c->id}, {"email", c->email}, {"message", "No value for " + field_list(missing)}});
        continue;
      }
      dir.sent.push_back({.contact_id = c->id, .to = c->email, .from = from, .subject = s.text, .body = b.text});
      ++queued;
    }
    return fake::json({{"queued", queued}, {"skipped", std::move(skipped)}}, 202);
  });
}

// Sends to one person, so anything that send_many would report as skipped is an error here: 409
// for a person who cannot be written to, 400 for a field without a value. The role and the company
// are checked before once_per_key, so a 403 or 404 is not stored under the key.
FakeAnswer FakeWorkspace::send_to_company(const FakeOperator& op, Directory& dir, const FakeRequest& request) {
  if (!ws_may_send(dir.info.role)) return ws_forbidden();
  const std::string& id = request.params.at("id");
  const auto co = std::ranges::find(dir.companies, id, &FakeWsCompany::id);
  if (co == dir.companies.end()) return fake::not_found();
  return once_per_key(dir, request, [&]() -> FakeAnswer {
    const json body = request.json();
    const std::string contact_id = json_text(body, "contactId");
    const auto c = std::ranges::find_if(dir.contacts, [&](const FakeWsContact& x) {
      const FakeWsCompany* linked = linked_company(dir, x);
      // The contact must be linked to the company in the path; an id that exists under another
      // company is refused like one that does not exist.
      return x.id == contact_id && linked != nullptr && linked->id == co->id;
    });
    if (c == dir.contacts.end()) return ws_bad_request("contactId", "is not a person of this company");
    const std::string from = json_text(body, "from");
    if (!can_send_from(op, dir.mailboxes, from)) return ws_bad_request("from", "is not an address you can send from");
    if (dir.info.postal_address.empty()) {
      return fake::error(409, "postal_address_missing", "Add your workspace's postal address before sending.");
    }
    if (const std::string why = unsendable(*c); !why.empty()) return fake::error(409, "not_sendable", why);
    const std::string subject = json_text(body, "subject");
    const std::string text = json_text(body, "body");
    if (collapsed(subject).empty() || collapsed(text).empty())
      return ws_bad_request("body", "write a subject and a body");
    const json offers = ranked_offers(dir, *co);
    json offer = offers.empty() ? json::object() : offers[0];
    for (const auto& o : offers) {
      // The first-ranked offer stands unless offerId equals the id of one in the list, so a null,
      // absent or unmatched offerId keeps it.
      if (o["id"] == body.value("offerId", json(nullptr))) offer = o;
    }
    json values = recipient_values(dir, *c, &*co, offer);
    // Replaces the line that recipient_values took from the profile with the request's own, even
    // when that is null. A text that uses {{ai.opening_line}} without a fallback therefore needs
    // openingLine in the request.
    values["ai.opening_line"] = member_text(body, "openingLine");
    const Filled s = fill(subject, values, false, dir.info.postal_address);
    const Filled b = fill(text, values, false, dir.info.postal_address);
    std::vector<std::string> unknown = s.unknown;
    for (const auto& k : b.unknown) note(unknown, k);
    // Unknown fields are reported before missing ones, so a mistyped key gets the unknown_fields
    // answer even when other fields also lack values.
    if (!unknown.empty()) return not_fields(unknown);
    std::vector<std::string> missing = s.missing;
    for (const auto& k : b.missing) note(missing, k);
    if (!missing.empty()) return ws_bad_request("body", "no value for " + field_list(missing));
    dir.sent.push_back({.contact_id = c->id, .to = c->email, .from = from, .subject = s.text, .body = b.text});
    // The id is the length of the sent list after this copy was added, so the first copy in a
    // directory is "pe-1". Copies queued by send_many count towards it as well.
    return fake::json({{"id", "pe-" + std::to_string(dir.sent.size())},
                       {"to", c->email},
                       {"from", from},
                       {"subject", s.text},
                       {"status", "queued"},
                       {"queuedAt", time::utc_ms_text(time::now_ms())}},
                      202);
  });
}

FakeAnswer FakeWorkspace::list_templates(const FakeOperator&, Directory& dir, const FakeRequest&) {
  json out = json::array();
  for (const auto& t : dir.templates) out.push_back({{"id", t.id}, {"name", t.name}, {"status", t.status}});
  return fake::json({{"templates", std::move(out)}});
}

// Adds the subject to what the list shows but not the HTML, which has its own route in
// template_html.
FakeAnswer FakeWorkspace::get_template(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const auto t = std::ranges::find(dir.templates, request.params.at("id"), &FakeWsTemplate::id);
  if (t == dir.templates.end()) return fake::not_found();
  return fake::json({{"id", t->id}, {"name", t->name}, {"status", t->status}, {"subject", t->subject}});
}

// Serves the stored HTML with its {{...}} marks unfilled; values are put in only when send_many
// makes each copy.
FakeAnswer FakeWorkspace::template_html(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const auto t = std::ranges::find(dir.templates, request.params.at("id"), &FakeWsTemplate::id);
  if (t == dir.templates.end()) return fake::not_found();
  return fake::status(200, t->html, "text/html; charset=utf-8");
}

FakeAnswer FakeWorkspace::create_template(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_send(dir.info.role)) return ws_forbidden();
  const json body = request.json();
  const std::string name = collapsed(json_text(body, "name"));
  // Counts characters and not bytes by leaving out UTF-8 continuation bytes, those of the form
  // 10xxxxxx. An "é" takes two bytes but counts once, so 120 of them are accepted.
  const auto characters =
      std::ranges::count_if(name, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (name.empty() || characters > 120)
    return ws_bad_request("name", "give the template a name of at most 120 characters");
  const json blocks = body.is_object() ? body.value("blocks", json(nullptr)) : json(nullptr);
  if (!blocks.is_array() || blocks.empty()) return ws_bad_request("blocks", "must be a list of text blocks");
  std::string html;
  for (const auto& block : blocks) {
    if (json_text(block, "type") != "text" || !block.contains("text") || !block["text"].is_string() ||
        block["text"].get<std::string>().size() > 4000) {
      return ws_bad_request("blocks", "each block is {type: \"text\", text} of at most 4000 characters");
    }
    // Each paragraph of a block becomes one; its line breaks stay.
    std::string paragraph;
    // The added blank line ends the last paragraph like the others, so the loop needs no case for
    // a tail. "A\n\nB" becomes "A\n\nB\n\n" and gives two paragraphs.
    const std::string text = block["text"].get<std::string>() + "\n\n";
    for (std::size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
      paragraph = text.substr(at, end - at);
      // Extra blank lines and an empty block leave empty pieces, which give no tag. A block with
      // empty text is thus accepted and adds nothing to the HTML.
      if (paragraph.empty()) continue;
      std::string escaped = escape_html(paragraph);
      // The tags go in after escaping, since escaping would otherwise turn them into visible text.
      // The loop ends because "<br>" holds no newline.
      for (std::size_t nl; (nl = escaped.find('\n')) != std::string::npos;) escaped.replace(nl, 1, "<br>");
      html += "<p>" + escaped + "</p>\n";
    }
  }
  // Every template made here ends with this footer. Its two fields are filled only in HTML, which
  // is how send_many fills a template's body.
  html +=
      "<p style=\"color:#888;font-size:12px\">{{postal_address}} \u00b7 <a "
      "href=\"{{unsubscribe_url}}\">Unsubscribe</a></p>\n";
  // A new template starts as a draft, and send_many refuses its id until publish_template has
  // changed the status.
  FakeWsTemplate t{.id = "tpl-" + new_id(),
                   .name = name,
                   .status = "draft",
                   .subject = collapsed(json_text(body, "subject")),
                   .html = html};
  dir.templates.push_back(t);
  return fake::json({{"id", t.id}, {"name", t.name}}, 201);
}

// Publishing a template that is already published succeeds and changes nothing. The role is
// checked before the id, so a role that may not send gets 403 even for an id that does not exist.
FakeAnswer FakeWorkspace::publish_template(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_send(dir.info.role)) return ws_forbidden();
  const auto t = std::ranges::find(dir.templates, request.params.at("id"), &FakeWsTemplate::id);
  if (t == dir.templates.end()) return fake::not_found();
  t->status = "published";
  return fake::json({{"id", t->id}, {"status", t->status}});
}

}  // namespace kw::test
