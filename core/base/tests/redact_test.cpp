/*
 * Checks how private text is replaced by placeholders before it is logged or shown. Texts reach
 * the registry in two ways, for good or for a while, and redact_text then replaces them together
 * with fixed patterns such as addresses, tokens and home folders. Other tests cover the
 * placeholders themselves, the turnover of recent texts, and the two narrower scrubs that use only
 * the patterns or only the secrets. The expected hashes depend on the test salt, which has to be
 * set before the first placeholder is made.
 */
#include "kw_base/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_log.hpp"

namespace kw {
namespace {

// Every placeholder below is computed with this salt: bytes 0 to 15.
const bool salt_set = test::use_test_salt();

// `for_good` picks the way in: RedactionRegistry::register_text when true, register_sensitive_text
// when false.
struct Registration {
  bool for_good;
  std::string text;
  RedactionKind kind;
};

struct Case {
  const char* what;
  std::vector<Registration> registrations;  // made before the input is scrubbed
  std::string input;
  std::string expected;
};

// The registry is process-wide and only grows here, so each case registers texts of its own.
TEST(Redaction, ScrubsRegisteredTextsAndFixedPatterns) {
  ASSERT_TRUE(salt_set);
  // In the first case abc (3 bytes) and mnop (4 characters) are too short for their lists. Two é
  // pass because permanent texts are measured in bytes, of which they have four; two ñ fail
  // because recent texts are measured in characters. The blank text trims to nothing and is
  // ignored. In the Windows case the Unix step runs first and takes /Users/ann out of
  // C:/Users/ann/x, which leaves C:~/x, while the backslash forms lose their drive letter too.
  const std::vector<Case> cases = {
      {"minimum lengths: 4 bytes for good, 5 characters for a while",
       {{true, "abc", RedactionKind::Key},
        {true, "wxyz", RedactionKind::Key},
        {false, "mnop", RedactionKind::Subject},
        {false, "qrstu", RedactionKind::Subject},
        {true, "\u00e9\u00e9", RedactionKind::Key},
        {false, "\u00f1\u00f1", RedactionKind::Subject},
        {true, "  \t ", RedactionKind::Key}},
       "abc wxyz mnop qrstu \u00e9\u00e9 \u00f1\u00f1",
       "abc <key#e5c39e> mnop <subject#dae5a7> <key#daa7df> \u00f1\u00f1"},
      {"a registered token inside a longer text",
       {{true, "s3cr3t-t0ken", RedactionKind::Token}},
       "auth=s3cr3t-t0ken;",
       "auth=<token>;"},
      {"trimmed before registering",
       {{true, "  padded-secret\n", RedactionKind::Password}},
       "x padded-secret y",
       "x <password> y"},
      {"leftmost-longest",
       {{true, "abcdef", RedactionKind::Key}, {true, "abcdefgh", RedactionKind::Key}},
       "abcdefghij",
       "<key#ceeebf>ij"},
      {"exact letter case only",
       {{true, "CaseSecret", RedactionKind::Token}},
       "casesecret CaseSecret",
       "casesecret <token>"},
      {"a second registration changes nothing",
       {{false, "Lunch on Friday", RedactionKind::Subject},
        {false, "Lunch on Friday", RedactionKind::Name},
        {true, "first-kind-token", RedactionKind::Token},
        {true, "first-kind-token", RedactionKind::Password}},
       "Lunch on Friday first-kind-token",
       "<subject#c257c3> <token>"},
      {"registered for good after a while: promoted with the later kind",
       {{false, "Board minutes draft", RedactionKind::Subject}, {true, "Board minutes draft", RedactionKind::Name}},
       "re: Board minutes draft",
       "re: <name#bedc11>"},
      {"bearer tokens in any letter case",
       {},
       "Authorization: Bearer abc.DEF-123~+/= next; authorization: BEARER\txyz",
       "Authorization: Bearer <token> next; authorization: Bearer <token>"},
      {"a registered token is replaced before the bearer pattern",
       {{true, "tok-registered-1", RedactionKind::Token}},
       "Bearer tok-registered-1",
       "Bearer <token>"},
      {"signed web tokens, the third part may be empty",
       {},
       "t=eyJhbGci.eyJzdWIi.sig_-1 end eyJabcd.efgh. eyJab.cdef.gh",
       "t=<token> end <token> eyJab.cdef.gh"},
      {"the service's API keys at a word boundary",
       {},
       "key kw_live_AbC123 and kw_sbx_9z, not xkw_live_abc",
       "key <token> and <token>, not xkw_live_abc"},
      {"addresses in any letter case share a placeholder",
       {},
       "Ann@Example.COM wrote to ann@example.com",
       "<address#7f2529> wrote to <address#7f2529>"},
      {"home folders",
       {},
       "/home/ann/.config/x /home/ann homework/ann /Users/bob/Mail/x",
       "~/.config/x ~ homework/ann ~/Mail/x"},
      {"windows home folders, after the unix step",
       {},
       R"(C:/Users/ann/x C:\Users\ann\x "C:\\Users\\ann\\x")",
       R"(C:~/x ~\x "~\\x")"},
      {"nothing to scrub", {}, "sync pass done in 12 ms", "sync pass done in 12 ms"},
      {"ill-formed UTF-8 passes through", {}, "bad \xff\xfe bytes", "bad \xff\xfe bytes"},
  };
  // Registrations are made in the order listed, which matters where one text is registered twice:
  // the first kind stays, unless a recent text is later registered for good.
  for (const auto& c : cases) {
    for (const auto& r : c.registrations) {
      if (r.for_good) {
        RedactionRegistry::register_text(r.text, r.kind);
      } else {
        register_sensitive_text(r.text, r.kind);
      }
    }
    EXPECT_EQ(redact_text(c.input), c.expected) << c.what;
  }
}

TEST(Redaction, AddressesEndWhereTheDomainEnds) {
  // The second address starts inside the run of characters that ended the first one.
  EXPECT_EQ(redact_text("a@b.cd+x@e.fg"),
            redact::pseudonym(RedactionKind::Address, "a@b.cd") + redact::pseudonym(RedactionKind::Address, "+x@e.fg"));
  // The full stop that ends the sentence is not taken into the domain and stays in the text.
  EXPECT_EQ(redact_text("mail to x.y+z@sub.example.org."),
            "mail to " + redact::pseudonym(RedactionKind::Address, "x.y+z@sub.example.org") + ".");
  // None of these is an address: the first has no dot in its domain, the second nothing before the
  // @, and the third ends in a digit.
  EXPECT_EQ(redact_text("no@domain, @example.com, a@b.1"), "no@domain, @example.com, a@b.1");
  EXPECT_EQ(redact_text("j\u00f6rg@b\u00fccher.de"),
            redact::pseudonym(RedactionKind::Address, "j\u00f6rg@b\u00fccher.de"));
}

TEST(Redaction, PseudonymsAreStablePerKindAndText) {
  // Tokens and passwords get a bare placeholder without a hash, so two log lines do not even
  // reveal whether they held the same secret.
  EXPECT_EQ(redact::pseudonym(RedactionKind::Token, "anything"), "<token>");
  EXPECT_EQ(redact::pseudonym(RedactionKind::Password, ""), "<password>");
  // The text is trimmed before it is hashed, and addresses are also lowercased, so spellings that
  // mean the same share one placeholder.
  EXPECT_EQ(redact::pseudonym(RedactionKind::Subject, "  Quarterly numbers\t"), "<subject#e6e45c>");
  EXPECT_EQ(redact::pseudonym(RedactionKind::Address, "ANN@EXAMPLE.COM"), "<address#7f2529>");
  EXPECT_NE(redact::pseudonym(RedactionKind::Name, "Quarterly numbers"), "<subject#e6e45c>");
  // A salt is already in place, so a second one is refused; accepting it would give the same text
  // two different placeholders within one run.
  EXPECT_FALSE(redact::set_salt(redact::Salt{}));  // set once per process
}

TEST(Redaction, RecentTextsTurnOverAtFiveThousand) {
  // Runs in a child process, because filling the process-wide registry would push out recent texts
  // that other tests registered.
  EXPECT_TRUE(test::run_in_child([] {
    register_sensitive_text("oldest subject text", RedactionKind::Subject);
    register_sensitive_text("kept for good later", RedactionKind::Subject);
    // Registering it for good protects the text from turnover. It is as old as the first one, yet
    // it must still match after the fillers have pushed that one out, and with its later kind,
    // Key.
    RedactionRegistry::register_text("kept for good later", RedactionKind::Key);
    for (std::size_t i = 0; i < RECENT_TEXTS_KEPT; ++i) {
      register_sensitive_text("filler subject " + std::to_string(i), RedactionKind::Subject);
    }
    // The list holds exactly its limit, so the oldest entry made room, while filler 0 is still
    // among those kept.
    EXPECT_EQ(RedactionRegistry::sizes().recent, RECENT_TEXTS_KEPT);
    EXPECT_EQ(redact_text("oldest subject text"), "oldest subject text");  // evicted
    EXPECT_EQ(redact_text("kept for good later"), redact::pseudonym(RedactionKind::Key, "kept for good later"));
    EXPECT_EQ(redact_text("filler subject 0"), redact::pseudonym(RedactionKind::Subject, "filler subject 0"));
    // Many more turn-overs compact the matcher; what is kept still matches.
    for (std::size_t i = 0; i < 3 * RECENT_TEXTS_KEPT; ++i) {
      // Three times the limit replaces every filler. The permanent text and the newest recent one
      // must still be found after all those removals.
      register_sensitive_text("second wave " + std::to_string(i), RedactionKind::Snippet);
    }
    EXPECT_EQ(redact_text("filler subject 0"), "filler subject 0");
    EXPECT_EQ(redact_text("kept for good later"), redact::pseudonym(RedactionKind::Key, "kept for good later"));
    const std::string last = "second wave " + std::to_string(3 * RECENT_TEXTS_KEPT - 1);
    EXPECT_EQ(redact_text(last), redact::pseudonym(RedactionKind::Snippet, last));
  }));
}

TEST(Redaction, FixedPatternsAloneSkipTheRegistry) {
  RedactionRegistry::register_text("only-in-registry", RedactionKind::Token);
  // The registered token passes through untouched while the address is replaced, which shows that
  // the registry is not consulted here.
  EXPECT_EQ(redact_fixed_patterns("only-in-registry ann@example.com"), "only-in-registry <address#7f2529>");
  // The mark that this thread is busy redacting must not stay set after the call returns.
  EXPECT_FALSE(redaction_busy_on_this_thread());
}

TEST(Redaction, SecretsAloneLeaveWhatAPersonReads) {
  RedactionRegistry::register_text("pw-for-the-page", RedactionKind::Password);
  register_sensitive_text("Quarterly figures", RedactionKind::Subject);
  // A recent text that begins with a secret: the secret is still found.
  register_sensitive_text("pw-for-the-page and more", RedactionKind::Snippet);
  // Passwords and tokens go, but addresses, subjects and home folders stay readable. In the second
  // case a longer recent snippet starts at the same place as the password. If the longest match
  // simply won, it would be a snippet, which this scrub leaves alone, and the password would be
  // shown. The expected result replaces just the password and keeps the rest.
  const std::pair<std::string, std::string> cases[] = {
      {"ann@example.com refused pw-for-the-page", "ann@example.com refused <password>"},
      {"pw-for-the-page and more", "<password> and more"},
      {"Quarterly figures in /home/ann", "Quarterly figures in /home/ann"},
      {"Bearer abc.DEF-123 and eyJhbGci.eyJzdWIi.sig and kw_live_AbC123", "Bearer <token> and <token> and <token>"},
      {"nothing here", "nothing here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

}  // namespace
}  // namespace kw
