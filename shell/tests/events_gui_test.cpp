// The shell's part scheme, engine events, launcher badge and notifications in a real desktop
// session (tests/gui/session.sh): the engine on the fake service with a manual clock, the main
// window showing a page of the app's origin, a listener on the private session bus and the
// notification server of python3-dbusmock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "captured_log.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "gui_app.hpp"
#include "gui_support.hpp"
#include "mail_api/messages.hpp"
#include "store/store.hpp"
#include "stored_parts.hpp"
#include "test_support.hpp"
#include "window/bridge.hpp"
#include "window/events.hpp"
#include "window/notify.hpp"
#include "window/part_scheme.hpp"
#include "window/shell.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;
namespace events = kw::events;

// A second connection to the session bus that records every launcher entry Update.
class BadgeListener {
 public:
  // Count and visible stay empty when the signal lacks the key or carries it with another type, so
  // a test can tell "not sent" from zero or false.
  struct Badge {
    std::string uri;
    std::optional<std::int64_t> count;
    std::optional<bool> visible;
  };
  // Opens a private connection instead of the shared one, so the badges arrive through the bus as
  // they would in another program. The callback runs when the main context that was current here
  // is iterated, so seen_ grows only while a test waits.
  BadgeListener() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    sub_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
          Badge b;
          const gchar* uri = nullptr;
          GVariant* props = nullptr;
          // The uri is borrowed from params and is copied into the badge before the callback
          // returns. The properties come with a reference of their own, released below once both
          // lookups are done.
          g_variant_get(params, "(&s@a{sv})", &uri, &props);
          b.uri = uri;
          gint64 count = 0;
          gboolean visible = FALSE;
          if (g_variant_lookup(props, "count", "x", &count)) b.count = count;
          if (g_variant_lookup(props, "count-visible", "b", &visible)) b.visible = visible;
          g_variant_unref(props);
          static_cast<BadgeListener*>(self)->seen_.push_back(std::move(b));
        },
        this, nullptr);
  }
  ~BadgeListener() {
    g_dbus_connection_signal_unsubscribe(bus_, sub_);
    g_object_unref(bus_);
  }
  // Everything seen up to a sentinel sent now (the bus keeps one sender's signals in order);
  // what came after the sentinel stays for the next call.
  std::vector<Badge> take() {
    // The sentinel goes out through the same function as a real badge, and its own uri keeps it
    // apart from the application's entry.
    send_launcher_badge("application://sentinel", 1);
    auto sentinel = [&] {
      return std::find_if(seen_.begin(), seen_.end(), [](const Badge& b) { return b.uri == "application://sentinel"; });
    };
    EXPECT_TRUE(wait_for([&] { return sentinel() != seen_.end(); }));
    const auto at = sentinel();
    std::vector<Badge> out(seen_.begin(), at);
    // Drops the sentinel along with what was returned. If it never came, the wait has already
    // failed the test, and the check for the end keeps the erase from stepping past the vector.
    seen_.erase(seen_.begin(), at == seen_.end() ? at : at + 1);
    return out;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint sub_ = 0;
  std::vector<Badge> seen_;
};

// python3-dbusmock's notification server (Debian's Python) with the capabilities given.
class MockNotifications {
 public:
  struct Call {
    std::string method;
    GVariant* args;  // the call's arguments (av)
  };
  // The capabilities travel as one string with spaces between the names, such as "actions body";
  // they decide which buttons and what body text the notifier sends.
  explicit MockNotifications(const std::string& caps)
      : mock_({"--template", "notification_daemon", "-p", Json({{"capabilities", caps}}).dump()},
              "org.freedesktop.Notifications", "/org/freedesktop/Notifications") {}
  // The calls of `method` so far: summary, body, actions and hints of each Notify.
  struct Notify {
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::string desktop_entry;
    std::string app_name;
  };
  std::vector<Notify> notifies() {
    std::vector<Notify> out;
    mock_.for_each_call("Notify", [&](GVariant* args) {
      Notify n;
      GVariant* v = nullptr;
      // Each recorded argument is boxed in a variant. The inner value holds its own reference, so
      // the box can go at once, and the caller must release what it gets. The positions used below
      // follow the Notify call: 0 is the application name, 3 the summary, 4 the body, 5 the
      // actions and 6 the hints.
      auto arg = [&](int i) {
        GVariant* boxed = g_variant_get_child_value(args, i);
        GVariant* inner = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return inner;
      };
      v = arg(0), n.app_name = g_variant_get_string(v, nullptr), g_variant_unref(v);
      v = arg(3), n.summary = g_variant_get_string(v, nullptr), g_variant_unref(v);
      v = arg(4), n.body = g_variant_get_string(v, nullptr), g_variant_unref(v);
      v = arg(5);
      // Actions arrive as one flat list in which key and label alternate, and they are kept that
      // way: a single Open button reads "default", "Open".
      for (gsize i = 0; i < g_variant_n_children(v); ++i) {
        GVariant* s = g_variant_get_child_value(v, i);
        n.actions.emplace_back(g_variant_get_string(s, nullptr));
        g_variant_unref(s);
      }
      g_variant_unref(v);
      v = arg(6);
      const gchar* entry = nullptr;
      // The looked-up string points into the hints, so it is copied before they are released.
      if (g_variant_lookup(v, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
      g_variant_unref(v);
      out.push_back(std::move(n));
    });
    return out;
  }
  std::size_t count(const std::string& method) {
    std::size_t n = 0;
    mock_.for_each_call(method, [&](GVariant*) { ++n; });
    return n;
  }
  void clear() { mock_.clear_calls(); }
  // What the server sends when the user acts on notification `id`.
  void act(std::uint32_t id, const std::string& action) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string(action.c_str()));
    // Has the mock emit ActionInvoked with the signature "us", the notification's id and the
    // action key. The variant call takes over the builder's contents, so only the reply needs
    // releasing.
    if (GVariant* r = mock_.call(
            "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args)))
      g_variant_unref(r);
  }

 private:
  BusMock mock_;
};

// Standard error into a file for as long as it lives.
class CapturedStderr {
 public:
  // Swaps descriptor 2 itself, so text written past the C stream is caught as well. The flush
  // comes first so that anything still buffered lands in the old target, and the duplicate keeps
  // that target open for the destructor.
  CapturedStderr() : file_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() {
    // Flushes while descriptor 2 still points to the file, so that buffered text does not turn up
    // in the restored output.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string text() const { return kw::test::read_file(file_); }

 private:
  // The folder is declared before the path because the path is built from it, and members are
  // initialised in the order they are declared.
  kw::test::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// An id in UUID form, used as the host of a kw-part address in the inline image test.
constexpr std::string_view M1 = "0b9a3c1e-5a6f-4f0e-9a51-2d8f7d2c4b10";

// One engine, fake service, window and forwarder serve the whole suite, since they are made once
// and kept in statics. A test that changes rows, account states, settings or the page therefore
// puts them back, or the next test starts from the wrong state.
class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    // The manual clock is installed before the service and the engine exist, so both start on its
    // time, which then moves only when a test advances it.
    clock_ = new kw::time::ManualClock();
    scoped_ = new kw::time::ScopedClock(*clock_);
    kw::auth::after_sign_in_steps() = {};
    fake_ = new kw::test::FakeService();
    boxes_ = new kw::test::FakeMailboxes(*fake_);
    mail_ = new kw::test::FakeMail(*fake_, *boxes_);
    boxes_->add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "Ann", .color = ""});
    boxes_->add({.id = "mb2", .address = "cy@x.test", .password = "pw", .display_name = "Cy", .color = ""});
    fx_ = new kw::test::EngineFixture(fake_->url("/v1"));
    ASSERT_TRUE(kw::auth::sign_in(engine(), "ann@x.test", "pw", false));
    ASSERT_TRUE(kw::auth::sign_in(engine(), "cy@x.test", "pw", false));
    // The listener subscribes before the forwarder starts, so the first badge the forwarder sends
    // cannot be missed.
    badges_ = new BadgeListener();
    config_dir_ = new kw::test::TempDir();

    app_ = app_on_engine(fx_->shared(), config_dir_->path());
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(build_main_window(*app_));
    // The window's own page must finish first; blank_page then replaces it with the recording
    // page.
    ASSERT_TRUE(wait_for([] { return page_loaded(app_->main_view); }));
    notify::register_action_types(*app_);
    spawn_event_forwarder(*app_);
    blank_page();
  }

  // The forwarder stops before the process ends (the rest is left to the exit).
  static void TearDownTestSuite() {
    // The check covers a setup that failed before the application was made.
    if (app_ != nullptr) app_->tasks.stop();
  }

  static kw::Engine& engine() { return fx_->engine(); }
  static WebKitWebView* view() { return app_->main_view; }
  // Writes straight to the store and announces nothing. A test that wants the badge to follow
  // emits a change event itself.
  static void sql(const std::string& text) {
    auto db = engine().db();
    ASSERT_TRUE(db.exec(text)) << text;
  }
  // Gives -1 when the query has no value, which a count or a flag does not produce, so a missing
  // row cannot pass for 0.
  static std::int64_t integer(const std::string& text) {
    auto db = engine().db();
    return db.integer(text).value_or(-1);
  }

  // A page of the app's origin that records the events it hears.
  static void blank_page() {
    // Loading HTML with a base address in the app's scheme gives the page the app's origin. The
    // wait also checks the address, because the page shown before may already count as loaded. A
    // new load drops earlier listeners and arrays, so this sets them up again. Payloads are kept
    // as JSON text, which lets tests compare the order of keys too.
    webkit_web_view_load_html(view(), "<html><body>events</body></html>", "kw-app://localhost/events.html");
    ASSERT_TRUE(wait_for(
        [] { return page_loaded(view()) && std::string(webkit_web_view_get_uri(view())).ends_with("/events.html"); }));
    run_js(view(),
           "window.__events = []; window.__opened = [];"
           "window.__KW__.listen('core-event', (p) => window.__events.push(JSON.stringify(p)));"
           "window.__KW__.listen('notification-open', (p) => window.__opened.push(JSON.stringify(p)));"
           "return '';");
  }
  static Json page_events() { return run_js(view(), "return JSON.stringify(window.__events);"); }
  static void clear_page_events() { run_js(view(), "window.__events = []; window.__opened = []; return '';"); }
  // Waits until the forwarder has handled everything sent before: a notice it forwards last.
  static void settle() {
    // The counter gives each call a code of its own, so a notice left over from an earlier call
    // cannot end the wait. The notice reaches the page after the events emitted before it, and it
    // is not a change event, so it brings no badge of its own.
    static int n = 0;
    const std::string code = "settle-" + std::to_string(++n);
    engine().emit(events::Notice{code, ""});
    const std::string expected = kw::core_event_payload(events::Notice{code, ""}).dump();
    ASSERT_TRUE(wait_for([&] {
      const Json seen = page_events();
      return seen.is_array() && !seen.empty() && seen.back() == expected;
    }));
  }
  // A refresh interval later, with any refresh that was still due done (it goes before the next
  // event) and its badge dropped.
  static void quiet_badge() {
    // Once the interval has passed, a postponed refresh is due; settle's notice makes the
    // forwarder carry it out, and take throws its badge away.
    clock_->advance(BADGE_INTERVAL_MS);
    settle();
    badges_->take();
  }
  // The badges sent for one event that comes a full refresh interval after the last refresh.
  static std::vector<BadgeListener::Badge> badges_for(kw::EngineEvent event) {
    // The second advance matters: quiet_badge may just have caused a refresh, and an event inside
    // its interval would be postponed instead of answered at once.
    quiet_badge();
    clock_->advance(BADGE_INTERVAL_MS);
    engine().emit(std::move(event));
    settle();
    return badges_->take();
  }
  // A message of `mailbox` on the fake and in the store.
  static void stored(const std::string& mailbox, const std::string& id, bool unread,
                     std::optional<std::int64_t> snoozed_until = std::nullopt) {
    // The message goes to the fake first, and the store gets the row the fake makes of it, so both
    // sides agree when an action later reaches the service. It is dated one minute before the
    // manual clock's present.
    kw::test::FakeMessage m{.id = id, .folder = "inbox", .from = "bo@y.test", .subject = "Note"};
    m.unread = unread;
    m.snoozed_until = snoozed_until;
    m.received_at = clock_->wall_ms() - 60'000;
    mail_->deliver(mailbox, m);
    auto row = kw::api::MessageRow::deserialize(mail_->row_json(mailbox, *mail_->message(mailbox, id)));
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(kw::store::apply_message_rows(engine().store(), mailbox, std::span(&*row, 1)));
  }

  static inline kw::time::ManualClock* clock_ = nullptr;
  static inline kw::time::ScopedClock* scoped_ = nullptr;
  static inline kw::test::FakeService* fake_ = nullptr;
  static inline kw::test::FakeMailboxes* boxes_ = nullptr;
  static inline kw::test::FakeMail* mail_ = nullptr;
  static inline kw::test::EngineFixture* fx_ = nullptr;
  static inline BadgeListener* badges_ = nullptr;
  static inline kw::test::TempDir* config_dir_ = nullptr;
  static inline App* app_ = nullptr;
};

// First in the suite: nothing was sent before the first change event.
TEST_F(Events, ABadgeOnlyAfterAChangeAndOnlyWithAMainWindow) {
  stored("mb1", "a1", true);
  settle();
  EXPECT_TRUE(badges_->take().empty());

  // With no main window there is nothing to badge.
  GtkWindow* window = app_->main_window;
  // The forwarder keeps running and only the window pointer is taken away. The same event with the
  // pointer back gives one badge, so the missing window is what held the first one back.
  app_->main_window = nullptr;
  EXPECT_TRUE(badges_for(events::AccountsChanged{}).empty());
  app_->main_window = window;
  auto after = badges_for(events::AccountsChanged{});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].uri, "application://com.kestrelwing.mail.desktop");
  EXPECT_EQ(after[0].count, 1);
  EXPECT_EQ(after[0].visible, true);
  // The next test counts unread mail from zero.
  sql("DELETE FROM messages");
}

TEST_F(Events, TheBadgeCountsUnreadInboxMailOfActiveAccounts) {
  for (int i = 0; i < 3; ++i) stored("mb1", "u1-" + std::to_string(i), true);
  for (int i = 0; i < 4; ++i) stored("mb2", "u2-" + std::to_string(i), true);
  stored("mb1", "read", false);
  using Shown = std::pair<std::int64_t, bool>;  // the count and whether it is visible
  // Runs one event and expects one badge. Missing values become -1 and false, so they fail the
  // comparison instead of being read as empty optionals.
  auto count = [](kw::EngineEvent event) {
    auto seen = badges_for(std::move(event));
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Shown{-1, false} : Shown{seen[0].count.value_or(-1), seen[0].visible.value_or(false)};
  };
  // Three unread in mb1 and four in mb2 make 7; the read message adds nothing. Locking mb2 leaves
  // the 3 of mb1, and with nothing unread the badge is hidden.
  EXPECT_EQ(count(events::MessagesChanged{"mb1"}), Shown(7, true));
  sql("UPDATE accounts SET state = 'locked' WHERE id = 'mb2'");
  EXPECT_EQ(count(events::AccountsChanged{}), Shown(3, true));
  sql("UPDATE messages SET unread = 0");
  EXPECT_EQ(count(events::MessagesChanged{}).second, false);

  // A snoozed message counts once its time has passed and a later change event comes.
  stored("mb1", "snoozed", true, clock_->wall_ms() + 3'600'000);
  EXPECT_EQ(count(events::MessagesChanged{"mb1"}).second, false);
  // One millisecond past the hour of the snooze. Time alone sends no badge, as the empty take
  // shows; the count of 1 appears only with the next change event.
  clock_->advance(3'600'001);
  EXPECT_TRUE(badges_->take().empty());
  EXPECT_EQ(count(events::MessagesChanged{"mb1"}), Shown(1, true));

  // A burst inside the interval is counted once at its start and once after it.
  quiet_badge();
  // The first of the five events comes a full interval after the last refresh and is answered at
  // once. The other four fall inside the new interval and share one later refresh, so the burst
  // gives two badges in all.
  clock_->advance(BADGE_INTERVAL_MS);
  for (int i = 0; i < 5; ++i) engine().emit(events::MessagesChanged{"mb1"});
  settle();
  EXPECT_EQ(badges_->take().size(), 1u);
  clock_->advance(BADGE_INTERVAL_MS);
  std::vector<BadgeListener::Badge> trailing;
  // The later refresh happens on its own after the clock moves, with no event to settle on, so the
  // badges are polled until one shows up.
  ASSERT_TRUE(wait_for([&] {
    for (auto& b : badges_->take()) trailing.push_back(std::move(b));
    return !trailing.empty();
  }));
  EXPECT_EQ(trailing.size(), 1u);

  sql("UPDATE accounts SET state = 'active'");
  sql("DELETE FROM messages");
}

TEST_F(Events, EveryEventReachesThePageAsCoreEvent) {
  clear_page_events();
  kw::OutboxItem item{.id = "o1",
                      .account_id = "mb1",
                      .draft_id = "d1",
                      .to = "bo@y.test",
                      .subject = "S",
                      .state = "failed",
                      .attempts = 2,
                      .send_after = 5,
                      .send_at = std::nullopt,
                      .error_code = "rejected",
                      .error_message = "No.",
                      .error_fields = {}};
  // Events with an optional part appear both with and without it, so the null form of the payload
  // is checked as well as the filled one.
  const std::vector<kw::EngineEvent> sent = {
      events::MessagesChanged{std::nullopt},
      events::MessagesChanged{"mb1"},
      events::AccountsChanged{},
      events::OutboxChanged{std::nullopt},
      events::OutboxChanged{item},
      events::SyncStatus{"mb1", true, false, 1'700'000'000'123},
      events::NewMail{{{"m1", "mb1", "ann@x.test", "Bo", "Hi"}}},
      events::Notice{"c", "m <b>&</b> \"q\""},
      events::DraftReplaced{"d2"},
      events::Sent{"mb1", "bo@y.test", "ann@x.test", "m2", 1'700'000'000'000},
  };
  // Focused: the newMail shows nothing but still reaches the page.
  *app_->state->focused.lock() = true;
  for (const auto& e : sent) engine().emit(e);
  ASSERT_TRUE(wait_for([&] { return page_events().size() == sent.size(); }));
  const Json seen = page_events();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(seen[i], kw::core_event_payload(sent[i]).dump()) << i;
  // These two are written out in full because the loop compares against the same function that
  // makes the payload. They fix that an absent value is sent as null and not left out.
  EXPECT_EQ(seen[0], R"({"type":"messagesChanged","accountId":null})");
  EXPECT_EQ(seen[3], R"({"type":"outboxChanged","item":null})");
}

TEST_F(Events, AForwarderThatFellBehindSkipsSilentlyAndGoesOn) {
  // Leaves no refresh pending; with the advance below, the first change event refreshes its badge
  // at once and so runs into the held database.
  quiet_badge();
  clear_page_events();
  kw::test::CapturedLog log(kw::log::Level::Debug);
  clock_->advance(BADGE_INTERVAL_MS);
  {
    // The badge step of the first change waits for the database while 300 more events come.
    auto db = engine().db();
    engine().emit(events::MessagesChanged{"mb1"});
    // The page hears an event before its badge step. Seeing the first one here means that the
    // forwarder has taken it and that the 300 notices queue up behind it.
    ASSERT_TRUE(wait_for([] { return page_events().size() == 1; }));
    for (int i = 0; i < 300; ++i) engine().emit(events::Notice{"n" + std::to_string(i), ""});
  }
  // The queue keeps the newest 256 events. Of the notices 0 to 299 the first 44 are lost, since
  // 300 - 256 = 44, so the page gets the change event and then n44 to n299, 257 in all.
  ASSERT_TRUE(wait_for([] { return page_events().size() == 257; }));
  const Json seen = page_events();
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(seen[i + 1], kw::core_event_payload(events::Notice{"n" + std::to_string(i + 44), ""}).dump()) << i;
  // One more notice gets through, so the forwarder still runs, and even at debug level the loss
  // left no line in the log.
  settle();
  EXPECT_EQ(log.lines(), std::vector<std::string>());
}

TEST_F(Events, AnInlinePartLoadsInTheMainPageOnly) {
  stored("mb1", std::string(M1), true);
  // An icon 8 pixels wide, so a natural width of 8 in the page means that this very part was
  // decoded.
  GdkPixbuf* icon = app_icon(8);
  gchar* png = nullptr;
  gsize png_size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(icon, &png, &png_size, "png", nullptr, nullptr));
  g_object_unref(icon);
  kw::test::store_cached_part(engine(), M1, "p1", "image/png", std::string(png, png_size));
  g_free(png);
  const std::string img = "<html><body><img id='i' src='kw-part://" + std::string(M1) + "/p1'></body></html>";
  // The image may still be loading when the script runs, so it waits for either outcome. An image
  // that failed has a natural width of 0.
  const std::string probe =
      "const i = document.getElementById('i');"
      "if (!i.complete) await new Promise((r) => { i.onload = r; i.onerror = r; });"
      "return i.naturalWidth;";
  webkit_web_view_load_html(view(), img.c_str(), "kw-app://localhost/image.html");
  ASSERT_TRUE(wait_for(
      [] { return page_loaded(view()) && std::string(webkit_web_view_get_uri(view())).ends_with("/image.html"); }));
  EXPECT_EQ(run_js(view(), probe), 8);

  WebKitWebView* plain = new_plain_webview(app_->context.app);
  // The view is never put into a container, so the test takes over its floating reference and
  // releases it at the end. Page and address are the same as in the main view, which leaves the
  // view itself as the only difference.
  g_object_ref_sink(plain);
  webkit_web_view_load_html(plain, img.c_str(), "kw-app://localhost/image.html");
  ASSERT_TRUE(wait_for([&] { return page_loaded(plain); }));
  EXPECT_EQ(run_js(plain, probe), 0);
  g_object_unref(plain);
  // The image page has no listeners; later tests need the recording page again.
  blank_page();
  sql("DELETE FROM parts");
  sql("DELETE FROM messages");
}

// ---- notifications

std::vector<kw::NewMailItem> new_items(int n, const std::string& subject = "Subject") {
  // Ids run from m0 and sender names from "Bo 0", so a test can tell from a notification which
  // message it stands for.
  std::vector<kw::NewMailItem> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"m" + std::to_string(i), "mb1", "ann@x.test", "Bo " + std::to_string(i), subject});
  return out;
}

TEST_F(Events, NewMailNotificationsWithoutActions) {
  MockNotifications server("body");
  // A new notifier for each mock server, since it asks for the capabilities once and keeps the
  // answer.
  app_->notifier = std::make_unique<notify::Notifier>(*app_);
  *app_->state->focused.lock() = false;

  // Up to three messages are shown one by one, and beyond that a summary stands for the rest: 4
  // messages give 3 and "1 more", 10 give 3 and "7 more", so 4 notifications is the most.
  for (auto [n, shown] : {std::pair{1, 1u}, std::pair{3, 3u}, std::pair{4, 4u}, std::pair{10, 4u}}) {
    server.clear();
    notify::notify_new_mail(*app_, engine(), new_items(n));
    // Asked once, at the first record with a message id.
    if (n == 1) {
      EXPECT_EQ(server.count("GetCapabilities"), 1u);
    }
    const auto calls = server.notifies();
    ASSERT_EQ(calls.size(), shown) << n;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) {
      EXPECT_EQ(calls[i].summary, "Bo " + std::to_string(i));
      EXPECT_EQ(calls[i].body, "Subject\nann@x.test");
      EXPECT_EQ(calls[i].actions, (std::vector<std::string>{"default", "Open"}));
      EXPECT_EQ(calls[i].app_name, "Kestrelwing Mail");
      EXPECT_EQ(calls[i].desktop_entry, "com.kestrelwing.mail");
    }
    if (n >= 4) {
      EXPECT_EQ(calls[3].summary, "Kestrelwing Mail");
      EXPECT_EQ(calls[3].body, n == 4 ? "1 more new messages\n" : "7 more new messages\n");
      EXPECT_EQ(calls[3].actions, (std::vector<std::string>{"default", "Open"}));
    }
  }
  server.clear();
  // With an empty subject the body is the address alone, without an empty line before it.
  notify::notify_new_mail(*app_, engine(), new_items(1, ""));
  ASSERT_EQ(server.notifies().size(), 1u);
  EXPECT_EQ(server.notifies()[0].body, "ann@x.test");
  // Without "body-markup" the body is sent as written.
  server.clear();
  notify::notify_new_mail(*app_, engine(), new_items(1, "<b>A & B</b>"));
  EXPECT_EQ(server.notifies().at(0).body, "<b>A & B</b>\nann@x.test");
  EXPECT_EQ(server.count("GetCapabilities"), 0u);  // not asked again

  // A click focuses the window and names the message; the summary's names none.
  clear_page_events();
  server.clear();
  // The 14 shown before are 1 + 3 + 4 + 4 from the loop and one from each of the two calls after
  // it. These four are therefore 15 to 18, with 15 for m0 and 18 for the summary.
  notify::notify_new_mail(*app_, engine(), new_items(4));
  // Hidden first, so that finding the window visible later proves that the click brought it up.
  gtk_widget_hide(GTK_WIDGET(app_->main_window));
  // The mock numbers its notifications from 1: 14 were shown before these four.
  server.act(15, "default");
  ASSERT_TRUE(wait_for([] { return run_js(view(), "return window.__opened.length;") == 1; }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app_->main_window)));
  server.act(18, "default");
  server.act(18, "default");  // acted on once only: the second is no longer ours
  ASSERT_TRUE(wait_for([] { return run_js(view(), "return window.__opened.length;") == 2; }));
  EXPECT_EQ(run_js(view(), "return JSON.stringify(window.__opened);"),
            Json::array({R"({"messageId":"m0"})", R"({"messageId":null})"}));
}

TEST_F(Events, FocusAndTheSettingDecide) {
  MockNotifications server("actions body");
  app_->notifier = std::make_unique<notify::Notifier>(*app_);
  kw::test::CapturedLog log;
  *app_->state->focused.lock() = true;
  // Focus alone holds both notifications back, as the setting is still on. The log line is written
  // all the same, with the values that decided.
  notify::notify_new_mail(*app_, engine(), new_items(2));
  EXPECT_EQ(server.notifies().size(), 0u);
  EXPECT_TRUE(log.contains("new mail count=2 focused=true notify_on=true"));
  EXPECT_TRUE(log.contains("kestrelwing_mail_lib"));

  *app_->state->focused.lock() = false;
  // The database handle lives only inside the lambda, so it is released before the notifier reads
  // the setting.
  auto set = [](const std::string& value) {
    auto db = engine().db();
    ASSERT_TRUE(kw::store::set_setting(db, "notifications", value));
  };
  set("off");
  notify::notify_new_mail(*app_, engine(), new_items(1));
  EXPECT_EQ(server.notifies().size(), 0u);
  EXPECT_TRUE(log.contains("new mail count=1 focused=false notify_on=false"));
  // Only the exact text "off" turns notifications off; another case or a trailing space counts as
  // on.
  for (const std::string value : {"Off", "off "}) {
    set(value);
    server.clear();
    notify::notify_new_mail(*app_, engine(), new_items(1));
    EXPECT_EQ(server.notifies().size(), 1u) << value;
  }
  // Settings that cannot be read count as on.
  sql("ALTER TABLE settings RENAME TO settings_away");
  // With the table renamed away the read fails, and the message is still shown. The name is put
  // back right after, as the store is shared by the suite.
  server.clear();
  notify::notify_new_mail(*app_, engine(), new_items(1));
  EXPECT_EQ(server.notifies().size(), 1u);
  sql("ALTER TABLE settings_away RENAME TO settings");

  // The settings screen's commands: the constant status, and the test notification whatever the
  // focus and the setting say.
  set("off");
  *app_->state->focused.lock() = true;
  server.clear();
  const std::string status = R"({"state":"unknown","banners":true,"sound":true,"error":null})";
  // The text as the page reads it, keys in their order.
  for (const char* command : {"notification_status", "notification_test"}) {
    // Stringified twice because run_js reads the returned text as JSON once. The inner text
    // survives as a string, so the order of its keys can be compared.
    EXPECT_EQ(run_js(view(), std::string("return JSON.stringify(JSON.stringify(await window.__KW__.invoke('") +
                                 command + "', {})));"),
              status)
        << command;
  }
  const auto calls = server.notifies();
  // Two commands ran but only one notification exists: asking for the status shows nothing.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Kestrelwing Mail");
  EXPECT_EQ(calls[0].body, "Notifications are on\nNew mail will appear like this.");
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Open"}));
  set("on");
}

TEST_F(Events, ActionsChangeTheMessageThroughSetFlags) {
  MockNotifications server("actions body body-markup");
  app_->notifier = std::make_unique<notify::Notifier>(*app_);
  *app_->state->focused.lock() = false;
  stored("mb1", "r1", true);
  stored("mb1", "r2", true);
  stored("mb1", "r3", true);

  // The third message is not in the store, yet it is announced like the others, since the
  // notification is built from the event's item.
  notify::notify_new_mail(*app_, engine(),
                          {{"r1", "mb1", "ann@x.test", "Bo", "<b>A & B</b>"},
                           {"r2", "mb1", "ann@x.test", "Bo", "x"},
                           {"gone", "mb1", "ann@x.test", "Bo", "x"}});
  const auto calls = server.notifies();
  ASSERT_EQ(calls.size(), 3u);
  // A server with "body-markup" would read the subject's tags as formatting, so they are escaped.
  // The "actions" capability is what adds the Archive and Mark as read buttons.
  EXPECT_EQ(calls[0].body, "&lt;b&gt;A &amp; B&lt;/b&gt;\nann@x.test");
  EXPECT_EQ(calls[0].actions,
            (std::vector<std::string>{"default", "Open", "archive", "Archive", "read", "Mark as read"}));
  EXPECT_EQ(server.count("GetCapabilities"), 1u);

  // The mock numbers notifications in order; this server has shown none before these three.
  gtk_widget_hide(GTK_WIDGET(app_->main_window));
  CapturedStderr err;
  server.act(1, "read");
  server.act(2, "archive");
  // The effect is read from the store, since these two actions send nothing to the page. The
  // window must also stay hidden: only opening a message brings it up.
  ASSERT_TRUE(wait_for([] {
    return integer("SELECT unread FROM messages WHERE id = 'r1'") == 0 &&
           integer("SELECT count(*) FROM messages WHERE id = 'r2' AND folder = 'archive'") == 1;
  }));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(app_->main_window)));
  // The count after the two actions that worked. The message that is gone, the unknown id and the
  // refused change must leave it as it is.
  const auto ops = integer("SELECT count(*) FROM pending_ops");
  server.act(3, "read");   // a message gone from the store is skipped
  server.act(99, "read");  // not one of ours
  // A flag change that fails is told on standard error only.
  sql("CREATE TRIGGER kw_refuse_ops BEFORE INSERT ON pending_ops BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger makes each insert into pending_ops fail, so the change to r3 cannot be stored. The
  // mock was not restarted, so this notification has the id 4.
  notify::notify_new_mail(*app_, engine(), {{"r3", "mb1", "ann@x.test", "Bo", "x"}});
  server.act(4, "read");
  ASSERT_TRUE(wait_for([&] { return err.text().find("notification action failed") != std::string::npos; }));
  sql("DROP TRIGGER kw_refuse_ops");
  const std::string written = err.text();
  // One line in all: the failure names its kind, storage, and the skipped message and the unknown
  // id wrote nothing.
  EXPECT_TRUE(written.starts_with("notification action failed: storage ")) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), ops);
  // Still one question in total: the second call to notify_new_mail used the answer the notifier
  // had kept.
  EXPECT_EQ(server.count("GetCapabilities"), 1u);
  focus_main_window(*app_);
}

}  // namespace
