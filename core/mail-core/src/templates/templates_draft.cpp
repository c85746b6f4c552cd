// Putting a template on a local draft or taking it off, through the draft store.
#include <utility>

#include "compose/compose.hpp"
#include "templates/templates.hpp"

namespace kw::templates {
namespace {

DraftTemplateFields template_fields(const compose::Draft& draft) {
  return {draft.subject, draft.template_id, draft.template_name, draft.variables};
}

void set_template_fields(compose::Draft& draft, DraftTemplateFields fields) {
  draft.subject = std::move(fields.subject);
  draft.template_id = std::move(fields.template_id);
  draft.template_name = std::move(fields.template_name);
  draft.variables = std::move(fields.variables);
}

}  // namespace

Result<compose::Draft> set_draft_template(Engine& engine, std::string_view draft_id,
                                          const std::optional<std::string>& template_id) {
  auto loaded = compose::draft(engine, draft_id);
  if (!loaded) return loaded;
  // Looked up before the fetch below refreshes the cache.
  const std::optional<std::string> old_subject = old_template_subject(engine, loaded->account_id, loaded->template_id);

  if (!template_id) {
    DraftTemplateFields fields = template_fields(*loaded);
    take_template_off(fields, old_subject);
    set_template_fields(*loaded, std::move(fields));
    return compose::saveDraft(engine, std::move(*loaded), true);
  }

  auto view = fetch_template(engine, loaded->account_id, *template_id);
  if (!view) return fail(std::move(view.error()));
  // The draft may have been saved while the template was fetched (an autosave of the user's
  // typing): the change is made to the stored draft as it is now, in one read-and-save. The old
  // subject belongs to the template the draft had when it was looked up; once the stored draft
  // carries another, its subject is the user's own.
  return compose::update_draft(
      engine, loaded->id,
      [&](compose::Draft& stored) -> Result<bool> {
        const bool same_template = stored.account_id == loaded->account_id && stored.template_id == loaded->template_id;
        DraftTemplateFields fields = template_fields(stored);
        put_template_on(fields, *view, same_template ? old_subject : std::nullopt);
        set_template_fields(stored, std::move(fields));
        return true;
      },
      true);
}

}  // namespace kw::templates
