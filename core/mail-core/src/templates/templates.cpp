// Templates: the list, one template fetched into the cache, previews, signatures, and the draft
// steps of putting a template on and taking it off.
#include "templates/templates.hpp"

#include <algorithm>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "auth/auth.hpp"
#include "html/html.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/templates.hpp"
#include "templates/templates_internal.hpp"

namespace kw::templates {

// Fetches templates and signatures from the mail service and prepares them for display and for
// drafts. fetch_template fills a cache keyed by account and template id, which template_preview
// and old_template_subject read through the module state under its mutex. HTML for display goes
// through shown_html. Switching a draft's template takes the old template's subject from
// old_template_subject and hands it to put_template_on or take_template_off, so that a subject the
// user changed is kept.
ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

namespace {

// Unicode lower case, the same in every locale.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// HTML for a webview: the mail sanitiser, then its remote images switched back on.
std::string shown_html(std::string_view html) {
  // The order is fixed: images are restored in the sanitiser's output, not in the raw HTML.
  return html::restore_blocked_images(html::sanitize_mail_html(html).html);
}

}  // namespace

void to_json(Json& out, const TemplateListItem& item) {
  out = Json{{"id", item.id},
             {"publicId", item.public_id},
             {"name", item.name},
             {"updatedAt", json::or_null(item.updated_at)},
             {"madeBy", json::or_null(item.made_by)}};
}

void to_json(Json& out, const TemplateView& view) {
  out = Json{{"id", view.id},
             {"publicId", view.public_id},
             {"name", view.name},
             {"subject", view.subject},
             {"sourceHtml", view.source_html},
             {"required", view.required},
             {"optional", view.optional}};
}

void to_json(Json& out, const TemplatePreview& preview) {
  out = Json{{"html", preview.html}, {"subject", preview.subject}, {"missing", preview.missing}};
}

void to_json(Json& out, const SignaturePreview& preview) { out = Json{{"name", preview.name}, {"html", preview.html}}; }

Result<std::vector<TemplateListItem>> templates(Engine& engine, std::string_view account_id) {
  auto listed = auth::authed_send(engine, account_id,
                                  [&](const std::string& token) { return api::templates(engine.api(), token); });
  if (!listed) return fail(std::move(listed.error()));
  std::vector<TemplateListItem> out;
  for (auto& row : *listed) {
    // Templates in another state are left out of the list altogether.
    if (row.status != "published") continue;
    // The two optional fields start empty and, if the service sends nothing for them, come out as
    // JSON null.
    TemplateListItem item{std::move(row.id), std::move(row.public_id), std::move(row.name), std::nullopt, std::nullopt};
    if (row.updated_at) item.updated_at = row.updated_at->unix_ms();
    if (row.created_by_mailbox) item.made_by = std::move(row.created_by_mailbox->address);
    out.push_back(std::move(item));
  }
  return out;
}

// Needs two requests, one for the details and one for the HTML source. Nothing is cached until
// both have succeeded, so a failure leaves an earlier entry as it was. It doesn't look in the
// cache first, so each call refreshes the entry.
Result<TemplateView> fetch_template(Engine& engine, std::string_view account_id, std::string_view id) {
  auto detail = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::template_detail(engine.api(), token, id); });
  if (!detail) return fail(std::move(detail.error()));
  auto source = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::template_html(engine.api(), token, id); });
  if (!source) return fail(std::move(source.error()));
  TemplateView view{std::move(detail->summary.id),
                    std::move(detail->summary.public_id),
                    std::move(detail->summary.name),
                    std::move(detail->subject),
                    std::move(*source),
                    std::move(detail->variables.required),
                    std::move(detail->variables.optional)};
  State& s = state(engine);
  {
    // Locked only now, so that other threads can use the cache while the requests run.
    std::lock_guard lock(s.mu);
    // The key uses the id as it was asked for, together with the account, so two accounts don't
    // share an entry. The view is copied in because it is also returned.
    s.cache.insert_or_assign(CacheKey{std::string(account_id), std::string(id)}, view);
  }
  return view;
}

std::optional<TemplateView> cached_template(Engine& engine, std::string_view account_id, std::string_view id) {
  State& s = state(engine);
  std::lock_guard lock(s.mu);
  const auto it = s.cache.find(CacheKey{std::string(account_id), std::string(id)});
  if (it == s.cache.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the entry is replaced.
  return it->second;
}

Result<TemplatePreview> template_preview(Engine& engine, std::string_view account_id, std::string_view id,
                                         const Variables& variables, const std::optional<std::string>& subject) {
  // A cached view is used whatever its age. cached_template has released the mutex by the time
  // fetch_template takes it.
  auto view = cached_template(engine, account_id, id);
  if (!view) {
    auto fetched = fetch_template(engine, account_id, id);
    if (!fetched) return fail(std::move(fetched.error()));
    view = std::move(*fetched);
  }
  TemplatePreview out;
  // Placeholders are filled before sanitising, so the inserted values pass through the sanitiser
  // as well.
  out.html = shown_html(render_placeholders(view->source_html, variables, true));
  // A blank subject counts as none given, and the template's own is used. The reference points
  // into subject or view, both of which outlive it.
  const std::string& wanted = subject && !is_blank(*subject) ? *subject : view->subject;
  out.subject = render_placeholders(wanted, variables, false);
  // Only required names are reported; an optional one without a value is not listed in missing.
  for (const auto& name : view->required) {
    if (is_missing_variable(variables, name)) out.missing.push_back(name);
  }
  return out;
}

// The first row with a matching address and non-blank HTML wins. Finding none is a success with an
// empty optional, which callers must tell apart from a failed request.
Result<std::optional<SignaturePreview>> signature_preview(Engine& engine, std::string_view account_id,
                                                          std::string_view address) {
  auto rows = auth::authed_send(engine, account_id,
                                [&](const std::string& token) { return api::signatures(engine.api(), token); });
  if (!rows) return fail(std::move(rows.error()));
  const std::string wanted = unicode_lower(utf8::trim_white_space(address));
  for (const auto& row : *rows) {
    if (is_blank(row.html) || unicode_lower(row.address) != wanted) continue;
    return std::optional<SignaturePreview>(SignaturePreview{row.name, shown_html(row.html)});
  }
  return std::optional<SignaturePreview>();
}

// ---- Draft steps

std::optional<std::string> old_template_subject(Engine& engine, std::string_view account_id,
                                                const std::optional<std::string>& template_id) {
  // Reads only the cache and sends no request. An empty result means the old subject is unknown,
  // and the draft steps then leave a non-blank subject alone.
  if (!template_id) return std::nullopt;
  State& s = state(engine);
  std::lock_guard lock(s.mu);
  const auto it = s.cache.find(CacheKey{std::string(account_id), *template_id});
  if (it == s.cache.end()) return std::nullopt;
  return it->second.subject;
}

void take_template_off(DraftTemplateFields& draft, const std::optional<std::string>& old_subject) {
  // Cleared only while it still equals the template's subject exactly. With an old subject of
  // "Hello", a draft saying "Hello" is emptied and one saying "Hello Ann" is kept.
  if (old_subject && draft.subject == *old_subject) draft.subject.clear();
  draft.template_id.reset();
  draft.template_name.reset();
  draft.variables.clear();
}

void put_template_on(DraftTemplateFields& draft, const TemplateView& view,
                     const std::optional<std::string>& old_subject) {
  // Replaces a subject that is blank or still the old template's; one the user wrote stays.
  if (is_blank(draft.subject) || (old_subject && draft.subject == *old_subject)) draft.subject = view.subject;
  auto named = [&](const std::string& name) {
    return std::find(view.required.begin(), view.required.end(), name) != view.required.end() ||
           std::find(view.optional.begin(), view.optional.end(), name) != view.optional.end();
  };
  // Values whose names the new template also uses carry over. With "name" and "city" filled in and
  // a template that lists only "name", "city" is dropped.
  std::erase_if(draft.variables, [&](const auto& entry) { return !named(entry.first); });
  draft.template_id = view.id;
  draft.template_name = view.name;
}

}  // namespace kw::templates
