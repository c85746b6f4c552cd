// A large mailbox for the list and search benchmarks and for `kw-seed-store`: a real encrypted
// store written by the engine's own writers. What it holds is the same for the same seed; the
// times the writers stamp (the device drafts' save times among them) are the same too when the
// engine runs on a manual clock handed to the seeder (`SeedOptions::clock`).
//
// Accounts "acc-1" … (all active), messages in batches of 500 through `store::apply_message_rows`
// (words drawn by a Zipf law, a few thousand senders, threads of 1 to 10, 20 % unread, 3 %
// starred, six folders, a label on a tenth, snoozed and scheduled rows), a text body for a fifth
// through `reading::store_message_detail`, device drafts, outbox entries in every state, a
// thousand pending changes, and the search words of `SeedWords` at known frequencies.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compose/compose.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::bench {

struct SeedOptions {
  std::int64_t messages = 100'000;
  int accounts = 3;
  std::uint64_t seed = 1;
  bool progress = false;
  // The manual clock the engine runs on, when the caller installed one (before the engine was
  // opened): the device drafts are then saved one minute apart, the last a minute before the
  // seed's end, and the clock is set back to its time afterwards. On the system clock they are
  // saved at the time of the seeding.
  time::ManualClock* clock = nullptr;
};

// The planted search words and how often each occurs.
struct SeedWords {
  static constexpr const char* RARE = "zephyrine";                // in 50 messages
  static constexpr const char* COMMON = "quartile";               // in a quarter of the messages
  static constexpr const char* FIRST = "ledger";                  // in 4 % of the messages
  static constexpr const char* SECOND = "harbor";                 // in 4 %, independently: both in about 0.16 %
  static constexpr const char* SENDER = "ivy.hart@orchard.test";  // the 20th most frequent sender
  static constexpr int RARE_COUNT = 50;
  static constexpr int SENDER_RANK = 20;
};

// The newest received time of a seeded store; snoozes and schedules lie around it.
inline constexpr std::int64_t SEED_END_MS = 1'798'761'600'000;  // 2027-01-01

inline time::UtcInstant instant_ms(std::int64_t ms) {
  return time::UtcInstant{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
}

class SeedRandom {
 public:
  explicit SeedRandom(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool percent(std::uint64_t p) { return below(100) < p; }

 private:
  std::uint64_t state_;
};

// Ranks 0 … n-1 drawn with weight 1/(rank+1).
class Zipf {
 public:
  explicit Zipf(std::size_t n) : cumulative_(n) {
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) cumulative_[k] = sum += 1.0 / static_cast<double>(k + 1);
  }
  std::size_t draw(SeedRandom& random) const {
    const double x = static_cast<double>(random.below(1'000'000'007)) / 1'000'000'007.0 * cumulative_.back();
    return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

// A made-up word for a rank: two or three syllables, never a planted word or its prefix.
inline std::string seed_word(std::size_t rank) {
  static const char* const SYLLABLES[] = {"ka", "lo", "mi", "ne", "ru", "sa",  "ti", "vo", "be", "da",
                                          "fe", "gi", "ho", "ju", "pe", "qui", "ra", "so", "tu", "we"};
  std::string out = SYLLABLES[rank % 20];
  rank /= 20;
  out += SYLLABLES[rank % 20];
  rank /= 20;
  if (rank) out += SYLLABLES[rank % 20];
  return out;
}

inline std::string seed_sender(std::size_t rank) {
  if (rank == SeedWords::SENDER_RANK) return SeedWords::SENDER;
  return fmt::format("{}.{}@{}.test", seed_word(rank * 7 + 3), seed_word(rank), seed_word(rank % 97 + 400));
}

inline std::string seed_account(int i) { return fmt::format("acc-{}", i + 1); }

inline void seed_check(const Result<void>& ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "seed: %s: %s\n", what, ok.error().message.c_str());
  std::exit(1);
}

template <class T>
void seed_check(const Result<T>& ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "seed: %s: %s\n", what, ok.error().message.c_str());
  std::exit(1);
}

// A device draft's id, drawn from the seed: a UUID of the form the engine gives a new draft.
inline std::string seed_draft_id(SeedRandom& random) {
  std::array<std::uint8_t, 16> uuid{};
  for (std::size_t i = 0; i < uuid.size(); i += 8) {
    const std::uint64_t bits = random.next();
    for (std::size_t b = 0; b < 8; ++b) uuid[i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return rt::uuid_text(uuid);
}

// Saves a device draft through the engine's writer under the draft's own id. The writer gives a
// draft without an id a random one but saves a stored draft under its id, so an empty row is
// stored under the id first; the save then writes the whole row.
inline compose::Draft seed_save_draft(Engine& engine, compose::Draft draft) {
  {
    compose::Draft empty;
    empty.id = draft.id;
    empty.account_id = draft.account_id;
    auto db = engine.db();
    seed_check(db.run("INSERT INTO drafts (id, account_id, payload, updated_at) VALUES (?1, ?2, ?3, 0)", empty.id,
                      empty.account_id, empty.serialize()),
               "draft id");
  }
  auto saved = compose::saveDraft(engine, std::move(draft), false);
  seed_check(saved, "draft");
  return std::move(*saved);
}

inline const char* const SEED_LABELS[] = {"Work", "Family", "Travel", "Receipts", "Later", "Clients",
                                          "Team", "Bills",  "Home",   "Reading",  "Taxes", "Events"};

// Fills an opened engine's store. The accounts must not exist yet.
inline void seed_store(Engine& engine, const SeedOptions& options) {
  SeedRandom random(options.seed);
  const Zipf words(4000);
  const Zipf senders(3000);
  const Zipf labels(std::size(SEED_LABELS));
  {
    auto db = engine.db();
    for (int i = 0; i < options.accounts; ++i) {
      const std::string id = seed_account(i);
      seed_check(db.run("INSERT INTO accounts (id, address, display_name, color, state, added_at, position) "
                        "VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5)",
                        id, fmt::format("me{}@kestrel.test", i + 1), fmt::format("Owner {}", i + 1),
                        fmt::format("#{:02x}{:02x}{:02x}", 40 * i, 90, 200 - 30 * i), i),
                 "account");
      for (std::size_t l = 0; l < std::size(SEED_LABELS); ++l) {
        seed_check(db.run("INSERT INTO labels (account_id, name, color) VALUES (?1, ?2, ?3)", id, SEED_LABELS[l],
                          fmt::format("#{:02x}{:02x}{:02x}", (l * 20 + i * 50) % 256, 100, 50 + i)),
                   "label");
      }
    }
  }
  auto phrase = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += seed_word(words.draw(random));
    }
    return out;
  };

  const std::int64_t n_total = options.messages;
  const std::int64_t start_ms = SEED_END_MS - n_total * 30'000;
  std::vector<std::string> thread_of(options.accounts);
  std::vector<int> thread_left(options.accounts, 0);
  std::vector<std::int64_t> thread_serial(options.accounts, 0);
  std::vector<std::vector<store::MessageRow>> batches(options.accounts);
  std::vector<std::vector<std::string>> stored_drafts(options.accounts);

  auto flush = [&](int account) {
    if (batches[account].empty()) return;
    seed_check(store::apply_message_rows(engine.store(), seed_account(account), batches[account]), "rows");
    batches[account].clear();
  };

  for (std::int64_t n = 0; n < n_total; ++n) {
    const int account = static_cast<int>(n % options.accounts);
    if (thread_left[account] == 0) {
      thread_left[account] = 1 + static_cast<int>(random.below(10));
      thread_of[account] = fmt::format("t{}-{}", account + 1, ++thread_serial[account]);
    }
    --thread_left[account];

    store::MessageRow row;
    row.id = fmt::format("m{:07}", n);
    const auto folder_draw = random.below(100);
    row.folder = folder_draw < 55   ? "inbox"
                 : folder_draw < 70 ? "sent"
                 : folder_draw < 80 ? "archive"
                 : folder_draw < 86 ? "trash"
                 : folder_draw < 91 ? "spam"
                                    : "drafts";
    const std::string me = fmt::format("me{}@kestrel.test", account + 1);
    const std::size_t sender = senders.draw(random);
    const std::string other = seed_sender(sender);
    const bool outgoing = row.folder == "sent" || row.folder == "drafts";
    row.from = outgoing ? me : other;
    row.from_name = outgoing ? fmt::format("Owner {}", account + 1) : fmt::format("{} {}", seed_word(sender), "Hart");
    row.to = outgoing ? other : me;
    row.subject = phrase(4 + static_cast<int>(random.below(5)));
    std::string snippet = phrase(12 + static_cast<int>(random.below(9)));
    if (random.below(4) == 0) snippet += fmt::format(" {}", SeedWords::COMMON);
    if (random.below(25) == 0) snippet += fmt::format(" {}", SeedWords::FIRST);
    if (random.below(25) == 0) snippet += fmt::format(" {}", SeedWords::SECOND);
    if (n % std::max<std::int64_t>(1, n_total / SeedWords::RARE_COUNT) == 7) {
      snippet += fmt::format(" {}", SeedWords::RARE);
    }
    row.snippet = std::move(snippet);
    row.unread = !outgoing && random.percent(20);
    row.starred = random.percent(3);
    if (random.below(10) == 0) row.label = SEED_LABELS[labels.draw(random)];
    const std::int64_t received = start_ms + n * 30'000 + static_cast<std::int64_t>(random.below(3'600'000));
    row.received_at = instant_ms(received);
    row.thread_id = thread_of[account];
    row.thread_count = static_cast<std::uint32_t>(1 + random.below(10));
    row.thread_has_me = random.percent(30);
    if (row.folder == "inbox" && random.below(500) == 0) {
      // Snoozes on both sides of the seed's end; some of the past ones came back at a stored time.
      const std::int64_t until =
          SEED_END_MS + static_cast<std::int64_t>(random.below(2 * 86'400'000ULL * 365)) - 86'400'000LL * 365;
      row.snoozed_until = instant_ms(until);
      if (until < SEED_END_MS && random.percent(50)) {
        row.resurfaced_at = instant_ms(until + 60'000);
      }
    }
    if (row.folder == "drafts" && random.percent(3)) {
      row.scheduled_at = instant_ms(SEED_END_MS + static_cast<std::int64_t>(random.below(30ULL * 86'400'000)));
    }
    if (row.folder == "drafts" && stored_drafts[account].size() < 10) stored_drafts[account].push_back(row.id);

    if (random.below(5) == 0) {
      api::MessageDetail detail;
      detail.row = row;
      detail.body_text = phrase(40 + static_cast<int>(random.below(40)));
      if (random.percent(50)) {
        detail.attachments.push_back(api::AttachmentView{"p1", "scan.pdf", "application/pdf", 12'345, {}, {}});
      }
      seed_check(reading::store_message_detail(engine, seed_account(account), detail), "detail");
    } else {
      batches[account].push_back(std::move(row));
      if (batches[account].size() == 500) flush(account);
    }
    if (options.progress && n % 100'000 == 99'999)
      std::fprintf(stderr, "seed: %lld messages\n", static_cast<long long>(n + 1));
  }
  for (int account = 0; account < options.accounts; ++account) flush(account);

  // Device drafts (some linked to a stored draft), outbox entries in every state, pending changes.
  // The drafts' ids come from a stream of their own, so the rest of the store is what it was
  // before they had seeded ids.
  constexpr int DRAFTS_PER_ACCOUNT = 12;
  SeedRandom draft_ids(options.seed ^ 0xD4AF'75EE'D1D5'0000ULL);
  const std::int64_t clock_was = options.clock ? options.clock->wall_ms() : 0;
  for (int account = 0; account < options.accounts; ++account) {
    for (int d = 0; d < DRAFTS_PER_ACCOUNT; ++d) {
      const int drafts_after = (options.accounts - account) * DRAFTS_PER_ACCOUNT - d;
      if (options.clock) options.clock->set_wall_ms(SEED_END_MS - 60'000LL * drafts_after);
      compose::Draft draft;
      draft.id = seed_draft_id(draft_ids);
      draft.account_id = seed_account(account);
      draft.subject = d % 5 == 0 ? "  " : phrase(4);
      draft.body = fmt::format("\n{}\n{}", phrase(10), phrase(20));
      draft.to = {seed_sender(static_cast<std::size_t>(d)), seed_sender(static_cast<std::size_t>(d + 40))};
      const compose::Draft saved = seed_save_draft(engine, draft);
      auto db = engine.db();
      if (d < static_cast<int>(stored_drafts[account].size()) && d % 2 == 0) {
        seed_check(db.run("INSERT INTO draft_sync (draft_id, account_id, server_id) VALUES (?1, ?2, ?3)", saved.id,
                          draft.account_id, stored_drafts[account][d]),
                   "draft link");
      }
      static const char* const STATES[] = {"queued", "sending", "sent", "refused"};
      if (d >= 8) {
        const char* state = STATES[d - 8];
        const std::string send_at = d == 9 ? std::to_string(SEED_END_MS + 86'400'000) : "null";
        seed_check(
            db.run("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, "
                   "error_message, created_at) VALUES (?1, ?2, ?3, ?4, 'key', ?5, ?6, ?7, ?8)",
                   fmt::format("ob-{}-{}", account + 1, d), draft.account_id, saved.id,
                   fmt::format(R"({{"sendAt":{},"subject":"{}","to":"{}"}})", send_at, draft.subject, draft.to[0]),
                   state, SEED_END_MS + d, d == 11 ? std::optional<std::string>("Refused.") : std::nullopt,
                   SEED_END_MS - 1000 + d),
            "outbox");
      }
    }
  }
  if (options.clock) options.clock->set_wall_ms(clock_was);
  {
    auto db = engine.db();
    for (int op = 0; op < 1000; ++op) {
      const auto n = static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(n_total)));
      seed_check(
          db.run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, next_at, "
                 "created_at) VALUES (?1, ?2, 'flags', '{}', 'key', ?3, ?3)",
                 seed_account(static_cast<int>(n % options.accounts)), fmt::format("m{:07}", n), SEED_END_MS + op),
          "pending op");
    }
  }
}

// The seeded store of `size` messages in `dir`, seeded there (and marked complete) by the first
// run of a program, opened as it is by later runs; `program` names the program in what it prints
// and in the message of a failure, which ends the process.
inline std::shared_ptr<Engine> open_seeded_store(const std::filesystem::path& dir, std::int64_t size,
                                                 const std::string& key, const char* program) {
  using Clock = std::chrono::steady_clock;
  const bool complete = std::filesystem::exists(dir / "complete");
  if (!complete) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  const auto start = Clock::now();
  auto engine = Engine::open(EngineOptions{"http://127.0.0.1:9/v1", dir, key, false});
  if (!engine) {
    std::fprintf(stderr, "%s: %s\n", program, engine.error().message.c_str());
    std::exit(1);
  }
  const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!complete) {
    std::fprintf(stderr, "%s: seeding %lld messages into %s\n", program, static_cast<long long>(size), dir.c_str());
    seed_store(**engine, {size, 3, 1, true});
    std::ofstream(dir / "complete") << "seeded\n";
  } else {
    std::fprintf(stderr, "%s: opened the %lld-message store in %.0f ms\n", program, static_cast<long long>(size),
                 open_ms);
  }
  return *engine;
}

}  // namespace kw::bench
