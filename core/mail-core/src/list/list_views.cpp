// The list views: one statement over the stored rows of a view, its count, whether the service
// holds older pages, the device's drafts and the outbox merged in, the sidebar's counters and labels.
#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "list/list.hpp"
#include "list/list_internal.hpp"
#include "store/store.hpp"

namespace kw::list {

// Zero gives an empty string and 3 gives "?,?,?", so the caller must bind exactly as many values
// as it asked for.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

// The slots are numbered parameters: with first = 2 the text runs "(0, ?2), (1, ?3)" and so on up
// to KEY_SLOTS pairs. The number in front of each key lets a result row say which key it answers,
// whatever order the rows come in.
std::string key_slots(int first) {
  std::string out;
  for (std::size_t i = 0; i < KEY_SLOTS; ++i) {
    out += fmt::format("{}({}, ?{})", i ? ", " : "", i, first + static_cast<int>(i));
  }
  return out;
}

// Looks up any number of keys with one fixed statement text, KEY_SLOTS keys at a time. The
// statement must take the account as parameter 1 and the keys from parameter 2, and must return
// the slot number in column 0. Rows reach on_row with the key's index in the whole of `keys`, not
// in the batch. With no keys, nothing is prepared and the result is success.
Result<void> each_key_batch(store::Db& db, std::string_view sql, std::string_view account_id,
                            std::span<const std::string_view> keys,
                            const std::function<Result<void>(std::size_t, const store::Statement&)>& on_row) {
  for (std::size_t first = 0; first < keys.size(); first += KEY_SLOTS) {
    // The last batch may be short: KEY_SLOTS + 3 keys give a full batch and then one with count 3.
    // The text still names all the slots, and SQLite reads a parameter that was never bound as
    // NULL, which equals no key.
    const std::size_t count = std::min(KEY_SLOTS, keys.size() - first);
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, account_id);
    for (std::size_t i = 0; i < count; ++i) st->bind(2 + static_cast<int>(i), keys[first + i]);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto slot = st->integer(0);
      if (!slot) return fail(slot.error());
      // The slot comes out of the statement's result, so it is checked against this batch before
      // it becomes an index; a slot at or past `count` would point to a key that was not asked for
      // here.
      if (*slot < 0 || static_cast<std::size_t>(*slot) >= count) {
        return fail(ApiError::storage(fmt::format("a batched lookup answered for slot {}", *slot)));
      }
      // A failure in the callback ends the whole lookup at once. Rows it has already been given
      // are not taken back.
      if (auto read = on_row(first + static_cast<std::size_t>(*slot), *st); !read) return read;
    }
  }
  return {};
}

// Binds to consecutive positions from `first`, so the order of `params` must match the order of
// the question marks in the statement text.
void bind_params(store::Statement& statement, std::span<const Param> params, int first) {
  int index = first;
  for (const auto& param : params) std::visit([&](const auto& value) { statement.bind(index++, value); }, param);
}

// Turns a view into the pieces of a statement: conditions, order and the parameters of each, kept
// apart so that callers can place them in different statements. The texts name columns through the
// alias m, which the caller's FROM clause has to define.
ViewSql view_sql(std::span<const std::string> account_ids, const ViewSpec& view, std::int64_t now) {
  ViewSql out;
  // Each condition with its parameters; `walked` is false for the conditions that the indexed
  // reading of a first page settles apart (snoozes, schedules, the drafts a device draft stands for).
  struct Condition {
    std::string text;
    std::vector<Param> params;
    // Conditions count as walked unless they say otherwise, so a new one enters both WHERE texts
    // by default.
    bool walked = true;
  };
  std::vector<Condition> conditions;
  Condition accounts{fmt::format("m.account_id IN ({})", placeholders(account_ids.size()))};
  for (const auto& id : account_ids) accounts.params.emplace_back(id);
  conditions.push_back(std::move(accounts));
  const std::string& folder = view.folder;
  if (folder == "scheduled") {
    conditions.push_back({"m.folder = 'drafts' AND m.scheduled_at IS NOT NULL"});
  } else if (folder == "snoozed") {
    // This and the inbox condition below split the inbox at `now` with no overlap: with now =
    // 1000, a message snoozed until 1001 is in the snoozed view and one snoozed until 1000 is back
    // in the inbox.
    conditions.push_back({"m.folder = 'inbox' AND m.snoozed_until > ?", {now}});
  } else if (folder == "starred") {
    conditions.push_back({"m.starred = 1 AND m.folder != 'trash'"});
  } else if (folder == "inbox") {
    conditions.push_back({"m.folder = ?", {folder}});
    conditions.push_back({"(m.snoozed_until IS NULL OR m.snoozed_until <= ?)", {now}, false});
  } else if (folder == "drafts") {
    conditions.push_back({"m.folder = ?", {folder}});
    conditions.push_back({"m.scheduled_at IS NULL", {}, false});
    // The subquery leaves out NULLs because a single NULL in the list would keep NOT IN from ever
    // being true, and the view would come out empty. A stored draft whose own id is NULL drops out
    // as soon as the list has an entry; the drafts counters in folder_counts follow the same rule.
    conditions.push_back({"m.id NOT IN (SELECT server_id FROM draft_sync WHERE server_id IS NOT NULL)", {}, false});
  } else {
    conditions.push_back({"m.folder = ?", {folder}});
  }
  // Any other filter value, "all" among them, adds no condition.
  if (view.filter == "attachments") {
    conditions.push_back({"m.has_attach = 1"});
  } else if (view.filter == "starred") {
    conditions.push_back({"m.starred = 1"});
  } else if (view.filter == "unread") {
    conditions.push_back({"m.unread = 1"});
  }
  if (view.label) conditions.push_back({"m.label = ?", {*view.label}});
  // Text and parameters are appended together, which keeps the question marks and values in step.
  // For an unread inbox, `where` holds accounts, folder, snooze and unread with parameters ids,
  // "inbox", now; `walk_where` lacks the snooze and its parameters are ids, "inbox".
  for (const auto& condition : conditions) {
    if (!out.where.empty()) out.where += " AND ";
    out.where += condition.text;
    out.params.insert(out.params.end(), condition.params.begin(), condition.params.end());
    if (!condition.walked) continue;
    if (!out.walk_where.empty()) out.walk_where += " AND ";
    out.walk_where += condition.text;
    out.walk_params.insert(out.walk_params.end(), condition.params.begin(), condition.params.end());
  }
  // Equal times are left open by the view's order; the id settles them, so a page never
  // depends on how the statement happened to walk the rows.
  if (folder == "scheduled") {
    out.order = "m.scheduled_at ASC, m.id";
  } else if (folder == "snoozed") {
    out.order = "m.snoozed_until ASC, m.id";
  } else {
    // A message sorts by the time it came back, if it did, and otherwise by its arrival. With now
    // = 1000 and received_at = 200, a snooze that ended at 900 sorts it at 900, while one running
    // until 1500 yields NULL in the CASE and leaves it at 200. A resurfaced_at value goes before
    // both.
    out.order =
        "coalesce(m.resurfaced_at, CASE WHEN m.snoozed_until <= ? THEN m.snoozed_until END, m.received_at) "
        "DESC, m.id";
    // Only this order contains a question mark, so order_params stays empty for the scheduled and
    // snoozed views.
    out.order_params.emplace_back(now);
  }
  return out;
}

namespace {

using store::Statement;

constexpr std::uint32_t DEFAULT_LIMIT = 200;

bool merges_into_first_page(const ListQuery& query) {
  // A label narrows the view to stored messages: drafts and outbox entries carry none.
  return query.offset.value_or(0) == 0 && (!query.filter || *query.filter == "all") && !query.label;
}

}  // namespace

// The statement must contain the account list exactly twice and no other parameter, and return
// name and color as its first two columns. A row whose name or color cannot be read is left out,
// whereas a failed step fails the whole call.
Result<std::vector<ListLabel>> labels_of(Engine& engine, const std::string& sql,
                                         std::span<const std::string> account_ids) {
  auto db = engine.db();
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  int index = 0;
  // The index runs on across the passes: accounts a and b are bound as a, b, a, b at positions 1
  // to 4.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& id : account_ids) st->bind(++index, id);
  }
  std::vector<ListLabel> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto name = st->text(0);
    auto color = st->text(1);
    if (name && color) out.push_back({std::move(*name), std::move(*color)});
  }
  return out;
}

// Appends to `out` without clearing it. The statement must select store::summary_columns, the
// columns the row mapper reads; after a failure `out` keeps the rows read so far.
Result<void> read_summaries(store::Statement& statement, std::vector<MessageSummary>& out) {
  for (;;) {
    auto more = statement.step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    auto row = store::map_summary_row(statement);
    if (!row) return fail(row.error());
    out.push_back(std::move(*row));
  }
}

Result<void> read_rowids(store::Statement& statement, std::vector<std::int64_t>& out) {
  for (;;) {
    auto more = statement.step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    auto rowid = statement.integer(0);
    if (!rowid) return fail(rowid.error());
    out.push_back(*rowid);
  }
}

// One matching account is enough for true, hence LIMIT 1: the step itself is the answer, true when
// it found a row. The folder is compared as given, so a view name that has no row in sync_state
// gives false.
Result<bool> has_older(store::Db& db, std::span<const std::string> account_ids, std::string_view folder) {
  auto st = db.prepare(
      fmt::format("SELECT 1 FROM sync_state WHERE account_id IN ({}) AND folder = ? AND has_more = 1 LIMIT 1",
                  placeholders(account_ids.size())));
  if (!st) return fail(st.error());
  int index = 0;
  for (const auto& id : account_ids) st->bind(++index, id);
  st->bind(++index, folder);
  return st->step();
}

Result<void> read_count(const Statement& row, std::uint64_t& total, std::uint64_t& unread) {
  auto count = row.integer(0);
  if (!count) return fail(count.error());
  auto sum = row.integer(1);
  if (!sum) return fail(sum.error());
  // Negative values are raised to zero before the cast, since -1 would otherwise turn into the
  // largest unsigned number.
  total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *count));
  unread = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *sum));
  return {};
}

// Reads one page of a view, the totals of the whole view and the has_more flag. With an index name
// the page takes two steps, rowids and then load_rows; without one the summaries come straight
// from the statement.
Result<StoredView> stored_view(Engine& engine, std::span<const std::string> account_ids, const ViewSpec& view,
                               std::int64_t now, std::string_view index) {
  const ViewSql sql = view_sql(account_ids, view, now);
  // An index name cannot be a bound parameter, so it becomes part of the text. SQLite refuses to
  // prepare the statement if the named index does not exist or cannot serve the query.
  const std::string messages =
      index.empty() ? std::string("messages m") : fmt::format("messages m INDEXED BY {}", index);
  StoredView out;
  auto db = engine.db();
  {
    // Through a named index the page's rows are found first and only their summaries are read:
    // the order comes from a sort over every row of the view, and a summary costs lookups.
    auto st = db.prepare(fmt::format(
        "SELECT {} FROM {} JOIN accounts a ON a.id = m.account_id WHERE {} "
        "ORDER BY {} LIMIT ? OFFSET ?",
        index.empty() ? store::summary_columns : std::string_view("m.rowid"), messages, sql.where, sql.order));
    if (!st) return fail(st.error());
    bind_params(*st, sql.params, 1);
    // The parameters follow the text: conditions, order, limit, offset. An inbox of one account
    // without filter has id, "inbox" and now at 1 to 3, the order's now at 4, the limit at 5 and
    // the offset at 6.
    const int next = static_cast<int>(sql.params.size()) + 1;
    bind_params(*st, sql.order_params, next);
    const int paging = next + static_cast<int>(sql.order_params.size());
    st->bind(paging, static_cast<std::int64_t>(view.limit)).bind(paging + 1, static_cast<std::int64_t>(view.offset));
    if (index.empty()) {
      if (auto read = read_summaries(*st, out.rows); !read) return fail(read.error());
    } else {
      std::vector<std::int64_t> page;
      if (auto read = read_rowids(*st, page); !read) return fail(read.error());
      auto rows = load_rows(db, page);
      if (!rows) return fail(rows.error());
      out.rows = std::move(*rows);
    }
  }
  {
    // The same conditions without limit or offset, so the totals do not change from page to page.
    // The coalesce is needed because a sum over no rows is NULL.
    auto st =
        db.prepare(fmt::format("SELECT count(*), coalesce(sum(m.unread), 0) FROM {} WHERE {}", messages, sql.where));
    if (!st) return fail(st.error());
    bind_params(*st, sql.params, 1);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) {
      if (auto read = read_count(*st, out.total, out.unread); !read) return fail(read.error());
    }
  }
  auto more = has_older(db, account_ids, view.folder);
  if (!more) return fail(more.error());
  out.has_more = *more;
  return out;
}

Result<MessageListPage> list_messages(Engine& engine, const ListQuery& query) {
  static constexpr ViewReaders FAST{first_page_view, folder_counts, label_list};
  return list_page(engine, query, FAST);
}

// Builds the whole answer around the readers it is given: stored rows, then the device's own rows
// merged in, then names, counters and labels. Any failing step fails the page, so no partial page
// is returned.
Result<MessageListPage> list_page(Engine& engine, const ListQuery& query, const ViewReaders& read) {
  auto ids = query_account_ids(engine, query.account_id);
  if (!ids) return fail(ids.error());
  // Without accounts the answer is an empty page, and the statements below never see an empty
  // account list.
  if (ids->empty()) return MessageListPage{};
  // Taken once and handed to both stored reads below, so they judge snoozes against the same
  // moment.
  const std::int64_t now = time::now_ms();

  ViewSpec view{query.folder, query.filter, query.label, query.limit.value_or(DEFAULT_LIMIT), query.offset.value_or(0)};
  auto stored = read.stored(engine, *ids, view, now);
  if (!stored) return fail(stored.error());
  MessageListPage page;
  page.rows = std::move(stored->rows);
  page.total = stored->total;
  page.unread = stored->unread;
  page.has_more = stored->has_more;

  if (query.folder == "drafts" && merges_into_first_page(query)) {
    auto local = upcalls.local_draft_rows(engine, *ids);
    if (!local) return fail(local.error());
    // Added before the rows are moved out below. The device drafts come on top of the limit: 200
    // stored rows and 3 local ones make a page of 203.
    page.total += local->size();
    local->reserve(local->size() + page.rows.size());
    local->insert(local->end(), std::make_move_iterator(page.rows.begin()), std::make_move_iterator(page.rows.end()));
    page.rows = std::move(*local);
    // The local rows were put in front and the sort is stable, so a device draft stays ahead of a
    // stored one with the same received_at.
    std::stable_sort(page.rows.begin(), page.rows.end(),
                     [](const MessageSummary& a, const MessageSummary& b) { return a.received_at > b.received_at; });
  } else if (query.folder == "sent" && query.offset.value_or(0) == 0 && (!query.filter || *query.filter == "all")) {
    std::vector<MessageSummary> rows;
    if (!query.label) {
      auto outbox = upcalls.outbox_rows(engine, *ids);
      if (!outbox) return fail(outbox.error());
      rows = std::move(*outbox);
    }
    // The scheduled messages keep the view's label: a label narrows every part of the page.
    auto scheduled = read.stored(engine, *ids, ViewSpec{"scheduled", std::nullopt, query.label, DEFAULT_LIMIT, 0}, now);
    if (!scheduled) return fail(scheduled.error());
    page.total += rows.size() + scheduled->rows.size();
    // The sent page is laid out in blocks, scheduled first, then outbox, then stored messages, and
    // is not sorted again. With 2 scheduled, 1 outbox row and 200 stored rows out of 500, the page
    // has 203 rows and a total of 503.
    std::vector<MessageSummary> merged = std::move(scheduled->rows);
    merged.reserve(merged.size() + rows.size() + page.rows.size());
    merged.insert(merged.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    merged.insert(merged.end(), std::make_move_iterator(page.rows.begin()), std::make_move_iterator(page.rows.end()));
    page.rows = std::move(merged);
  }

  // Comes after the merging so that the device's rows are passed along with the stored ones.
  if (auto named = display_name_for_address(engine, page.rows); !named) return fail(named.error());
  // Counters and labels depend on the accounts alone; the view's folder, filter, label and offset
  // do not narrow them.
  auto counts = read.counts(engine, *ids);
  if (!counts) return fail(counts.error());
  page.counts = std::move(*counts);
  auto labels = read.labels(engine, *ids);
  if (!labels) return fail(labels.error());
  page.labels = std::move(*labels);
  return page;
}

// For a single count on its own handle. folder_counts calls the function below directly, so that
// all its counts share one handle and one read.
Result<std::uint64_t> query_with_placeholders(Engine& engine, std::string_view statement,
                                              std::span<const std::string> account_ids,
                                              std::span<const std::int64_t> extra) {
  auto db = engine.db();
  return count_with_placeholders(db, statement, account_ids, extra);
}

// Replaces each {ph} with the account list and returns the single number the statement yields. The
// ids are bound first, once per {ph}, and `extra` after them, so any other question mark must
// stand behind the last {ph}. With two accounts, one {ph} and a time, the ids take positions 1 and
// 2 and the time takes 3.
Result<std::uint64_t> count_with_placeholders(store::Db& db, std::string_view statement,
                                              std::span<const std::string> account_ids,
                                              std::span<const std::int64_t> extra) {
  std::string sql;
  std::size_t occurrences = 0;
  const std::string ph = placeholders(account_ids.size());
  for (std::size_t at = 0;;) {
    const auto found = statement.find("{ph}", at);
    // The text is copied before the test for the end, so whatever follows the last {ph} is kept.
    sql += statement.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at);
    if (found == std::string_view::npos) break;
    sql += ph;
    ++occurrences;
    // Skips the four characters of {ph}.
    at = found + 4;
  }
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  int index = 0;
  for (std::size_t n = 0; n < occurrences; ++n) {
    for (const auto& id : account_ids) st->bind(++index, id);
  }
  for (const auto value : extra) st->bind(++index, value);
  auto row = st->step();
  if (!row) return fail(row.error());
  // A missing row is an error and not a zero, so the statement has to be an aggregate such as
  // count(*), which yields a row even when nothing matches.
  if (!*row) return fail(ApiError::storage(fmt::format("no result from {}", sql)));
  auto count = st->integer(0);
  if (!count) return fail(count.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *count));
}

// Runs the counters in order and folds neighbours with the same folder into one result. Inbox and
// spam count unread messages only; drafts, scheduled and snoozed count all of theirs.
Result<std::vector<ViewCount>> folder_counts(Engine& engine, std::span<const std::string> account_ids) {
  // From message_counts where it holds the answer; the snoozed inbox rows, the stored drafts that
  // device drafts stand for and the device drafts themselves are few and counted directly (the
  // "+" keeps the planner on the ids of the linked drafts, off the folder index).
  const std::int64_t now = time::now_ms();
  struct Counter {
    std::string_view folder;
    std::string_view statement;
    bool with_now;
    // The number is taken off what the folder has gathered so far, so such an entry must come
    // after the one it corrects.
    bool subtract;
  };
  // Entries of one folder must stay together. The counts table knows whether a message has a
  // snooze but not whether it has ended, so 5 unread without a snooze and 2 with an ended one make
  // an inbox of 7. For drafts, 10 stored, 3 of them linked to device drafts, and 4 on the device
  // make 10 - 3 + 4 = 11.
  const Counter counters[] = {
      {"inbox",
       "SELECT coalesce(sum(n), 0) FROM message_counts WHERE account_id IN ({ph}) AND folder = 'inbox' "
       "AND unread = 1 AND snoozed = 0",
       false, false},
      {"inbox",
       "SELECT count(*) FROM messages INDEXED BY idx_messages_snoozed WHERE account_id IN ({ph}) "
       "AND snoozed_until IS NOT NULL AND folder = 'inbox' AND unread = 1 AND snoozed_until <= ?",
       true, false},
      {"drafts",
       "SELECT coalesce(sum(n), 0) FROM message_counts WHERE account_id IN ({ph}) AND folder = 'drafts' "
       "AND scheduled = 0",
       false, false},
      {"drafts",
       "SELECT count(*) FROM messages WHERE +account_id IN ({ph}) AND +folder = 'drafts' AND scheduled_at "
       "IS NULL AND (id IN (SELECT server_id FROM draft_sync WHERE server_id IS NOT NULL) OR (id IS NULL AND "
       "EXISTS (SELECT 1 FROM draft_sync WHERE server_id IS NOT NULL)))",
       false, true},
      {"drafts",
       "SELECT count(*) FROM drafts d WHERE account_id IN ({ph}) AND NOT EXISTS (SELECT 1 FROM outbox o "
       "WHERE o.draft_id = d.id AND o.state != 'refused')",
       false, false},
      {"spam",
       "SELECT coalesce(sum(n), 0) FROM message_counts WHERE account_id IN ({ph}) AND folder = 'spam' "
       "AND unread = 1",
       false, false},
      {"scheduled",
       "SELECT coalesce(sum(n), 0) FROM message_counts WHERE account_id IN ({ph}) "
       "AND folder = 'drafts' AND scheduled = 1",
       false, false},
      {"snoozed",
       "SELECT count(*) FROM messages INDEXED BY idx_messages_snoozed WHERE account_id IN ({ph}) "
       "AND snoozed_until IS NOT NULL AND folder = 'inbox' AND snoozed_until > ?",
       true, false},
  };
  const std::int64_t at_now[] = {now};
  std::vector<ViewCount> out;
  auto db = engine.db();
  // All counters run inside one read, so a change arriving between two of them cannot make the
  // parts of a sum disagree.
  auto reading = db.begin_read();
  if (!reading) return fail(reading.error());
  for (const auto& counter : counters) {
    // A folder gets its entry even when its count is zero, and the results keep the order of the
    // table above.
    if (out.empty() || out.back().folder != counter.folder) out.push_back({std::string(counter.folder), 0});
    auto n = count_with_placeholders(
        db, counter.statement, account_ids,
        counter.with_now ? std::span<const std::int64_t>(at_now) : std::span<const std::int64_t>());
    if (!n) return fail(n.error());
    auto& count = out.back().count;
    // The count is unsigned, so the subtraction is capped: taking 3 from 2 gives 0 instead of
    // wrapping around to a huge number.
    count = counter.subtract ? count - std::min(count, *n) : count + *n;
  }
  return out;
}

Result<std::vector<ListLabel>> label_list(Engine& engine, std::span<const std::string> account_ids) {
  // The labels the messages carry, from message_counts (a combination no message holds any
  // more keeps its row with n = 0): for each label of the accounts, whether a combination with
  // that label holds a message, read from the counts' label index (the whole counts otherwise).
  const std::string ph = placeholders(account_ids.size());
  // The account list {0} appears twice, matching the two binding passes in labels_of. Labels with
  // the same name in several accounts become one entry, and min(color) makes the choice of color
  // repeatable. The message that keeps a label listed may belong to any of the given accounts, not
  // just the one that defines the label.
  const std::string sql = fmt::format(
      "SELECT name, min(color) FROM labels l WHERE account_id IN ({0}) AND EXISTS (SELECT 1 FROM "
      "message_counts c WHERE c.has_label = 1 AND c.label = l.name AND c.account_id IN ({0}) AND c.n > 0) "
      "GROUP BY name ORDER BY name",
      ph);
  return labels_of(engine, sql, account_ids);
}

}  // namespace kw::list
