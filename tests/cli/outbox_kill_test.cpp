// Exactly once under kill -9: the engine driver sends drafts through its outbox against the fake
// mailbox and is killed at a chosen moment of an attempt (stopped at a fault point, or while the
// service holds its answer); a second driver on the same data directory finishes the job. Every
// draft must reach the service once, its later requests being replays, and end 'sent' with the
// service's id, nothing of it left behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "mail_core/engine.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kw::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t SEED = 20261216;
constexpr int RUNS = 50;

// The driver as a child with its standard input and output on pipes.
class Driver {
 public:
  Driver(const std::filesystem::path& data_dir, const std::string& api_base, std::optional<std::string> stop_at) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    err_ = data_dir.string() + ".stderr";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {KW_ENGINE_CLI,     "--background", "--data-dir",
                                     data_dir.string(), "--key",        std::string(TEST_DB_KEY),
                                     "--api-base",      api_base,       "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("KW_FAULT_STOP=")) env_texts.emplace_back(*e);
    }
    if (stop_at) env_texts.push_back("KW_FAULT_STOP=" + *stop_at);
    std::vector<char*> env;
    for (auto& e : env_texts) env.push_back(e.data());
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, KW_ENGINE_CLI, &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Driver() {
    kill();
    std::filesystem::remove(err_);
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool started() const { return pid_ > 0; }
  // What the child wrote to its standard error so far.
  std::string errors() const { return read_file(err_); }

  void write(const std::string& method, const json& args) {
    const std::string line = json{{"method", method}, {"args", args}}.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next answer line; a discarded value after 10 s without one.
  json read() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json(json::value_t::discarded);
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return json(json::value_t::discarded);
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json call(const std::string& method, const json& args = json::object()) {
    write(method, args);
    return read();
  }
  // Waits (real time) until the child has stopped itself.
  bool wait_stopped(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
      if (got == pid_ && WIFSTOPPED(status)) return true;
      if (got == pid_) {
        pid_ = -1;  // ended
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Ends the session: standard input closed, the exit awaited.
  int finish() {
    ::close(to_);
    to_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::string err_;
};

enum class Moment { BeforePost, InFlight, Answered, MarkedSent };

const char* moment_name(Moment m) {
  switch (m) {
    case Moment::BeforePost: return "outbox.before_post";
    case Moment::InFlight: return "in flight";
    case Moment::Answered: return "outbox.answered";
    case Moment::MarkedSent: return "outbox.marked_sent";
  }
  return "";
}

struct Plan {
  Moment moment;
  int drafts;
  int n;  // the attempt the kill cuts
  std::vector<bool> with_file;
  std::string text() const {
    std::string out = std::string(moment_name(moment)) + " at attempt " + std::to_string(n) + " of " +
                      std::to_string(drafts) + ", files:";
    for (bool f : with_file) out += f ? " 1" : " 0";
    return out;
  }
};

std::vector<FakeRequest> sends(const FakeService& fake, const std::string& key) {
  std::vector<FakeRequest> out;
  for (const auto& r : fake.requests()) {
    if (r.method == "POST" && r.path == "/v1/mailbox/send" && r.header("idempotency-key") == key) out.push_back(r);
  }
  return out;
}

TEST(OutboxKill, EveryDraftIsDeliveredExactlyOnceWhereverTheEngineDies) {
  FakeService fake;
  FakeMailboxes boxes(fake);
  FakeMail mail(fake, boxes);
  // No live streams: a killed driver's stream would hold one of the fake's connections for good.
  mail.set_events_mode(FakeEventsMode::NotFound);
  std::mt19937 rng(SEED);
  for (int run = 0; run < RUNS; ++run) {
    Plan plan;
    plan.moment = static_cast<Moment>(std::uniform_int_distribution<int>(0, 3)(rng));
    plan.drafts = std::uniform_int_distribution<int>(1, 3)(rng);
    plan.n = std::uniform_int_distribution<int>(1, plan.drafts)(rng);
    for (int i = 0; i < plan.drafts; ++i) plan.with_file.push_back(std::bernoulli_distribution(0.5)(rng));
    SCOPED_TRACE("seed " + std::to_string(SEED) + ", run " + std::to_string(run) + ": " + plan.text());

    const std::string mailbox = "mb-r" + std::to_string(run);
    const std::string address = "r" + std::to_string(run) + "@x.test";
    boxes.add({.id = mailbox, .address = address, .password = "pw", .display_name = "R", .color = ""});
    TempDir dir;
    const std::size_t replays_before = mail.replays();

    // The first driver: signed in, the drafts saved (some with a file) and sent, then killed.
    std::shared_ptr<FakeHold> hold;
    if (plan.moment == Moment::InFlight) hold = mail.hold(FakeMailRoute::Send, plan.n - 1);
    std::vector<std::string> draft_ids;
    std::size_t delivered_at_kill = 0;
    {
      Driver first(dir.path(), fake.url("/v1"),
                   plan.moment == Moment::InFlight
                       ? std::nullopt
                       : std::optional(std::string(moment_name(plan.moment)) + ":" + std::to_string(plan.n)));
      ASSERT_TRUE(first.started());
      const json signed_in = first.call("signIn", {{"address", address}, {"password", "pw"}});
      ASSERT_TRUE(signed_in.is_object()) << first.errors();
      ASSERT_EQ(signed_in.value("id", ""), mailbox) << signed_in.dump();
      for (int i = 0; i < plan.drafts; ++i) {
        const json saved = first.call("saveDraft", {{"draft",
                                                     {{"id", ""},
                                                      {"accountId", mailbox},
                                                      {"to", {"bo@y.test"}},
                                                      {"subject", "draft " + std::to_string(i)},
                                                      {"body", "Hello " + std::to_string(i)}}}});
        ASSERT_TRUE(saved.contains("id")) << saved.dump();
        draft_ids.push_back(saved["id"]);
        if (plan.with_file[i]) {
          const json attached =
              first.call("attachBytes", {{"draftId", draft_ids.back()}, {"filename", "f.txt"}, {"base64", "aGVsbG8="}});
          ASSERT_EQ(attached["attachments"][0]["state"], "ready") << attached.dump();
        }
      }
      for (const auto& id : draft_ids) first.write("send", {{"draftId", id}});
      if (hold) {
        ASSERT_TRUE(hold->wait_held(10s));
      } else {
        ASSERT_TRUE(first.wait_stopped());
      }
      delivered_at_kill = mail.deliveries(mailbox).size();
      first.kill();
    }
    if (hold) {
      hold->release();
      ASSERT_TRUE(eventually([&] { return mail.sends_in_flight() == 0; }));
    }
    // Stopped before its post, the cut attempt sent nothing; at every other moment it was delivered.
    EXPECT_EQ(delivered_at_kill, static_cast<std::size_t>(plan.moment == Moment::BeforePost ? plan.n - 1 : plan.n));

    // The second driver: what the first never queued is sent now; then everything goes out.
    {
      Driver second(dir.path(), fake.url("/v1"), std::nullopt);
      ASSERT_TRUE(second.started());
      json listed = second.call("outbox");
      ASSERT_TRUE(listed.is_array()) << listed.dump();
      std::set<std::string> queued;
      for (const auto& item : listed) queued.insert(item["draftId"].get<std::string>());
      for (const auto& id : draft_ids) {
        if (!queued.contains(id)) {
          ASSERT_TRUE(second.call("send", {{"draftId", id}}).contains("id"));
        }
      }
      const bool all_sent = eventually(
          [&] {
            listed = second.call("outbox");
            if (!listed.is_array() || listed.size() != draft_ids.size()) return false;
            for (const auto& item : listed) {
              if (item["state"] != "sent") return false;
            }
            return true;
          },
          15s);
      ASSERT_TRUE(all_sent) << listed.dump();
      EXPECT_EQ(second.finish(), 0);
    }

    // Each draft once at the service, its key's later requests replays.
    const auto deliveries = mail.deliveries(mailbox);
    ASSERT_EQ(deliveries.size(), draft_ids.size());
    std::map<std::string, std::string> message_of_subject;
    std::size_t posts = 0;
    for (const auto& d : deliveries) {
      EXPECT_TRUE(message_of_subject.emplace(d.fields["subject"].get<std::string>(), d.message_id).second);
      posts += sends(fake, d.key).size();
    }
    EXPECT_EQ(mail.replays() - replays_before, posts - deliveries.size());
    EXPECT_TRUE(mail.messages(mailbox, "drafts").empty());
    EXPECT_EQ(mail.messages(mailbox, "sent").size(), draft_ids.size());

    // The store: every entry sent with the service's id, no draft left.
    auto engine =
        Engine::open({.api_base = fake.url("/v1"), .data_dir = dir.path(), .db_key = std::string(TEST_DB_KEY)});
    ASSERT_TRUE(engine) << engine.error().message;
    {
      auto db = (*engine)->db();
      std::size_t rows = 0;
      ASSERT_TRUE(db.each("SELECT state, sent_message_id, json_extract(payload, '$.subject') FROM outbox",
                          [&](const store::Statement& r) {
                            ++rows;
                            EXPECT_EQ(r.text(0).value_or(""), "sent");
                            EXPECT_EQ(r.text(1).value_or(""), message_of_subject[r.text(2).value_or("")]);
                          }));
      EXPECT_EQ(rows, draft_ids.size());
      EXPECT_EQ(db.integer("SELECT count(*) FROM drafts").value_or(-1), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "outgoing" / mailbox) &&
                 !std::filesystem::is_empty(dir.path() / "outgoing" / mailbox));
    if (HasFatalFailure()) return;
  }
}

// Send pressed again for a draft whose first answer was lost after the service delivered it, and
// again after a kill: every press answers the one entry, which goes out under its one key.
TEST(OutboxKill, ADraftSentTwiceWithTheFirstAnswerLostIsDeliveredOnce) {
  FakeService fake;
  FakeMailboxes boxes(fake);
  FakeMail mail(fake, boxes);
  mail.set_events_mode(FakeEventsMode::NotFound);
  boxes.add({.id = "mb-twice", .address = "twice@x.test", .password = "pw", .display_name = "T", .color = ""});
  TempDir dir;
  mail.lose(FakeMailRoute::Send);
  std::string draft_id;
  std::string entry_id;
  const auto entry_of = [&](Driver& driver) {
    const json listed = driver.call("outbox");
    return listed.is_array() && listed.size() == 1 ? listed[0] : json();
  };
  {
    Driver first(dir.path(), fake.url("/v1"), std::nullopt);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.call("signIn", {{"address", "twice@x.test"}, {"password", "pw"}}).is_object()) << first.errors();
    const json saved = first.call(
        "saveDraft",
        {{"draft",
          {{"id", ""}, {"accountId", "mb-twice"}, {"to", {"bo@y.test"}}, {"subject", "once"}, {"body", "Hi"}}}});
    ASSERT_TRUE(saved.contains("id")) << saved.dump();
    draft_id = saved["id"];
    const json attached =
        first.call("attachBytes", {{"draftId", draft_id}, {"filename", "f.txt"}, {"base64", "aGVsbG8="}});
    ASSERT_EQ(attached["attachments"][0]["state"], "ready") << attached.dump();
    const json queued = first.call("send", {{"draftId", draft_id}});
    ASSERT_TRUE(queued.contains("id")) << queued.dump();
    entry_id = queued["id"];
    // Delivered, the answer lost: the entry waits out its back-off.
    ASSERT_TRUE(eventually([&] {
      const json e = entry_of(first);
      return e.is_object() && e["state"] == "queued" && e["attempts"] == 1;
    }));
    ASSERT_EQ(mail.deliveries("mb-twice").size(), 1u);
    const json again = first.call("send", {{"draftId", draft_id}});
    EXPECT_EQ(again["id"], entry_id) << again.dump();
    first.kill();
  }
  {
    Driver second(dir.path(), fake.url("/v1"), std::nullopt);
    ASSERT_TRUE(second.started());
    const json again = second.call("send", {{"draftId", draft_id}});
    EXPECT_EQ(again["id"], entry_id) << again.dump();
    json e;
    ASSERT_TRUE(eventually(
        [&] {
          e = entry_of(second);
          return e.is_object() && e["state"] == "sent";
        },
        15s))
        << e.dump();
    EXPECT_EQ(e["id"], entry_id);
    EXPECT_EQ(second.call("send", {{"draftId", draft_id}})["id"], entry_id);
    EXPECT_EQ(second.finish(), 0);
  }
  // The service counts one message; the later request of its key was a replay.
  const auto deliveries = mail.deliveries("mb-twice");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(sends(fake, deliveries[0].key).size(), 2u);
  EXPECT_EQ(mail.replays(), 1u);
  EXPECT_EQ(mail.messages("mb-twice", "sent").size(), 1u);
  EXPECT_EQ(mail.messages("mb-twice", "sent")[0].attachments.size(), 1u);
}

}  // namespace
}  // namespace kw::test
