// The fake's workspace companies: the list and the profile, adding from a website, the profile's
// edits with the service's field messages, enrichment runs that move a step on each read, people
// found on the company's pages, CSV import, offers ranked against each profile, and logos (an
// upload kept as a data URL, an address kept as given and never fetched).
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "fake_common.hpp"
#include "fake_workspace.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_CSV_BYTES = 5 * 1024 * 1024;
constexpr std::size_t MAX_CSV_ROWS = 5000;
// The most companies one import starts reading; the rest are stored but counted as not queued.
constexpr std::size_t MAX_IMPORT_ENRICH = 200;
// The longest base64 text for 512 KB of image: each started group of 3 bytes takes 4 characters,
// so 524288 bytes make 174763 groups and 699052 characters.
constexpr std::size_t MAX_LOGO_BASE64 = (512 * 1024 + 2) / 3 * 4;
// Texts that patch_company accepts like the others but keeps in the profile object, as they have
// no member of their own.
constexpr std::array TEXT_MEMBERS = {"operate", "businessModel", "markets", "languages"};
constexpr std::array COMPANY_COLORS = {"#7b5ea7", "#1f7a99", "#b0703c", "#2f7d5b", "#5a8fd0", "#c06c36"};
constexpr std::array IMAGE_TYPES = {"image/png", "image/jpeg", "image/webp", "image/gif", "image/svg+xml"};
// The ids a person may pick in a patch. The refusal there speaks of eight categories, so its text
// has to follow when this list changes.
constexpr std::array CATEGORY_IDS = {"software", "ecommerce", "services",  "manufacturing",
                                     "finance",  "health",    "education", "media"};

// The body carries its messages as a list, so one answer can report several fields at once.
FakeAnswer refused_fields(const std::vector<std::string>& messages) {
  return fake::json({{"message", messages}, {"error", "Bad Request"}, {"statusCode", 400}}, 400);
}
std::string now_text() { return time::utc_ms_text(time::now_ms()); }

std::string trim(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks gives "", which the callers treat like a missing value.
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

// The domain of a typed website ("https://www.Acme.test/about" gives "acme.test"), or "".
std::string website_domain(std::string_view website) {
  std::string text = ws_lower(trim(website));
  // The scheme goes first: its own slashes would otherwise end the text at the next step and leave
  // "https:".
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (text.starts_with("www.")) text = text.substr(4);
  // A name needs a dot inside it, so "localhost" and ".test" are refused. 253 is the longest a DNS
  // name may be in text form.
  if (text.empty() || text.size() > 253 || text.find('.') == std::string::npos || text.front() == '.' ||
      text.back() == '.') {
    return {};
  }
  // A port or a user part fails here, because ":" and "@" are not allowed: "acme.test:8080" gives
  // "".
  const bool ok = std::ranges::all_of(
      text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
  return ok ? text : std::string();
}

// Takes the first label, turns hyphens into blanks and raises the first letter: "paper-mill.test"
// becomes "Paper mill".
std::string name_from_domain(const std::string& domain) {
  std::string name = domain.substr(0, domain.find('.'));
  for (char& c : name) c = c == '-' ? ' ' : c;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Collects the first character of the first two words, raised to upper case: "Paper mill supplies"
// gives "PM" and "acme" gives "A". A name without any word gives "?".
std::string mono_of(const std::string& name) {
  std::string mono;
  bool start = true;
  for (char c : name) {
    if (c == ' ') {
      start = true;
    } else if (start && mono.size() < 2) {
      mono.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      start = false;
    } else {
      start = false;
    }
  }
  return mono.empty() ? "?" : mono;
}

bool is_category(const json& v) {
  return v.is_string() && std::ranges::find(CATEGORY_IDS, v.get<std::string>()) != CATEGORY_IDS.end();
}

// Returns a reference into the profile, storing the fallback first when the key is absent. A key
// that is present keeps its value, even null. nlohmann's default object is a std::map, so the
// reference survives when other keys are added, but not when this key is erased or the profile is
// replaced.
json& member(FakeWsCompany& co, const char* key, json fallback) {
  if (!co.profile.contains(key)) co.profile[key] = std::move(fallback);
  return co.profile[key];
}

// The lower-case words of a profile that an offer's triggers may match.
std::string haystack(const FakeWsCompany& co) {
  // Everything is joined into one text with blanks between the parts, and the search in it is for
  // substrings: the trigger "press" also hits "wordpress".
  std::string text = ws_lower(co.name + " " + co.category.value_or("") + " " + co.what.value_or(""));
  for (const auto& group : co.profile.value("tech", json::array())) {
    for (const auto& item : group.value("items", json::array())) text += " " + ws_lower(item.get<std::string>());
  }
  for (const auto& signal : co.profile.value("signals", json::array()))
    text += " " + ws_lower(signal.get<std::string>());
  return text;
}

// A network id for a social address, from its host.
std::string network_of(const std::string& url) {
  // Read from top to bottom, first match wins. "pinterest." ends at the dot so that it covers the
  // country domains too.
  static constexpr std::array<std::pair<const char*, const char*>, 14> hosts = {{{"linkedin.com", "linkedin"},
                                                                                 {"x.com", "x"},
                                                                                 {"twitter.com", "x"},
                                                                                 {"facebook.com", "facebook"},
                                                                                 {"instagram.com", "instagram"},
                                                                                 {"youtube.com", "youtube"},
                                                                                 {"tiktok.com", "tiktok"},
                                                                                 {"github.com", "github"},
                                                                                 {"xing.com", "xing"},
                                                                                 {"pinterest.", "pinterest"},
                                                                                 {"threads.net", "threads"},
                                                                                 {"bsky.app", "bluesky"},
                                                                                 {"wa.me", "whatsapp"},
                                                                                 {"t.me", "telegram"}}};
  const std::string lower = ws_lower(url);
  for (const auto& [host, network] : hosts) {
    if (lower.find(host) != std::string::npos) return network;
  }
  // There is no single host to list for Mastodon, so an address that matches no row is taken to be
  // one.
  return "mastodon";
}

// A social address with its scheme, a lower-case host without a leading "www.", "m." or "mobile."
// label, and the former domain of X written as the current one.
std::string social_url(const std::string& url) {
  std::string rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  const auto slash = rest.find('/');
  std::string host = ws_lower(rest.substr(0, slash));
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  for (const char* label : {"www.", "m.", "mobile."}) {
    // The label is cut only if a dot is left after it. "m.facebook.com" becomes "facebook.com",
    // while "m.me" stays whole, because cutting it would leave just "me".
    if (host.starts_with(label) && host.find('.', std::string_view(label).size()) != std::string::npos) {
      host = host.substr(std::string_view(label).size());
    }
  }
  if (host == "twitter.com") host = "x.com";
  return "https://" + host + path;
}

// Splits CSV text into rows of cells (quoted cells may hold commas, quotes and line breaks).
std::vector<std::vector<std::string>> csv_rows(std::string_view text) {
  // One pass with a single state, inside or outside quotes. The text a,"b ""c""",d gives the three
  // cells a, b "c" and d.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  // Tells whether the current row has begun. It keeps a line break at the end of the file from
  // adding an empty row.
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside quotes stands for one quote. This is tested before the closing
      // quote, which would otherwise end the cell too early.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      // A moved-from string has an unspecified value, so it is emptied before the next cell is
      // built in it.
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // Takes CR and LF together as one break; otherwise each line of a Windows file would be
      // followed by an empty row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      // A blank line within the file still makes a row, holding one empty cell. judge_rows later
      // refuses it for having no website, and it counts in the line numbers.
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      cell.push_back(c);
      any = true;
    }
  }
  // Stores a last line that has no break after it. With "a," at the end, any is true and the row
  // gets a second, empty cell.
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The import's target of a header the fake recognises, else "ignore".
std::string target_of(const std::string& header) {
  // Three headers lead to the same target, "domain", and read_csv relies on that target to
  // recognise a header row.
  static constexpr std::array<std::pair<const char*, const char*>, 13> targets = {{{"website", "domain"},
                                                                                   {"domain", "domain"},
                                                                                   {"url", "domain"},
                                                                                   {"name", "name"},
                                                                                   {"category", "category"},
                                                                                   {"city", "city"},
                                                                                   {"country", "country"},
                                                                                   {"description", "what"},
                                                                                   {"what they do", "what"},
                                                                                   {"founded", "founded"},
                                                                                   {"team size", "team_size"},
                                                                                   {"tech", "tech"},
                                                                                   {"signals", "signals"}}};
  const std::string lower = ws_lower(trim(header));
  for (const auto& [name, target] : targets) {
    // Compares the whole header, apart from case and outer blanks: " Team Size " matches, "Team
    // size 2024" does not.
    if (lower == name) return target;
  }
  return "ignore";
}

// What read_csv found in the upload. The preview and the import both work from it, so they judge
// the same rows by the same mapping.
struct CsvPlan {
  json columns = json::array();
  std::vector<std::vector<std::string>> rows;  // data rows
  std::size_t first_line = 1;                  // the file line of the first data row
  bool has_header = false;
  std::map<std::size_t, std::string> mapping;  // column index to target
};

// Returns nothing when the file was read and the refusal to send when it was not. After a refusal
// the plan may be half filled, so the callers return at once.
std::optional<FakeAnswer> read_csv(const FakeRequest& request, CsvPlan& plan) {
  const auto file = std::ranges::find(request.form, "file", &FakeFormPart::name);
  if (file == request.form.end()) return refused_fields({"file: choose a CSV file"});
  if (file->content.size() > MAX_CSV_BYTES) return refused_fields({"file: A CSV file can be at most 5 MB"});
  auto rows = csv_rows(file->content);
  if (rows.empty()) return refused_fields({"file: the file is empty"});
  // The first row counts as a header when one of its cells names the website. "Website,City" is a
  // header; "Name,City" alone is taken as data.
  plan.has_header = std::ranges::any_of(rows[0], [](const std::string& h) { return target_of(h) == "domain"; });
  // A copy, because the row itself is erased from rows just below.
  const std::vector<std::string> header = rows[0];
  if (plan.has_header) {
    rows.erase(rows.begin());
    plan.first_line = 2;
  }
  // Checked after the header is gone, so 5000 data rows plus a header are still accepted.
  if (rows.size() > MAX_CSV_ROWS) return refused_fields({"file: at most 5000 rows"});
  // The caller may send its own targets as an object keyed by the column index written as text,
  // such as {"1": "name"}.
  json mapping = json::object();
  if (const auto part = std::ranges::find(request.form, "mapping", &FakeFormPart::name); part != request.form.end()) {
    mapping = json::parse(part->content, nullptr, false);
    if (!mapping.is_object()) return refused_fields({"mapping: must be a JSON object"});
  }
  const std::size_t width = std::ranges::max(rows, {}, &std::vector<std::string>::size).size();
  for (std::size_t i = 0; i < std::max(width, header.size()); ++i) {
    // A column beyond the header, or in a file without one, is named by position counted from one:
    // index 2 becomes "Column 3".
    const std::string title = plan.has_header && i < header.size() ? header[i] : "Column " + std::to_string(i + 1);
    std::string target = plan.has_header && i < header.size() ? target_of(header[i]) : "ignore";
    // A target chosen by the caller replaces the one guessed from the header. Columns it does not
    // mention keep the guess.
    if (const auto it = mapping.find(std::to_string(i)); it != mapping.end() && it->is_string()) {
      target = it->get<std::string>();
    }
    json samples = json::array();
    // Looks down the rows until three filled cells are found, so a column that starts with blanks
    // still shows samples.
    for (std::size_t r = 0; r < rows.size() && samples.size() < 3; ++r) {
      if (i < rows[r].size() && !rows[r][i].empty()) samples.push_back(rows[r][i]);
    }
    plan.columns.push_back({{"index", i}, {"header", title}, {"samples", samples}, {"target", target}});
    plan.mapping[i] = target;
  }
  plan.rows = std::move(rows);
  return std::nullopt;
}

// The cell of a row mapped to the target, or "".
std::string cell_for(const CsvPlan& plan, const std::vector<std::string>& row, std::string_view target) {
  // The map runs in order of the column index, so when two columns share a target the leftmost
  // that the row reaches is used, even if its cell is empty. A row too short for the column gives
  // "".
  for (const auto& [index, t] : plan.mapping) {
    if (t == target && index < row.size()) return trim(row[index]);
  }
  return {};
}

}  // namespace

// The pointer leads into the vector itself, so it must not be used after a company is added or
// removed.
FakeWsCompany* ws_find_company(std::vector<FakeWsCompany>& all, const std::string& id) {
  const auto it = std::ranges::find(all, id, &FakeWsCompany::id);
  return it == all.end() ? nullptr : &*it;
}

// The handlers fetch path values by name with params.at, so the :id and :person in these paths
// have to match the names used there.
void FakeWorkspace::route_companies(FakeService& fake, const std::string& p) {
  route(fake, "GET", p + "/companies", &FakeWorkspace::list_companies);
  route(fake, "POST", p + "/companies", &FakeWorkspace::create_company);
  route(fake, "POST", p + "/companies/import/preview", &FakeWorkspace::company_import_preview);
  route(fake, "POST", p + "/companies/import", &FakeWorkspace::import_companies);
  route(fake, "GET", p + "/companies/:id", &FakeWorkspace::get_company);
  route(fake, "PATCH", p + "/companies/:id", &FakeWorkspace::patch_company);
  route(fake, "DELETE", p + "/companies/:id", &FakeWorkspace::delete_company);
  route(fake, "POST", p + "/companies/:id/enrich", &FakeWorkspace::enrich_company);
  route(fake, "POST", p + "/companies/:id/review", &FakeWorkspace::review_company);
  route(fake, "POST", p + "/companies/:id/people-found/add-all", &FakeWorkspace::add_all_found);
  route(fake, "POST", p + "/companies/:id/people-found/:person/add", &FakeWorkspace::add_found);
  route(fake, "POST", p + "/companies/:id/people-found/:person/dismiss", &FakeWorkspace::dismiss_found);
  route(fake, "POST", p + "/companies/:id/logo", &FakeWorkspace::upload_logo);
  route(fake, "POST", p + "/companies/:id/logo/url", &FakeWorkspace::logo_from_url);
  route(fake, "DELETE", p + "/companies/:id/logo", &FakeWorkspace::delete_logo);
  route(fake, "GET", p + "/company-offers", &FakeWorkspace::list_offers);
  route(fake, "POST", p + "/company-offers", &FakeWorkspace::create_offer);
  route(fake, "PATCH", p + "/company-offers/:id", &FakeWorkspace::patch_offer);
  route(fake, "DELETE", p + "/company-offers/:id", &FakeWorkspace::delete_offer);
}

void FakeWorkspace::add_offer(const std::string& email, std::string name, std::string pitch,
                              std::vector<std::string> triggers) {
  std::lock_guard lock(mu_);
  // Creates the operator's directory when the address is new, so offers can be seeded before
  // anything else.
  auto& offers = by_operator_[email].offers;
  // The running number is the count before the push plus one, so the first offer's id starts with
  // "of-1-".
  offers.push_back({{"id", "of-" + std::to_string(offers.size() + 1) + "-" + new_id()},
                    {"name", std::move(name)},
                    {"pitch", std::move(pitch)},
                    {"triggers", std::move(triggers)}});
}

namespace {

// One step of a running enrichment: three steps with a log line each, then the run's end.
void advance_run(FakeWsCompany& co) {
  // Called from company_out, so a run moves on whenever its company is written into an answer. The
  // POST that starts a run already shows the first log line, two reads add the others, and the
  // third read ends the run.
  if (co.profile.value("enrichState", "") != "running") return;
  const std::int64_t step = co.profile.value("enrichStep", 0);
  static constexpr std::array<const char*, 3> lines = {"Read the homepage and about page",
                                                       "Detected technologies from page source and DNS",
                                                       "Summarizing what they do and how they operate"};
  if (step < 3) {
    // Step 0 writes "log-1", step 2 writes "log-3". The step is stored as 3 after that, and the
    // next call goes on to the end of the run.
    member(co, "enrichLog", json::array())
        .push_back({{"id", "log-" + std::to_string(step + 1)}, {"kind", "step"}, {"text", lines[step]}, {"ok", true}});
    co.profile["enrichStep"] = step + 1;
    return;
  }
  // Failure shows at the end, after the same three log lines. The company's status and its other
  // data stay as they were.
  if (co.site_unreadable) {
    co.profile["enrichState"] = "failed";
    co.profile["enrichError"] = co.domain + " did not answer, so nothing could be read.";
    return;
  }
  // Counts the description, the technologies and the categories when the run had to fill them.
  // Links and people have counts of their own. Each of these steps fills a gap and leaves existing
  // data alone.
  std::int64_t filled = 0;
  if (!co.what) {
    co.what = co.name + " runs its business from " + co.domain + ".";
    ++filled;
  }
  if (co.profile.value("tech", json::array()).empty()) {
    co.profile["tech"] = json::array({{{"group", "Website"}, {"items", {"WordPress", "Cloudflare"}}}});
    co.profile["techSource"] = "enrichment";
    ++filled;
  }
  // An empty list counts as a gap, so a profile whose links were all removed gets one again on the
  // next run.
  json& social = member(co, "socialLinks", json::array());
  std::int64_t social_found = 0;
  if (social.empty()) {
    social.push_back({{"network", "linkedin"},
                      {"url", "https://www.linkedin.com/company/" + co.domain.substr(0, co.domain.find('.'))},
                      {"handle", co.domain.substr(0, co.domain.find('.'))},
                      {"primary", true},
                      {"source", "enrichment"},
                      {"foundOn", co.domain + "/about"}});
    social_found = 1;
  }
  json& found = member(co, "peopleFound", json::array());
  // Worked out before the push below, after which the list would no longer be empty and the count
  // would come out as 0.
  const std::int64_t people_found = found.empty() ? 1 : 0;
  if (found.empty()) {
    found.push_back({{"id", "pf-" + co.id + "-1"},
                     {"name", "Front desk"},
                     {"email", "info@" + co.domain},
                     {"role", "Reception"},
                     {"status", "new"},
                     {"source", "page"},
                     {"sourceUrl", "https://" + co.domain + "/contact"}});
  }
  // Having the member is not enough: a null patch on a company without categories leaves an object
  // holding just a source, and with no scores in it the categories are filled here.
  if (!co.profile.contains("categories") || co.profile["categories"].value("scores", json::object()).empty()) {
    co.profile["categories"] = {
        {"top", {"services", "media"}}, {"scores", {{"services", 64}, {"media", 30}}}, {"source", "ai"}};
    ++filled;
  }
  // Names what the run could not supply, judged by the company's members as they are now.
  json missing = json::array();
  if (!co.founded) missing.push_back("founded");
  if (!co.team_size) missing.push_back("teamSize");
  co.status = "needs_review";
  co.profile["enrichState"] = "done";
  co.profile["enrichedAt"] = now_text();
  // Taken out once read, so the mark holds for one run; enrich_company sets it anew when it is
  // needed.
  const bool without_ai = co.profile.value("enrichWithoutAi", false);
  co.profile.erase("enrichWithoutAi");
  co.profile["enrichProvider"] = without_ai ? json(nullptr) : json("claude");
  co.profile["enrichModel"] = without_ai ? json(nullptr) : json("sonnet");
  co.profile["enrichResult"] = {{"mode", without_ai ? "reader" : "agent"},
                                {"note", without_ai ? json("Read without AI") : json(nullptr)},
                                {"filled", filled},
                                {"pages", 4},
                                {"kept", 0},
                                {"missing", missing},
                                {"logo", {{"outcome", co.logo_url ? "kept" : "none"}}},
                                {"people", {{"found", people_found}}},
                                {"social", {{"found", social_found}, {"added", social_found}, {"moved", 0}}}};
}

// Resets the run's own members, so the log of an earlier run does not mix with the new one.
// Results already stored, such as enrichResult, stay until the new run ends.
void start_run(FakeWsCompany& co) {
  co.profile["enrichState"] = "running";
  co.profile["enrichStep"] = 0;
  co.profile["enrichLog"] = json::array();
  co.profile["enrichError"] = nullptr;
}

}  // namespace

json FakeWorkspace::company_out(Directory& dir, FakeWsCompany& co, bool detail) {
  // Goes first, so the answer shows the state after the step. It also means that building an
  // answer changes the company, which is why co is not const.
  advance_run(co);
  json people = json::array();
  for (const auto& c : dir.contacts) {
    // linked_company decides who belongs here, not the stored company_id alone, so a contact
    // without a manual link can count too.
    if (const FakeWsCompany* linked = linked_company(dir, c); linked == nullptr || linked->id != co.id) continue;
    people.push_back({{"id", c.id},
                      {"name", c.name},
                      {"email", c.email},
                      {"role", fake::or_null(c.role)},
                      {"phone", fake::or_null(c.phone)},
                      {"status", c.status}});
  }
  // Stays null without an address. Otherwise the stored details and the address are joined into
  // one object.
  json logo = nullptr;
  if (co.logo_url) {
    logo = co.profile.value("logoMeta", json::object());
    logo["url"] = *co.logo_url;
  }
  // Starts from the free-form profile, and the update below writes the fixed members over it. A
  // profile key with the same name as a fixed member therefore does not show.
  json out = co.profile;
  // Its content is already inside logo, so it is kept out of the answer's top level.
  out.erase("logoMeta");
  out.update({{"id", co.id},
              {"name", co.name},
              {"domain", co.domain},
              {"mono", co.mono},
              {"color", co.color},
              {"logo", logo},
              {"status", co.status},
              {"category", fake::or_null(co.category)},
              {"city", fake::or_null(co.city)},
              {"country", fake::or_null(co.country)},
              {"what", fake::or_null(co.what)},
              {"teamSize", fake::or_null(co.team_size)},
              {"founded", fake::or_null(co.founded)},
              {"contactEmail", fake::or_null(co.contact_email)},
              {"contactPhone", fake::or_null(co.contact_phone)},
              {"peopleCount", people.size()}});
  // The null goes into the answer and not into the profile. advance_run and enrich_company read
  // this member as text, and value() throws on a stored null.
  if (!out.contains("enrichState")) out["enrichState"] = nullptr;
  // A list entry ends here: it has the number of people but neither the people nor the offers.
  if (!detail) return out;
  out["autoLinkDomains"] = json::array({co.domain});
  out["offers"] = ranked_offers(dir, co);
  // Moved last, after peopleCount has taken the size.
  out["people"] = std::move(people);
  return out;
}

json FakeWorkspace::ranked_offers(const Directory& dir, const FakeWsCompany& co) {
  // Offers ranked by how many of their triggers the profile holds.
  const std::string words = haystack(co);
  std::vector<std::pair<std::size_t, json>> ranked;
  for (const auto& offer : dir.offers) {
    // The hits are sent along in the offer's own spelling; lower case serves the comparison alone.
    json hits = json::array();
    for (const auto& t : offer["triggers"]) {
      if (words.find(ws_lower(t.get<std::string>())) != std::string::npos) hits.push_back(t);
    }
    ranked.emplace_back(hits.size(),
                        json{{"id", offer["id"]}, {"name", offer["name"]}, {"pitch", offer["pitch"]}, {"hits", hits}});
  }
  // Sorted by the number of hits, highest first. The sort is stable, so offers with equal hits
  // keep the order in which they were added.
  std::ranges::stable_sort(ranked, std::greater<>(), &std::pair<std::size_t, json>::first);
  json offers = json::array();
  for (auto& [hits, offer] : ranked) offers.push_back(std::move(offer));
  return offers;
}

FakeAnswer FakeWorkspace::list_companies(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const std::string q = ws_lower(trim(request.query_param("q").value_or("")));
  const auto status = request.query_param("status");
  const auto category = request.query_param("category");
  json items = json::array();
  for (auto& co : dir.companies) {
    // Built before the filters, so a running enrichment moves a step on every listing, even for a
    // company the filters then leave out.
    json out = company_out(dir, co, false);
    // Reads the status after that step: a run that ended just now is already found under
    // "needs_review".
    if (status && !status->empty() && co.status != *status) continue;
    if (category && !category->empty()) {
      // Compares with the ranked category ids in the profile, not with the free text in the
      // category member.
      const json top = out.value("categories", json::object()).value("top", json::array());
      if (std::ranges::find(top, json(*category)) == top.end()) continue;
    }
    if (!q.empty()) {
      // The search text was trimmed and lowered above, and one hit in any of these places is
      // enough. Technologies are looked at as well, one item at a time.
      bool hit = ws_holds(co.name, q) || ws_holds(co.domain, q) || ws_holds(co.category.value_or(""), q) ||
                 ws_holds(co.city.value_or(""), q);
      for (const auto& group : out.value("tech", json::array())) {
        for (const auto& item : group.value("items", json::array())) hit = hit || ws_holds(item.get<std::string>(), q);
      }
      if (!hit) continue;
    }
    items.push_back(std::move(out));
  }
  // Taken before items is moved into the answer. It counts the matches, and there is no paging.
  const std::size_t total = items.size();
  return fake::json({{"items", std::move(items)}, {"total", total}});
}

FakeAnswer FakeWorkspace::get_company(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  return co ? fake::json(company_out(dir, *co, true)) : fake::not_found();
}

FakeAnswer FakeWorkspace::create_company(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const json body = request.json();
  // The object test has to come first, because value() throws on anything that is not an object.
  if (!body.is_object() || !body.value("website", json()).is_string())
    return refused_fields({"website must be a website"});
  const std::string domain = website_domain(body["website"].get<std::string>());
  if (domain.empty()) return refused_fields({"website must be a website like example.com"});
  // A missing or null country is fine; anything else must be text of two characters.
  if (const auto country = body.find("country"); country != body.end() && !country->is_null()) {
    if (!country->is_string() || country->get<std::string>().size() != 2) {
      return refused_fields({"country must be a two-letter country code"});
    }
  }
  for (auto& co : dir.companies) {
    if (co.domain == domain) return fake::json({{"company", company_out(dir, co, true)}, {"existing", true}});
  }
  FakeWsCompany co;
  co.id = "co-" + new_id();
  const std::string name = body.value("name", json()).is_string() ? trim(body["name"].get<std::string>()) : "";
  co.name = name.empty() ? name_from_domain(domain) : name;
  co.domain = domain;
  co.mono = mono_of(co.name);
  // Goes round the six colours by the number of companies so far: the seventh, with six before it,
  // gets the first colour again.
  co.color = COMPANY_COLORS[dir.companies.size() % COMPANY_COLORS.size()];
  co.status = "not_enriched";
  co.profile["researchSources"] = body.value("sources", json::array());
  co.profile["researchCountry"] = body.value("country", json());
  // The answer below passes through company_out, so it already holds the first log line of this
  // run.
  if (body.value("enrich", false)) start_run(co);
  dir.companies.push_back(std::move(co));
  // Reads the company from the list, since co was moved from in the line above.
  return fake::json({{"company", company_out(dir, dir.companies.back(), true)}, {"existing", false}}, 201);
}

FakeAnswer FakeWorkspace::patch_company(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* found = ws_find_company(dir.companies, request.params.at("id"));
  if (!found) return fake::not_found();
  const json body = request.json();
  if (!body.is_object()) return refused_fields({"the body must be a JSON object"});
  // All edits go to a copy, which replaces the company at the end if no message was collected. One
  // wrong field therefore leaves the whole company unchanged.
  FakeWsCompany co = *found;
  std::vector<std::string> errors;
  // Two layers of optional tell three cases apart. Empty outside means leave the member alone,
  // because the key is absent or has the wrong type; empty inside means clear it, because it was
  // null or blank; otherwise it holds the trimmed text.
  const auto text = [&](const char* key) -> std::optional<std::optional<std::string>> {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) {
      errors.push_back(std::string(key) + ": must be text");
      return std::nullopt;
    }
    const std::string v = trim(it->get<std::string>());
    return v.empty() ? std::optional<std::string>() : std::optional<std::string>(v);
  };
  if (auto v = text("name")) {
    // The name is the one text that cannot be cleared, so null and blanks give a message here.
    if (!*v)
      errors.emplace_back("name: must not be empty");
    else
      co.name = **v;
  }
  // The pointers lead into the copy co, not into the stored company.
  const std::array<std::pair<const char*, std::optional<std::string>*>, 8> optional_texts = {
      {{"category", &co.category},
       {"city", &co.city},
       {"country", &co.country},
       {"what", &co.what},
       {"teamSize", &co.team_size},
       {"founded", &co.founded},
       {"contactEmail", &co.contact_email},
       {"contactPhone", &co.contact_phone}}};
  for (const auto& [key, into] : optional_texts) {
    if (auto v = text(key)) *into = *v;
  }
  // Looks at the merged copy, not at the body, so a year stored earlier is checked too when the
  // patch does not mention it.
  if (co.founded &&
      (co.founded->size() != 4 || !std::ranges::all_of(*co.founded, [](char c) { return c >= '0' && c <= '9'; }))) {
    errors.emplace_back("founded: must be a year of four digits");
  }
  if (co.contact_email && co.contact_email->find('@') == std::string::npos) {
    errors.emplace_back("contactEmail: must be an email address");
  }
  for (const char* key : TEXT_MEMBERS) {
    // A cleared text is stored as null, so the key stays in the profile and in the answer.
    if (auto v = text(key)) co.profile[key] = *v ? json(**v) : json(nullptr);
  }
  // Returns a pointer into body, or null when the key is absent or was refused. A refusal has
  // already left its message, so the callers just skip the member.
  const auto list = [&](const char* key, std::size_t max) -> const json* {
    const auto it = body.find(key);
    if (it == body.end()) return nullptr;
    if (!it->is_array()) {
      errors.push_back(std::string(key) + ": must be a list");
      return nullptr;
    }
    if (it->size() > max) {
      errors.push_back(std::string(key) + ": at most " + std::to_string(max));
      return nullptr;
    }
    return &*it;
  };
  if (const json* tech = list("tech", 12)) {
    for (std::size_t i = 0; i < tech->size(); ++i) {
      const json& group = (*tech)[i];
      const json items = group.is_object() ? group.value("items", json()) : json();
      // The type of each item is settled here, before the next branch reads the items as text. get
      // would throw on a number.
      if (!items.is_array() || !std::ranges::all_of(items, [](const json& s) { return s.is_string(); })) {
        errors.push_back("tech." + std::to_string(i) + ".items: must be a list of technologies");
      } else if (std::ranges::any_of(items, [](const json& s) { return s.get<std::string>().size() > 60; })) {
        errors.push_back("tech." + std::to_string(i) + ".items: each technology must be at most 60 characters");
      }
    }
    // Stored even when a message was added above; the copy is then dropped, so nothing of it
    // remains.
    co.profile["tech"] = *tech;
    co.profile["techSource"] = "person";
  }
  if (const json* links = list("socialLinks", 20)) {
    json stored = json::array();
    // The networks seen so far in this patch, used to mark the first link of each as primary.
    std::set<std::string> networks;
    // The links as they were before the patch, needed below to recognise one that was there
    // already.
    const json before = co.profile.value("socialLinks", json::array());
    for (std::size_t i = 0; i < links->size(); ++i) {
      const json& link = (*links)[i];
      const std::string url =
          link.is_object() && link.value("url", json()).is_string() ? trim(link["url"].get<std::string>()) : "";
      if (url.empty() || url.find('.') == std::string::npos || url.find_first_of(" \t") != std::string::npos) {
        errors.push_back("socialLinks." + std::to_string(i) + ".url: must be a link to a company profile");
        continue;
      }
      const std::string full = social_url(url);
      // A network named in the body wins over the one read from the address.
      const std::string network =
          link.value("network", json()).is_string() ? link["network"].get<std::string>() : network_of(full);
      // insert reports whether the network was new. Of two linkedin links the first gets primary
      // true and the second false.
      json out = {
          {"network", network}, {"url", full}, {"handle", nullptr}, {"primary", networks.insert(network).second}};
      // A link already stored under the same address, whatever its letter case, keeps its handle
      // and its origin. Any other is marked as entered by a person.
      const auto old =
          std::ranges::find_if(before, [&](const json& b) { return ws_lower(b.value("url", "")) == ws_lower(full); });
      if (old != before.end()) {
        for (const char* k : {"handle", "source", "setBy", "foundOn"}) {
          if (old->contains(k)) out[k] = (*old)[k];
        }
      } else {
        out["source"] = "person";
        out["setBy"] = "person";
        if (link.value("foundOn", json()).is_string()) out["foundOn"] = link["foundOn"];
      }
      stored.push_back(std::move(out));
    }
    co.profile["socialLinks"] = std::move(stored);
  }
  if (const json* signals = list("signals", 15)) {
    for (std::size_t i = 0; i < signals->size(); ++i) {
      if (!(*signals)[i].is_string() || (*signals)[i].get<std::string>().size() > 40) {
        errors.push_back("signals." + std::to_string(i) + ": must be text of at most 40 characters");
      }
    }
    co.profile["signals"] = *signals;
  }
  // For these lists the type and the length are checked, and the rows are stored as they came.
  for (const auto& [key, max] :
       {std::pair{"projects", 20}, std::pair{"talkingPoints", 10}, std::pair{"customFields", 30}}) {
    if (const json* rows = list(key, static_cast<std::size_t>(max))) co.profile[key] = *rows;
  }
  if (const auto it = body.find("categories"); it != body.end()) {
    // Null hands the choice back: the source becomes "auto", while the categories and scores
    // already there stay.
    if (it->is_null()) {
      json& cats = member(co, "categories", json::object());
      cats["source"] = "auto";
    } else if (!it->is_array() || it->size() > 3 || !std::ranges::all_of(*it, is_category)) {
      errors.emplace_back("categories: pick up to three of the eight categories");
    } else {
      // Picked categories get falling scores in the order given: ["media", "software"] becomes
      // media 100 and software 80, and a third would get 60.
      json scores = json::object();
      int score = 100;
      for (const auto& id : *it) {
        scores[id.get<std::string>()] = score;
        score -= 20;
      }
      co.profile["categories"] = {{"top", *it}, {"scores", scores}, {"source", "person"}};
    }
  }
  // Both research members are stored as given, null included.
  if (const auto it = body.find("researchSources"); it != body.end()) co.profile["researchSources"] = *it;
  if (const auto it = body.find("researchCountry"); it != body.end()) co.profile["researchCountry"] = *it;
  // The point of no return: up to here the stored company is untouched, and all messages go out
  // together.
  if (!errors.empty()) return refused_fields(errors);
  // The letters follow the name, which this patch may have changed.
  co.mono = mono_of(co.name);
  *found = std::move(co);
  return fake::json(company_out(dir, *found, true));
}

FakeAnswer FakeWorkspace::delete_company(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const std::string& id = request.params.at("id");
  if (std::erase_if(dir.companies, [&](const FakeWsCompany& c) { return c.id == id; }) == 0) return fake::not_found();
  for (auto& c : dir.contacts) {
    // An empty company_id is not equal to any id, so contacts without a company are passed over.
    if (c.company_id != id) continue;
    c.company_id.reset();
    // A manual link has lost its target, so the contact goes back to automatic linking. Other
    // modes are kept.
    if (c.link_mode == "manual") c.link_mode = "auto";
  }
  return fake::status(204);
}

FakeAnswer FakeWorkspace::enrich_company(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  // Looks at the stored state without moving the run on, so repeating the request gets 409 each
  // time and does not speed the run up.
  if (co->profile.value("enrichState", "") == "running") {
    return fake::error(409, "enrich_running", "This company is being read already.");
  }
  start_run(*co);
  // Without the server's AI the run reads the site as the plain reader does.
  if (!server_ai_) co->profile["enrichWithoutAi"] = true;
  return fake::json(company_out(dir, *co, true));
}

FakeAnswer FakeWorkspace::review_company(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  // Set from whatever status the company had; nothing here asks for an earlier "needs_review".
  co->status = "enriched";
  co->profile["reviewedAt"] = now_text();
  return fake::json(company_out(dir, *co, true));
}

// Answers the full profile with the outcome added to it, so the caller sees the changed people and
// links at once. The number of people skipped is left out when it is zero.
FakeAnswer FakeWorkspace::found_answer(Directory& dir, FakeWsCompany& co, json added, std::int64_t skipped) {
  json out = company_out(dir, co, true);
  out["added"] = std::move(added);
  if (skipped > 0) out["skippedNoEmail"] = skipped;
  return fake::json(out);
}

FakeAnswer FakeWorkspace::add_people_found(Directory& dir, FakeWsCompany& co, const std::vector<std::string>& ids,
                                           const json& body) {
  const json audience = body.is_object() ? body.value("audienceId", json()) : json();
  json added = json::array();
  std::int64_t skipped = 0;
  // Walks the stored people and picks those whose id was asked for. An id that matches nobody adds
  // nothing, and the answer is still a success.
  for (auto& person : member(co, "peopleFound", json::array())) {
    if (std::ranges::find(ids, person.value("id", "")) == ids.end()) continue;
    const std::string email = person.value("email", json()).is_string() ? person["email"].get<std::string>() : "";
    // A contact needs an address, so this person is counted and keeps the status it had.
    if (email.empty()) {
      ++skipped;
      continue;
    }
    // Searched anew for each person, because the push_back below may move the contacts and leave
    // an older iterator dangling. Matching by address without regard to case keeps one person from
    // becoming two contacts.
    auto existing = std::ranges::find_if(dir.contacts,
                                         [&](const FakeWsContact& c) { return ws_lower(c.email) == ws_lower(email); });
    std::string outcome = "created";
    json filled = json::array();
    if (existing == dir.contacts.end()) {
      FakeWsContact contact{.id = new_id(),
                            .name = person.value("name", json()).is_string() ? person["name"].get<std::string>() : "",
                            .email = email};
      if (person.value("role", json()).is_string()) contact.role = person["role"].get<std::string>();
      // Asks where the contact would belong by itself. A manual link is set when that is not this
      // company, so an automatic match is left to work on its own.
      if (const FakeWsCompany* linked = linked_company(dir, contact); linked == nullptr || linked->id != co.id) {
        contact.company_id = co.id;
        contact.link_mode = "manual";
      }
      contact.created_at = time::now_ms();
      // The audience is given to new contacts; one that existed already keeps the audiences it
      // had.
      if (audience.is_string()) contact.audience_ids.push_back(audience.get<std::string>());
      dir.contacts.push_back(std::move(contact));
    } else {
      outcome = "completed";
      // Fills the role if the contact has none and reports it in filled. A role already there is
      // not replaced.
      if (!existing->role && person.value("role", json()).is_string()) {
        existing->role = person["role"].get<std::string>();
        filled.push_back("role");
      }
      // A contact that belongs to another company stays with it.
      if (linked_company(dir, *existing) == nullptr) {
        existing->company_id = co.id;
        existing->link_mode = "manual";
      }
    }
    // The status is what add_all_found goes by, so this person is not picked there again.
    person["status"] = "added";
    person["contact"] = {{"companyLink", "auto"}, {"companyId", co.id}, {"companyName", co.name}};
    added.push_back({{"personId", person["id"]}, {"outcome", outcome}, {"filled", filled}});
  }
  return found_answer(dir, co, std::move(added), skipped);
}

FakeAnswer FakeWorkspace::add_found(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  return add_people_found(dir, *co, {request.params.at("person")}, request.json());
}

FakeAnswer FakeWorkspace::add_all_found(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  std::vector<std::string> ids;
  for (const auto& person : co->profile.value("peopleFound", json::array())) {
    // Leaves out those already added or dismissed. A person without an address stays "new" and is
    // counted as skipped each time.
    if (person.value("status", "") == "new") ids.push_back(person.value("id", ""));
  }
  return add_people_found(dir, *co, ids, request.json());
}

FakeAnswer FakeWorkspace::dismiss_found(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  for (auto& person : member(*co, "peopleFound", json::array())) {
    // The entry is kept with a new status, so its id stays taken. An unknown id changes nobody and
    // is still answered with the profile.
    if (person.value("id", "") == request.params.at("person")) person["status"] = "dismissed";
  }
  return found_answer(dir, *co, json::array(), 0);
}

namespace {

// The kind doubles as the key of the preview's counts. For a row refused as "Not a website" the
// domain holds the text as it was typed, so the import can show it.
struct RowVerdict {
  std::string kind;  // new, existing, refused
  std::string domain;
  std::string reason;
};

std::vector<RowVerdict> judge_rows(const CsvPlan& plan, const std::vector<FakeWsCompany>& companies) {
  std::vector<RowVerdict> out;
  std::set<std::string> seen;
  // Gives one verdict per row in the order of the rows; import_companies relies on that when it
  // takes verdicts[i] for rows[i].
  for (const auto& row : plan.rows) {
    const std::string website = cell_for(plan, row, "domain");
    const std::string domain = website_domain(website);
    if (website.empty()) {
      out.push_back({"refused", "", "No website in this row"});
    } else if (domain.empty()) {
      out.push_back({"refused", website, "Not a website"});
    } else if (std::ranges::find(companies, domain, &FakeWsCompany::domain) != companies.end() ||
               seen.contains(domain)) {
      out.push_back({"existing", domain, ""});
    } else {
      out.push_back({"new", domain, ""});
    }
    seen.insert(domain);
  }
  return out;
}

}  // namespace

FakeAnswer FakeWorkspace::company_import_preview(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  CsvPlan plan;
  if (auto bad = read_csv(request, plan)) return *bad;
  // All three kinds start at zero, so each shows in the answer even when no row has it.
  json counts = {{"new", 0}, {"existing", 0}, {"refused", 0}};
  for (const auto& v : judge_rows(plan, dir.companies)) counts[v.kind] = counts[v.kind].get<int>() + 1;
  json samples = json::array();
  for (std::size_t i = 0; i < plan.rows.size() && i < 5; ++i) samples.push_back(plan.rows[i]);
  return fake::json({{"columns", plan.columns},
                     {"totalRows", plan.rows.size()},
                     {"hasHeader", plan.has_header},
                     {"sampleRows", samples},
                     {"counts", counts}});
}

FakeAnswer FakeWorkspace::import_companies(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  CsvPlan plan;
  if (auto bad = read_csv(request, plan)) return *bad;
  // A part that was not sent reads as "", so without onDuplicate nothing is updated and without
  // enrich no run starts.
  const auto part = [&](std::string_view name) {
    const auto it = std::ranges::find(request.form, name, &FakeFormPart::name);
    return it == request.form.end() ? std::string() : it->content;
  };
  const bool update = part("onDuplicate") == "update";
  const bool enrich = part("enrich") == "true";
  // Judged once, before any company is added. Repeats within the file are already covered by the
  // verdicts, so the companies pushed below need no second check.
  const auto verdicts = judge_rows(plan, dir.companies);
  std::int64_t imported = 0;
  std::int64_t updated = 0;
  std::int64_t skipped = 0;
  std::size_t queued = 0;
  std::size_t not_queued = 0;
  json refused_rows = json::array();
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    const auto& row = plan.rows[i];
    const auto& v = verdicts[i];
    // Copies the row's cells into a company and tells whether anything changed. With only_empty it
    // fills gaps: a stored city stays, a missing one is taken from the row. Empty cells are
    // skipped in both modes.
    const auto fill = [&](FakeWsCompany& co, bool only_empty) {
      const std::array<std::pair<const char*, std::optional<std::string>*>, 6> cells = {{{"category", &co.category},
                                                                                         {"city", &co.city},
                                                                                         {"country", &co.country},
                                                                                         {"what", &co.what},
                                                                                         {"founded", &co.founded},
                                                                                         {"team_size", &co.team_size}}};
      bool changed = false;
      for (const auto& [target, into] : cells) {
        const std::string value = cell_for(plan, row, target);
        if (value.empty() || (only_empty && *into)) continue;
        *into = value;
        changed = true;
      }
      return changed;
    };
    if (v.kind == "refused") {
      refused_rows.push_back({{"line", plan.first_line + i},
                              {"website", v.domain.empty() ? json(nullptr) : json(v.domain)},
                              {"reason", v.reason}});
    } else if (v.kind == "existing") {
      FakeWsCompany* co = nullptr;
      // Searches the live list, which includes companies added by earlier rows. A second row for
      // the same domain can thus complete the company the first one made.
      for (auto& c : dir.companies) {
        if (c.domain == v.domain) co = &c;
      }
      // fill runs only if updating was asked for, as the tests before it stop the evaluation. A
      // row that brings nothing new counts as skipped.
      if (update && co && fill(*co, true))
        ++updated;
      else
        ++skipped;
    } else {
      FakeWsCompany co;
      co.id = "co-" + new_id();
      const std::string name = cell_for(plan, row, "name");
      co.name = name.empty() ? name_from_domain(v.domain) : name;
      co.domain = v.domain;
      co.mono = mono_of(co.name);
      co.color = COMPANY_COLORS[dir.companies.size() % COMPANY_COLORS.size()];
      co.status = "not_enriched";
      // The company is new, so there is nothing to protect and each filled cell is taken.
      fill(co, false);
      // Beyond the limit a company is still imported but not read: of 250 new rows with enrich on,
      // 200 are queued and 50 counted as not queued.
      if (enrich && queued < MAX_IMPORT_ENRICH) {
        start_run(co);
        ++queued;
      } else if (enrich) {
        ++not_queued;
      }
      dir.companies.push_back(std::move(co));
      ++imported;
    }
  }
  return fake::json({{"imported", imported},
                     {"updated", updated},
                     {"skipped", skipped},
                     {"refused", refused_rows},
                     {"enrichQueued", queued},
                     {"enrichNotQueued", not_queued},
                     {"enrichMax", MAX_IMPORT_ENRICH}});
}

namespace {

// Reads {name, pitch, triggers} into the offer; the field messages of what is wrong.
std::vector<std::string> read_offer(const json& body, json& offer) {
  // The offer is written to at the very end and only without messages, so a caller can pass an
  // object it still needs after a refusal.
  std::vector<std::string> errors;
  if (!body.is_object()) return {"the body must be a JSON object"};
  const std::string name = body.value("name", json()).is_string() ? trim(body["name"].get<std::string>()) : "";
  if (name.empty())
    errors.emplace_back("name: must not be empty");
  else if (name.size() > 80)
    errors.emplace_back("name: must be at most 80 characters");
  // A pitch that is missing or not text counts as empty and is accepted, unlike the name.
  const std::string pitch = body.value("pitch", json()).is_string() ? body["pitch"].get<std::string>() : "";
  if (pitch.size() > 600) errors.emplace_back("pitch: must be at most 600 characters");
  const json triggers = body.value("triggers", json::array());
  // The type is tested first and the entries are looked at in the else branch, so the loop runs
  // over a real list of at most 20.
  if (!triggers.is_array() || triggers.size() > 20) {
    errors.emplace_back("triggers: at most 20");
  } else {
    for (std::size_t i = 0; i < triggers.size(); ++i) {
      if (!triggers[i].is_string() || triggers[i].get<std::string>().size() > 40) {
        errors.push_back("triggers." + std::to_string(i) + ": must be at most 40 characters");
      }
    }
  }
  // All three members are set together. A patch that leaves out the pitch or the triggers
  // therefore empties them.
  if (errors.empty()) {
    offer["name"] = name;
    offer["pitch"] = pitch;
    offer["triggers"] = triggers;
  }
  return errors;
}

}  // namespace

FakeAnswer FakeWorkspace::list_offers(const FakeOperator&, Directory& dir, const FakeRequest&) {
  return fake::json({{"items", dir.offers}});
}

FakeAnswer FakeWorkspace::create_offer(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  // The id is set before reading; read_offer does not touch it, even if the body carries one.
  json offer = {{"id", "of-" + new_id()}};
  if (auto errors = read_offer(request.json(), offer); !errors.empty()) return refused_fields(errors);
  dir.offers.push_back(offer);
  return fake::json(offer, 201);
}

FakeAnswer FakeWorkspace::patch_offer(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  for (auto& offer : dir.offers) {
    if (offer["id"] != request.params.at("id")) continue;
    // Edited as a copy so that the id carries over and a refused patch leaves the stored offer
    // alone.
    json changed = offer;
    if (auto errors = read_offer(request.json(), changed); !errors.empty()) return refused_fields(errors);
    offer = std::move(changed);
    return fake::json(offer);
  }
  return fake::not_found();
}

FakeAnswer FakeWorkspace::delete_offer(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  if (std::erase_if(dir.offers, [&](const json& o) { return o["id"] == request.params.at("id"); }) == 0)
    return fake::not_found();
  return fake::status(204);
}

FakeAnswer FakeWorkspace::upload_logo(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  const json body = request.json();
  // A value that is missing or not text becomes "", which the checks below refuse.
  const std::string mime =
      body.is_object() && body.value("mimeType", json()).is_string() ? body["mimeType"].get<std::string>() : "";
  const std::string data =
      body.is_object() && body.value("base64", json()).is_string() ? body["base64"].get<std::string>() : "";
  // The type has to match the list exactly, in lower case, because it goes into the data URL as it
  // stands.
  if (std::ranges::find(IMAGE_TYPES, mime) == IMAGE_TYPES.end())
    return refused_fields({"mimeType: must be a PNG, JPEG, WebP, GIF or SVG image"});
  // Measures the encoded text. The base64 itself is not decoded, so its content is stored
  // unchecked.
  if (data.empty() || data.size() > MAX_LOGO_BASE64)
    return refused_fields({"base64: the image must be at most 512 KB"});
  co->logo_url = "data:" + mime + ";base64," + data;
  // An upload has no address of origin, hence the null, which company_out passes on inside logo.
  co->profile["logoMeta"] = {{"source", "upload"}, {"sourceUrl", nullptr}, {"updatedAt", now_text()}};
  return fake::json(company_out(dir, *co, true));
}

FakeAnswer FakeWorkspace::logo_from_url(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  const json body = request.json();
  const std::string url =
      body.is_object() && body.value("url", json()).is_string() ? trim(body["url"].get<std::string>()) : "";
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return refused_fields({"url: must be an http or https address"});
  co->logo_url = url;
  co->profile["logoMeta"] = {{"source", "url"}, {"sourceUrl", url}, {"updatedAt", now_text()}};
  return fake::json(company_out(dir, *co, true));
}

FakeAnswer FakeWorkspace::delete_logo(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* co = ws_find_company(dir.companies, request.params.at("id"));
  if (!co) return fake::not_found();
  // Works the same when there was no logo: reset and erase then change nothing, and the answer
  // shows logo as null.
  co->logo_url.reset();
  co->profile.erase("logoMeta");
  return fake::json(company_out(dir, *co, true));
}

}  // namespace kw::test
