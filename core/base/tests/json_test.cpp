/*
 * Checks the JSON reader in two layers. The parse tests hold both ways of treating repeated names
 * against the library's own parser, then test the limits on depth and on the number of values. The
 * record tests parse a text with repeats noted and read it into a small struct under different
 * rules, comparing the result as one short string. Repeats are noted by marks stored inside the
 * parsed objects, so some tests strip them before comparing.
 */
#include "kw_base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kw::json {
namespace {

using nlohmann::json;

// The value without the marks of repeated names. The mark's name is the only one that is not
// UTF-8, since the parser admits no other.
json without_marks(json value) {
  // Marks can sit in any object at any depth, so the walk goes through members and array elements
  // alike. erase returns the next iterator, which is why only the other branch steps forward.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (!it.key().empty() && static_cast<unsigned char>(it.key()[0]) == 0xff) {
        it = value.erase(it);
      } else {
        *it = without_marks(std::move(*it));
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) element = without_marks(std::move(element));
  }
  return value;
}

std::string outcome(const std::expected<json, std::string>& parsed) {
  return parsed ? parsed->dump() : "error: " + parsed.error();
}

// What the library's own parser makes of a text, in the same form.
std::string library_outcome(const std::string& text) {
  try {
    return json::parse(text).dump();
  } catch (const json::exception& e) {
    const std::string what = e.what();
    // The library begins its texts with a bracketed exception name and number. Everything up to
    // and including "] " is dropped, leaving the part that parse() is expected to return.
    return "error: " + what.substr(what.find("] ") + 2);
  }
}

TEST(JsonParse, BothWaysGiveTheLibrarysValueAndErrorTexts) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":[true,null,-2,18446744073709551615,1.5,"x\u00e9"],"c":{"d":{}}})",
      R"([[],[{}],{"":""}])",
      " \"text\" ",
      "12",
      "-0",
      "1e999",
      R"({"a":1,"a":{"b":2,"b":[1]},"c":[{"k":1,"k":2}]})",
      "",
      "<html>",
      "{",
      "[1,2",
      R"({"a":1} x)",
      R"({"a" 1})",
      "\"\xff\"",
      R"("\ud800")",
      "[1,]",
      "nul",
  };
  // The library's answer is computed at run time, not written down, so these cases follow its
  // behaviour for values and errors alike. The fixed texts after the loop pin the wording itself.
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto plain = parse(text);
    const auto noted = parse(text, Repeats::Noted);
    EXPECT_EQ(outcome(plain), library_outcome(text));
    // Marks are stripped only from a value; an error is passed on as it is, since there is nothing
    // to strip.
    EXPECT_EQ(outcome(noted ? std::expected<json, std::string>(without_marks(*noted)) : noted), outcome(plain));
    if (!plain) {
      EXPECT_EQ(plain.error().find("[json.exception"), std::string::npos) << plain.error();
    }
  }
  EXPECT_EQ(parse("<html>").error(),
            "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'");
  EXPECT_EQ(parse(R"({"a":1} x)", Repeats::Noted).error(),
            "parse error at line 1, column 9: syntax error while parsing value - invalid literal; last read: "
            "'1} x'; expected end of input");
}

TEST(JsonParse, RepeatedNamesAreNotedPerObject) {
  // Repeats are kept for each object separately: "k" appears in both rows of "b" but is repeated
  // only in the second. The first "c" has a repeated "y", yet that whole value is replaced by the
  // second "c", so only the root may report a repeat for it.
  const auto noted = parse(R"({"a":{"x":1,"x":2,"x":3},"b":[{"k":1},{"k":{"z":1,"z":2},"k":4}],
                              "c":{"y":1,"y":2},"c":{"w":0},"d":null})",
                           Repeats::Noted);
  ASSERT_TRUE(noted) << noted.error();
  const json& v = *noted;
  struct Case {
    const char* where;
    // These are references into the parsed value, so it has to outlive the table.
    const json& object;
    const char* name;
    bool repeated;
  };
  const Case cases[] = {
      {"root a", v, "a", false},
      {"root c", v, "c", true},
      {"root absent", v, "e", false},
      {"null member", v, "d", false},
      {"a.x three times", v["a"], "x", true},
      {"first row", v["b"][0], "k", false},
      {"second row", v["b"][1], "k", true},
  };
  for (const auto& c : cases) EXPECT_EQ(repeated(c.object, c.name), c.repeated) << c.where;
  // Noting repeats does not change which value is kept: the last one still wins.
  EXPECT_EQ(v["a"]["x"], 3);
  EXPECT_EQ(v["b"][1]["k"], 4);
  EXPECT_EQ(v["c"], json({{"w", 0}})) << "an overwritten value takes its marks with it";

  // Not noted, not an object, or a look-alike name from the text: never repeated.
  const auto plain = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, json({{"a", 2}}));
  EXPECT_FALSE(repeated(*plain, "a"));
  EXPECT_FALSE(repeated(json::array({1, 1}), "a"));
  const auto look_alike = parse(R"({"\u00ff repeated":{"a":true},"a":1})", Repeats::Noted);
  ASSERT_TRUE(look_alike);
  EXPECT_FALSE(repeated(*look_alike, "a"));
  EXPECT_FALSE(parse("{\"\xff repeated\":{\"a\":true},\"a\":1}", Repeats::Noted));
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  // The size is known beforehand, so the very deep cases are built without repeated growth.
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingIsBoundedAtTheLimitInBothWays) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Arrays and objects count alike towards the limit of 256. 128 pairs of "[{" reach it exactly,
  // and the innermost "[]" of the next case is level 257. The unclosed case must report the depth
  // and not the missing brackets, which shows that parsing stops at the limit and does not read to
  // the end first.
  const Case cases[] = {
      {"arrays at the limit", nested(MAX_DEPTH, "[", "1", "]"), true},
      {"objects at the limit", nested(MAX_DEPTH, "{\"a\":", "1", "}"), true},
      {"mixed at the limit", nested(MAX_DEPTH / 2, "[{\"k\":", "0", "}]"), true},
      {"mixed one more", nested(MAX_DEPTH / 2, "[{\"k\":", "[]", "}]"), false},
      {"one array more", nested(MAX_DEPTH + 1, "[", "", "]"), false},
      {"one object more", nested(MAX_DEPTH, "{\"a\":", "{}", "}"), false},
      // An error body of about 120 KB, nested 60,000 deep.
      {"hostile error body", "{\"error\":{\"code\":\"x\",\"detail\":" + nested(60'000, "[", "", "]") + "}}", false},
      {"deep but unclosed", nested(100'000, "[", "", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Repeats repeats : {Repeats::LastWins, Repeats::Noted}) {
      auto parsed = parse(c.text, repeats);
      ASSERT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : parsed.error());
      if (!parsed) {
        EXPECT_EQ(parsed.error(), "nesting deeper than 256 levels");
        continue;
      }
      // Everything that recurses runs on the deepest accepted value.
      const json copy = *parsed;
      // Copying, comparing, dumping and destroying a value all recurse once per level, so the
      // limit has to leave enough stack for them too. The inputs have no spaces, so the dump must
      // equal the text.
      EXPECT_EQ(copy, *parsed);
      EXPECT_EQ(copy.dump(), c.text);
    }
  }
}

// A small record with one member of each rule: required, defaulted, optional, lenient.
struct Inner {
  std::uint32_t n = 0;
  static Read<Inner> deserialize(const json& value) {
    static constexpr Field<Inner> fields[] = {field<&Inner::n>("n")};
    // Inner has its own deserialize, which lets it be a member of another record. Its order is
    // fixed here, whatever rules the outer record is read with.
    return read_record<Inner>(value, "struct Inner", fields, Order::Declared);
  }
  bool operator==(const Inner&) const = default;
};

struct Probe {
  std::string id;
  // The default of 7 is unlike any size in the cases, so a 7 in the output means that the member
  // was absent.
  std::uint64_t size = 7;
  std::optional<time::UtcInstant> at;
  std::optional<Inner> inner;
};

// The order of this table matters: when a record is given as an array, element 0 is id, element 1
// size, and so on.
constexpr Field<Probe> PROBE[] = {
    field<&Probe::id>("id"),
    field<&Probe::size>("size", Absent::Default),
    field<&Probe::at>("at"),
    lenient<&Probe::inner>("inner"),
};

std::string probe(std::string_view text, Rules rules) {
  auto parsed = parse(text, Repeats::Noted);
  if (!parsed) return "parse: " + parsed.error();
  auto read = read_record<Probe>(*parsed, "struct Probe", PROBE, rules);
  if (!read) return read.error();
  // The parts are id, size, time in milliseconds and inner n. An absent optional shows as -1,
  // which no n can be, since it is unsigned.
  return fmt::format("{}/{}/{}/{}", read->id, read->size, read->at ? read->at->unix_ms() : -1,
                     read->inner ? static_cast<std::int64_t>(read->inner->n) : -1);
}

// A bound on the values a parse holds counts every scalar, array and object, members' values
// included (names are not values), and stops at the first one past it, in both ways.
TEST(JsonParse, TheValuesAParseHoldsAreBoundedWhenAsked) {
  struct Case {
    const char* text;
    std::size_t values;
  };
  // The container counts as well as what it holds: "[1,2,3]" is one array and three numbers, so 4.
  // The object with "a" and "b" is 5: itself, 1, the array, true and null.
  const Case cases[] = {
      {"1", 1}, {"[]", 1}, {"[1,2,3]", 4}, {R"({"a":1,"b":[true,null]})", 5}, {R"({"a":{"a":{}}})", 3},
  };
  for (const auto& c : cases) {
    for (const auto repeats : {Repeats::LastWins, Repeats::Noted}) {
      EXPECT_TRUE(parse(c.text, repeats, c.values)) << c.text;
      // One less than the exact count must fail, which pins the bound from both sides. For "1" and
      // "[]" this makes the bound 0, which therefore means no values at all and not "no limit".
      auto refused = parse(c.text, repeats, c.values - 1);
      ASSERT_FALSE(refused) << c.text;
      EXPECT_EQ(refused.error(), fmt::format("more than {} JSON values", c.values - 1));
    }
  }
  EXPECT_TRUE(parse("[1,2,3]"));  // no bound unless asked
}

TEST(JsonRecords, RulesDecideRepeatsArraysAndLenientMembers) {
  // Each set of rules loosens one more thing than the one before: first repeated names are
  // accepted, then arrays in place of objects.
  const Rules strict{Order::Declared};
  const Rules last_wins{Order::Declared, Repeated::LastWins};
  const Rules arrays{Order::Declared, Repeated::LastWins, Arrays::Positional};
  struct Case {
    std::string text;
    Rules rules;
    std::string expected;
  };
  // A repeated name is refused only if the record knows it, so "x" twice passes. Null does not
  // count as absent for size. The time 02:00:01.5 at +02:00 is 1.5 seconds after the epoch, so
  // 1500. An inner n of 4294967296 is one too large for 32 bits, and the lenient member becomes
  // absent where a plain one would fail the record. In an array, missing trailing elements take
  // their defaults, and a wrong type in the first element is reported before the excess length.
  const std::vector<Case> cases = {
      {R"({"id":"a","id":"b"})", strict, "duplicate field `id`"},
      {R"({"id":"a","id":"b"})", last_wins, "b/7/-1/-1"},
      {R"({"id":"a","x":1,"x":2})", strict, "a/7/-1/-1"},
      {R"({"id":"a","size":18446744073709551615})", strict, "a/18446744073709551615/-1/-1"},
      {R"({"id":"a","size":-1})", strict, "invalid value: found an integer out of range, expected u64"},
      {R"({"id":"a","size":null})", strict, "invalid type: found null, expected u64"},
      {R"({"id":"a","at":"1970-01-01T02:00:01.5+02:00"})", strict, "a/7/1500/-1"},
      {R"({"id":"a","at":1})", strict,
       "invalid type: found an integer, expected an RFC 3339 formatted date and time string"},
      {R"({"id":"a","inner":{"n":4294967295}})", strict, "a/7/-1/4294967295"},
      {R"({"id":"a","inner":{"n":4294967296}})", strict, "a/7/-1/-1"},
      {R"({"id":"a","inner":"text"})", strict, "a/7/-1/-1"},
      {R"({"size":1,"inner":null})", strict, "missing field `id`"},
      {R"(["a"])", strict, "invalid type: found a sequence, expected struct Probe"},
      {R"(["a"])", arrays, "a/7/-1/-1"},
      {R"(["a",3,null,{"n":2}])", arrays, "a/3/-1/2"},
      {R"([])", arrays, "invalid length 0, expected struct Probe with 4 elements"},
      {R"(["a",3,null,null,5])", arrays, "invalid length 5, expected fewer elements in array"},
      {R"([1,"x","y","z",5])", arrays, "invalid type: found an integer, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.text, c.rules), c.expected) << c.text;
}

TEST(JsonRecords, ValuesPassedThroughLoseTheirRepeatMarks) {
  auto parsed = parse(R"({"a":1,"a":{"b":[{"c":1,"c":2}]},"d":[1,"x"]})", Repeats::Noted);
  ASSERT_TRUE(parsed);
  // The mark is confirmed first, so that its absence further down proves the removal.
  EXPECT_TRUE(repeated(*parsed, "a"));
  const nlohmann::json plain = without_repeat_marks(*parsed);
  EXPECT_FALSE(repeated(plain, "a"));
  // The dump would show any mark left behind, including one in the object nested inside the array.
  EXPECT_EQ(plain.dump(), R"({"a":{"b":[{"c":2}]},"d":[1,"x"]})");
}

}  // namespace
}  // namespace kw::json
