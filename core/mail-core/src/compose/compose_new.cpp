// New drafts: blank messages, replies, replies to all, forwards (with the task that brings the
// forwarded parts into the draft) and copies for sending again.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "compose/compose.hpp"
#include "compose/compose_attach.hpp"
#include "html/html.hpp"
#include "kw_base/log.hpp"
#include "kw_base/utf8.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

// The state of a forwarded part not yet copied is "forward:<message id>:<part id>".
// `fill_from_source` writes it, `newDraft` starts the copying task when it sees it, and
// `copy_forwarded_parts` takes it apart.
constexpr std::string_view FORWARD_PREFIX = "forward:";

// The text up to its first Unicode white space.
std::string_view first_word(std::string_view text) {
  // `utf8::next` moves `i` past the character it reads, so `at` keeps where that character began.
  // "Ada Lovelace" gives "Ada"; a text that begins with white space gives an empty view.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (utf8::is_white_space(utf8::next(text, i))) return text.substr(0, at);
  }
  return text;
}

// The subject without one leading run of reply and forward prefixes, trimmed.
std::string stripped_subject(std::string_view subject) {
  // Ill-formed bytes are repaired first because the pattern reads UTF-8.
  const std::optional<std::string> repaired = utf8::repair(subject);
  std::string text = repaired ? *repaired : std::string(subject);
  std::size_t begin = 0, end = 0;
  // The pattern repeats within itself, so a single erase takes the whole run: "RE[2]: Fwd: Lunch"
  // becomes "Lunch".
  if (subject_prefix_regex().find(text, 0, begin, end)) text.erase(begin, end - begin);
  return std::string(utf8::trim_white_space(text));
}

// The item of the view that stands for its row: the last one with the row's id, else the last.
const reading::MessageViewItem* source_item(const reading::MessageView& view) {
  for (auto it = view.items.rbegin(); it != view.items.rend(); ++it) {
    if (it->id == view.row.id) return &*it;
  }
  // Points into `view` and is valid only as long as it is; null only for a view without items.
  return view.items.empty() ? nullptr : &view.items.back();
}

// The account of a blank draft: the one asked for, else the last one sent from while it is
// still signed in, else the first active one.
Result<std::string> blank_account(Engine& engine, const std::optional<std::string>& asked) {
  std::optional<std::string> last;
  {
    auto db = engine.db();
    auto setting = store::get_setting(db, "last_from_account");
    if (!setting) return fail(setting.error());
    last = std::move(*setting);
  }
  if (asked) return *asked;
  // A remembered account that can no longer be looked up is passed over, not reported.
  if (last && auth::account_by_id(engine, *last)) return *last;
  auto active = auth::unlocked_account_ids(engine);
  // A failed listing and an empty one both end in "no_account".
  if (active && !active->empty()) return active->front();
  return fail(ApiError::new_("no_account", "Sign in to an address first."));
}

// Fills `draft` from the opened message according to `mode`. The account is the one the message
// belongs to, and `own` matters only for "replyAll". The draft is not stored here; `newDraft` does
// that.
void fill_from_source(Draft& draft, std::string_view mode, const reading::MessageView& view,
                      const std::vector<std::string>& own) {
  const list::MessageSummary& row = view.row;
  draft.account_id = row.account_id;
  if (view.reply_from) {
    draft.from_address = view.reply_from->address;
    draft.from_alias_id = view.reply_from->alias_id;
  }
  const reading::MessageViewItem* item = source_item(view);
  // Stripped before a new prefix is put on, so prefixes do not pile up: a reply to "Re: Lunch" is
  // again "Re: Lunch".
  const std::string subject = stripped_subject(view.subject);

  if (mode == "reply" || mode == "replyAll") {
    draft.reply_to_id = row.id;
    draft.subject = fmt::format("Re: {}", subject);
    std::string target;
    std::string name;
    if (row.outgoing) {
      // Replying to a message the user sent goes on to its first recipient, not back to the user.
      // Without a comma `find` gives npos and the whole field is taken. `name` stays empty, so the
      // greeting comes from the address.
      target = std::string(utf8::trim_white_space(std::string_view(row.to).substr(0, row.to.find(','))));
    } else {
      target = row.from;
      name = row.from_name;
    }
    draft.to = {target};
    // Without an item there are no recipient lists to read, and the reply goes to `target` alone.
    if (mode == "replyAll" && item) draft.cc = reply_all_recipients(own, target, item->to, item->cc);
    std::string_view greeted = first_word(utf8::trim_white_space(name));
    // Without a name the part of the address before the "@" is greeted, or the whole text if it
    // has none.
    if (greeted.empty()) greeted = std::string_view(target).substr(0, target.find('@'));
    draft.body = fmt::format("Hi {} \u2014 ", greeted);
    return;
  }
  if (mode == "forward") {
    draft.subject = fmt::format("Fwd: {}", subject);
    std::string text;
    if (item && item->text) {
      // The plain text is preferred; HTML is converted only when there is none, and with neither
      // the quoted part stays empty.
      text = *item->text;
    } else if (item && item->html) {
      text = html::html_to_text(*item->html);
    }
    draft.body = fmt::format("\n\n\u2014\u2014 Forwarded message \u2014\u2014\nFrom: {} <{}>\nSubject: {}\n\n{}",
                             row.from_name, row.from, row.subject, text);
    if (item) {
      for (const auto& a : item->attachments) {
        // Only the description of each part is taken over here. Its state says where the content
        // is to come from, and `copy_forwarded_parts` fetches it once the draft has an id.
        draft.attachments.push_back({.filename = a.filename,
                                     .content_type = a.content_type,
                                     .size_bytes = a.size_bytes,
                                     .state = fmt::format("{}{}:{}", FORWARD_PREFIX, row.id, a.id)});
      }
    }
    return;
  }
  // Any other mode (the front end's "resend"): the message as it was, to its recipients.
  draft.subject = row.subject;
  // Recipients are split at commas and blank pieces dropped; the subject above keeps its prefixes,
  // unlike in a reply or forward.
  draft.to = split_addresses(row.to, ',');
  if (item && item->text) draft.body = *item->text;
}

}  // namespace

// Matches only at the start of the subject. The outer repetition takes mixed runs such as "Re: [3]
// Fwd: ", and a bracketed number counts as a prefix even without "re" before it. Built once, on
// first use.
const regex::Pattern& subject_prefix_regex() {
  static const regex::Pattern pattern(R"((?i)^\s*((re|fwd|fw|aw|sv|antw)\s*(\[\d+\])?\s*:\s*|\[\d+\]\s*)+)", true);
  return pattern;
}

// Returns the remaining addresses trimmed and in lower case, in their order. `own` is compared as
// given, so its addresses have to be in lower case to match.
std::vector<std::string> exclude_own_addresses(std::vector<std::string> entries, const std::vector<std::string>& own,
                                               std::string_view target) {
  const std::string excluded_target = auth::ascii_lower(target);
  std::vector<std::string> out;
  for (auto& entry : entries) {
    std::string address = auth::ascii_lower(utf8::trim_white_space(entry));
    if (address.empty() || address == excluded_target) continue;
    if (std::find(own.begin(), own.end(), address) != own.end()) continue;
    out.push_back(std::move(address));
  }
  return out;
}

// The To list comes before the Cc list in the result. With own {"me"}, target "ann", to "Ann, me,
// Bob" and cc {"cy"}, "Ann" falls out as the target and "me" as own, leaving {"bob", "cy"}.
std::vector<std::string> reply_all_recipients(const std::vector<std::string>& own, std::string_view target,
                                              std::string_view to, const std::vector<std::string>& cc) {
  std::vector<std::string> entries;
  for (std::size_t start = 0;;) {
    const std::size_t comma = to.find(',', start);
    // Pieces keep their spaces and may be empty; `exclude_own_addresses` trims them and drops the
    // blank ones.
    entries.emplace_back(to.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  entries.insert(entries.end(), cc.begin(), cc.end());
  std::vector<std::string> kept = exclude_own_addresses(std::move(entries), own, target);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

Result<Draft> newDraft(Engine& engine, const std::optional<std::string>& account_id, std::string_view mode,
                       const std::optional<std::string>& source_id) {
  std::optional<reading::MessageView> view;
  if (source_id) {
    // Opened before anything is saved, so a source that cannot be read leaves no draft behind.
    auto opened = reading::open_message(engine, *source_id, /*embed_parts=*/false);
    if (!opened) return fail(opened.error());
    view = std::move(*opened);
  }
  std::vector<std::string> own;
  {
    auto db = engine.db();
    auto listed = db.texts("SELECT address FROM addresses");
    if (!listed) return fail(listed.error());
    own = std::move(*listed);
  }

  Draft draft;
  // Mode "new" ignores a source, and any other mode without one starts blank too, though the draft
  // still records the mode asked for.
  if (mode == "new" || !view) {
    auto chosen = blank_account(engine, account_id);
    if (!chosen) return fail(chosen.error());
    auto account = auth::account_by_id(engine, *chosen);
    if (!account) return fail(account.error());
    draft.account_id = std::move(*chosen);
    draft.from_address = account->address;
  } else {
    fill_from_source(draft, mode, *view, own);
  }
  draft.mode = std::string(mode);

  auto saved = saveDraft(engine, std::move(draft), /*push=*/false);
  // Saved before the task starts, because the task finds the draft by its stored id.
  if (!saved) return saved;
  const bool forwards = std::any_of(saved->attachments.begin(), saved->attachments.end(),
                                    [](const DraftAttachment& a) { return a.state.starts_with(FORWARD_PREFIX); });
  if (forwards) {
    // The id is copied into the task, which goes on after this call returns. The caller therefore
    // gets a draft whose forwarded entries may still be waiting for their content.
    engine.tasks().spawn("forward-parts",
                         [&engine, id = saved->id](std::stop_token stop) { copy_forwarded_parts(engine, id, stop); });
  }
  return saved;
}

void copy_forwarded_parts(Engine& engine, std::string_view draft_id, std::stop_token stop) {
  auto loaded = draft(engine, draft_id);
  if (!loaded) return;
  // The loop walks this copy, while each step works on the draft as stored at that moment, so
  // edits made meanwhile do not disturb the iteration.
  const std::vector<DraftAttachment> entries = loaded->attachments;
  for (const DraftAttachment& entry : entries) {
    if (stop.stop_requested()) return;
    if (!entry.state.starts_with(FORWARD_PREFIX)) continue;
    // Each entry is named by its "forward:" state from here on: the user may remove entries while
    // the task runs, which moves the others, and an entry removed before its turn is not fetched.
    const AttachmentKey key = AttachmentKey::of(entry);
    auto current = draft(engine, draft_id);
    if (!current) return;
    if (!key.find_in(current->attachments)) continue;
    // "forward:m1:p2" leaves "m1:p2", giving message "m1" and part "p2". Without a colon the whole
    // rest is the message id and the part id stays empty; anything after a second colon is
    // ignored.
    const std::string_view rest = std::string_view(entry.state).substr(FORWARD_PREFIX.size());
    const std::size_t colon = rest.find(':');
    const std::string message_id(rest.substr(0, colon));
    std::string part_id;
    if (colon != std::string_view::npos) {
      const std::string_view after = rest.substr(colon + 1);
      part_id = std::string(after.substr(0, after.find(':')));
    }

    auto cached = reading::download(engine, message_id, part_id);
    if (cached) {
      (void)attach_file(engine, draft_id, key, *cached, stop);
      continue;
    }
    // A failed download is recorded on its own entry, and the loop goes on with the remaining
    // ones.
    auto recorded = update_draft(
        engine, draft_id,
        [&](Draft& d) -> Result<bool> {
          // Looked up again inside the update, since the entry may have moved or been removed
          // during the download.
          const auto at = key.find_in(d.attachments);
          if (!at) return false;
          d.attachments[*at].state = "failed";
          d.attachments[*at].error = cached.error().message;
          return true;
        },
        /*push=*/true);
    if (!recorded) return;
  }
}

}  // namespace kw::compose
