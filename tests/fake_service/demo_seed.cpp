/*
 * Fills the fake mail service with one invented but complete account: mailboxes, labels, threads,
 * templates, attachments with verdicts, and a workspace of companies, contacts and sandboxes.
 * Control starts in seed_demo, which registers the mailboxes, reads the clock once and hands that
 * `now` to the helpers that need a time, so ages agree across the demo. Plain mail goes from the
 * Seeded table through FakeMessage into deliver, while messages with ready-made verdicts, threads
 * or attachment bytes are built as JSON and go through deliver_detail. The calendar pass has to
 * run last, because it counts what the inbox lists before topping it up. deliver_demo stands apart
 * and adds one more message per call.
 */
#include "demo_seed.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_files.hpp"
#include "kw_base/time.hpp"

namespace kw::test {
namespace {

// The 64-bit type matters: the oldest row of the message table is 2850 hours old, which is
// 10,260,000,000 ms and would overflow a 32-bit product. In expressions such as 30 * 24 * HOUR_MS
// the small factors are multiplied as int first (720) and the result is widened by this last
// factor.
constexpr std::int64_t HOUR_MS = 3'600'000;

// One correspondent, held as pointers to string literals, so the constants below need no cleanup
// and their addresses can be stored in other tables.
struct Person {
  const char* name;
  const char* address;
  // Null means the sender has no avatar colour. The code that builds a FakeMessage tests this
  // before assigning, since making a std::string from a null pointer is undefined. The JSON
  // builders that copy the colour straight through do so just for senders that have one, so check
  // this field before using another sender there.
  const char* color;
};

// Everyone in the demo mailbox is invented, and so are their domains.
const Person ME{"Demo", "demo@kestrelwing.test", nullptr};
const Person MAREN{"Maren Holt", "maren.holt@papermill.test", "#7b5ea7"};
const Person JONAS{"Jonas Aalto", "jonas@papermill.test", "#3a7ca5"};
const Person ILSE{"Ilse Brandvold", "ilse@hollowlane-allotments.test", "#5b8c5a"};
const Person TOMASZ{"Tomasz Wirth", "t.wirth@example.net", "#c06c36"};
const Person NOOR{"Noor Fenwick", "noor.fenwick@example.org", "#b5529a"};
const Person RUFUS{"Rufus Okafor", "rufus@spokesandsprockets.test", "#d18f1f"};
const Person PRIYA{"Priya Landau", "priya.landau@example.com", "#2f8f83"};
const Person GRETA{"Greta Solberg", "greta@example.org", "#8c6d46"};
const Person JOINERY{"Lindqvist Joinery", "accounts@lindqvist-joinery.test", "#6d6d6d"};
const Person LIBRARY{"Northgate Library", "no-reply@northgate-library.test", "#4a6fa5"};
const Person BAKERY{"Heron Lane Bakery", "hello@heronlanebakery.test", "#b0703c"};
const Person TRAVEL{"Terncoast Travel", "bookings@terncoast-travel.test", "#1f7a99"};
const Person DENTIST{"Millbrook Dental", "appointments@millbrook-dental.test", "#5a8fd0"};
const Person ACCOUNTANT{"Hedda Marsh", "hedda@marsh-accounts.test", "#7a7a3a"};
const Person CHOIR{"Riverside Community Choir", "secretary@riverside-choir.test", "#9c4f6b"};
const Person SAILING{"Harbour Sailing Club", "crew@harbour-sailing.test", "#2b6f9e"};
const Person FRAMER{"Ada Quill", "ada@quill-framing.test", "#4d7e8c"};
const Person FILMER{"Liv Sandvik", "liv@sandvik-film.test", "#6a5acd"};
const Person SHOP{"Gadget Outlet Deals", "deals@gadget-outlet.test", nullptr};
const Person PRIZE{"Prize Desk", "claims@lucky-winners.test", nullptr};
const Person PHARMA{"Wellness Express", "offers@wellness-express.test", nullptr};
const Person CRYPTO{"Account Security", "security@acc0unt-verify.test", nullptr};
// The calendar's everyday mail, from senders no other part of the demo uses.
const Person ROWING{"Westmoor Rowing Club", "news@westmoor-rowing.test", "#2d6a8f"};
const Person MARKET{"Saltmarsh Farmers' Market", "stalls@saltmarsh-market.test", "#6b8e23"};
const Person CINEMA{"Kiln Street Cinema", "programme@kilnstreet-cinema.test", "#8b3a62"};
const Person ESME{"Esme Takahashi", "esme.takahashi@example.net", "#a0522d"};
const Person OLUF{"Oluf Brenner", "oluf@brenner-workshop.test", "#556b2f"};

// One row of the message table. Rows are written as positional braces, so the order of these
// fields is part of the format: inserting a field in the middle shifts the values of the rows
// below. The last five have defaults and can be left off, but a row that names an attachment must
// spell out unread, starred and label first.
struct Seeded {
  const char* thread;  // nullptr: a message of its own
  const char* folder;
  // Age relative to the moment of seeding, so the demo looks equally fresh on any day. Rows in
  // "inbox" must stay younger than 95 days (2280 hours), because seed_calendar_demo spreads its
  // filler between the oldest listed inbox row and that age. The oldest inbox row of the table is
  // 1500 hours old, or 62.5 days.
  int hours_ago;
  // Points at one of the Person constants above. They have static storage, so the pointer stays
  // valid for the life of the program; a pointer to a local Person would dangle once the table is
  // built.
  const Person* from;
  const Person* to;
  const char* subject;
  const char* body;
  bool unread = false;
  bool starred = false;
  // The label's name, not its id. It has to match a name that seed_demo registers with set_label,
  // which are "Work" and "Family".
  const char* label = nullptr;
  const char* attachment = nullptr;  // a file name; its content is made up of its name
  // Required whenever attachment is set: seed_demo tests the file name alone and then copies this
  // pointer into the content type, so a null here would be turned into a string.
  const char* attachment_type = nullptr;
};

// Builds the table on the first call and returns the same vector afterwards; C++ makes the
// initialisation of a function-local static happen once even with several threads. Rows that share
// a thread id stand oldest first, for example demo-figures at 30, 26, 20 and 3 hours. A reply
// belongs to its conversation through that id and not through its subject, so the two "Spare keys"
// rows, whose id is null, carry no thread id at all.
const std::vector<Seeded>& demo_messages() {
  static const std::vector<Seeded> all = {
      // ---- Work: the print shop's quarterly figures (inbox and sent, labelled Work)
      {"demo-figures", "inbox", 30, &MAREN, &ME, "Quarterly figures for the print shop",
       "Hi,\n\nThe figures for July to September are in. Orders are up a little on last quarter, mostly thanks to "
       "the wedding stationery. Paper costs went up again, so the margin is flat.\n\nCould you look over the "
       "summary before Thursday?\n\nMaren",
       false, false, "Work", "q3-summary.pdf", "application/pdf"},
      {"demo-figures", "sent", 26, &ME, &MAREN, "Re: Quarterly figures for the print shop",
       "Thanks, Maren. The summary reads well. One question: does the stationery line include the envelopes we "
       "bought in bulk in August, or are those under general supplies?",
       false, false, "Work"},
      {"demo-figures", "inbox", 20, &MAREN, &ME, "Re: Quarterly figures for the print shop",
       "Good catch, they are under general supplies. I'll move them so the stationery line shows its real cost. "
       "Revised sheet tomorrow morning.",
       false, false, "Work"},
      {"demo-figures", "inbox", 3, &JONAS, &ME, "Re: Quarterly figures for the print shop",
       "Jumping in: the new sheet also needs the two invoices from the joinery for the display shelves. I've "
       "forwarded them to Maren.",
       true, false, "Work"},

      // ---- Work: the spring catalogue print run (archived)
      {"demo-catalogue", "archive", 2500, &JONAS, &ME, "Print run for the spring catalogue",
       "The proofs for the spring catalogue are back. Colours on pages 4 and 5 are a touch dark; everything "
       "else looks right. Shall we go with 1,200 copies as planned?",
       false, false, "Work"},
      {"demo-catalogue", "sent", 2490, &ME, &JONAS, "Re: Print run for the spring catalogue",
       "Let's lighten 4 and 5 and go ahead with 1,200. Please ask for the heavier cover stock we used last year.",
       false, false, "Work"},
      {"demo-catalogue", "archive", 2470, &JONAS, &ME, "Re: Print run for the spring catalogue",
       "Done. Delivery is promised for the 14th, boxed in fifties.", false, false, "Work"},

      // ---- The joinery's invoice
      {nullptr, "inbox", 50, &JOINERY, &ME, "Invoice 2024-117: display shelves",
       "Hello,\n\nPlease find attached invoice 2024-117 for the two oak display shelves fitted on Monday. "
       "Payment is due within 30 days.\n\nKind regards,\nLindqvist Joinery",
       false, true, "Work", "invoice-2024-117.pdf", "application/pdf"},

      // ---- The allotment water rota (five messages)
      {"demo-rota", "inbox", 120, &ILSE, &ME, "Allotment water rota for October",
       "Dear plot holders,\n\nThe water rota for October is below. Plot 14 has the first and third weekends. "
       "Please remember to close the main tap by the shed when you finish.\n\nIlse",
       false, false, nullptr},
      {"demo-rota", "sent", 110, &ME, &ILSE, "Re: Allotment water rota for October",
       "Hi Ilse, I'm away on the third weekend. Could I swap with someone for the fourth?", false, false, nullptr},
      {"demo-rota", "inbox", 96, &ILSE, &ME, "Re: Allotment water rota for October",
       "Tomasz offered to swap with you. I've copied him in so you two can sort out the key.", false, false, nullptr},
      {"demo-rota", "inbox", 90, &TOMASZ, &ME, "Re: Allotment water rota for October",
       "Happy to swap. I can leave the shed key under the blue watering can on Friday evening.", false, false, nullptr},
      {"demo-rota", "sent", 88, &ME, &TOMASZ, "Re: Allotment water rota for October",
       "Perfect, thank you! I'll bring you some of the late tomatoes in return.", false, false, nullptr},

      // ---- Saturday ride (cycling club)
      {"demo-ride", "inbox", 70, &RUFUS, &ME, "Saturday ride: route and start time",
       "Morning all,\n\nSaturday's ride is the river loop, about 45 km with one proper hill. We start at 9:00 "
       "from the bike shop. Bring a spare tube.\n\nRufus",
       false, false, nullptr},
      {"demo-ride", "sent", 66, &ME, &RUFUS, "Re: Saturday ride: route and start time",
       "Count me in. Is the café stop still at the old mill?", false, false, nullptr},
      {"demo-ride", "inbox", 60, &RUFUS, &ME, "Re: Saturday ride: route and start time",
       "Yes, the mill café, around the 30 km mark. They've promised to open early for us.", false, false, nullptr},
      {"demo-ride", "inbox", 8, &PRIYA, &ME, "Re: Saturday ride: route and start time",
       "I'll join too, but I might be a few minutes late. Don't wait more than five minutes for me!", true, false,
       nullptr},

      // ---- Family: photos from the lake (labelled Family)
      {"demo-lake", "inbox", 140, &NOOR, &ME, "Photos from the lake weekend",
       "Here are the photos from the weekend at the lake. The one of the canoe tipping over is my favourite.", false,
       true, "Family", "lake-weekend.jpg", "image/jpeg"},
      {"demo-lake", "sent", 130, &ME, &NOOR, "Re: Photos from the lake weekend",
       "These are lovely. Please don't show the canoe one to Dad, he still says it was the wind.", false, false,
       "Family"},
      {"demo-lake", "inbox", 12, &NOOR, &ME, "Re: Photos from the lake weekend",
       "Too late, he has it as his phone background now. Same cabin next year?", true, false, "Family"},

      // ---- Family: the birthday dinner
      {"demo-dinner", "inbox", 5, &GRETA, &ME, "Dinner for Mum's birthday",
       "I've booked a table for six at the harbour restaurant on the 18th at 7pm. Can you pick up the cake on "
       "the way?",
       true, true, "Family"},
      {"demo-dinner", "inbox", 2, &NOOR, &ME, "Re: Dinner for Mum's birthday",
       "I'll bring flowers. Greta, did you tell them one of us is vegetarian?", true, false, "Family"},

      // ---- The residents' meeting
      {"demo-residents", "inbox", 200, &PRIYA, &ME, "Draft agenda for the residents' meeting",
       "Here's a first draft of the agenda: bins, the broken gate, bike storage and the summer party. Anything "
       "to add?",
       false, false, nullptr},
      {"demo-residents", "sent", 190, &ME, &PRIYA, "Re: Draft agenda for the residents' meeting",
       "Could we add the hallway lights? The timer on the second floor switches off after ten seconds.", false, false,
       nullptr},
      {"demo-residents", "inbox", 180, &PRIYA, &ME, "Re: Draft agenda for the residents' meeting",
       "Added. The meeting is on Wednesday at 7:30 in the ground-floor common room.", false, false, nullptr},

      // ---- Notices and newsletters in the inbox
      {nullptr, "inbox", 1, &LIBRARY, &ME, "Your loans are due in three days",
       "Two items on your card are due on Friday: \"A Field Guide to Mosses\" and \"Bread Without Hurry\". You "
       "can renew them once online or at the desk.",
       true, false, nullptr},
      {nullptr, "inbox", 40, &BAKERY, &ME, "Autumn loaves are back",
       "Our rye and walnut loaf returns this week, along with the cardamom buns. Pre-orders for Saturday close "
       "on Thursday at noon.",
       false, false, nullptr},
      {nullptr, "inbox", 75, &TRAVEL, &ME, "Booking confirmed: ferry to the islands",
       "Your booking TC-48213 is confirmed: two passengers, one car, departing 08:15 on the 3rd of next month. "
       "Please arrive 45 minutes before departure.",
       false, true, nullptr, "booking-TC-48213.pdf", "application/pdf"},
      {nullptr, "inbox", 300, &DENTIST, &ME, "Reminder: check-up on Tuesday",
       "This is a reminder of your check-up on Tuesday at 10:40. Reply to this message if you need to change "
       "the time.",
       false, false, nullptr},
      {nullptr, "inbox", 900, &CHOIR, &ME, "Rehearsal schedule for the winter concert",
       "Rehearsals for the winter concert start next month, Mondays from 7pm in the church hall. Scores will be "
       "handed out at the first session.",
       false, false, nullptr},
      {nullptr, "inbox", 1500, &GRETA, &ME, "Spare keys",
       "I still have your spare keys from when I fed the cat. Shall I drop them off, or keep them for next "
       "time?",
       false, false, "Family"},
      {nullptr, "sent", 1490, &ME, &GRETA, "Re: Spare keys",
       "Keep them, please! It's good to know someone nearby has a set.", false, false, "Family"},

      // ---- Tax documents (archived conversation)
      {"demo-tax", "archive", 2000, &ACCOUNTANT, &ME, "Documents for last year's return",
       "To prepare last year's return I still need the bank interest statements and the receipts for the "
       "workshop equipment.",
       false, false, "Work"},
      {"demo-tax", "sent", 1980, &ME, &ACCOUNTANT, "Re: Documents for last year's return",
       "Attached are the interest statements. The equipment receipts follow by post this week.", false, false, "Work",
       "interest-statements.pdf", "application/pdf"},
      {"demo-tax", "archive", 1900, &ACCOUNTANT, &ME, "Re: Documents for last year's return",
       "Thank you, everything is here now. I'll send the draft return for your signature shortly.", false, false,
       "Work"},
      {"demo-tax", "archive", 1700, &ACCOUNTANT, &ME, "Re: Documents for last year's return",
       "The return has been filed. You should hear from the tax office within eight weeks.", false, true, "Work"},

      // ---- Older archived mail
      {nullptr, "archive", 2300, &CHOIR, &ME, "Welcome to the choir",
       "Welcome! We're glad you're joining the altos. Our next social is the quiz night at the end of the "
       "month.",
       false, false, nullptr},
      {nullptr, "archive", 2700, &BAKERY, &ME, "Summer opening hours",
       "From June we open at 7am on weekdays and close at 2pm on Sundays.", false, false, nullptr},
      {nullptr, "archive", 2850, &TRAVEL, &ME, "Your trip receipt",
       "Thank you for travelling with us. Your receipt for the coastal train pass is attached.", false, false, nullptr,
       "receipt.pdf", "application/pdf"},
      {"demo-bike", "archive", 2200, &RUFUS, &ME, "Your bike is ready",
       "The new chain and brake pads are fitted and the gears are adjusted. You can collect it any time before "
       "6pm.",
       false, false, nullptr},
      {"demo-bike", "sent", 2195, &ME, &RUFUS, "Re: Your bike is ready",
       "Great, I'll come by after work. Thanks for fitting it in so quickly.", false, false, nullptr},

      // ---- Lunch (today) and holiday cover (archived)
      {"demo-lunch", "inbox", 14, &JONAS, &ME, "Lunch on Friday?",
       "The new noodle place by the station opens on Friday. Shall we try it at half twelve?", true, false, "Work"},
      {"demo-lunch", "sent", 13, &ME, &JONAS, "Re: Lunch on Friday?",
       "Yes! Half twelve works. I'll book if they take bookings.", false, false, "Work"},
      {"demo-cover", "archive", 1300, &MAREN, &ME, "Holiday cover in August",
       "I'm away the first two weeks of August. Could you look after the shop email while I'm gone?", false, false,
       "Work"},
      {"demo-cover", "sent", 1295, &ME, &MAREN, "Re: Holiday cover in August",
       "Of course. Leave me a list of the orders that are still open and I'll keep an eye on them.", false, false,
       "Work"},
      {"demo-cover", "archive", 1280, &MAREN, &ME, "Re: Holiday cover in August",
       "Thank you! The list is in the shared folder, sorted by delivery date.", false, false, "Work"},

      // ---- One outside sender on two days (two rows), and one whose thread has a reply of mine (one row)
      {"demo-sailing", "inbox", 31, &SAILING, &ME, "Your dinghy lesson on Thursday",
       "Thanks for booking the Thursday dinghy lesson. Life jackets are provided; bring a warm layer and "
       "shoes that can get wet.",
       false, false, nullptr},
      {"demo-sailing", "inbox", 4, &SAILING, &ME, "Re: Your dinghy lesson on Thursday",
       "A reminder that Thursday's lesson starts at 6:30 from the slipway. The forecast is a light breeze.", true,
       false, nullptr},
      {"demo-frames", "inbox", 34, &FRAMER, &ME, "Frame for the map print",
       "The oak frame for your map print is ready. Would you like non-reflective glass for it?", false, false, nullptr},
      {"demo-frames", "sent", 30, &ME, &FRAMER, "Re: Frame for the map print",
       "Yes please, non-reflective glass. I can collect it on Saturday.", false, false, nullptr},
      {"demo-frames", "inbox", 6, &FRAMER, &ME, "Re: Frame for the map print",
       "Done. It will be at the counter from ten on Saturday.", true, false, nullptr},

      // ---- Sent on their own
      {nullptr, "sent", 45, &ME, &BAKERY, "Pre-order for Saturday",
       "Hello, I'd like to pre-order one rye and walnut loaf and six cardamom buns for Saturday morning, please.",
       false, false, nullptr},
      {nullptr, "sent", 280, &ME, &DENTIST, "Re: Reminder: check-up on Tuesday",
       "Could we move the check-up to the afternoon? Anything after 2pm works for me.", false, false, nullptr},
      {"demo-garden", "sent", 400, &ME, &TOMASZ, "Seed swap in spring",
       "Are you still collecting bean seeds for the spring swap? I have far too many runner beans.", false, false,
       nullptr},
      {"demo-garden", "inbox", 380, &TOMASZ, &ME, "Re: Seed swap in spring",
       "Yes please! I can give you some of the yellow courgette seeds in exchange.", false, false, nullptr},

      // ---- Spam
      {nullptr, "spam", 4, &PRIZE, &ME, "You have been selected for a cash reward!!!",
       "Congratulations! Your address was picked in our monthly draw. Send your bank details today to claim "
       "your reward before it expires.",
       true, false, nullptr},
      {nullptr, "spam", 28, &CRYPTO, &ME, "Urgent: verify your account now",
       "We noticed unusual activity. Click the link within 24 hours and enter your password, or your account "
       "will be closed.",
       true, false, nullptr},
      {nullptr, "spam", 100, &PHARMA, &ME, "Miracle supplements at 80% off",
       "Feel ten years younger with our secret formula. Limited stock, order now!", false, false, nullptr},
      {nullptr, "spam", 400, &SHOP, &ME, "Last chance: designer watches from 9.99",
       "Exclusive offer for selected customers only. Free shipping on every order today.", false, false, nullptr},
      {nullptr, "spam", 1100, &PRIZE, &ME, "Final notice: unclaimed parcel",
       "A parcel addressed to you could not be delivered. Pay the small customs fee to release it.", false, false,
       nullptr},

      // ---- Trash
      {nullptr, "trash", 16, &SHOP, &ME, "Weekend sale ends tonight",
       "Up to 60% off headphones, chargers and cables. Sale ends at midnight.", false, false, nullptr},
      {nullptr, "trash", 150, &BAKERY, &ME, "We're closed on Monday",
       "The bakery is closed this Monday for a kitchen repair. See you on Tuesday!", false, false, nullptr},
      {"demo-moved", "trash", 600, &PRIYA, &ME, "Bike storage key",
       "The new key for the bike storage is in the post box of flat 2. Please don't copy it.", false, false, nullptr},
      {"demo-moved", "trash", 590, &PRIYA, &ME, "Re: Bike storage key",
       "Update: the lock was changed again, so ignore my last message. New keys on Friday.", false, false, nullptr},
      {nullptr, "trash", 2600, &LIBRARY, &ME, "Your reservation is ready",
       "The book you reserved is ready to collect at the front desk for the next seven days.", false, false, nullptr},
  };
  return all;
}

// Two published templates, a draft one the picker does not list, the signature of the demo
// address, and two recurring sends: a weekly one with two past runs (one recipient failed in the
// later), and a paused one.
void seed_demo_templates(FakeMail& mail, std::int64_t now) {
  // The templates here belong to the mailbox. The personalised ones of seed_demo_personalized
  // belong to the workspace, live in another store and write their merge fields in another style,
  // so text cannot be moved between the two unchanged.
  const std::string mailbox(DEMO_MAILBOX_ID);
  FakeTemplates& t = mail.templates();
  t.add_template(mailbox, {.id = "tpl-welcome",
                           .public_id = "welcome",
                           .name = "Welcome",
                           .status = "published",
                           .subject = "Welcome, {{ first_name }}",
                           .preheader = "A first hello from the print shop",
                           .html = "<h1>Welcome, {{ first_name }}!</h1>"
                                   "<p>Everyone at {{ company | your team }} is glad to have you with us.</p>"
                                   "<p><img src=\"" +
                                   t.asset_url("welcome-banner.png") +
                                   "\" alt=\"Papermill banner\" width=\"320\"></p>"
                                   "<p>Write back any time: we read every reply.</p>",
                           .required = {"first_name"},
                           .optional = {"company"},
                           .updated_at = now - 30 * 24 * HOUR_MS});
  t.add_template(mailbox, {.id = "tpl-monthly",
                           .public_id = "monthly-update",
                           .name = "Monthly update",
                           .status = "published",
                           .subject = "What happened in {{ month }}",
                           .html = "<p>Here is what happened at the print shop in {{ month }}.</p>"
                                   "<p>{{ highlights | Orders were steady and the new shelves are up. }}</p>",
                           .required = {"month"},
                           .optional = {"highlights"},
                           .updated_at = now - 6 * 24 * HOUR_MS});
  // Draft status is the point of this entry. It has no merge fields, so both field lists are left
  // out, and at two hours old it is the most recently updated of the three templates.
  t.add_template(mailbox, {.id = "tpl-autumn",
                           .public_id = "autumn-sale",
                           .name = "Autumn sale (draft)",
                           .status = "draft",
                           .subject = "Autumn sale",
                           .html = "<p>Not finished yet.</p>",
                           .updated_at = now - 2 * HOUR_MS});
  // Tied to the address and not to the mailbox id alone, so it has to be the same DEMO_ADDRESS
  // under which seed_demo registers the mailbox.
  t.add_signature(mailbox, {.address = std::string(DEMO_ADDRESS),
                            .name = "Demo at the print shop",
                            .html = "<p>Demo<br>Papermill print shop &middot; <a "
                                    "href=\"https://papermill.test\">papermill.test</a></p>"});

  // The weekly send runs on Mondays at 09:00 (UTC here): its last two runs and next two times.
  constexpr std::int64_t WEEK_MS = 7 * 24 * HOUR_MS;
  // Rounds down to midnight UTC by dropping the remainder of the day. This works because epoch
  // milliseconds count days of exactly 24 hours; a local midnight would need the time zone.
  const std::int64_t day_ms = now - now % (24 * HOUR_MS);
  // Gives 0 for Monday up to 6 for Sunday. Day 0 yields (0 + 3) % 7 = 3, which is right for a
  // Thursday, and day 4, the first Monday after it, yields 7 % 7 = 0.
  const std::int64_t days_since_monday = (day_ms / (24 * HOUR_MS) + 3) % 7;  // 1970-01-01 was a Thursday
  // Goes back to this week's Monday and forward to 09:00. On a Wednesday at 10:00 that means
  // midnight minus two days plus nine hours, which is a run two days and one hour ago.
  std::int64_t last_run = day_ms - days_since_monday * 24 * HOUR_MS + 9 * HOUR_MS;
  // Early on a Monday the computed run is still to come. At 08:00 it would lie one hour ahead, so
  // it moves back a week and the coming 09:00 becomes the next run instead. At exactly 09:00 the
  // run counts as done. Either way last_run ends up at most now and less than a week old, which
  // keeps the next run in the future.
  if (last_run > now) last_run -= WEEK_MS;
  // The four texts are whole weeks apart around last_run, so past and coming runs share the Monday
  // 09:00 slot. Despite its name, last_week is the latest run, which may have been earlier today;
  // two_weeks is the one before it.
  const std::string last_week = time::utc_seconds_text(last_run);
  const std::string two_weeks = time::utc_seconds_text(last_run - WEEK_MS);
  const std::string next_week = time::utc_seconds_text(last_run + WEEK_MS);
  const std::string in_two_weeks = time::utc_seconds_text(last_run + 2 * WEEK_MS);
  // nlohmann::json reads a braced list as an object when each element is a pair that starts with a
  // string, and as an array otherwise. The nested literals in the functions below rely on this
  // rule, so a missing or extra pair of braces changes the type of the value without a compile
  // error.
  const nlohmann::json welcome = {
      {"id", "tpl-welcome"}, {"name", "Welcome"}, {"subject", "Welcome, {{ first_name }}"}, {"available", true}};
  // The summary members must agree with the runs passed as the last argument: runCount 2 for two
  // runs, lastRunAt and lastRunStatus taken from the newer one. The runs stand newest first. In
  // the later run two recipients split into one sent and one failed, which is why its status is
  // "partial", and its results list names the same two people with the same outcome.
  t.add_recurring(mailbox,
                  {{"id", "5e1f0c2a-7b3d-4c8e-9a61-2f4d8b0c1e01"},
                   {"name", "Monday welcome"},
                   {"status", "active"},
                   {"pausedReason", nullptr},
                   {"template", welcome},
                   {"subject", nullptr},
                   {"variables", {{"first_name", "team"}, {"company", "Papermill"}}},
                   {"recipients",
                    {{{"email", MAREN.address}, {"name", MAREN.name}, {"contactId", "ct-maren"}},
                     {{"email", JONAS.address}, {"name", JONAS.name}, {"contactId", nullptr}}}},
                   {"rule",
                    {{"frequency", "weekly"},
                     {"weekday", 1},
                     {"time", "09:00"},
                     {"timezone", "UTC"},
                     {"startsOn", "2026-01-05"},
                     {"businessDaysOnly", false}}},
                   {"end", {{"kind", "never"}, {"afterCount", nullptr}, {"onDate", nullptr}}},
                   {"summary", "Every Monday at 09:00"},
                   {"nextRunAt", next_week},
                   {"upcoming", {next_week, in_two_weeks}},
                   {"runCount", 2},
                   {"lastRunAt", last_week},
                   {"lastRunStatus", "partial"},
                   {"createdVia", "app"}},
                  {{{"id", "run-2"},
                    {"trigger", "schedule"},
                    {"occurrenceAt", last_week},
                    {"status", "partial"},
                    {"recipientCount", 2},
                    {"sentCount", 1},
                    {"failedCount", 1},
                    {"error", nullptr},
                    {"startedAt", last_week},
                    {"finishedAt", last_week},
                    {"results",
                     {{{"email", MAREN.address}, {"status", "sent"}, {"messageId", "msg-run2-maren"}},
                      {{"email", JONAS.address}, {"status", "failed"}, {"error", "Mailbox full"}}}}},
                   {{"id", "run-1"},
                    {"trigger", "schedule"},
                    {"occurrenceAt", two_weeks},
                    {"status", "sent"},
                    {"recipientCount", 2},
                    {"sentCount", 2},
                    {"failedCount", 0},
                    {"startedAt", two_weeks},
                    {"finishedAt", two_weeks},
                    {"results",
                     {{{"email", MAREN.address}, {"status", "sent"}, {"messageId", "msg-run1-maren"}},
                      {{"email", JONAS.address}, {"status", "sent"}, {"messageId", "msg-run1-jonas"}}}}}});
  // A send that has never run: runCount is 0, no run list is passed, and there are no next or last
  // run times to show. The braces around its single recipient are deliberate, since without the
  // outer pair the value would become one object instead of an array holding one. Its own subject
  // differs from the template's, whereas the weekly send leaves that member null.
  t.add_recurring(
      mailbox,
      {{"id", "9c3b7d10-4e2f-4a5b-8c6d-0e1f2a3b4c02"},
       {"name", "Monthly update to the choir"},
       {"status", "paused"},
       {"pausedReason", "Paused while the choir is on its summer break"},
       {"template",
        {{"id", "tpl-monthly"},
         {"name", "Monthly update"},
         {"subject", "What happened in {{ month }}"},
         {"available", true}}},
       {"subject", "News from the print shop"},
       {"variables", {{"month", "June"}}},
       {"recipients", {{{"email", CHOIR.address}, {"name", CHOIR.name}}}},
       {"rule",
        {{"frequency", "month_end"}, {"time", "18:30"}, {"timezone", "Europe/Oslo"}, {"startsOn", "2026-02-01"}}},
       {"end", {{"kind", "after"}, {"afterCount", 12}}},
       {"summary", "Last day of every month at 18:30"},
       {"runCount", 0},
       {"createdVia", "app"}});
}

// The profile members of a demo company beyond the list's: Papermill fully enriched (a register
// record, financials, a key contact, people found, social links), the others by their status.
void demo_company_profile(FakeWsCompany& co, std::int64_t now) {
  using nlohmann::json;
  // An alias into the company passed by the caller, so every assignment below writes directly to
  // its profile. The caller therefore has to run this function before it moves the company into
  // the workspace.
  json& p = co.profile;
  // Enrichment is dated three days back and the review below two days back, so the review follows
  // the enrichment it refers to.
  const std::string at = time::utc_ms_text(now - 3 * 24 * HOUR_MS);
  // Keyed by company id and built once, on the first call. Companies without an entry get no
  // "categories" member at all, which is different from an empty one. The "top" list of each entry
  // is a choice among its scores: the joinery has a 20 for ecommerce that is left out of its top
  // list.
  static const std::map<std::string, json> categories = {
      {"co-papermill",
       {{"top", {"media", "manufacturing", "services"}},
        {"scores", {{"media", 72}, {"manufacturing", 55}, {"services", 40}}},
        {"source", "ai"}}},
      {"co-lindqvist",
       {{"top", {"manufacturing"}}, {"scores", {{"manufacturing", 80}, {"ecommerce", 20}}}, {"source", "auto"}}},
      {"co-heronlane", {{"top", {"ecommerce"}}, {"scores", {{"ecommerce", 35}}}, {"source", "auto"}}},
      {"co-millbrook", {{"top", {"health"}}, {"scores", {{"health", 90}, {"services", 25}}}, {"source", "person"}}},
  };
  // Uses find and not operator[], which would insert an entry for an unknown id and cannot be used
  // on a const map. The value is copied, so the shared table stays as it is.
  if (const auto it = categories.find(co.id); it != categories.end()) p["categories"] = it->second;
  // The two companies with this status, co-terncoast and co-marsh, are also absent from the
  // category table, so their profile leaves here exactly as it came in.
  if (co.status == "not_enriched") return;
  p["enrichState"] = "done";
  p["enrichStep"] = 3;
  p["enrichedAt"] = at;
  p["enrichProvider"] = "claude";
  p["enrichModel"] = "sonnet";
  // The sparse result: the run is marked done, yet it read a single page and filled one field. It
  // lists "what", "tech" and "founded" as missing, and seed_demo_workspace leaves the matching
  // fields of this company unset through its `thin` flag. Change both places together, or the
  // profile will claim a gap that is not there.
  if (co.id == "co-heronlane") {
    p["enrichResult"] = {{"mode", "agent"},
                         {"filled", 1},
                         {"pages", 1},
                         {"missing", {"what", "tech", "founded"}},
                         {"logo", {{"outcome", "none"}}}};
    return;
  }
  // Spelled with json::array so that the outer value is a list whatever its elements look like. A
  // plain braced list of two-element lists that begin with strings would be taken for an object.
  p["tech"] = json::array({{{"group", "Website"}, {"items", {"WordPress", "WooCommerce", "Cloudflare"}}},
                           {{"group", "Marketing"}, {"items", {"Newsletter"}}}});
  p["techSource"] = "enrichment";
  p["operate"] = "Orders come in through the website and by phone; a small team runs production.";
  p["businessModel"] = "B2B and B2C";
  p["markets"] = "norland and its neighbours";
  p["languages"] = "English, Norlandic";
  p["signals"] = {"B2C", "Hiring"};
  p["talkingPoints"] = {"Opened a second site last spring", "Sends a printed newsletter to customers"};
  // Needs the exact status "enriched", so the dental practice, which still needs review, reaches
  // this point but gets no review date.
  if (co.status == "enriched") p["reviewedAt"] = time::utc_ms_text(now - 2 * 24 * HOUR_MS);
  // These counts describe data set elsewhere in this function: two social links are added just
  // below, and co-papermill's three people match its "peopleFound" list. The empty list is written
  // as json::array() because empty braces would produce null, and a reader that expects a list
  // would meet a different type.
  p["enrichResult"] = {{"mode", "agent"},
                       {"filled", 12},
                       {"pages", 6},
                       {"missing", json::array()},
                       {"logo", {{"outcome", "none"}}},
                       {"people", {{"found", co.id == "co-papermill" ? 3 : 0}}},
                       {"social", {{"found", 2}, {"added", 2}, {"moved", 0}}}};
  // Takes the domain up to its first dot, so "lindqvist-joinery.test" gives "lindqvist-joinery". A
  // domain without a dot would be used whole, since substr accepts npos as a length. The slug then
  // forms both profile addresses and both handles, the second with an @ in front.
  const std::string slug = co.domain.substr(0, co.domain.find('.'));
  p["socialLinks"] = json::array({{{"network", "linkedin"},
                                   {"url", "https://www.linkedin.com/company/" + slug},
                                   {"handle", slug},
                                   {"primary", true},
                                   {"source", "enrichment"},
                                   {"foundOn", co.domain + "/about"}},
                                  {{"network", "instagram"},
                                   {"url", "https://www.instagram.com/" + slug},
                                   {"handle", "@" + slug},
                                   {"primary", true},
                                   {"source", "enrichment"}}});
  // From here on the data belongs to one company. The joinery and the dental practice stop with
  // technology, markets and social links, and their result reports zero people found, in line with
  // the missing list.
  if (co.id != "co-papermill") return;
  p["projects"] =
      json::array({{{"name", "Harwick Almanac"}, {"desc", "A yearly printed guide to the town"}, {"year", "2024"}}});
  p["customFields"] = json::array({{{"key", "Account manager"}, {"value", "Ada"}}});
  // Three entries of different completeness, so a view has to cope with absent members: the first
  // has an address, a role and a source page, the second has no source page, and the third has
  // just a phone number, with neither address nor role. The ids must be distinct within the list.
  p["peopleFound"] = json::array({{{"id", "pf-pm-1"},
                                   {"name", "Iris Vale"},
                                   {"email", "iris@papermill.test"},
                                   {"role", "Managing director"},
                                   {"status", "new"},
                                   {"source", "page"},
                                   {"sourceUrl", "https://papermill.test/team"}},
                                  {{"id", "pf-pm-2"},
                                   {"name", "Owen Brandt"},
                                   {"email", "owen@papermill.test"},
                                   {"role", "Print lead"},
                                   {"status", "new"},
                                   {"source", "research"}},
                                  {{"id", "pf-pm-3"},
                                   {"name", "Studio line"},
                                   {"phone", "+47 555 01 99"},
                                   {"status", "new"},
                                   {"source", "chat"}}});
  // The parts repeat the same facts and should change together. The top contact is also the first
  // entry of "people" and of "peopleFound", and the 18 employees in the register record appear
  // again under "financials". Lists with a single entry are wrapped in json::array so they keep
  // the shape they would have with several.
  p["research"] = {
      {"topContact",
       {{"person",
         {{"name", "Iris Vale"},
          {"title", "Managing director"},
          {"source", {{"label", "Team page"}, {"url", "https://papermill.test/team"}}}}},
        {"email",
         {{"address", "iris@papermill.test"}, {"confidence", "found"}, {"why", "Published on the team page."}}}}},
      {"people", json::array({{{"name", "Iris Vale"}, {"title", "Managing director"}},
                              {{"name", "Owen Brandt"}, {"title", "Print lead"}}})},
      {"registries", json::array({{{"registry", "Norland Business Register"},
                                   {"country", "NL"},
                                   {"record",
                                    {{"name", "Papermill Print Co. Ltd"},
                                     {"registryId", "NB-448120"},
                                     {"legalForm", "Private limited company"},
                                     {"status", "Active"},
                                     {"activity", "Printing"},
                                     {"employees", 18},
                                     {"city", "Harwick"},
                                     {"registeredOn", "1994-05-02"}}},
                                   {"note", "Matched by name and town."},
                                   {"searchUrl", "https://register.example/search?q=papermill"},
                                   {"candidates", json::array({{{"name", "Papermill Holdings"},
                                                                {"registryId", "NB-448121"},
                                                                {"status", "Dissolved"},
                                                                {"city", "Sundby"}}})}}})},
      {"financials", json::array({{{"label", "Revenue"}, {"year", 2025}, {"amount", 2500000}, {"currency", "EUR"}},
                                  {{"label", "Employees"}, {"year", 2025}, {"amount", 18}}})},
      {"sources", json::array({{{"label", "Website"}, {"detail", "6 pages read"}},
                               {{"label", "Business register"}, {"detail", "1 record"}}})},
      {"registryLinks",
       json::array({{{"label", "Norland Business Register"}, {"url", "https://register.example/search?q=papermill"}}})},
      {"company", {{"country", {{"name", "Norland"}, {"how", "from the imprint"}}}}}};
}

// The workspace of team@kestrelwing.test: three audiences, six companies and forty contacts, some
// of them working at one of the companies, with one of each kind of company link.
void seed_demo_workspace(FakeWorkspace& ws, std::int64_t now) {
  // The operator's sign-in address is the key for the workspace calls, and seed_demo registers the
  // operator under the same constant. Data added under another key would belong to another
  // workspace.
  const std::string op(DEMO_WORKSPACE);
  ws.set_info(op, {.name = "Kestrelwing Team",
                   .user_name = "Team Kestrelwing",
                   .role = "Owner",
                   .postal_address = "Kestrelwing Team, 12 Harbour Row, 4021 Harwick, Norland"});
  // Contacts refer to these ids as plain strings further down, so renaming an id here means
  // changing it in the contact loop and in the hand-written contacts as well.
  ws.add_audience(op, {.id = "au-customers", .name = "Customers", .color = "#2f7d5b"});
  ws.add_audience(op, {.id = "au-suppliers", .name = "Suppliers", .color = "#c06c36"});
  ws.add_audience(op, {.id = "au-newsletter", .name = "Newsletter", .color = "#4a6fa5"});
  // A flat literal type made of pointers, which lets the table below be constexpr; FakeWsCompany
  // itself is then built from a row at run time.
  struct Company {
    const char* id;
    const char* name;
    const char* domain;
    const char* mono;
    const char* color;
    const char* category;
    const char* city;
    const char* status;
  };
  // The position of a row matters twice. The loop below derives team size and founding year from
  // it, and the contact loop picks companies by index with a fixed modulus of 6. A seventh row
  // would get no contacts until that modulus changes, and removing a row would make the index run
  // past the end.
  static constexpr Company companies[] = {
      {"co-papermill", "Papermill Print Co.", "papermill.test", "PP", "#7b5ea7", "Printing", "Harwick", "enriched"},
      {"co-lindqvist", "Lindqvist Joinery", "lindqvist-joinery.test", "LJ", "#6d6d6d", "Furniture", "Sundby",
       "enriched"},
      {"co-heronlane", "Heron Lane Bakery", "heronlanebakery.test", "HL", "#b0703c", "Food", "Harwick", "needs_review"},
      {"co-terncoast", "Terncoast Travel", "terncoast-travel.test", "TT", "#1f7a99", "Travel", "Port Elden",
       "not_enriched"},
      {"co-millbrook", "Millbrook Dental", "millbrook-dental.test", "MD", "#5a8fd0", "Health", "Millbrook",
       "needs_review"},
      {"co-marsh", "Marsh Accounts", "marsh-accounts.test", "MA", "#7a7a3a", "Finance", "Harwick", "not_enriched"},
  };
  int n = 0;
  for (const Company& c : companies) {
    // Counts the companies that stay unfilled too, so figures depend on the place in the table.
    // The first row gets a team of 4 + 1 * 3 = 7 and the year 1990 + 1 * 4 = 1994; the fifth gets
    // 19 and 2010. The 1994 agrees with the registration year written into the first company's
    // register record, which is a reason to keep that row first.
    ++n;
    const std::string status = c.status;
    const bool thin = std::string_view(c.id) == "co-heronlane";
    // Decides whether description, team size and founding year get values. Two conditions clear
    // it: a company never enriched, and the bakery, whose enrichment found almost nothing. Of the
    // six rows the first, second and fifth are filled.
    const bool filled = status != "not_enriched" && !thin;
    // The conditional fields name std::optional<std::string> on one side because the two branches
    // of ?: need a common type, and a plain string and nullopt have none. An unset optional keeps
    // "unknown" apart from an empty text.
    FakeWsCompany company{.id = c.id,
                          .name = c.name,
                          .domain = c.domain,
                          .mono = c.mono,
                          .color = c.color,
                          .logo_url = std::nullopt,
                          .status = status,
                          .category = c.category,
                          .city = c.city,
                          .country = "Norland",
                          .what = filled ? std::optional<std::string>(std::string("A small ") + c.category +
                                                                      " business the team works with.")
                                         : std::nullopt,
                          .team_size = filled ? std::optional<std::string>(std::to_string(4 + n * 3)) : std::nullopt,
                          .founded = filled ? std::optional<std::string>(std::to_string(1990 + n * 4)) : std::nullopt,
                          .contact_email = std::string("hello@") + c.domain,
                          .contact_phone = std::nullopt,
                          .site_unreadable = std::string_view(c.id) == "co-marsh"};
    // Has to come before the next line, which moves the company away. The profile function reads
    // the id, status and domain, so those must already be set as well.
    demo_company_profile(company, now);
    ws.add_company(op, std::move(company));
  }
  // A company whose profile has no name yet: its people never get an opening line.
  ws.add_company(op, {.id = "co-nameless",
                      .name = "",
                      .domain = "northpier.test",
                      .mono = "NP",
                      .color = "#8a6d3b",
                      .logo_url = std::nullopt,
                      .status = "not_enriched"});
  // The tags reuse words that the companies carry: "Printing" is a company category and "B2C" one
  // of the signals from the profile, and in the next offer "Health" and "Travel" are categories
  // too.
  ws.add_offer(op, "Print-ready newsletters", "We turn your monthly news into a print-ready mailer in a day.",
               {"Printing", "Newsletter", "B2C"});
  ws.add_offer(op, "Booking reminders", "Automatic booking reminders that cut no-shows by a third.",
               {"Health", "Travel", "Booking"});
  // Twenty first names and two surnames give 40 different combinations, enough for the 36
  // generated contacts to have distinct names and so distinct addresses.
  static constexpr const char* first[] = {"Ada",   "Bruno", "Cora",  "Dmitri", "Elin",  "Farah", "Gus",
                                          "Hanna", "Ines",  "Jory",  "Kai",    "Lotte", "Milo",  "Nadia",
                                          "Otto",  "Pia",   "Quinn", "Rhea",   "Sven",  "Tove"};
  static constexpr const char* last[] = {"Lindgren", "Okoro"};
  static constexpr const char* roles[] = {"Owner", "Office manager", "Buyer", "Accountant"};
  // Generates 36 contacts, which together with the four written out below make forty. Everything
  // about a contact follows from its index, so each seeding yields the same people. The bound must
  // stay at or below 40, where last[i / 20] would leave its two-element array.
  for (int i = 0; i < 36; ++i) {
    // The first name cycles while the surname changes every twenty contacts: index 0 is "Ada
    // Lindgren", index 20 is "Ada Okoro" and index 35, the last one, is "Pia Okoro".
    const std::string name = std::string(first[i % 20]) + " " + last[i / 20];
    FakeWsContact contact{.id = "ct-demo-" + std::to_string(i + 1), .name = name};
    std::string local;
    // Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 becomes 'a' 0x61)
    // and leaves small letters alone, so "Ada Lindgren" becomes "ada.lindgren". It is no general
    // lower-casing: names with accents, digits' neighbours in ASCII such as '@', or other symbols
    // may come out as different bytes, so keep the name tables to plain letters.
    for (const char ch : name) local.push_back(ch == ' ' ? '.' : static_cast<char>(ch | 0x20));
    // Must be tested before the next branch, because 33 is also a multiple of 3 and would
    // otherwise be placed at the sixth company. This is the one contact of the company without a
    // name.
    if (i == 33) {
      contact.company_id = "co-nameless";
      contact.email = local + "@northpier.test";
      contact.role = roles[i % 4];
    } else if (i % 3 == 0) {
      // Every third contact goes to a company, and dividing by 3 first makes consecutive ones walk
      // through the table: indices 0, 3, 6, 9, 12 and 15 reach the six rows in order, and 18
      // starts again at the first. With 33 taken out, the first five companies get two of these
      // contacts and the sixth gets one.
      const Company& c = companies[(i / 3) % 6];
      contact.company_id = c.id;
      // The address uses the company's own domain, so the link given by company_id and the one
      // suggested by the domain agree for these contacts.
      contact.email = local + "@" + c.domain;
      contact.role = roles[i % 4];
    } else {
      contact.email = local + "@example.org";
    }
    // Picks indices 1, 6, 11 and so on up to 31. Adding 10 keeps the ending at two digits, from 11
    // to 41, so the numbers have equal length and do not repeat.
    if (i % 5 == 1) contact.phone = "+47 555 01 " + std::to_string(10 + i);
    // Two suppliers the service no longer writes to: one bounced (at Papermill), one unsubscribed.
    if (i == 18) contact.status = "bounced";
    // Index 3 sits at the second company, (3 / 3) % 6 = 1, as index 18 above sits at the first.
    // Both are multiples of 3, which is what makes them suppliers in the next line; another index
    // would move the contact to a different company or audience.
    if (i == 3) contact.status = "unsubscribed";
    // Splits the contacts between two audiences, so a contact is in exactly one of them, while the
    // next line adds those with an even index to the newsletter as well. Index 0 is therefore in
    // two audiences and index 1 in one.
    contact.audience_ids.push_back(i % 3 == 0 ? "au-suppliers" : "au-customers");
    if (i % 2 == 0) contact.audience_ids.push_back("au-newsletter");
    // Steps of 26 hours, more than a day, put each generated contact on its own UTC date, with the
    // time of day drifting by two hours. The newest is 26 hours old and the last 36 * 26 = 936
    // hours, or 39 days. The hand-written contacts below are between three and nine hours old and
    // so come out newest.
    contact.created_at = now - (i + 1) * 26 * HOUR_MS;
    ws.add_contact(op, std::move(contact));
  }
  // One of each way a contact meets a company, beside the domain matches above: a personal
  // address, one linked by hand, one unlinked by hand although its domain matches, and one that
  // enrichment found, held out of every audience.
  ws.add_contact(op, {.id = "ct-demo-personal",
                      .name = "Ulla Berg",
                      .email = "ulla.berg@homemail.test",
                      .audience_ids = {"au-customers"},
                      .created_at = now - 3 * HOUR_MS});
  // The address does not belong to the company's domain, so the link exists just because
  // company_id is given, and link_mode records that a person made it.
  ws.add_contact(op, {.id = "ct-demo-manual",
                      .name = "Viggo Strand",
                      .email = "viggo.strand@example.org",
                      .role = "Bookkeeper",
                      .audience_ids = {"au-suppliers"},
                      .company_id = "co-marsh",
                      .created_at = now - 5 * HOUR_MS,
                      .link_mode = "manual"});
  // The reverse case: the domain is that of co-papermill, but company_id is left unset and
  // link_mode says the link was taken away. Dropping the mode would make this contact look like
  // one that simply has not been matched yet.
  ws.add_contact(op, {.id = "ct-demo-removed",
                      .name = "Wilma Hart",
                      .email = "wilma.hart@papermill.test",
                      .audience_ids = {"au-newsletter"},
                      .created_at = now - 7 * HOUR_MS,
                      .link_mode = "removed"});
  // Has no audience_ids on purpose, as being held out means belonging to no audience. It is a
  // different state from an ordinary contact that happens to have an empty list, hence the
  // separate flag.
  ws.add_contact(op, {.id = "ct-demo-held",
                      .name = "Xander Holm",
                      .email = "xander.holm@papermill.test",
                      .role = "Founder",
                      .created_at = now - 9 * HOUR_MS,
                      .held_out = true});
}

// The demo workspace's e-mail sandboxes: "Signup flow" (inbound live) with an HTML welcome that
// holds an image and a link, and an unread text-only receipt; "Billing", empty and not live.
void seed_demo_sandboxes(FakeWorkspace& ws, std::int64_t now) {
  const std::string op(DEMO_WORKSPACE);
  // Keeps the id that add_sandbox returns and uses it for both trapped messages, so they follow
  // the sandbox even if the id were assigned by the store.
  const std::string signup = ws.add_sandbox(op, {.id = "sbx-signup",
                                                 .name = "Signup flow",
                                                 .project_label = "Next.js · staging",
                                                 .color = "#1795cf",
                                                 .inbound_live = true,
                                                 .inbox_address = "signup-flow@sandbox.kestrelwing.test"});
  // Sets neither inbound_live nor an inbox address and receives no trap call below, which gives
  // the empty state its example.
  ws.add_sandbox(op, {.id = "sbx-billing", .name = "Billing", .project_label = "Rails · CI", .color = "#7c5cff"});
  // The full example: HTML with an image from the workspace's own asset address, a link, a text
  // version, extra headers and a client address. It is marked read, in contrast to the receipt
  // that follows.
  ws.trap(op, signup,
          {.id = "trap-welcome",
           .subject = "Welcome to Papermill!",
           .from_name = "Papermill",
           .from_address = "hello@papermill.test",
           .to = {"ada@example.com"},
           .trapped_at = now - 3 * HOUR_MS,
           .body_html = "<h1>Welcome aboard, Ada</h1><p><img src=\"" + ws.asset_url("welcome.png") +
                        "\" alt=\"Papermill\" width=\"48\" height=\"48\"></p><p>Finish your profile at "
                        "<a href=\"https://papermill.test/start\">papermill.test/start</a>.</p>",
           .body_text = "Welcome aboard, Ada. Finish your profile at https://papermill.test/start",
           .transport = "smtp",
           .client_ip = "10.0.4.17",
           .headers = {{"Message-ID", "<welcome-1@papermill.test>"}, {"X-Mailer", "papermill-mailer 2.1"}},
           .read = true});
  // Leaves out body_html, from_name and client_ip, so a view has to fall back on the text and the
  // bare sender address. The age is 20 minutes, written out as 20 * 60 * 1000 = 1,200,000 ms,
  // which still fits an int before it is subtracted from the 64-bit time.
  ws.trap(op, signup,
          {.id = "trap-receipt",
           .subject = "Your receipt #1042",
           .from_address = "billing@papermill.test",
           .to = {"ada@example.com"},
           .trapped_at = now - 20 * 60 * 1000,
           .body_text = "Thanks for your order.\nTotal: 12.00 EUR",
           .transport = "smtp",
           .headers = {{"Message-ID", "<receipt-1042@papermill.test>"}}});
}

// The demo's enrichment agent keeps its default settings; the server has claude installed with two
// models and its own key for google_places.
void seed_demo_agent(FakeWorkspace& ws) {
  // default_model has to be the id of one of the listed models. The ids "claude" and "sonnet" are
  // also what demo_company_profile records as the provider and model of its finished runs, so
  // renaming one here leaves those profiles pointing at an entry that no longer exists.
  ws.set_server_providers({{.id = "claude",
                            .label = "Claude",
                            .installed = true,
                            .default_model = "sonnet",
                            .models = {{.id = "sonnet", .label = "Sonnet", .note = "balanced"},
                                       {.id = "opus", .label = "Opus", .note = "most capable"}}}});
  // Passes a flag and no key: the fake just needs to know that the server has one.
  ws.set_server_research_key("google_places", true);
}

// What the demo workspace sends personalised e-mail with: two more mailboxes (one archived, one
// that may not send) and its templates, a draft and two published ones whose HTML holds merge
// fields, the unsubscribe link and the postal address.
void seed_demo_personalized(FakeWorkspace& ws) {
  const std::string op(DEMO_WORKSPACE);
  // The two mailboxes are unusable as senders for different reasons: this one may send but is
  // archived, the next is current but lacks the right to send. Code that checks one of the two
  // properties alone would still accept the other mailbox.
  ws.add_mailbox(op, {.address = "old-shop@kestrelwing.test", .archived = true, .can_send = true});
  ws.add_mailbox(op, {.address = "noreply@kestrelwing.test", .archived = false, .can_send = false});
  const std::string footer =
      "<p style=\"color:#888;font-size:12px\">{{postal_address}} \u00b7 <a "
      "href=\"{{unsubscribe_url}}\">Unsubscribe</a></p>";
  // Uses fields of the contact, the company and the offer, each with a text after the bar for
  // recipients that lack it. Many generated contacts have neither role nor company, so for them a
  // sentence reads "as the person in charge at your company".
  ws.add_template(op, {.id = "tpl-demo-intro",
                       .name = "Intro for a new supplier",
                       .status = "published",
                       .subject = "Hello from Kestrelwing, {{contact.first_name|there}}",
                       .html = "<h1 style=\"font-size:20px\">Hi {{contact.first_name|there}},</h1>"
                               "<p>We are writing to you as {{contact.role|the person in charge}} at "
                               "<strong>{{company.name|your company}}</strong>.</p>"
                               "<p>{{offer.pitch|We would love to help.}}</p>" +
                               footer});
  ws.add_template(op, {.id = "tpl-demo-follow",
                       .name = "Spring catalogue follow-up",
                       .status = "published",
                       .subject = "Our spring catalogue for {{company.name|you}}",
                       .html = "<p>Hi {{contact.first_name|there}},</p><p>The spring catalogue is out, with a page "
                               "on what we can do for {{company.name|your team}} in {{company.city|your town}}.</p>" +
                               footer});
  // A draft that already carries the footer, so its unfinished state shows in the status and the
  // text and not in missing fields.
  ws.add_template(op, {.id = "tpl-demo-draft",
                       .name = "Autumn offer",
                       .status = "draft",
                       .subject = "Autumn at {{company.name|your place}}",
                       .html = "<p>Not finished yet.</p>" + footer});
}

// Messages of the reading view in full, as the service details them: remote images, failed sender
// checks, a mismatched link, the verdicts of attachments and a burst of one sender's mail.
void seed_reading_demo(FakeMail& mail, const std::string& mailbox, std::int64_t now) {
  using nlohmann::json;
  // Ages in the reading demo are minutes, while the similar helper of seed_files_demo takes hours.
  // The two look alike at the call, so an age copied from one to the other would be off by a
  // factor of 60.
  auto at = [&](std::int64_t minutes_ago) { return time::utc_ms_text(now - minutes_ago * 60'000); };
  // Supplies the members these messages have in common; the caller then adds a body, checks or
  // attachments and delivers the result. It returns an unread inbox message addressed to the demo
  // address. Strings are taken by value and moved into the JSON, so literals and temporaries both
  // work.
  auto message = [&](std::string id, std::string from, std::string name, std::string subject, std::int64_t ago) {
    return json{{"id", std::move(id)},
                {"folder", "inbox"},
                {"from", std::move(from)},
                {"fromName", std::move(name)},
                {"to", std::string(DEMO_ADDRESS)},
                {"subject", std::move(subject)},
                {"unread", true},
                {"starred", false},
                {"receivedAt", at(ago)}};
  };

  // Two newsletters of one sender that passes its checks, so "Always for" it holds for the next one
  // too; their pictures are served by the fake itself, so loading them needs no internet.
  auto picture = [&](const char* name) { return mail.templates().asset_url(name); };
  // Carries three pictures: two of visible size and one drawn at 1 x 1, the form a read-tracking
  // pixel takes. That gives the reader both kinds of remote image in one message.
  json news = message("demo-read-newsletter", "letters@heronlanebakery.test", "Heron Lane Bakery",
                      "This week at the bakery", 95);
  // Built from raw string literals, in which quotes need no escaping. Neighbouring literals are
  // joined by the compiler before the + operators run, so a piece that ends in src=" is completed
  // by the picture's address and the closing quote opens the following piece.
  news["bodyHtml"] =
      R"(<table width="600" style="font-family:Georgia,serif"><tr><td>)"
      R"(<img src=")" +
      picture("bakery-banner.svg") +
      R"(" width="600" alt="Fresh bread">)"
      R"(<h2 style="color:#b0703c">Rye is back</h2><p>Our dark rye returns on Saturday, with a seeded loaf beside it.)"
      R"(</p><p><img src=")" +
      picture("bakery-rye.svg") +
      R"(" width="280" alt="Rye">)"
      R"(<img src=")" +
      picture("bakery-open.png") +
      R"(" width="1" height="1"></p>)"
      R"(<p><a href="https://heronlanebakery.test/week">See the whole week</a></p></td></tr></table>)";
  news["bodyText"] = "Rye is back. Our dark rye returns on Saturday, with a seeded loaf beside it.";
  news["avatarColor"] = "#b0703c";
  // The three single results and the summary are stated separately, and nothing here derives one
  // from the others, so they have to be kept consistent by hand.
  news["authentication"] = {{"spf", "pass"}, {"dkim", "pass"}, {"dmarc", "pass"}, {"summary", "passed"}};
  mail.deliver_detail(mailbox, news);

  // Sixty minutes newer than the first newsletter (35 against 95 minutes ago) and with the same
  // sender address and passing checks. Those two have to stay identical for a choice made about
  // the sender on one message to apply to the other.
  json next_news = message("demo-read-newsletter-2", "letters@heronlanebakery.test", "Heron Lane Bakery",
                           "Next week at the bakery", 35);
  next_news["bodyHtml"] = R"(<table width="600" style="font-family:Georgia,serif;background:#fff8ee"><tr><td>)"
                          R"(<img src=")" +
                          picture("bakery-buns.svg") +
                          R"(" width="600" alt="Cardamom buns">)"
                          R"(<h2 style="color:#b0703c">Cardamom buns on Sunday</h2>)"
                          R"(<p>The first tray comes out at eight. Pre-orders close on Friday at noon.</p>)"
                          R"(<p><img src=")" +
                          picture("bakery-tray.svg") + R"(" width="280" alt="A tray of buns"></p></td></tr></table>)";
  next_news["bodyText"] = "Cardamom buns on Sunday. The first tray comes out at eight.";
  next_news["avatarColor"] = "#b0703c";
  next_news["authentication"] = {{"spf", "pass"}, {"dkim", "pass"}, {"dmarc", "pass"}, {"summary", "passed"}};
  mail.deliver_detail(mailbox, next_news);

  json bank =
      message("demo-read-dmarc", "billing@northbank-secure.test", "Northbank Billing", "Your account is on hold", 240);
  bank["bodyText"] = "Dear customer,\n\nConfirm your details within 24 hours to restore access.\n";
  // The failing counterpart: DMARC fails under a "reject" policy and the summary says failed,
  // while the spam check still passes. A view must therefore not take the spam result as the
  // overall verdict. The message is plain text, so there are no links or images to distract from
  // the sender check.
  bank["authentication"] = {{"spf", "softfail"}, {"dkim", "none"},          {"dmarc", "fail"},
                            {"spam", "pass"},    {"dmarcPolicy", "reject"}, {"summary", "failed"}};
  mail.deliver_detail(mailbox, bank);

  json phish = message("demo-read-phish", "security@northbank-alerts.test", "Security Team", "Unusual sign-in", 300);
  // The link's text names one host and its href leads to another. The finding below repeats the
  // href exactly, so the reader can find the link it speaks of; edit both together.
  phish["bodyHtml"] = R"(<p>We noticed a sign-in from a new device. Review it at )"
                      R"(<a href="https://northbank-login.example.net/verify">https://northbank.test/signin</a>.</p>)";
  // The verdict is written out as data and not computed from the body. "shown" and "target" hold
  // bare hosts, while "href" holds the whole address, and "total" has to equal the number of
  // findings in the list.
  phish["safety"] = {{"level", "warning"},
                     {"findings",
                      {{{"code", "link_text_mismatch"},
                        {"href", "https://northbank-login.example.net/verify"},
                        {"shown", "northbank.test"},
                        {"target", "northbank-login.example.net"}}}},
                     {"total", 1}};
  mail.deliver_detail(mailbox, phish);

  json invoice = message("demo-read-pdf", JOINERY.address, JOINERY.name, "Invoice for the display shelves", 420);
  invoice["bodyText"] = "Please find the invoice for the two display shelves attached.";
  // The part id ties three things together: this entry, its verdicts and the bytes handed over at
  // delivery under the same id. The verdicts are stated and not worked out from those bytes, which
  // are a short stub. Within them the figures have to agree: linkCount 2 for two links, and
  // rawIpLink true because the first link's host is a numeric address.
  invoice["attachments"] = {
      {{"id", "demo-part-invoice"},
       {"filename", "Invoice-0417.pdf"},
       {"contentType", "application/pdf"},
       {"sizeBytes", 48213},
       {"safety",
        {{"kind", "pdf"},
         {"examined", true},
         {"pages", 2},
         {"pagesRead", 2},
         {"linkCount", 2},
         {"links",
          {{{"href", "http://192.0.2.7/pay"}, {"host", "192.0.2.7"}},
           {{"href", "https://lindqvist-joinery.test/pay/0417"}, {"host", "lindqvist-joinery.test"}}}},
         {"rawIpLink", true}}},
       {"fileSafety", {{"kind", "file"}, {"examined", true}, {"detected", "pdf"}, {"extension", "pdf"}}}}};
  mail.deliver_detail(mailbox, invoice, {{"demo-part-invoice", "%PDF-1.4\n% demo invoice\n"}});

  json sheet = message("demo-read-csv", "reports@riverside-choir.test", CHOIR.name, "Rehearsal attendance", 600);
  sheet["bodyText"] = "The attendance sheet for this term is attached.";
  // Has "fileSafety" but no "safety" member, which the PDF above does have. The detected type is
  // "text" although the extension is "csv", and a reader should not treat that pair as a mismatch:
  // CSV has no signature of its own.
  sheet["attachments"] = {
      {{"id", "demo-part-csv"},
       {"filename", "attendance.csv"},
       {"contentType", "text/csv"},
       {"sizeBytes", 64},
       {"fileSafety", {{"kind", "file"}, {"examined", true}, {"detected", "text"}, {"extension", "csv"}}}}};
  mail.deliver_detail(mailbox, sheet, {{"demo-part-csv", "name,week 1,week 2\nGreta,yes,yes\nRufus,yes,no\n"}});

  json zip = message("demo-read-zip", "photos@example.net", "Holiday Photos", "Photos from the trip", 900);
  zip["bodyText"] = "Here are the photos, unzip and open them.";
  // The archive itself has an ordinary name and type; what matters lies one level down, in the
  // listing, where one of four entries ends in ".exe" behind a picture-like name. The warning has
  // to be drawn from the "archive" member, as the outer file gives no sign of it.
  zip["attachments"] = {
      {{"id", "demo-part-zip"},
       {"filename", "photos.zip"},
       {"contentType", "application/zip"},
       {"sizeBytes", 734003},
       {"fileSafety",
        {{"kind", "file"},
         {"examined", true},
         {"detected", "zip"},
         {"extension", "zip"},
         {"archive",
          {{"listed", true}, {"entries", 4}, {"runnable", "photos.jpg.exe"}, {"runnableKind", "windows_program"}}}}}}};
  // The blank after \x04 is needed. A hex escape takes in all hex digits that follow, so without
  // it the "de" of "demo" would become part of the escape.
  mail.deliver_detail(mailbox, zip, {{"demo-part-zip", "PK\x03\x04 demo archive"}});

  // Three notes from one sender within the hour: opening one shows and marks all three.
  json thread = {
      {"id", "demo-burst"}, {"subject", "Rota for the stall"}, {"messageCount", 3}, {"messages", json::array()}};
  const char* notes[] = {"I can take the first shift on Saturday.", "Actually, make that both shifts.",
                         "And I'll bring the float for the till."};
  // Fills the shared conversation first, oldest note first: 50 - i * 10 puts the three at 50, 40
  // and 30 minutes ago. messageCount above is fixed at 3, so the loop bound and the number of
  // notes have to follow it.
  for (int i = 0; i < 3; ++i) {
    thread["messages"].push_back({{"id", "demo-burst-" + std::to_string(i + 1)},
                                  {"direction", "inbound"},
                                  {"from", RUFUS.address},
                                  {"fromName", RUFUS.name},
                                  {"to", std::string(DEMO_ADDRESS)},
                                  {"subject", "Rota for the stall"},
                                  {"bodyText", notes[i]},
                                  {"occurredAt", at(50 - i * 10)},
                                  {"folder", "inbox"},
                                  {"avatarColor", RUFUS.color},
                                  {"unread", true}});
  }
  // A second loop is needed because each note carries a copy of the whole conversation. Delivering
  // inside the first loop would give the first note a thread of one message and the second a
  // thread of two.
  for (int i = 0; i < 3; ++i) {
    json note =
        message("demo-burst-" + std::to_string(i + 1), RUFUS.address, RUFUS.name, "Rota for the stall", 50 - i * 10);
    // Ids, times and texts come from the same expressions as in the loop above, so a note and its
    // entry in the conversation describe one message. If the id pattern changes in one loop alone,
    // a note can no longer be found in its own thread.
    note["threadId"] = "demo-burst";
    note["avatarColor"] = RUFUS.color;
    note["bodyText"] = notes[i];
    note["thread"] = thread;
    mail.deliver_detail(mailbox, note);
  }
}

// A message whose body shows a picture of its own (a part of the message, as the service addresses
// it), so the reader's part path is shown end to end. The part ids are the service's UUIDs.
constexpr std::string_view INLINE_PICTURE_MESSAGE = "5d0c1e7a-3b2f-4c8e-9a61-0f2b7d4e8c13";
// Has to be the same in three places below: the picture's path in the body, the attachment entry
// and the key of the delivered bytes.
constexpr std::string_view INLINE_PICTURE_PART = "a7e4c2d9-6f1b-4e3a-8c5d-2b9f0e7a1c46";

// Delivers one inbox message, 150 minutes old, whose picture comes from the message itself and not
// from an asset address as in the newsletters.
void seed_inline_picture_demo(FakeMail& mail, const std::string& mailbox, std::int64_t now) {
  // A 24 x 16 green PNG.
  static constexpr char PNG[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x18\x00\x00\x00\x10\x08\x02"
      "\x00\x00\x00\x83\x46\x28\xc2\x00\x00\x00\x1a\x49\x44\x41\x54\x78\xda\x63\xd0\xeb\x0e\xa7\x0a\x62\x18\x35"
      "\x68\xd4\xa0\x51\x83\x46\x0d\xa2\x0c\x01\x00\xbd\x8e\x98\x10\x62\xa3\x66\xc2\x00\x00\x00\x00\x49\x45\x4e"
      "\x44\xae\x42\x60\x82";
  // Copies the two ids into strings because the path below is assembled with +, which std::string
  // does not offer for a string_view before C++26.
  const std::string message(INLINE_PICTURE_MESSAGE), part(INLINE_PICTURE_PART);
  nlohmann::json sign{{"id", message},
                      {"folder", "inbox"},
                      {"from", ILSE.address},
                      {"fromName", ILSE.name},
                      {"to", std::string(DEMO_ADDRESS)},
                      {"subject", "The new sign for the allotment gate"},
                      {"unread", true},
                      {"starred", false},
                      {"avatarColor", ILSE.color},
                      {"receivedAt", time::utc_ms_text(now - 150 * 60'000)}};
  // The path has no host, so the reader has to resolve it against the service instead of fetching
  // it as a remote image. It is put together from the message id and the part id, in that order.
  sign["bodyHtml"] = "<p>Here is the colour we picked for the new gate sign:</p><p><img src=\"/v1/mailbox/messages/" +
                     message + "/parts/" + part + "\" alt=\"The sign's colour\" width=\"96\"></p><p>Ilse</p>";
  sign["bodyText"] = "Here is the colour we picked for the new gate sign.";
  // The size of 83 is the literal's length without its closing zero byte, the same count that is
  // passed on the next line. Update it if the picture changes.
  sign["attachments"] = {{{"id", part}, {"filename", "sign.png"}, {"contentType", "image/png"}, {"sizeBytes", 83}}};
  // The length is given explicitly because the picture contains zero bytes and a string built from
  // the pointer alone would end at the first one. The minus one drops the zero that the compiler
  // adds to a string literal.
  mail.deliver_detail(mailbox, sign, {{part, std::string(PNG, sizeof PNG - 1)}});
}

// Reads the file to its end without changing a byte: binary mode prevents line-end translation on
// Windows. A file that cannot be opened gives an empty string and no error, since the stream
// buffer then reports its end at once. Callers cannot tell a missing file from an empty one.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A committed workbook of the table reader's tests (two sheets), or nothing when the source tree
// is not there.
std::string demo_workbook(std::string_view name) {
#ifdef KW_DEMO_WORKBOOKS_DIR
  // Needs the build to define the macro as a quoted path. Without it the function still compiles
  // and returns an empty string, so the demo is seeded either way, just with attachments of zero
  // bytes.
  return file_text(std::string(KW_DEMO_WORKBOOKS_DIR) + "/" + std::string(name));
#else
  (void)name;
  // The same result as for a file that is missing from the directory, so seed_files_demo needs no
  // separate path for a build without the source tree.
  return {};
#endif
}

// A committed file of demo_files/ (its README says how each was made), or nothing without the tree.
std::string demo_file(std::string_view name) {
#ifdef KW_DEMO_FILES_DIR
  // Works like demo_workbook with a directory of its own, so one of the two can be present without
  // the other. The JPEG 2000 scan is read through here, and an empty result is passed on to
  // demo_scan_pdf as it is.
  return file_text(std::string(KW_DEMO_FILES_DIR) + "/" + std::string(name));
#else
  (void)name;
  return {};
#endif
}

}  // namespace

// Files of the files view: tables (a CSV with semicolons, a two-sheet XLSX, an ODS), a PDF, an
// image, a sent file whose name is not ASCII and a received program posing as a PDF.
void seed_files_demo(FakeMail& mail, const std::string& mailbox, std::int64_t now) {
  using nlohmann::json;
  // Like the helper of the reading demo, but the sender is a Person, the age is in hours and the
  // message starts out read. It does not copy the avatar colour, so a sender without one, such as
  // PRIZE, can be passed in.
  auto message = [&](std::string id, const Person& from, std::string subject, std::int64_t hours_ago) {
    return json{{"id", std::move(id)},
                {"folder", "inbox"},
                {"from", from.address},
                {"fromName", from.name},
                {"to", std::string(DEMO_ADDRESS)},
                {"subject", std::move(subject)},
                {"unread", false},
                {"starred", false},
                {"receivedAt", time::utc_ms_text(now - hours_ago * HOUR_MS)}};
  };
  // Describes one attachment. Most callers pass the size of the very string they deliver, so the
  // listed size matches the content, including 0 when a workbook could not be read.
  auto file = [](std::string id, std::string name, std::string type, std::size_t size) {
    return json{
        {"id", std::move(id)}, {"filename", std::move(name)}, {"contentType", std::move(type)}, {"sizeBytes", size}};
  };
  // Semicolons separate the columns because the amounts use a decimal comma: "412,50" has to
  // remain one cell. A reader that assumes commas would split each amount in two and get four
  // columns in the rows and still one in the header.
  const std::string csv = "Week;Takings;Volunteers\n1;412,50;6\n2;388,00;5\n3;455,20;7\n";
  const std::string xlsx = demo_workbook("book.xlsx");
  const std::string ods = demo_workbook("book.ods");
  json tables = message("demo-files-tables", ACCOUNTANT, "Stall takings and stock", 30);
  tables["bodyText"] = "The takings per week, the stock list and the rota are attached.";
  // One message with three table formats. The order here sets the order of the attachments; the
  // bytes are matched by id in the call below, so that second list could stand in another order.
  tables["attachments"] = {
      file(std::string(DEMO_FILE_CSV), "takings.csv", "text/csv", csv.size()),
      file(std::string(DEMO_FILE_XLSX), "stock.xlsx",
           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", xlsx.size()),
      file(std::string(DEMO_FILE_ODS), "rota.ods", "application/vnd.oasis.opendocument.spreadsheet", ods.size())};
  mail.deliver_detail(
      mailbox, tables,
      {{std::string(DEMO_FILE_CSV), csv}, {std::string(DEMO_FILE_XLSX), xlsx}, {std::string(DEMO_FILE_ODS), ods}});

  // A one-pixel PNG and a small PDF.
  static constexpr unsigned char PNG[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xd0, 0xaf, 0x8d, 0xfe, 0x0f, 0x00, 0x03, 0xed, 0x02, 0x07,
      0x74, 0x1b, 0x64, 0xa5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Uses the full sizeof, unlike the picture in seed_inline_picture_demo: this array is a list of
  // byte values and has no closing zero to drop. The bytes are unsigned because values above 0x7f
  // do not fit a signed char in a braced list, hence the cast. Both files below that need a PNG
  // share this string.
  const std::string png(reinterpret_cast<const char*>(PNG), sizeof PNG);
  const std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  json poster = message("demo-files-poster", FRAMER, "Poster for the spring fair", 52);
  poster["bodyText"] = "Here is the poster and the flyer for the fair.";
  poster["attachments"] = {file(std::string(DEMO_FILE_PNG), "poster.png", "image/png", png.size()),
                           file(std::string(DEMO_FILE_PDF), "flyer.pdf", "application/pdf", pdf.size())};
  mail.deliver_detail(mailbox, poster, {{std::string(DEMO_FILE_PNG), png}, {std::string(DEMO_FILE_PDF), pdf}});

  json sent = message("demo-files-sent", ME, "Harbour photo for the newsletter", 75);
  // The helper builds received mail, so a sent message has to turn it round: folder, sender and
  // recipient are overwritten before delivery. Leaving one of them out would give a message that
  // sits in "sent" but is still addressed to the demo mailbox.
  sent["folder"] = "sent";
  sent["from"] = std::string(DEMO_ADDRESS);
  sent["to"] = SAILING.address;
  sent["bodyText"] = "The photo from Saturday, for the newsletter.";
  // The name mixes Latin letters outside ASCII, a dash and Chinese characters, encoded as UTF-8 in
  // the source. Code that shortens, sorts or saves names has to work on characters here and not on
  // bytes.
  sent["attachments"] = {file(std::string(DEMO_FILE_PHOTO), "Ærøskøbing havn – 港口.png", "image/png", png.size())};
  mail.deliver_detail(mailbox, sent, {{std::string(DEMO_FILE_PHOTO), png}});

  // As with the ZIP stub, the blank ends the hex escape; without it \x90 would swallow the letters
  // "de" as further digits.
  const std::string program = "MZ\x90 demo program";
  json trick = message("demo-files-trick", PRIZE, "Your invoice is ready", 96);
  trick["bodyText"] = "Open the attached invoice to see what you owe.";
  json attached = file(std::string(DEMO_FILE_PROGRAM), "invoice.pdf.exe", "application/octet-stream", program.size());
  // Each flag matches something visible in the entry: the name ends in ".pdf.exe", so it has a
  // double extension, and the detected type is a program while the text of the message speaks of
  // an invoice. The flags are plain data, so another file name needs other flags.
  attached["fileSafety"] = {{"kind", "file"},
                            {"examined", true},
                            {"detected", "exe"},
                            {"extension", "exe"},
                            {"runnable", "windows_program"},
                            {"doubleExtension", true},
                            {"nameTrick", true},
                            {"typeMismatch", true}};
  trick["attachments"] = {attached};
  mail.deliver_detail(mailbox, trick, {{std::string(DEMO_FILE_PROGRAM), program}});

  // Each preview state: many pages with a huge one, a long text, a sound, an image only a JPEG
  // 2000 decoder reads, and a file too large to fetch.
  const std::string long_pdf = demo_long_pdf(DEMO_LONG_PDF_PAGES);
  // Hands the image's bytes on together with its width and height, which are written here by hand.
  // They have to match the committed scan, because this call has no other source for them.
  const std::string scan = demo_scan_pdf(demo_file("scan.jp2"), 420, 594);
  json report = message("demo-files-report", ACCOUNTANT, "Annual report and the receipt scan", 20);
  report["bodyText"] = "The club's annual report, and the scanned receipt for the new sails.";
  // The second file depends on a committed image, the first is generated entirely in memory.
  // Without the source tree the report still arrives in full and the scan's PDF has no picture
  // data in it.
  report["attachments"] = {
      file(std::string(DEMO_FILE_LONG_PDF), "annual-report.pdf", "application/pdf", long_pdf.size()),
      file(std::string(DEMO_FILE_SCAN), "receipt-scan.pdf", "application/pdf", scan.size())};
  mail.deliver_detail(mailbox, report,
                      {{std::string(DEMO_FILE_LONG_PDF), long_pdf}, {std::string(DEMO_FILE_SCAN), scan}});

  // Asks for an exact number of bytes, so a limit on how much of a text is shown can be tested at
  // a known size.
  const std::string log = demo_log(DEMO_LOG_BYTES);
  const std::string wav = demo_wav();
  json tablet = message("demo-files-tablet", RUFUS, "The stall tablet's sync log and its chime", 14);
  tablet["bodyText"] = "The tablet's log from the fair, and the chime it plays on a sale.";
  tablet["attachments"] = {file(std::string(DEMO_FILE_LOG), "tablet-sync.log", "text/plain", log.size()),
                           file(std::string(DEMO_FILE_WAV), "sale-chime.wav", "audio/wav", wav.size())};
  mail.deliver_detail(mailbox, tablet, {{std::string(DEMO_FILE_LOG), log}, {std::string(DEMO_FILE_WAV), wav}});

  json timelapse = message("demo-files-timelapse", FILMER, "Harbour time-lapse", 8);
  timelapse["bodyText"] = "The whole regatta day in one time-lapse.";
  // The size is a constant and not measured, since no such content exists in memory. It is given
  // twice, here and as "listedSize" on the next line, from the same constant.
  json video = file(std::string(DEMO_FILE_BIG), "regatta-timelapse.mov", "video/quicktime", DEMO_BIG_FILE_BYTES);
  video["listedSize"] = DEMO_BIG_FILE_BYTES;
  timelapse["attachments"] = {video};
  // Delivered without a map of bytes, unlike the other messages of this function: the file is
  // there to be listed and never to be read.
  mail.deliver_detail(mailbox, timelapse);
}

// Mail of the calendar: received and sent messages every few days over the last 60 days (so the
// current and the previous month both hold some), then older inbox mail that fills the inbox to
// whole pages of 50, the last row of the last page 95 days old, so a first sync's seeding pass stops
// exactly there; and, oldest in the inbox, a dozen read messages 100 to 200 days old that only a
// fetch of older mail brings. Run after everything else that lands in the inbox.
void seed_calendar_demo(FakeMail& mail, const std::string& mailbox, std::int64_t now) {
  constexpr std::int64_t DAY_MS = 24 * HOUR_MS;
  // `who` is the other party whichever way the message goes; the helper below decides from its
  // `outgoing` argument on which side to put them.
  struct Note {
    const Person* who;
    const char* subject;
    const char* body;
  };
  static const Note received[] = {
      {&ROWING, "Club news", "The boathouse is open again after the repairs; Saturday outings start at eight."},
      {&MARKET, "This week at the market", "Apples, cider and the cheese stall are back; the bread van comes at ten."},
      {&CINEMA, "The coming fortnight", "Two silent films with live piano, and a Sunday matinee for families."},
      {&ESME, "Walk on Sunday?", "The coast path again, if the weather holds. Meet at the bus stop at ten?"},
      {&OLUF, "Workshop rota", "Your turn to open the workshop comes round next week. Thanks!"},
  };
  static const Note sent[] = {
      {&ESME, "Re: Walk on Sunday?", "Count me in. I'll bring a flask."},
      {&OLUF, "Re: Workshop rota", "Happy to swap weeks if that helps anyone."},
      {&ROWING, "Membership renewal", "Please renew my membership for the coming year."},
  };
  // Turns a text into a message and delivers it. For outgoing mail the demo address becomes the
  // sender and `who` the recipient. The avatar colour is set for received mail alone, and only
  // when the person has one. `at` is an absolute time in milliseconds, unlike the ages used by the
  // JSON helpers.
  auto note = [&](const Note& n, const char* folder, bool outgoing, std::int64_t at, bool unread) {
    FakeMessage m;
    m.folder = folder;
    m.from = outgoing ? ME.address : n.who->address;
    m.from_name = outgoing ? ME.name : n.who->name;
    m.to = outgoing ? n.who->address : ME.address;
    m.subject = n.subject;
    m.body = n.body;
    m.unread = unread;
    m.received_at = at;
    if (!outgoing && n.who->color) m.avatar_color = n.who->color;
    mail.deliver(mailbox, std::move(m));
  };
  int k = 0;
  // Days 2, 5, 8 and so on to 59 give 20 messages, so the five texts come round four times. The
  // offset of up to eight hours varies the time of day and always points further into the past.
  // The first two, two and five days old, are unread.
  for (std::int64_t day = 2; day < 60; day += 3, ++k) {
    note(received[k % std::size(received)], "inbox", false, now - day * DAY_MS - (k % 9) * HOUR_MS, k < 2);
  }
  // The counter is shared with the loop above and has to start again, since it selects both the
  // text and the hour.
  k = 0;
  for (std::int64_t day = 4; day < 60; day += 6, ++k) {
    // Days 4 to 58 in steps of six, ten messages. Here the hours are added, which makes a message
    // up to four hours younger than its day; the nearest one is four days back, so none lands in
    // the future.
    note(sent[k % std::size(sent)], "sent", true, now - day * DAY_MS + (k % 5) * HOUR_MS, false);
  }

  // What the inbox listing holds now (snoozed mail is not listed), and how old its oldest row is.
  std::size_t listed = 0;
  // Starts at `now`, so with an empty inbox the filler would be spread over the whole span from
  // now to 95 days ago.
  std::int64_t oldest = now;
  for (const auto& m : mail.messages(mailbox, "inbox")) {
    // A snooze that has already run out counts as listed again, so the time is compared as well as
    // the presence of a value. Counting a hidden message would leave the last page one row short.
    if (m.snoozed_until && *m.snoozed_until > now) continue;
    ++listed;
    oldest = std::min(oldest, m.received_at);
  }
  // Rows needed to reach the next multiple of 50. With 65 listed, 65 % 50 is 15 and 35 are added,
  // for 100 in all. With exactly 50 or 100 listed the result is 50 and not 0, so at least one
  // filler row exists to carry the 95-day date, and the division below is never by less than 2.
  const std::size_t fill = 50 - listed % 50;
  // Divides the gap between the oldest listed row and the 95-day mark into equal steps. With the
  // oldest at 62.5 days and 35 rows to add, 32.5 days are 780 hours, and 780 / 36 gives about 21.7
  // hours per step. An inbox row older than 95 days would make the step negative and the filler
  // newer than that row, so no inbox mail older than that may be seeded before this point.
  const std::int64_t last = now - 95 * DAY_MS, step = (oldest - last) / static_cast<std::int64_t>(fill + 1);
  // The last row is set to `last` directly. Going by steps alone it would fall short, because the
  // span is divided by one more than the number of rows and the division also drops a remainder.
  // The other rows stay strictly between the two ends, so the filler sorts below what was already
  // listed.
  for (std::size_t i = 1; i <= fill; ++i) {
    note(received[i % std::size(received)], "inbox", false,
         i == fill ? last : oldest - static_cast<std::int64_t>(i) * step, false);
  }
  // Ages run from 100 to 100 + 11 * 9 = 199 days, all beyond the 95-day row. They come after the
  // page count was settled and are not part of it; adding them earlier would upset both the count
  // and the oldest time.
  for (int i = 0; i < 12; ++i) {
    note(received[static_cast<std::size_t>(i) % std::size(received)], "inbox", false, now - (100 + i * 9) * DAY_MS,
         false);
  }
}

// Entry point for the whole demo. The order below is partly fixed: the mailbox is registered
// before anything is stored under its id, labels are set before the messages that name them, and
// the calendar comes last. It appends and clears nothing, so it is meant to run once on fresh
// fakes.
void seed_demo(FakeMailboxes& boxes, FakeMail& mail) {
  const std::string mailbox(DEMO_MAILBOX_ID);
  boxes.add({.id = mailbox,
             .address = std::string(DEMO_ADDRESS),
             .password = std::string(DEMO_PASSWORD),
             .display_name = "Demo",
             .color = ""});
  // The address list connects the operator's sign-in to the demo mailbox; it has to contain the
  // address the mailbox was registered with just above.
  boxes.add_operator({.email = std::string(DEMO_WORKSPACE),
                      .password = std::string(DEMO_WORKSPACE_PASSWORD),
                      .code = "",
                      .addresses = {std::string(DEMO_ADDRESS)}});
  boxes.set_browser_operator(std::string(DEMO_WORKSPACE));

  // Two aliases, one of them switched off; the usage counts them with the domain's three inboxes.
  mail.add_alias(mailbox, {.id = "al-hello", .local_part = "hello", .address = "", .active = true});
  mail.add_alias(mailbox, {.id = "al-old-shop", .local_part = "shop", .address = "", .active = false});
  mail.set_can_manage(mailbox, true);
  // The number in use is written by hand: two aliases, counting the one that is switched off, and
  // three inboxes make 5. Adding an alias or an inbox means raising it here as well.
  mail.set_usage(mailbox, FakeUsage{.domain = "kestrelwing.test", .used = 5, .max = 10});

  // The domain's inboxes: the demo mailbox itself, jobs@ (a mailbox that signs in by itself) and
  // the catch-all hello@.
  mail.add_inbox(mailbox, {.id = "ib-demo",
                           .address = std::string(DEMO_ADDRESS),
                           .display_name = "Demo",
                           .login_enabled = true,
                           .catch_all = false,
                           .is_me = true});
  // Listed here as an inbox of the domain and registered again below as a mailbox with its own
  // password. Id and address have to be equal in both places.
  mail.add_inbox(mailbox, {.id = "ib-jobs",
                           .address = std::string(DEMO_JOBS_ADDRESS),
                           .display_name = "Jobs",
                           .login_enabled = true,
                           .catch_all = false,
                           .is_me = false});
  // The one inbox without sign-in, so it has no matching entry in `boxes`. Its address is that of
  // the "hello" alias added above, and its missing display name is an unset optional and not an
  // empty text.
  mail.add_inbox(mailbox, {.id = "ib-hello",
                           .address = "hello@kestrelwing.test",
                           .display_name = std::nullopt,
                           .login_enabled = false,
                           .catch_all = true,
                           .is_me = false});
  boxes.add({.id = "ib-jobs",
             .address = std::string(DEMO_JOBS_ADDRESS),
             .password = std::string(DEMO_JOBS_PASSWORD),
             .display_name = "Jobs",
             .color = ""});

  // The names are what the message table refers to, so "Work" and "Family" have to be spelled as
  // they are there; the ids are not used by the table.
  mail.set_label(mailbox, {.id = "lbl-work", .name = "Work", .color = "#2f7d5b"});
  mail.set_label(mailbox, {.id = "lbl-family", .name = "Family", .color = "#b5529a"});

  // Read once and passed down. Separate clock readings in the helpers could fall on either side of
  // midnight or of the Monday run and make times disagree with each other.
  const std::int64_t now = time::now_ms();
  seed_demo_workspace(mail.workspace(), now);
  seed_demo_sandboxes(mail.workspace(), now);
  seed_demo_agent(mail.workspace());
  seed_demo_personalized(mail.workspace());
  // Copies each row into a fresh message. The fields that may be null (thread, label, colour,
  // attachment) are tested first, because a std::string cannot be made from a null pointer; when
  // they are null the message keeps its default. Folder, sender, recipient, subject and body are
  // used untested, so a row must always give them.
  for (const Seeded& s : demo_messages()) {
    FakeMessage m;
    m.folder = s.folder;
    m.from = s.from->address;
    m.from_name = s.from->name;
    m.to = s.to->address;
    m.subject = s.subject;
    m.body = s.body;
    m.unread = s.unread;
    m.starred = s.starred;
    m.received_at = now - s.hours_ago * HOUR_MS;
    if (s.thread) m.thread_id = s.thread;
    if (s.label) m.label = s.label;
    if (s.from->color) m.avatar_color = s.from->color;
    // The content is a short text made from the file name, for instance "demo attachment:
    // receipt.pdf", whatever the declared type. Attachments that a viewer has to open come from
    // seed_files_demo, which delivers real bytes.
    if (s.attachment) {
      m.attachments.push_back({.id = "",
                               .filename = s.attachment,
                               .content_type = s.attachment_type,
                               .content = std::string("demo attachment: ") + s.attachment});
    }
    mail.deliver(mailbox, std::move(m));
  }

  // A send the service holds for two days from now: the scheduled view shows it, and cancelling
  // it leaves it in drafts.
  FakeMessage scheduled;
  // A scheduled send is a draft with a send time: it lies in "drafts" from the start, so clearing
  // the time is enough to leave an ordinary draft behind.
  scheduled.folder = "drafts";
  scheduled.from = std::string(DEMO_ADDRESS);
  scheduled.from_name = "Demo";
  scheduled.to = JONAS.address;
  scheduled.subject = "Agenda for Thursday";
  scheduled.body = "Morning, here is the agenda for Thursday: the spring orders, the new shelves and the rota.";
  scheduled.unread = false;
  scheduled.received_at = now - HOUR_MS;
  // Set from the same `now` as everything else, two days ahead, while received_at lies an hour
  // back and records when it was written.
  scheduled.scheduled_at = now + 48 * HOUR_MS;
  mail.deliver(mailbox, std::move(scheduled));

  // A draft started on another device, which the drafts view can continue here.
  FakeMessage draft;
  // Differs from the message above by having no scheduled_at, which is what keeps it out of the
  // scheduled view.
  draft.folder = "drafts";
  draft.from = std::string(DEMO_ADDRESS);
  draft.from_name = "Demo";
  draft.to = JONAS.address;
  draft.subject = "Shelf measurements";
  draft.body = "Hi Jonas \u2014 the new shelves need 180 cm by 40 cm; could you check the back wall before Friday?";
  draft.unread = false;
  draft.received_at = now - 3 * HOUR_MS;
  mail.deliver(mailbox, std::move(draft));

  seed_reading_demo(mail, mailbox, now);
  seed_files_demo(mail, mailbox, now);
  seed_inline_picture_demo(mail, mailbox, now);
  seed_demo_templates(mail, now);
  // Reads the inbox back from `mail` and fills it up to whole pages, so anything delivered to the
  // inbox after it would break the page boundary. Add new seeding steps above this line.
  seed_calendar_demo(mail, mailbox, now);
}

// Delivers one message to the demo mailbox and returns what deliver returns, so a caller can refer
// to the new message. Folder, time and unread state are not set here and keep the defaults of
// FakeMessage. It needs seed_demo to have registered the mailbox under the same id.
std::string deliver_demo(FakeMail& mail, int n) {
  static constexpr std::string_view senders[][2] = {
      {"Ivo Marsh", "ivo@marshfield.test"},
      {"Lena Ortiz", "lena@ortiz-studio.test"},
      {"Sam Okafor", "sam@okafor.test"},
  };
  // The remainder picks the sender, so n = 4 gives 4 % 3 = 1, the second one, with the subject
  // "Live note 4". Converting to an unsigned type first keeps the index within the table even for
  // a negative n, where % on an int could give a negative result.
  const auto& who = senders[static_cast<std::size_t>(n) % std::size(senders)];
  FakeMessage m;
  m.from_name = std::string(who[0]);
  m.from = std::string(who[1]);
  m.to = std::string(DEMO_ADDRESS);
  m.subject = "Live note " + std::to_string(n);
  m.body = "This message arrived while the app was open (number " + std::to_string(n) + ").";
  return mail.deliver(std::string(DEMO_MAILBOX_ID), std::move(m));
}

}  // namespace kw::test
