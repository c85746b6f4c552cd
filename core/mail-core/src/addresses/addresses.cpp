// Addresses and aliases: the refresh of an account's local copy, the settings view and its alias
// changes, and the From choices.
#include "addresses/addresses.hpp"

#include <utility>

#include "auth/auth.hpp"
#include "kw_base/log.hpp"

namespace kw::addresses {
namespace {

// The text before the first "@" (all of it without one).
std::string_view before_first_at(std::string_view address) { return address.substr(0, address.find('@')); }

// The text between the first "@" and the next one (or the end); "" without "@".
std::string_view domain_after_first_at(std::string_view address) {
  // Cuts at the second "@" too: "a@b@c" gives "b", where own_domain gives "c" for the same text.
  const auto at = address.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view rest = address.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

// The account's own domain as `create_alias` compares it: after the last "@" (the whole address
// without one), lower-cased.
std::string own_domain(std::string_view address) {
  // Lower-cased because create_alias compares it with text that is already normalised; a capital
  // left here would make the account's own domain look foreign.
  const auto at = address.rfind('@');
  return auth::ascii_lower(at == std::string_view::npos ? address : address.substr(at + 1));
}

ApiError alias_empty() { return ApiError::new_("alias_empty", "Type the part before the @ of the alias."); }

// Both reads use the caller's Db, so rows and name come from the same hold of the database lock.
// The comparison in refresh_account_addresses depends on that.
Result<AddressSnapshot> load_snapshot(store::Db& db, std::string_view account_id) {
  auto rows = load_address_rows(db, account_id);
  if (!rows) return fail(rows.error());
  auto name = load_display_name(db, account_id);
  if (!name) return fail(name.error());
  return AddressSnapshot{std::move(*rows), std::move(*name)};
}

// The rewrite of one account's rows from an answer, inside the caller's transaction.
Result<void> write_answer(store::Db& db, std::string_view account_id, const api::AddressesView& answer) {
  // Work that outlives a sign-out or a removal writes nothing back.
  if (auto signed_in = store::require_account_row(db, account_id); !signed_in) return signed_in;
  // The old rows go first, so an alias that the answer no longer lists, or now marks inactive,
  // disappears without being searched for. The caller must commit; on an error return from here it
  // leaves without doing so.
  if (auto r = db.run("DELETE FROM addresses WHERE account_id = ?1", account_id); !r) return r;
  if (auto r = db.run("INSERT INTO addresses (account_id, address, alias_id) VALUES (?1, ?2, NULL)", account_id,
                      auth::ascii_lower(answer.mailbox.address));
      !r) {
    return r;
  }
  for (const auto& alias : answer.aliases) {
    if (alias.active == false) continue;
    if (auto r = db.run("INSERT OR REPLACE INTO addresses (account_id, address, alias_id) VALUES (?1, ?2, ?3)",
                        account_id, auth::ascii_lower(alias.address), alias.id);
        !r) {
      return r;
    }
  }
  // An answer without a display name leaves the stored one as it is rather than clearing it.
  if (answer.mailbox.display_name) {
    return db.run("UPDATE accounts SET display_name = ?2 WHERE id = ?1", account_id, *answer.mailbox.display_name);
  }
  return {};
}

}  // namespace

Result<std::vector<AddressRow>> load_address_rows(store::Db& db, std::string_view account_id) {
  std::vector<AddressRow> rows;
  // The order matters beyond display: snapshot_changed compares the lists position by position, so
  // an unordered read could report a change where there is none.
  auto done = db.each(
      "SELECT address, alias_id FROM addresses WHERE account_id = ?1 ORDER BY address",
      [&](const store::Statement& row) {
        auto address = row.text(0);
        auto alias_id = row.optional_text(1);
        // The test on alias_id asks whether the column could be read, not whether it holds an id.
        // A NULL reads well and gives a row without an alias id, which marks the account's own
        // address.
        if (address && alias_id) rows.push_back({std::move(*address), std::move(*alias_id)});
      },
      account_id);
  if (!done) return fail(done.error());
  return rows;
}

Result<std::optional<std::string>> load_display_name(store::Db& db, std::string_view account_id) {
  return db.one(
      "SELECT display_name FROM accounts WHERE id = ?1", [](const store::Statement& row) { return row.text(0); },
      account_id);
}

bool snapshot_changed(const AddressSnapshot& before, const AddressSnapshot& after) {
  return before.rows != after.rows || before.display_name != after.display_name;
}

void to_json(Json& out, const AliasEntry& e) {
  out = {{"id", e.id}, {"address", e.address}, {"localPart", e.local_part}, {"active", e.active}};
}

void to_json(Json& out, const AddressSettingsView& v) {
  out = {
      {"accountId", v.account_id},   {"address", v.address}, {"domain", v.domain},
      {"canManage", v.can_manage},   {"aliases", v.aliases}, {"used", json::or_null(v.used)},
      {"max", json::or_null(v.max)},
  };
}

// Built from the service's answer and not from the table, because the table holds neither the
// inactive aliases nor the usage counts that the settings screen shows.
AddressSettingsView settings_view(std::string_view account_id, const api::AddressesView& answer) {
  AddressSettingsView view;
  view.account_id = std::string(account_id);
  view.address = auth::ascii_lower(answer.mailbox.address);
  view.can_manage = answer.can_manage;
  if (answer.usage) {
    view.domain = auth::ascii_lower(answer.usage->domain);
    // The counts are shown as 32-bit numbers: their low 32 bits.
    view.used = static_cast<std::uint32_t>(answer.usage->used);
    // The same cut to 32 bits applies here: 4294967297 would show as 1. Without a stated maximum,
    // max stays empty and goes out as null.
    if (answer.usage->max) view.max = static_cast<std::uint32_t>(*answer.usage->max);
  } else {
    view.domain = std::string(domain_after_first_at(view.address));
  }
  view.aliases.reserve(answer.aliases.size());
  for (const auto& alias : answer.aliases) {
    // The address is lower-cased before the local part is taken from it, so a derived local part
    // is lower-case too, while one given by the service keeps its own spelling.
    AliasEntry entry{.id = alias.id, .address = auth::ascii_lower(alias.address)};
    entry.local_part = alias.local_part ? *alias.local_part : std::string(before_first_at(entry.address));
    entry.active = alias.active != false;
    view.aliases.push_back(std::move(entry));
  }
  return view;
}

Result<AddressSettingsView> address_settings(Engine& engine, std::string_view account_id) {
  // Checked before the refresh so that an unknown account is refused without a request.
  if (auto account = auth::account_by_id(engine, account_id); !account) return fail(account.error());
  auto answer = auth::refresh_account_addresses(engine, account_id);
  if (!answer) return fail(answer.error());
  return settings_view(account_id, *answer);
}

Result<AddressSettingsView> create_alias(Engine& engine, std::string_view account_id, std::string_view local_part) {
  auto account = auth::account_by_id(engine, account_id);
  if (!account) return fail(account.error());
  std::string local = auth::normalize_address(local_part);
  if (const auto at = local.rfind('@');
      at != std::string::npos && local.substr(at + 1) == own_domain(account->address)) {
    local.resize(at);
  }
  if (local.empty()) return fail(alias_empty());
  // The lambda takes the token as an argument because authed_send may run it a second time with a
  // renewed one; it must therefore not use up or change `local`.
  auto created = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::create_alias(engine.api(), token, local); });
  if (!created) return fail(created.error());
  KW_INFO(LOG_TARGET, "alias created", {"account", account_id});
  // The refresh is what brings the new alias into the local table. If it fails, the caller gets an
  // error although the alias exists, so an error from this method does not prove that nothing was
  // created.
  return address_settings(engine, account_id);
}

// Touches no local row itself: the alias leaves the table when the refresh at the end rewrites the
// account's rows from an answer that no longer lists it as active.
Result<AddressSettingsView> remove_alias(Engine& engine, std::string_view account_id, std::string_view alias_id) {
  if (auto account = auth::account_by_id(engine, account_id); !account) return fail(account.error());
  auto removed = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::remove_alias(engine.api(), token, alias_id); });
  if (!removed) return fail(removed.error());
  KW_INFO(LOG_TARGET, "alias removed", {"account", account_id});
  return address_settings(engine, account_id);
}

}  // namespace kw::addresses

namespace kw::auth {

Result<api::AddressesView> refresh_account_addresses(Engine& engine, std::string_view account_id,
                                                     std::stop_token stop) {
  // The request runs before the database lock is taken, so a slow answer does not keep other users
  // of the store waiting. The account may be gone by the time it ends, which is why write_answer
  // checks for its row again.
  auto answer = authed_send(
      engine, account_id, [&](const std::string& token) { return api::addresses(engine.api(), token, stop); }, stop);
  if (!answer) return fail(answer.error());
  bool changed = false;
  {
    // Held from the snapshot before the write to the one after it, so no reader sees the rows
    // between the DELETE and the INSERTs and the comparison sees this refresh's effect alone.
    auto db = engine.db();
    auto before = addresses::load_snapshot(db, account_id);
    if (!before) return fail(before.error());
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    if (auto written = addresses::write_answer(db, account_id, *answer); !written) return fail(written.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    auto after = addresses::load_snapshot(db, account_id);
    if (!after) return fail(after.error());
    changed = addresses::snapshot_changed(*before, *after);
  }
  // Sent after the block has ended, when the rows are committed and the lock is released. An
  // answer equal to the stored copy sends nothing.
  if (changed) engine.emit(events::AccountsChanged{});
  // The whole answer goes back, not the stored rows, since settings_view needs the parts that are
  // never written to the table.
  return answer;
}

}  // namespace kw::auth

namespace kw::store {

void to_json(Json& out, const FromOption& o) {
  out = {{"accountId", o.account_id},
         {"address", o.address},
         {"displayName", o.display_name},
         {"aliasId", json::or_null(o.alias_id)}};
}

Result<std::vector<FromOption>> from_options(Engine& engine) {
  auto accounts = auth::accounts(engine);
  if (!accounts) return fail(accounts.error());
  std::vector<FromOption> options;
  for (const auto& account : *accounts) {
    // An active account with two aliases adds three options: its own address first, without an
    // alias id, then the aliases in the order auth::accounts lists them.
    if (account.state != "active") continue;
    options.push_back({account.id, account.address, account.display_name, std::nullopt});
    for (const auto& alias : account.aliases) {
      options.push_back({account.id, alias.address, account.display_name, alias.id});
    }
  }
  return options;
}

}  // namespace kw::store
