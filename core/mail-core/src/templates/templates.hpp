// Message templates and signatures: the mailbox's published templates for the picker, one
// template fetched with its HTML source, a preview with the user's values filled in, the
// signature of a sending address, and the steps that put a template on a draft or take it off.
//
//   auto listed = templates::templates(engine, account_id);               // published only
//   auto view = templates::fetch_template(engine, account_id, id);        // always asks; caches
//   auto shown = templates::template_preview(engine, account_id, id, variables, subject);
//
// Every template fetched lands in the engine's `TemplateCache` (the module's state), keyed by the
// pair (account id, template id) exactly as the caller gave them. Only `fetch_template` writes
// it; previews and the draft steps read it. Entries are never removed: they live as long as the
// engine, a sign-out included, so a preview of a cached template needs no request.
//
// HTML leaves for a webview only through the mail sanitiser, its remote images switched back on
// (previews, signatures); `sourceHtml` leaves raw: the page reads its tags, never renders it.
// Every service call goes through `auth::authed_send`, one per request; nothing is stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose.hpp"
#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "kw_base/regex.hpp"
#include "mail_core/engine.hpp"

namespace kw::templates {

inline constexpr std::string_view LOG_TARGET = "mail_core::templates";

// Variable values by name, as the page sends them.
using Variables = std::map<std::string, std::string>;

// One published template as the picker lists it.
struct TemplateListItem {
  std::string id;
  std::string public_id;
  std::string name;
  std::optional<std::int64_t> updated_at;  // Unix ms, the fraction of a millisecond dropped
  std::optional<std::string> made_by;      // the address of the mailbox that made it
  bool operator==(const TemplateListItem&) const = default;
};
// The 5 keys, sorted; absent values null.
void to_json(Json& out, const TemplateListItem& item);

// One template ready to fill in: the `template` result and the cache's value.
struct TemplateView {
  std::string id;
  std::string public_id;
  std::string name;
  std::string subject;      // placeholders unfilled; "" when the service has none
  std::string source_html;  // as the service serves it (invalid UTF-8 replaced)
  std::vector<std::string> required;
  std::vector<std::string> optional;
  bool operator==(const TemplateView&) const = default;
};
// The 7 keys, sorted.
void to_json(Json& out, const TemplateView& view);

struct TemplatePreview {
  std::string html;     // filled, sanitised, remote images on
  std::string subject;  // filled, unescaped
  std::vector<std::string> missing;
  bool operator==(const TemplatePreview&) const = default;
};
void to_json(Json& out, const TemplatePreview& preview);

struct SignaturePreview {
  std::string name;
  std::string html;  // sanitised, remote images on
  bool operator==(const SignaturePreview&) const = default;
};
void to_json(Json& out, const SignaturePreview& preview);

// ---- The operations

// The account's templates whose status is exactly "published", in the service's order.
Result<std::vector<TemplateListItem>> templates(Engine& engine, std::string_view account_id);

// GET the template's record, then its HTML source (two requests, each with its own wait, token
// and renewal); the view replaces the cache's entry of (account_id, id). Either failure is
// returned and leaves the cache as it was. An empty id sends nothing ("empty_id").
Result<TemplateView> fetch_template(Engine& engine, std::string_view account_id, std::string_view id);

// The cached template, fetched first when the cache has none. html: the source filled with
// escaping, sanitised, its remote images switched back on. subject: `subject` when it is not
// blank (as given), else the template's, filled without escaping. missing: the required names
// (in order, repeats kept) whose value is missing or blank.
Result<TemplatePreview> template_preview(Engine& engine, std::string_view account_id, std::string_view id,
                                         const Variables& variables, const std::optional<std::string>& subject);

// The first signature (in the service's order) whose address, lower-cased by Unicode rules,
// equals `address` trimmed and lower-cased, and whose HTML is not blank; none when no row fits.
Result<std::optional<SignaturePreview>> signature_preview(Engine& engine, std::string_view account_id,
                                                          std::string_view address);

// ---- The cache

// A copy of the cached view of (account_id, id), compared byte for byte; none when not cached.
std::optional<TemplateView> cached_template(Engine& engine, std::string_view account_id, std::string_view id);

// ---- Putting a template on a draft and taking it off
//
// The draft's template link is its subject, template id and name, and its variables. These steps
// change a copy of those fields; the caller loads and saves the draft around them (for a change
// after the fetch, inside the draft store's one read-and-save, so that an autosave made while the
// template was fetched is not lost).

struct DraftTemplateFields {
  std::string subject;
  std::optional<std::string> template_id;
  std::optional<std::string> template_name;
  Variables variables;
  bool operator==(const DraftTemplateFields&) const = default;
};

// The subject of the draft's current template as the cache holds it: none without a template id
// or without a cached entry of (account_id, template_id). Looked up before a new template is
// fetched, so putting the same template on again compares with the subject cached before.
std::optional<std::string> old_template_subject(Engine& engine, std::string_view account_id,
                                                const std::optional<std::string>& template_id);

// Taking the template off: the subject empties when it still equals the old template subject
// exactly (else it stays); template id, name and variables are cleared.
void take_template_off(DraftTemplateFields& draft, const std::optional<std::string>& old_subject);

// Putting `view` on: the subject becomes the template's (unfilled) when the draft's is blank or
// still equals the old template subject, else it stays; only the variables the template names
// (required or optional, exact names) are kept, unchanged; the template id and name become the
// view's.
void put_template_on(DraftTemplateFields& draft, const TemplateView& view,
                     const std::optional<std::string>& old_subject);

// Puts the template `template_id` on the stored draft `draft_id` (fetched first, always asking the
// service), or takes the draft's template off with none, and gives the draft as saved (with push).
// The draft's subject is compared with its old template's subject as cached before the fetch; the
// change after the fetch is made to the draft as then stored, so a save made meanwhile is kept.
// "draft_not_found" for a draft not on this device (also one deleted during the fetch); a failed
// fetch, an empty id among them ("empty_id", nothing sent), leaves the draft as it was.
Result<compose::Draft> set_draft_template(Engine& engine, std::string_view draft_id,
                                          const std::optional<std::string>& template_id);

// ---- Placeholders

// The placeholder pattern {{ name }} / {{ name | default }}, compiled once per process.
const regex::Pattern& placeholder_regex();

// `text` with every placeholder filled from left to right: a non-blank value of exactly that name
// as stored (HTML-escaped when `escape`), else the default after the bar trimmed of white space
// (never escaped), else the placeholder as written.
std::string render_placeholders(std::string_view text, const Variables& variables, bool escape);

// "&" "<" ">" "\"" "'" as "&amp;" "&lt;" "&gt;" "&quot;" "&#39;".
std::string escape_html(std::string_view text);

// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

// True when `name` has no entry or a blank value.
bool is_missing_variable(const Variables& variables, std::string_view name);

}  // namespace kw::templates
