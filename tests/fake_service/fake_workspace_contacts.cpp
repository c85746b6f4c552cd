// The fake's contacts and audiences beyond the directory: the list with its company-link filter
// and counts, linking a contact to a company, deleting many, audiences and their members, and the
// import (CSV or vCard, previewed first) and export of contacts.
#include <algorithm>
#include <set>
#include <utility>

#include "fake_common.hpp"
#include "fake_workspace.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// Compared with std::string::size(), so it counts bytes: a name with accented letters in UTF-8
// reaches the limit before 100 characters.
constexpr std::size_t MAX_AUDIENCE_NAME = 100;
// Caps only the listed rows of an import's answer; the counts and reasons still cover every
// skipped row.
constexpr std::size_t SKIPPED_ROWS_SHOWN = 20;
// Data rows shown for each column in the import preview.
constexpr std::size_t SAMPLES = 3;
constexpr const char* DEFAULT_AUDIENCE = "All subscribers";
// New audiences take these in turn by the number of existing ones, modulo 6, so the seventh gets
// the first colour again. The 6 is written out where it is used and must change along with this
// list.
constexpr const char* CONTACT_COLORS[] = {"#1795cf", "#6d4ff0", "#12924a", "#c2690a", "#d4342a", "#0891b2"};

// Our own export's columns; a file with exactly this header is one of our backups.
const std::vector<std::string> EXPORT_HEADER = {"email",  "name",      "role",    "phone",
                                                "status", "audiences", "company", "created_at"};
// The one other service whose export layout the fake knows.
const std::vector<std::string> INKPOST_HEADER = {"email address", "first name", "last name", "tags"};

// Addresses of these domains belong to people, not to a company.
const std::set<std::string> PERSONAL_DOMAINS = {"homemail.test", "postbox.test", "inboxmail.test"};

std::string trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// The domain of an address, lower-cased.
std::string email_domain(std::string_view email) { return ws_lower(fake::domain_of(email)); }

// The last two labels of a domain.
std::string main_domain(const std::string& domain) {
  // Example: for "mail.acme.test" the last dot is at 9 and the one before it at 4, so "acme.test"
  // is returned. A domain with fewer than two dots comes back whole. The test for 0 keeps last - 1
  // from wrapping around to npos.
  const auto last = domain.rfind('.');
  if (last == std::string::npos || last == 0) return domain;
  const auto before = domain.rfind('.', last - 1);
  return before == std::string::npos ? domain : domain.substr(before + 1);
}

// Accepts an empty list. On false, out may already hold the items before the bad one, so callers
// must drop it.
bool string_list(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// The pointer leads into the vector itself, so it lets callers edit the contact, and it is valid
// only until contacts are added or removed.
FakeWsContact* find_contact(std::vector<FakeWsContact>& all, const std::string& id) {
  const auto it = std::ranges::find(all, id, &FakeWsContact::id);
  return it == all.end() ? nullptr : &*it;
}

// The audience name rule; empty when the name may be used.
std::string audience_name_fault(const std::string& name) {
  // Expects a name that is already trimmed, so that one of blanks only counts as empty. The bar is
  // refused because the export joins audience names with it and the import splits on it.
  if (name.empty()) return "should not be empty";
  if (name.size() > MAX_AUDIENCE_NAME) return "must be 100 characters or fewer";
  if (name.find('|') != std::string::npos) return "cannot contain \"|\"";
  return {};
}

// RFC 4180 rows: quoted cells with doubled quotes, CRLF or LF line ends. Each row keeps the line
// it starts on.
std::vector<std::pair<std::size_t, std::vector<std::string>>> numbered_csv_rows(std::string_view text) {
  std::vector<std::pair<std::size_t, std::vector<std::string>>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  // Tells an empty line from a row of empty cells: "," sets it and gives a row of two empty cells,
  // while a bare line end leaves it false and gives no row.
  bool any = false;
  std::size_t line = 1;
  std::size_t row_line = 1;
  // Without this, a UTF-8 byte order mark would stick to the first cell, and a header such as
  // "email" there would not be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside quotes stands for one quote character. It must be tested before the
      // single quote, which closes the quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        if (c == '\n') ++line;
        cell.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // Takes CRLF as one line end, so that line numbers do not count it twice. A lone CR also
      // ends a row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) {
        row.push_back(std::move(cell));
        rows.emplace_back(row_line, std::move(row));
      }
      row.clear();
      cell.clear();
      any = false;
      // Runs for blank lines too, so rows after them keep their true line in the file.
      row_line = ++line;
    } else {
      cell.push_back(c);
      any = true;
    }
  }
  // The last row may lack a line end, so it is stored here.
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.emplace_back(row_line, std::move(row));
  }
  return rows;
}

// Quotes a cell only when it holds a comma, a quote or a line end, doubling the quotes inside, so
// that numbered_csv_rows reads back the same text. For example, a "b" becomes "a ""b""" with the
// outer quotes.
std::string csv_cell(const std::string& v) {
  if (v.find_first_of("\",\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (const char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// What a header names, as an import target.
std::string target_of_header(const std::string& header) {
  // Case and outer blanks are ignored, so " E-Mail " gives "email". A name not in the table
  // becomes a property: "Phone" gives "property:phone", the one property import_contacts stores. A
  // blank header gives "ignore".
  const std::string h = ws_lower(trimmed(header));
  static const std::vector<std::pair<std::vector<std::string>, std::string>> known = {
      {{"email", "e-mail", "email address", "mail"}, "email"},
      {{"name", "full name", "fn"}, "name"},
      {{"first name", "first_name", "firstname", "given name"}, "first_name"},
      {{"last name", "last_name", "lastname", "surname", "family name"}, "last_name"},
      {{"role", "title", "job title"}, "role"},
      {{"audience", "audiences", "list", "tags"}, "audience"},
      {{"status"}, "status"},
      {{"unsubscribed"}, "unsubscribed"},
      {{"bounced"}, "bounced"},
      {{"created_at", "date added", "created"}, "created_at"},
  };
  for (const auto& [names, target] : known) {
    if (std::ranges::find(names, h) != names.end()) return target;
  }
  if (h.empty()) return "ignore";
  return "property:" + h;
}

// A file read into rows of cells, whichever its format.
struct ParsedFile {
  // Headers and targets are parallel and have one entry for each column. A row may hold fewer
  // cells than there are columns, so its length has to be checked before indexing.
  std::string format;  // "csv" or "vcf"
  bool has_header = false;
  std::vector<std::string> headers;
  std::vector<std::string> targets;
  std::vector<std::pair<std::size_t, std::vector<std::string>>> rows;  // data rows with their lines
  std::string source;
  std::string source_label;
};

// Looks at no more than the first 64 bytes, which is enough for the opening line and avoids
// copying a large file just to tell its format.
bool is_vcard(std::string_view text) {
  const std::string head = ws_lower(trimmed(text.substr(0, 64)));
  return head.starts_with("begin:vcard");
}

// FN, EMAIL and TEL of each card (the first of each), as three columns.
ParsedFile parse_vcard(std::string_view text) {
  ParsedFile file{.format = "vcf",
                  .has_header = true,
                  .headers = {"FN", "EMAIL", "TEL"},
                  .targets = {"name", "email", "property:phone"},
                  .source = "generic",
                  .source_label = "vCard"};
  // Doubles as the state of the reader: empty means outside a card, three cells mean inside one.
  // Lines outside a card are therefore passed over.
  std::vector<std::string> card;
  std::size_t line = 0;
  std::size_t card_line = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string l = trimmed(text.substr(start, end - start));
    ++line;
    start = end + 1;
    const std::string low = ws_lower(l);
    if (low == "begin:vcard") {
      // A BEGIN while another card is still open discards the unfinished one and starts afresh.
      card.assign(3, "");
      card_line = line;
    } else if (low == "end:vcard") {
      // A card becomes a row only at its END, so one that is cut off is dropped. The row carries
      // the line of its BEGIN.
      if (!card.empty()) file.rows.emplace_back(card_line, card);
      card.clear();
    } else if (!card.empty()) {
      const auto colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string key = ws_lower(l.substr(0, colon));
      // Cuts off the parameters, so "EMAIL;TYPE=work" is read as "email".
      if (const auto semi = key.find(';'); semi != std::string::npos) key.resize(semi);
      const std::string value = trimmed(l.substr(colon + 1));
      const int index = key == "fn" ? 0 : key == "email" ? 1 : key == "tel" ? 2 : -1;
      // The first value that is not blank wins; later ones of the same kind are ignored.
      if (index >= 0 && card[index].empty()) card[index] = value;
    }
    if (end == text.size()) break;
  }
  return file;
}

ParsedFile parse_csv(std::string_view text) {
  ParsedFile file{.format = "csv"};
  auto rows = numbered_csv_rows(text);
  // A file without rows has no columns either. Returning here also keeps rows.front() below from
  // being called on an empty vector.
  if (rows.empty()) {
    file.source = "headerless";
    file.source_label = "spreadsheet";
    return file;
  }
  const auto& first = rows.front().second;
  const bool any_address =
      std::ranges::any_of(first, [](const std::string& c) { return c.find('@') != std::string::npos; });
  const bool names_email =
      std::ranges::any_of(first, [](const std::string& c) { return target_of_header(c) == "email"; });
  file.has_header = names_email && !any_address;
  // The widest row sets the number of columns, so cells beyond the header's end still get a
  // column, with a blank header and the target "ignore".
  std::size_t width = 0;
  for (const auto& [line, cells] : rows) width = std::max(width, cells.size());
  if (file.has_header) {
    file.headers = first;
    file.headers.resize(width);
    std::vector<std::string> lowered;
    for (const auto& h : file.headers) file.targets.push_back(target_of_header(h));
    // Trailing columns without a header do not change whose layout it is.
    for (const auto& h : first) lowered.push_back(ws_lower(trimmed(h)));
    while (!lowered.empty() && lowered.back().empty()) lowered.pop_back();
    rows.erase(rows.begin());
    // The layout counts as known only when all names agree in the same order. This sets just the
    // source and its label; the targets were already chosen header by header.
    if (lowered == EXPORT_HEADER) {
      file.source = "kestrelwing";
      file.source_label = "Kestrelwing";
    } else if (lowered == INKPOST_HEADER) {
      file.source = "inkpost";
      file.source_label = "Inkpost";
    } else {
      file.source = "generic";
      file.source_label = "spreadsheet";
    }
  } else {
    // Without a header: A name, B email, C audience (as the quick import explains), unless the
    // address sits elsewhere.
    file.headers.assign(width, "");
    file.targets.assign(width, "ignore");
    // Column B is assumed unless a cell of the first row holds an @, in which case the first such
    // column is taken. A file with a single column uses that one.
    std::size_t email_column = width > 1 ? 1 : 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (first[i].find('@') != std::string::npos) {
        email_column = i;
        break;
      }
    }
    if (width > 0) file.targets[email_column] = "email";
    if (email_column == 1) {
      file.targets[0] = "name";
      if (width > 2) file.targets[2] = "audience";
    }
    file.source = "headerless";
    file.source_label = "spreadsheet";
  }
  file.rows = std::move(rows);
  return file;
}

ParsedFile parse_file(std::string_view text) { return is_vcard(text) ? parse_vcard(text) : parse_csv(text); }

// Returns the first part of that name, or null if there is none. The pointer belongs to the
// request and must not outlive it.
const FakeFormPart* part(const FakeRequest& request, std::string_view name) {
  const auto it = std::ranges::find(request.form, name, &FakeFormPart::name);
  return it == request.form.end() ? nullptr : &*it;
}

// Splits at either sign, trims each piece and drops the empty ones: "News | ;Beta" gives News and
// Beta. Repeated names are kept.
std::vector<std::string> split_audiences(const std::string& cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= cell.size()) {
    auto end = cell.find_first_of("|;", start);
    if (end == std::string::npos) end = cell.size();
    if (std::string name = trimmed(std::string_view(cell).substr(start, end - start)); !name.empty())
      out.push_back(name);
    start = end + 1;
  }
  return out;
}

}  // namespace

bool ws_may_manage(const std::string& role) {
  const std::string r = ws_lower(role);
  return r == "owner" || r == "admin";
}

// A developer may send but not manage, so the changes to contacts and audiences in this file
// refuse that role.
bool ws_may_send(const std::string& role) { return ws_may_manage(role) || ws_lower(role) == "developer"; }

FakeAnswer ws_forbidden() { return fake::error(403, "forbidden", "Your role cannot do that in this workspace."); }

// Gives the same "field: message" text both at the top level and inside the error object, so a
// client reading either one finds it.
FakeAnswer ws_bad_request(std::string_view field, std::string_view message) {
  const std::string text = std::string(field) + ": " + std::string(message);
  return fake::json(
      {{"message", text}, {"error", {{"code", "validation_failed"}, {"message", text}}}, {"statusCode", 400}}, 400);
}

bool ws_is_address(std::string_view text) {
  const std::string t = trimmed(text);
  const auto at = t.find('@');
  if (at == std::string::npos || at == 0 || t.find('@', at + 1) != std::string::npos) return false;
  if (t.find_first_of(" \t\r\n,;:<>\"") != std::string::npos) return false;
  const std::string domain = t.substr(at + 1);
  const auto dot = domain.rfind('.');
  if (dot == std::string::npos || dot == 0 || domain.size() - dot - 1 < 2) return false;
  return std::ranges::all_of(domain.substr(dot + 1),
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

const FakeWsCompany* FakeWorkspace::linked_company(const Directory& dir, const FakeWsContact& c) {
  // The checks run from the strongest rule to the weakest: a removed link beats everything, then a
  // stored company id, then the match by domain. The returned pointer leads into dir.companies and
  // does not outlast a change to it.
  if (c.link_mode == "removed") return nullptr;
  if (c.company_id) {
    const auto it = std::ranges::find(dir.companies, *c.company_id, &FakeWsCompany::id);
    // A stored id that no longer names a company gives no link at all; it does not fall back to
    // the domain.
    return it == dir.companies.end() ? nullptr : &*it;
  }
  if (c.link_mode != "auto") return nullptr;
  const std::string g = email_domain(c.email);
  if (g.empty() || PERSONAL_DOMAINS.contains(g)) return nullptr;
  for (const auto& co : dir.companies) {
    const std::string d = ws_lower(co.domain);
    if (!d.empty() && (d == g || main_domain(d) == main_domain(g))) return &co;
  }
  return nullptr;
}

std::string FakeWorkspace::company_link(const Directory& dir, const FakeWsContact& c) {
  // Reports why a contact is or is not linked. The mode is tested before the lookup, so "manual"
  // describes the operator's choice and not whether the company still exists.
  if (c.link_mode == "removed") return "removed";
  if (c.link_mode == "manual") return "manual";
  if (linked_company(dir, c) != nullptr) return "domain";
  // Both answers mean that no company was found; "personal" says that the address's domain is one
  // never matched to a company.
  return PERSONAL_DOMAINS.contains(email_domain(c.email)) ? "personal" : "nomatch";
}

void FakeWorkspace::route_contacts(FakeService& fake, const std::string& p) {
  // Added after the routes with an id, so that these fixed paths win.
  route(fake, "GET", p + "/contacts/export", &FakeWorkspace::export_contacts);
  route(fake, "PATCH", p + "/contacts/:id/company", &FakeWorkspace::link_contact);
  route(fake, "POST", p + "/contacts/delete", &FakeWorkspace::delete_contacts);
  route(fake, "POST", p + "/contacts/import/preview", &FakeWorkspace::import_preview);
  route(fake, "POST", p + "/contacts/import", &FakeWorkspace::import_contacts);
  route(fake, "POST", p + "/audiences", &FakeWorkspace::create_audience);
  route(fake, "PATCH", p + "/audiences/:id", &FakeWorkspace::patch_audience);
  route(fake, "DELETE", p + "/audiences/:id", &FakeWorkspace::delete_audience);
  route(fake, "POST", p + "/audiences/:id/members", &FakeWorkspace::add_members);
  route(fake, "POST", p + "/audiences/:id/members/remove", &FakeWorkspace::remove_members);
}

FakeAnswer FakeWorkspace::list_contacts(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const auto audience = request.query_param("audienceId");
  const auto link = request.query_param("companyLink");
  const std::string q = ws_lower(trimmed(request.query_param("q").value_or("")));
  std::vector<const FakeWsContact*> matching;
  std::uint64_t linked_here = 0;
  std::uint64_t all_here = 0;
  std::uint64_t linked_all = 0;
  for (const auto& c : dir.contacts) {
    // Resolved once for each contact, before any filter, since the total of linked contacts, the
    // text search and the link filter all need it.
    const FakeWsCompany* co = linked_company(dir, c);
    if (co != nullptr) ++linked_all;
    if (audience && !audience->empty() && std::ranges::find(c.audience_ids, *audience) == c.audience_ids.end())
      continue;
    // The text may be in the name, address or role, or in the name of the linked company, so
    // searching for a company also finds its people.
    if (!q.empty() && !ws_holds(c.name, q) && !ws_holds(c.email, q) && !ws_holds(c.role.value_or(""), q) &&
        !(co != nullptr && ws_holds(co->name, q))) {
      continue;
    }
    // Counted after the audience and text filters but before the link filter. The answer can thus
    // give the linked and unlinked numbers side by side, whichever of the two is being shown.
    ++all_here;
    if (co != nullptr) ++linked_here;
    // Values other than "linked" and "unlinked" filter nothing.
    if (link == "linked" && co == nullptr) continue;
    if (link == "unlinked" && co != nullptr) continue;
    matching.push_back(&c);
  }
  const std::uint64_t page = ws_number(request, "page", 1);
  // However large a page is asked for, at most 200 contacts are given. With 250 matches and a size
  // of 100, page 2 holds indexes 100 to 199, and the total is (250 + 99) / 100 = 3 pages; without
  // matches it is 0.
  const std::uint64_t size = std::min<std::uint64_t>(ws_number(request, "pageSize", 100), 200);
  json items = json::array();
  for (std::uint64_t i = (page - 1) * size; i < matching.size() && i < page * size; ++i) {
    items.push_back(contact_json(dir, *matching[i]));
  }
  return fake::json(
      {{"items", std::move(items)},
       {"total", matching.size()},
       {"page", page},
       {"totalPages", (matching.size() + size - 1) / size},
       {"totalAll", dir.contacts.size()},
       {"linkedAll", linked_all},
       {"linkCounts", {{"all", all_here}, {"linked", linked_here}, {"unlinked", all_here - linked_here}}}});
}

FakeAnswer FakeWorkspace::link_contact(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  FakeWsContact* c = find_contact(dir.contacts, request.params.at("id"));
  if (c == nullptr) return fake::not_found();
  const json body = request.json();
  if (!body.is_object()) return ws_bad_request("companyId", "must be a company id or null");
  // A mode in the body decides alone, and any companyId beside it is ignored. The stored id has to
  // be cleared, because linked_company would otherwise prefer it to the domain match.
  if (const auto mode = body.find("mode"); mode != body.end()) {
    if (*mode != "auto") return ws_bad_request("mode", "must be \"auto\"");
    c->link_mode = "auto";
    c->company_id.reset();
    return fake::json(contact_json(dir, *c));
  }
  const auto id = body.find("companyId");
  if (id == body.end() || !(id->is_null() || id->is_string()))
    return ws_bad_request("companyId", "must be a company id or null");
  // Null means "keep unlinked", which differs from "auto": the mode "removed" stops the domain
  // match from linking the contact again.
  if (id->is_null()) {
    c->link_mode = "removed";
    c->company_id.reset();
  } else {
    const std::string wanted = id->get<std::string>();
    // Checked before anything is written, so an unknown company leaves the contact as it was.
    if (std::ranges::find(dir.companies, wanted, &FakeWsCompany::id) == dir.companies.end()) return fake::not_found();
    c->link_mode = "manual";
    c->company_id = wanted;
  }
  return fake::json(contact_json(dir, *c));
}

FakeAnswer FakeWorkspace::delete_contacts(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const json body = request.json();
  std::vector<std::string> ids;
  // The test for the key must come first, since indexing a const JSON object with a missing key is
  // undefined behaviour.
  if (!body.is_object() || !body.contains("ids") || !string_list(body["ids"], ids))
    return ws_bad_request("ids", "must be a list of ids");
  const std::set<std::string> gone(ids.begin(), ids.end());
  // Ids that are unknown or listed twice do no harm, and the answer counts the contacts actually
  // removed.
  const auto deleted = std::erase_if(dir.contacts, [&](const FakeWsContact& c) { return gone.contains(c.id); });
  return fake::json({{"deleted", deleted}});
}

FakeAnswer FakeWorkspace::create_audience(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const json body = request.json();
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return ws_bad_request("name", "should not be empty");
  const std::string name = trimmed(body["name"].get<std::string>());
  if (const std::string fault = audience_name_fault(name); !fault.empty()) return ws_bad_request("name", fault);
  FakeWsAudience a{.id = "au-" + new_id(), .name = name, .color = CONTACT_COLORS[dir.audiences.size() % 6]};
  // A given colour is taken as it stands, and one that is not a string is ignored rather than
  // refused.
  if (body.contains("color") && body["color"].is_string()) a.color = body["color"].get<std::string>();
  dir.audiences.push_back(a);
  return fake::json({{"id", a.id}, {"name", a.name}, {"color", a.color}, {"count", 0}}, 201);
}

FakeAnswer FakeWorkspace::patch_audience(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const auto it = std::ranges::find(dir.audiences, request.params.at("id"), &FakeWsAudience::id);
  if (it == dir.audiences.end()) return fake::not_found();
  const json body = request.json();
  if (!body.is_object()) return ws_bad_request("name", "should not be empty");
  // Edits a copy and stores it once all checks have passed, so a refused name leaves the audience
  // unchanged.
  FakeWsAudience changed = *it;
  if (body.contains("name")) {
    if (!body["name"].is_string()) return ws_bad_request("name", "should not be empty");
    changed.name = trimmed(body["name"].get<std::string>());
    if (const std::string fault = audience_name_fault(changed.name); !fault.empty())
      return ws_bad_request("name", fault);
  }
  if (body.contains("color") && body["color"].is_string()) changed.color = body["color"].get<std::string>();
  *it = changed;
  // Membership is stored on the contacts and not on the audience, so its size has to be counted
  // from them.
  const auto count = std::ranges::count_if(dir.contacts, [&](const FakeWsContact& c) {
    return std::ranges::find(c.audience_ids, changed.id) != c.audience_ids.end();
  });
  return fake::json({{"id", changed.id}, {"name", changed.name}, {"color", changed.color}, {"count", count}});
}

FakeAnswer FakeWorkspace::delete_audience(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const std::string& id = request.params.at("id");
  if (std::erase_if(dir.audiences, [&](const FakeWsAudience& a) { return a.id == id; }) == 0) return fake::not_found();
  // Contacts hold the audience's id, so it has to be taken out of each one, or they would go on
  // listing an audience that is gone.
  for (auto& c : dir.contacts) std::erase(c.audience_ids, id);
  return fake::status(204);
}

namespace {

// Reads a change of an audience's members: its distinct contact ids, or the answer refusing it.
std::optional<FakeAnswer> read_members_change(const std::string& role, const std::vector<FakeWsAudience>& audiences,
                                              const FakeRequest& request, std::set<std::string>& ids) {
  // Shared by adding and removing, so both refuse alike: the role first, then an unknown audience,
  // then a bad body. No value means that the change may go on, and only then are the ids set.
  if (!ws_may_manage(role)) return ws_forbidden();
  const std::string& id = request.params.at("id");
  if (std::ranges::find(audiences, id, &FakeWsAudience::id) == audiences.end()) return fake::not_found();
  const json body = request.json();
  std::vector<std::string> listed;
  if (!body.is_object() || !body.contains("contactIds") || !string_list(body["contactIds"], listed)) {
    return ws_bad_request("contactIds", "must be a list of ids");
  }
  ids = std::set<std::string>(listed.begin(), listed.end());
  return std::nullopt;
}

}  // namespace

FakeAnswer FakeWorkspace::add_members(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  std::set<std::string> ids;
  if (auto refused = read_members_change(dir.info.role, dir.audiences, request, ids)) return *refused;
  const std::string& id = request.params.at("id");
  std::int64_t added = 0;
  for (const auto& cid : ids) {
    FakeWsContact* c = find_contact(dir.contacts, cid);
    // Unknown contacts and those already in the audience are passed over without an error, so the
    // count covers new members only.
    if (c == nullptr || std::ranges::find(c->audience_ids, id) != c->audience_ids.end()) continue;
    c->audience_ids.push_back(id);
    ++added;
  }
  return fake::json({{"added", added}});
}

FakeAnswer FakeWorkspace::remove_members(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  std::set<std::string> ids;
  if (auto refused = read_members_change(dir.info.role, dir.audiences, request, ids)) return *refused;
  const std::string& id = request.params.at("id");
  std::int64_t removed = 0;
  for (const auto& cid : ids) {
    // Contacts that are unknown or not members add nothing to the count.
    if (FakeWsContact* c = find_contact(dir.contacts, cid))
      removed += static_cast<std::int64_t>(std::erase(c->audience_ids, id));
  }
  return fake::json({{"removed", removed}});
}

FakeAnswer FakeWorkspace::import_preview(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const FakeFormPart* file = part(request, "file");
  if (file == nullptr) return ws_bad_request("file", "is required");
  // Uses the same parser as the import, so the column numbers shown here are the ones a later
  // mapping must use. Nothing in the directory is changed.
  const ParsedFile parsed = parse_file(file->content);
  json columns = json::array();
  std::set<std::string> seen;
  std::vector<std::string> file_audiences;
  for (std::size_t i = 0; i < parsed.targets.size(); ++i) {
    json samples = json::array();
    for (std::size_t r = 0; r < parsed.rows.size() && r < SAMPLES; ++r) {
      const auto& cells = parsed.rows[r].second;
      // A row too short for this column gives an empty sample, which keeps the samples of all
      // columns aligned by row.
      samples.push_back(i < cells.size() ? cells[i] : "");
    }
    if (parsed.targets[i] == "audience") {
      for (const auto& [line, cells] : parsed.rows) {
        if (i >= cells.size()) continue;
        for (const auto& name : split_audiences(cells[i])) {
          // The set only detects repeats; the vector keeps the names in the order they first
          // appear in the file.
          if (seen.insert(name).second) file_audiences.push_back(name);
        }
      }
    }
    columns.push_back(
        {{"index", i}, {"header", parsed.headers[i]}, {"samples", std::move(samples)}, {"target", parsed.targets[i]}});
  }
  return fake::json({{"columns", std::move(columns)},
                     {"fileAudiences", file_audiences},
                     {"source", parsed.source},
                     {"sourceLabel", parsed.source_label},
                     {"format", parsed.format},
                     {"totalRows", parsed.rows.size()},
                     {"hasHeader", parsed.has_header}});
}

FakeAnswer FakeWorkspace::import_contacts(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const FakeFormPart* file = part(request, "file");
  if (file == nullptr) return ws_bad_request("file", "is required");
  ParsedFile parsed = parse_file(file->content);
  if (const FakeFormPart* mapping = part(request, "mapping")) {
    const json m = json::parse(mapping->content, nullptr, false);
    if (!m.is_object()) return ws_bad_request("mapping", "must be a JSON object");
    // A mapping replaces the guessed targets altogether, so a column it leaves out is not
    // imported.
    for (auto& t : parsed.targets) t = "ignore";
    for (const auto& [key, value] : m.items()) {
      // With one to four digits only, std::stoul below can neither throw nor overflow. A number
      // beyond the file's columns is passed over, not refused.
      if (!value.is_string() || key.empty() || key.size() > 4 ||
          !std::ranges::all_of(key, [](char c) { return c >= '0' && c <= '9'; })) {
        return ws_bad_request("mapping", "must map column numbers to targets");
      }
      const std::size_t index = std::stoul(key);
      if (index < parsed.targets.size()) parsed.targets[index] = value.get<std::string>();
    }
  }
  // A missing part and a blank one both read as an empty string, so the options below treat them
  // alike.
  const auto field = [&](std::string_view name) {
    const FakeFormPart* f = part(request, name);
    return f ? trimmed(f->content) : std::string();
  };
  const bool update = field("onDuplicate") == "update";
  const bool create_audiences = field("createAudiences") == "true";
  const bool file_audiences = part(request, "createAudiences") != nullptr;
  std::string target_audience = field("audienceId");
  const std::string new_audience = field("newAudience");
  std::vector<std::string> made;
  // Ignores case, so "news" finds "News". The pointer leads into the vector that make_audience
  // grows, so the id must be taken from it before the next audience is made.
  const auto audience_named = [&](const std::string& name) -> const FakeWsAudience* {
    const auto it = std::ranges::find_if(dir.audiences,
                                         [&](const FakeWsAudience& a) { return ws_lower(a.name) == ws_lower(name); });
    return it == dir.audiences.end() ? nullptr : &*it;
  };
  // Returns the id as a copy, which stays usable when the vector grows, and notes the name for the
  // answer's list of new audiences.
  const auto make_audience = [&](const std::string& name) {
    dir.audiences.push_back({.id = "au-" + new_id(), .name = name, .color = CONTACT_COLORS[dir.audiences.size() % 6]});
    made.push_back(name);
    return dir.audiences.back().id;
  };
  if (!new_audience.empty()) {
    if (const std::string fault = audience_name_fault(new_audience); !fault.empty())
      return ws_bad_request("newAudience", fault);
    const FakeWsAudience* there = audience_named(new_audience);
    // A name already in use selects that audience instead of making a second one. This happens
    // before the rows are read, so a new audience remains even if every row is then skipped.
    target_audience = there ? there->id : make_audience(new_audience);
  } else if (!target_audience.empty() &&
             std::ranges::find(dir.audiences, target_audience, &FakeWsAudience::id) == dir.audiences.end()) {
    return fake::not_found();
  }
  // Rows naming no audience go to the default one: "All subscribers" when it exists, else the first.
  std::string default_audience;
  if (const FakeWsAudience* all = audience_named(DEFAULT_AUDIENCE))
    default_audience = all->id;
  else if (!dir.audiences.empty())
    default_audience = dir.audiences.front().id;

  std::int64_t created = 0, updated = 0, skipped = 0, invalid = 0;
  std::map<std::string, std::int64_t> reasons;
  json skipped_rows = json::array();
  // Each refused row counts once, as invalid if its address is at fault and as skipped otherwise.
  // Both kinds share the reasons and the capped list of rows.
  const auto skip = [&](std::size_t line, const std::string& email, const std::string& reason, bool bad) {
    (bad ? invalid : skipped) += 1;
    reasons[reason] += 1;
    if (skipped_rows.size() < SKIPPED_ROWS_SHOWN) {
      skipped_rows.push_back(
          {{"line", line}, {"email", email.empty() ? json(nullptr) : json(email)}, {"reason", reason}});
    }
  };
  for (const auto& [line, cells] : parsed.rows) {
    std::string email, name, first, last, role, phone, status;
    std::vector<std::string> named;
    // Both bounds are needed, since a row may be shorter than the list of columns. Columns are
    // read left to right, so of two with the same target the later one counts. Targets not named
    // here are dropped.
    for (std::size_t i = 0; i < parsed.targets.size() && i < cells.size(); ++i) {
      const std::string v = trimmed(cells[i]);
      const std::string& t = parsed.targets[i];
      if (t == "email")
        email = v;
      else if (t == "name")
        name = v;
      else if (t == "first_name")
        first = v;
      else if (t == "last_name")
        last = v;
      else if (t == "role")
        role = v;
      else if (t == "status")
        status = ws_lower(v);
      else if (t == "property:phone")
        phone = v;
      else if (t == "audience")
        named = split_audiences(v);
      else if (t == "unsubscribed" && !v.empty() && ws_lower(v) != "false" && v != "0")
        status = "unsubscribed";
      else if (t == "bounced" && !v.empty() && ws_lower(v) != "false" && v != "0")
        status = "bounced";
    }
    // A full name wins over its parts. Trimming removes the spare blank when only one of first and
    // last name is given.
    if (name.empty()) name = trimmed(first + " " + last);
    if (email.empty()) {
      skip(line, email, "No email address", true);
      continue;
    }
    if (!ws_is_address(email)) {
      skip(line, email, "Not a valid email address", true);
      continue;
    }
    std::vector<std::string> audience_ids;
    bool unknown = false;
    // An audience chosen for the whole import overrides the names in the file, and the default
    // serves only rows that name none.
    if (!target_audience.empty()) {
      audience_ids.push_back(target_audience);
    } else if (!named.empty()) {
      // Audiences made for one row are found by name in the next, so each is made only once. When
      // making them is not allowed, a single unknown name is enough to skip the row.
      for (const auto& n : named) {
        if (const FakeWsAudience* a = audience_named(n))
          audience_ids.push_back(a->id);
        else if (file_audiences && create_audiences)
          audience_ids.push_back(make_audience(n));
        else
          unknown = true;
      }
    } else if (!default_audience.empty()) {
      audience_ids.push_back(default_audience);
    }
    if (unknown) {
      skip(line, email, "Names an audience that does not exist", false);
      continue;
    }
    const std::string wanted = ws_lower(email);
    // Searches the live list, which this loop extends. An address that appears twice in the file
    // is therefore created once, and the second row is treated as a contact already there.
    const auto there =
        std::ranges::find_if(dir.contacts, [&](const FakeWsContact& c) { return ws_lower(c.email) == wanted; });
    if (there != dir.contacts.end()) {
      if (!update) {
        skip(line, email, "Already a contact", false);
        continue;
      }
      // An update changes a name only if the row gives one, and adds audiences without removing
      // the present ones. Role, phone and status stay as they are, whatever the file says.
      if (!name.empty()) there->name = name;
      for (const auto& id : audience_ids) {
        if (std::ranges::find(there->audience_ids, id) == there->audience_ids.end()) there->audience_ids.push_back(id);
      }
      ++updated;
      continue;
    }
    FakeWsContact c{.id = new_id(), .name = name, .email = email};
    if (!role.empty()) c.role = role;
    if (!phone.empty()) c.phone = phone;
    // Only these two are taken over; other status texts leave the contact's initial status.
    if (status == "unsubscribed" || status == "bounced") c.status = status;
    c.audience_ids = audience_ids;
    c.created_at = time::now_ms();
    dir.contacts.push_back(std::move(c));
    ++created;
  }
  json reason_list = json::array();
  // The reasons come sorted by their text, because they are collected in a std::map.
  for (const auto& [reason, count] : reasons) reason_list.push_back({{"reason", reason}, {"count", count}});
  // Every row ends in exactly one of created, updated, skipped and invalid, so the four add up to
  // the total. With rows for a new contact, a repeat of it and one without an address, and no
  // updating, they are 1, 0, 1 and 1 out of 3.
  return fake::json({{"created", created},
                     {"updated", updated},
                     {"skipped", skipped},
                     {"invalid", invalid},
                     {"total", parsed.rows.size()},
                     {"headerDetected", parsed.has_header},
                     {"reasons", std::move(reason_list)},
                     {"skippedRows", std::move(skipped_rows)},
                     {"newAudiences", made}});
}

FakeAnswer FakeWorkspace::export_contacts(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (!ws_may_manage(dir.info.role)) return ws_forbidden();
  const std::string format = request.query_param("format").value_or("csv");
  if (format != "csv" && format != "vcf") return ws_bad_request("format", "must be csv or vcf");
  const auto audience = request.query_param("audience");
  std::string out;
  if (format == "csv") {
    // Writes the same header that parse_csv compares against, which is how an exported file is
    // later recognised as a backup.
    for (std::size_t i = 0; i < EXPORT_HEADER.size(); ++i) out += (i ? "," : "") + EXPORT_HEADER[i];
    out += "\r\n";
  }
  for (const auto& c : dir.contacts) {
    if (audience && !audience->empty() && std::ranges::find(c.audience_ids, *audience) == c.audience_ids.end())
      continue;
    if (format == "vcf") {
      out += "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + c.name + "\r\nEMAIL:" + c.email + "\r\n";
      if (c.phone) out += "TEL:" + *c.phone + "\r\n";
      out += "END:VCARD\r\n";
      continue;
    }
    std::string names;
    for (const auto& id : c.audience_ids) {
      const auto a = std::ranges::find(dir.audiences, id, &FakeWsAudience::id);
      // Joined with the bar that split_audiences cuts at, so the import can read the names back.
      // Ids without a matching audience are left out.
      if (a != dir.audiences.end()) names += (names.empty() ? "" : "|") + a->name;
    }
    // Uses the resolved link, so a company matched only by the address's domain is exported as
    // well.
    const FakeWsCompany* co = linked_company(dir, c);
    // The order of the cells must follow EXPORT_HEADER; a column added to one has to be added to
    // the other at the same place.
    const std::vector<std::string> cells = {c.email,  c.name, c.role.value_or(""), c.phone.value_or(""),
                                            c.status, names,  co ? co->name : "",  time::utc_ms_text(c.created_at)};
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + csv_cell(cells[i]);
    out += "\r\n";
  }
  FakeAnswer answer =
      fake::status(200, std::move(out), format == "csv" ? "text/csv; charset=utf-8" : "text/vcard; charset=utf-8");
  const std::string date = time::utc_ms_text(time::now_ms()).substr(0, 10);
  answer.headers.emplace_back("Content-Disposition",
                              "attachment; filename=\"kestrelwing-contacts-" + date + "." + format + "\"");
  return answer;
}

}  // namespace kw::test
