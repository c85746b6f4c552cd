// The demo mailbox of the fake service: what `kw-fake-service --seed demo` (and so `make run`)
// serves, and what tests that want a lived-in mailbox start from.
//
//   kw::test::FakeService fake;
//   kw::test::FakeMailboxes boxes(fake);
//   kw::test::FakeMail mail(fake, boxes);
//   kw::test::seed_demo(boxes, mail);     // demo@kestrelwing.test, password demo-password
#pragma once

#include <cstdint>
#include <string_view>

#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"

namespace kw::test {

inline constexpr std::string_view DEMO_MAILBOX_ID = "mb-demo";
inline constexpr std::string_view DEMO_ADDRESS = "demo@kestrelwing.test";
inline constexpr std::string_view DEMO_PASSWORD = "demo-password";
// The workspace account that grants the demo mailbox; its browser pages sign it in at once.
inline constexpr std::string_view DEMO_WORKSPACE = "team@kestrelwing.test";
inline constexpr std::string_view DEMO_WORKSPACE_PASSWORD = "team-password";
// The domain's second inbox, which signs in by itself.
inline constexpr std::string_view DEMO_JOBS_ADDRESS = "jobs@kestrelwing.test";
inline constexpr std::string_view DEMO_JOBS_PASSWORD = "jobs-password";

// The files of the files view's demo messages, by part id: tables (a CSV with semicolons, a
// two-sheet XLSX, an ODS), an image, a PDF, a sent image whose name is not ASCII and a received
// "invoice.pdf.exe" whose file check flags it.
inline constexpr std::string_view DEMO_FILE_CSV = "d3f11e00-0000-4000-8000-000000000001";
inline constexpr std::string_view DEMO_FILE_XLSX = "d3f11e00-0000-4000-8000-000000000002";
inline constexpr std::string_view DEMO_FILE_ODS = "d3f11e00-0000-4000-8000-000000000003";
inline constexpr std::string_view DEMO_FILE_PNG = "d3f11e00-0000-4000-8000-000000000004";
inline constexpr std::string_view DEMO_FILE_PDF = "d3f11e00-0000-4000-8000-000000000005";
inline constexpr std::string_view DEMO_FILE_PHOTO = "d3f11e00-0000-4000-8000-000000000006";
inline constexpr std::string_view DEMO_FILE_PROGRAM = "d3f11e00-0000-4000-8000-000000000007";
// The previews' demo files: a 250-page PDF whose second page is 2000 x 2000 pt, a 2,000,000-byte
// log starting with a byte-order mark, a short WAV, a scanned PDF whose image is JPEG 2000, and a
// video listed at 70,000,000 bytes (too large to preview).
inline constexpr std::string_view DEMO_FILE_LONG_PDF = "d3f11e00-0000-4000-8000-000000000008";
inline constexpr std::string_view DEMO_FILE_LOG = "d3f11e00-0000-4000-8000-000000000009";
inline constexpr std::string_view DEMO_FILE_WAV = "d3f11e00-0000-4000-8000-00000000000a";
inline constexpr std::string_view DEMO_FILE_SCAN = "d3f11e00-0000-4000-8000-00000000000b";
inline constexpr std::string_view DEMO_FILE_BIG = "d3f11e00-0000-4000-8000-00000000000c";
inline constexpr std::uint64_t DEMO_LONG_PDF_PAGES = 250;
inline constexpr std::uint64_t DEMO_LOG_BYTES = 2'000'000;
inline constexpr std::uint64_t DEMO_BIG_FILE_BYTES = 70'000'000;

// Adds the demo mailbox and its workspace account, and fills the mailbox: about 180 messages of
// the last 200 days in inbox, sent, archive, spam and trash (received and sent mail every few days
// over the last 60; the inbox in whole pages of 50 down to 95 days back, then a dozen read ones
// 100 to 200 days old that a first sync leaves on the service), conversations of two to five
// messages, two labels, starred and unread ones, a few attachments; the aliases hello@ (active)
// and shop@ (switched off), managing allowed, 5 of 10 addresses of the domain used; the domain's
// inboxes demo@, jobs@ (signs in with DEMO_JOBS_PASSWORD) and hello@ (catch-all); the workspace
// of team@ with three audiences, six companies and forty contacts; the templates "Welcome"
// (first_name required, company optional, a picture the fake serves) and "Monthly update" (month
// required) with a draft one that is not published, the demo address's signature, and two
// recurring sends (weekly and active with two past runs, one recipient failed in the later; paused
// with its reason); a draft kept on the service that can be continued; and, detailed in full for the reading view, a
// newsletter with remote images, a message failing DMARC, a phishing mail with a mismatched link, a PDF with a link
// check, a CSV, a zip holding a program and a burst of three notes from one sender. Times count back from the process
// clock's now.
void seed_demo(FakeMailboxes& boxes, FakeMail& mail);

// One new unread message into the demo inbox (the `n`-th of the run), as mail arriving live.
std::string deliver_demo(FakeMail& mail, int n);

}  // namespace kw::test
