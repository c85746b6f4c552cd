// Attaching files of the Files view: file references, the account's answer whether it can, and
// the push that lets the service attach them.
#include "compose/compose_files.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "compose/compose_attach.hpp"
#include "compose/draft_link.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/files.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

// State of an entry made here: this prefix followed by the id as `file_id_of` writes it.
// `names_file` compares ids without the prefix.
constexpr std::string_view FILE_PREFIX = "file:";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII letters only and independent of the locale; any other byte comes back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The 32 digits of a bare or hyphenated UUID, lower-cased; none for anything else.
std::optional<std::string> uuid_digits(std::string_view text, bool hyphens) {
  // Groups of 8-4-4-4-12 digits: hyphens at 8, 13 (8+1+4), 18 and 23, which leaves 12 digits up to
  // length 36.
  static constexpr std::size_t HYPHEN_AT[] = {8, 13, 18, 23};
  // Fixing the length first means a success holds exactly 32 digits (36 less 4 hyphens), which
  // `file_id_of` relies on when it cuts the groups.
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens && std::find(std::begin(HYPHEN_AT), std::end(HYPHEN_AT), i) != std::end(HYPHEN_AT)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (!is_hex(text[i])) return std::nullopt;
    digits.push_back(lower(text[i]));
  }
  return digits;
}

// Whether the draft names the file already: by its reference or as the source of an entry.
bool names_file(const std::vector<DraftAttachment>& list, std::string_view file_id) {
  // The comparison is exact, so `file_id` has to be in the lower-case, hyphenated form that
  // `file_id_of` returns; another spelling of the same UUID would not match.
  return std::any_of(list.begin(), list.end(), [&](const DraftAttachment& a) {
    return file_reference(a) == file_id || a.source_file_id == file_id;
  });
}

// Runs the draft's push on a task of its own and waits for it at most FILES_PUSH_WAIT_MS of the
// engine's clock; none when it did not end in time (it goes on by itself).
std::optional<Result<void>> push_within_wait(Engine& engine, const std::string& draft_id) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<void>> result;
  };
  // Shared by the waiting caller and the task: whichever ends last frees it, so a push that
  // outlasts the wait still has somewhere to put its result.
  auto outcome = std::make_shared<Outcome>();
  // The draft id is copied because the caller's string may be gone once the wait has timed out.
  // The engine is held by reference and has to outlive the task.
  engine.tasks().spawn("files-push", [&engine, draft_id, outcome](std::stop_token stop) {
    // The push runs without the lock, so the caller can time out while it is still under way.
    auto pushed = upcalls.push_draft(engine, draft_id, stop);
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(pushed);
    }
    // Notified after the lock is released, so the woken caller does not run straight into a mutex
    // still held here.
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  // The predicate covers a push that ended before the wait began as well as wake-ups without a
  // result. The saturating sum keeps the deadline from overflowing.
  time::clock().wait_until(lock, outcome->cv, time::saturating_add(time::mono_ms(), FILES_PUSH_WAIT_MS), {},
                           [&] { return outcome->result.has_value(); });
  // Copied while the lock is still held; on a timeout the optional is empty.
  return outcome->result;
}

}  // namespace

std::optional<std::string> file_id_of(std::string_view picked) {
  std::string_view text = utf8::trim_white_space(picked);
  bool hyphens = true;
  // Braces are taken off before the length is looked at, so "{" + 32 digits + "}" is read as the
  // bare form and a 38-character text as the hyphenated one.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
    hyphens = text.size() == 36;
  } else if (text.size() > 9 &&
             std::equal(text.begin(), text.begin() + 9, "urn:uuid:", [](char a, char b) { return lower(a) == b; })) {
    // `hyphens` stays true here, so 32 bare digits after "urn:uuid:" are refused.
    text = text.substr(9);
  } else {
    // Any length but 36 is tried as the bare form, and `uuid_digits` then refuses everything that
    // is not 32 long.
    hyphens = text.size() == 36;
  }
  auto digits = uuid_digits(text, hyphens);
  if (!digits) return std::nullopt;
  return fmt::format("{}-{}-{}-{}-{}", digits->substr(0, 8), digits->substr(8, 4), digits->substr(12, 4),
                     digits->substr(16, 4), digits->substr(20));
}

Result<Draft> attachFromFiles(Engine& engine, std::string_view draft_id, std::span<const PickedFile> files) {
  auto loaded = draft(engine, draft_id);
  if (!loaded) return loaded;
  // A working copy that grows with each accepted pick: the limits count the earlier picks of this
  // call, and a file picked twice joins once.
  std::vector<DraftAttachment> current = loaded->attachments;
  std::vector<DraftAttachment> added;
  for (const auto& picked : files) {
    auto file_id = file_id_of(picked.id);
    // One bad id refuses the whole call, including the good picks before it, since nothing has
    // been stored yet.
    if (!file_id) return fail(ApiError::new_("bad_argument", "files: not a file id"));
    // Checked before the limits, so picking a file the draft already has cannot fail on a full
    // draft.
    if (names_file(current, *file_id)) continue;
    if (auto ok = check_attachment_limits(engine, current, picked.filename, picked.size_bytes); !ok) {
      return fail(ok.error());
    }
    DraftAttachment entry{.filename = picked.filename,
                          .content_type = utf8::trim_white_space(picked.content_type).empty()
                                              ? std::string("application/octet-stream")
                                              : picked.content_type,
                          .size_bytes = picked.size_bytes,
                          .state = fmt::format("{}{}", FILE_PREFIX, *file_id)};
    current.push_back(entry);
    added.push_back(std::move(entry));
  }
  if (added.empty()) return loaded;
  // Asked only after the local checks have passed and something is left to add, because the answer
  // may cost a request to the service.
  if (!filesAttachable(engine, loaded->account_id)) {
    return fail(ApiError::new_("files_attach_unavailable",
                               "This server cannot attach from Files yet. Save the file and attach it instead."));
  }
  // Added to the draft as stored now: an edit made while the service was asked stays.
  auto stored = update_draft(
      engine, loaded->id,
      [&](Draft& d) -> Result<bool> {
        // Names are checked again against `d`, which may have gained the same file since `current`
        // was copied.
        for (const auto& entry : added) {
          if (!names_file(d.attachments, *file_reference(entry))) d.attachments.push_back(entry);
        }
        return true;
      },
      /*push=*/true);
  if (!stored) return stored;

  // The outer test asks whether the push ended in time, the inner one whether it succeeded. In the
  // other cases the call still succeeds and the queued push is left to do the work.
  if (auto pushed = push_within_wait(engine, stored->id); pushed && *pushed) {
    auto nothing = upcalls.nothing_to_push(engine, stored->id);
    if (!nothing) return fail(nothing.error());
    // The queued push is dropped only when nothing is left to send; an edit made while the push
    // ran keeps it in the queue.
    if (*nothing) {
      if (auto cancelled = cancel_draft_push(engine, stored->id); !cancelled) {
        return fail(cancelled.error());
      }
    }
  }
  // Read again so that the caller gets the draft as it stands after the push, not as
  // `update_draft` returned it.
  return draft(engine, stored->id);
}

bool filesAttachable(Engine& engine, std::string_view account_id, std::stop_token stop) {
  // Has to match the key written by `cache_files_attachable`.
  const std::string key = fmt::format("files_attachable:{}", account_id);
  {
    // The block lets go of the connection before the request below, so it is not held during
    // network traffic.
    auto db = engine.db();
    auto stored = store::get_setting(db, key);
    // A stored "0", a missing setting and a failed read all lead to asking again, so an account
    // that gains the ability later is noticed.
    if (stored && *stored == "1") return true;
  }
  auto page = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::files(engine.api(), token, {.limit = 1}, stop); },
      stop);
  if (!page) return false;
  (void)cache_files_attachable(engine, account_id, page->attachable);
  // The answer holds even if storing it failed; the next call then simply asks again.
  return page->attachable;
}

Result<void> cache_files_attachable(Engine& engine, std::string_view account_id, bool attachable) {
  auto db = engine.db();
  return store::set_setting(db, fmt::format("files_attachable:{}", account_id), attachable ? "1" : "0");
}

}  // namespace kw::compose
