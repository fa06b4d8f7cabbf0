/*
 * Tests the JSON reader and writers against exact expected text: string escaping with and without
 * HTML escapes, number text kept as read, duplicate names, error messages with their offsets, the
 * depth limit, sorted and indented output, raw values, RawMember, Compact and the number
 * conversions. Most tests are tables in which each case pairs an input with the exact output or
 * message it must give. MustParse turns a parse failure into a test failure but still hands back a
 * value so the test goes on. Nested builds the deep inputs the depth test needs.
 */
#include "platform/json/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::json {
namespace {

using namespace std::string_literals;

// EXPECT rather than ASSERT, so the calling test keeps running. On failure the input and the
// reader's message are reported and a null Value is returned in place of the result.
Value MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
  return v ? *v : Value();
}

// Gives `depth` copies of `open`, then the number 1, then `depth` copies of `close`. For example,
// Nested(2, "[", "]") is "[[1]]". With open "{\"a\":", each level is an object whose only member
// is "a".
std::string Nested(int depth, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in;
    bool escape_html;
    std::string out;
  };
  const Case cases[] = {
      {"quote \" backslash \\ slash /", false, R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", false, R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + '\0', false, R"("\u0001\u001f\u0000")"},
      {"\x7f", false, "\"\x7f\""},
      {"é € 😀", false, "\"é € 😀\""},
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"\u2028\u2029", true, R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       false, R"("a\ufffdb")"},
      // A truncated three-byte sequence: each byte on its own is invalid.
      {"a\xe2\x82", false, R"("a\ufffd\ufffd")"},
      // UTF-8 encoding of the surrogate U+D800, and an overlong "/".
      {"\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", false, R"("\ufffd\ufffd")"},
      {"<a href=x&y>", false, R"("<a href=x&y>")"},
      {"<a href=x&y>", true, R"("\u003ca href=x\u0026y\u003e")"},
  };
  for (const Case& c : cases) {
    // The expected text is streamed on failure to show which case went wrong.
    EXPECT_EQ(Write(Value::String(c.in), {.escape_html = c.escape_html}), c.out) << c.out;
  }
  // Member names follow the same rules.
  EXPECT_EQ(Write(Value::MakeObject({{"<\n\xff", Value()}}), {.escape_html = true}),
            R"({"\u003c\n\ufffd":null})");
}

TEST(JsonParse, NumbersKeepTheirTextAndStringsTheirDecodedValue) {
  // None of these would come back unchanged if the number were held as a double: the trailing zero
  // of 1.50, the exponent forms, the negative zeros and a 23-digit integer beyond 64 bits. The
  // whole array writes back byte for byte only because each number keeps its source text.
  const std::string text = "[1.50,1e3,-0,12345678901234567890123,1E+2,-0.0e-0]";
  const Value v = MustParse(text);
  EXPECT_EQ(v.as_array()[0].number_text(), "1.50");
  EXPECT_EQ(Write(v), text);

  // Escapes are resolved on reading and not restored on writing; a surrogate pair becomes one
  // character.
  EXPECT_EQ(Write(MustParse(R"({"\u0061":"\u0041\/\u00e9\ud83d\ude00\u003c"})")),
            "{\"a\":\"A/é😀<\"}");
  // Invalid UTF-8 is kept as read and replaced only on writing.
  const Value bad = MustParse("\"\xff\"");
  EXPECT_EQ(bad.as_string(), "\xff");
  EXPECT_EQ(Write(bad), R"("\ufffd")");
}

TEST(JsonParse, DuplicateNamesReplaceInPlace) {
  // The third member's value takes the place of the first "a". So "a" stays at position 0, its
  // value changes from a number to an object, and the count stays 2.
  const Value small = MustParse(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_EQ(small.as_object().size(), 2u);
  EXPECT_EQ(Write(small), R"({"a":{"c":3},"b":2})");

  // Enough members to go past the linear search.
  std::string text = "{";
  // Makes members k0..k39, each valued with its index, and then duplicates of k3 and k30. k3 ends
  // as "z", the last of its duplicates, still at index 3, and k30 ends as "y" at index 30.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"x","k30":"y","k3":"z"})";
  const Value big = MustParse(text);
  ASSERT_EQ(big.as_object().size(), 40u);
  EXPECT_EQ(big.as_object()[3].second.as_string(), "z");
  EXPECT_EQ(big.as_object()[30].second.as_string(), "y");
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"", "invalid json: empty input"},
      {" \n\t ", "invalid json: empty input"},
      {"1 2", "invalid json at offset 2: text after the value"},
      {"{}{}", "invalid json at offset 2: text after the value"},
      {"01", "invalid json at offset 1: text after the value"},
      {"1\0"s, "invalid json at offset 1: text after the value"},
      {"[1\0]"s, "invalid json at offset 2: unexpected nul byte"},
      {"[1,2", "invalid json at offset 4: unexpected end of input"},
      {"\"abc", "invalid json at offset 4: unexpected end of input"},
      {"[1,]", "invalid json at offset 3: invalid value"},
      {"{\"a\" 1}", "invalid json at offset 5: expected ':' after a member name"},
      {"{\"a\":1 \"b\":2}", "invalid json at offset 7: expected ',' or '}'"},
      {"{1:2}", "invalid json at offset 1: expected a member name"},
      {"\"a\x01\"", "invalid json at offset 2: control character in string"},
      {"\"\\x\"", "invalid json at offset 1: invalid escape"},
      {"1.", "invalid json at offset 2: unexpected end of input"},
      {"1.e3", "invalid json at offset 2: expected digits after the decimal point"},
      {"+1", "invalid json at offset 0: invalid value"},
      {"nul", "invalid json at offset 3: unexpected end of input"},
      {"nulx", "invalid json at offset 3: invalid value"},
      {"[\"\\ud800\"]", "invalid json at offset 2: lone surrogate escape"},
      {"[\"\\ud800\\u0041\"]", "invalid json at offset 2: lone surrogate escape"},
      {"[\"\\ud83d\\ude00\\udc00\"]", "invalid json at offset 14: lone surrogate escape"},
      // The reader refuses numbers beyond the range of a double.
      {"1e400", "invalid json at offset 0: number too large"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.in);
    // ASSERT so that error() is never read from a successful result.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(JsonParse, DepthLimit) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    // Exactly kMaxDepth levels is accepted. It survives a compact write, an indented write
    // compacted again, and RawMember on the same depth.
    const std::string deepest = Nested(kMaxDepth, open, close);
    const Value v = MustParse(deepest);
    EXPECT_EQ(Write(v), deepest);
    EXPECT_EQ(Compact(Write(v, {.indent = 2}), false), deepest);
    EXPECT_TRUE(RawMember(Nested(kMaxDepth, "{\"a\":", "}"), "a"));

    // One level more fails at the opening that goes past the limit. There are 512 openings of
    // length 1 or 5 before it, so the offset is 512 or 2560.
    auto r = Parse(Nested(kMaxDepth + 1, open, close));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid json at offset " +
                                       std::to_string(kMaxDepth * std::string(open).size()) +
                                       ": nesting deeper than 512 levels");
  }
  // RawMember refuses the same too-deep text, because it accepts only text the reader accepts.
  EXPECT_FALSE(RawMember(Nested(kMaxDepth + 1, "{\"a\":", "}"), "a"));
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')));
}

TEST(JsonWrite, SortedMembersAtEveryDepth) {
  const Value v = MustParse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"é":0,"Z":0,"":0})");
  // Names are sorted in ascending byte order. "" comes before "Z" (0x5A), which comes before
  // lower-case "a" and "b". "é" is last because its first UTF-8 byte, 0xC3, is above every ASCII
  // byte. Sorting also reaches the object inside the array under "d".
  EXPECT_EQ(WriteCanonical(v), R"({"":0,"Z":0,"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1,"é":0})");
  // The Value keeps its own order.
  EXPECT_EQ(Write(v), R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"é":0,"Z":0,"":0})");
}

TEST(JsonWrite, Indented) {
  // Each level adds two spaces. The empty array and empty object stay on one line as "[]" and
  // "{}".
  EXPECT_EQ(Write(MustParse(R"({"a":[1,{}],"b":[]})"), {.indent = 2}),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(Write(MustParse(R"([{"b":"x","a":true}])"), {.sort_keys = true, .indent = 4}),
            "[\n    {\n        \"a\": true,\n        \"b\": \"x\"\n    }\n]");
  // A scalar at the top level gets no line breaks.
  EXPECT_EQ(Write(MustParse("\"x\""), {.indent = 2}), "\"x\"");
}

TEST(JsonWrite, RawValues) {
  const std::string raw = R"( { "b" : [ 1 , 2.50 ] , "a" : "x, <y>: {\"\u0041" , "e" : { } } )";
  const Value v = Value::MakeObject({{"n", Value::Raw(raw)}, {"m", Value::Int(-3)}});
  // sort_keys orders "m" before "n", but the raw object's members b, a, e keep their order, and
  // 2.50 keeps its trailing zero.
  EXPECT_EQ(WriteCanonical(v), R"({"m":-3,"n":{"b":[1,2.50],"a":"x, <y>: {\"\u0041","e":{}}})");
  // escape_html reaches into the raw value's string and escapes "<" and ">".
  EXPECT_EQ(Write(v, {.escape_html = true}),
            R"({"n":{"b":[1,2.50],"a":"x, \u003cy\u003e: {\"\u0041","e":{}},"m":-3})");
  // The raw value's contents are indented like any other value.
  EXPECT_EQ(Write(v, {.indent = 2}),
            "{\n"
            "  \"n\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.50\n"
            "    ],\n"
            "    \"a\": \"x, <y>: {\\\"\\u0041\",\n"
            "    \"e\": {}\n"
            "  },\n"
            "  \"m\": -3\n"
            "}");
}

TEST(JsonRawMember, ExactSourceText) {
  const std::string text =
      "{ \"a\" : { \"x\" : \"}\" , \"y\" : [1, \"]\"] } ,\n"
      "  \"s\": \"q\\\"\\u0041 {\" , \"n\" :-1.50e+3 , \"z\":null,"
      "  \"b\": {\"a\": 1}, \"\\u0064\": true, \"d2\": [[]],\"t\":false }";
  struct Case {
    std::string name;
    std::optional<std::string> raw;
  };
  const Case cases[] = {
      {"a", R"({ "x" : "}" , "y" : [1, "]"] })"},
      {"s", R"("q\"\u0041 {")"},
      {"n", "-1.50e+3"},
      {"z", "null"},
      {"d", "true"},
      {"d2", "[[]]"},
      {"t", "false"},
      {"x", std::nullopt},  // only nested
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RawMember(text, c.name), c.raw) << c.name;

  // With duplicate names the last member's text is returned, including the spaces inside its
  // brackets.
  EXPECT_EQ(RawMember(R"({"a":1,"b":2,"a":[ 3 ]})", "a"), "[ 3 ]");
  EXPECT_EQ(RawMember(R"({"a":""})", "a"), R"("")");
  EXPECT_EQ(RawMember(R"({"a":{}})", "a"), "{}");
  // Each of these is refused: a top-level array, a string, an unfinished object, trailing text, a
  // lone surrogate in a member other than "a", and empty input. So RawMember checks the whole
  // text, not only the member it looks for.
  for (std::string_view bad :
       {R"([{"a":1}])", R"("a")", R"({"a":1)", R"({"a":1} x)", R"({"a":1,"b":"\udc00"})", ""}) {
    EXPECT_EQ(RawMember(bad, "a"), std::nullopt) << bad;
  }
}

TEST(JsonCompact, RemovesWhiteSpaceOnly) {
  const std::string text =
      " {\n\t\"a b\" : [ 1 , 2.50e+1 ] ,\r\n \"c\":\"<&> \u2028 \\u003c \\\" \" } ";
  EXPECT_EQ(Compact(text, false), "{\"a b\":[1,2.50e+1],\"c\":\"<&> \u2028 \\u003c \\\" \"}");
  // With escape_html, "<", "&", ">" and the raw U+2028 become escapes, and the escapes that were
  // already there are not changed.
  EXPECT_EQ(Compact(text, true),
            R"({"a b":[1,2.50e+1],"c":"\u003c\u0026\u003e \u2028 \u003c \" "})");
}

TEST(JsonNumbers, ToInt64) {
  struct Case {
    Value in;
    std::optional<std::int64_t> out;
  };
  // The bounds are the exact int64 limits, and one past either end fails. A fraction or an
  // exponent fails even when the value is a whole number, as 1.0 and 1e3 show.
  const Case cases[] = {
      {Value::Number("0"), 0},
      {Value::Number("-0"), 0},
      {Value::Number("42"), 42},
      {Value::Number("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {Value::Number("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {Value::Number("9223372036854775808"), std::nullopt},
      {Value::Number("-9223372036854775809"), std::nullopt},
      {Value::Number("1.0"), std::nullopt},
      {Value::Number("1e3"), std::nullopt},
      {Value::Number("1E3"), std::nullopt},
      {Value::String("1"), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = ToInt64(c.in);
    // Checks that a value is present before *c.out is read below.
    ASSERT_EQ(bool(r), c.out.has_value()) << Write(c.in);
    if (r) {
      EXPECT_EQ(*r, *c.out);
    }
  }
  EXPECT_EQ(ToInt64(Value::Number("1.0")).error().message(), "number 1.0 is not an integer");
  EXPECT_EQ(ToInt64(Value::Number("99999999999999999999")).error().message(),
            "number 99999999999999999999 does not fit in 64 bits");
  EXPECT_EQ(ToInt64(Value::String("1")).error().message(), "expected an integer, got a string");
}

TEST(JsonNumbers, ToDouble) {
  EXPECT_EQ(*ToDouble(Value::Number("0.1")), 0.1);
  // Thirty digits round to the nearest double.
  EXPECT_EQ(*ToDouble(Value::Number("123456789012345678901234567890")), 1.2345678901234568e29);
  EXPECT_EQ(*ToDouble(Value::Number("1.7976931348623157e308")), std::numeric_limits<double>::max());
  // Too small for a double reads as zero, keeping the sign; too large is refused.
  EXPECT_EQ(*ToDouble(Value::Number("1e-400")), 0.0);
  EXPECT_TRUE(std::signbit(*ToDouble(Value::Number("-1e-400"))));
  EXPECT_FALSE(ToDouble(Value::Number("1e400")));
  // -1000e306 is -1e309 once scaled, which is beyond the largest double even though its exponent
  // text is only 306.
  EXPECT_FALSE(ToDouble(Value::Number("-1000e306")));
  EXPECT_FALSE(ToDouble(Value::Bool(true)));
}

TEST(JsonNumbers, FormatDouble) {
  struct Case {
    double in;
    std::string out;
  };
  // The cases sit on both sides of the notation thresholds: 1e20 is plain and 1e21 uses an
  // exponent, 0.000001 is plain and 9.99e-7 uses an exponent. 5e-324 is the smallest subnormal,
  // and max needs 17 significant digits.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {443, "443"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {12345.678, "12345.678"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDouble(c.in), c.out);
    EXPECT_EQ(*ToDouble(Value::Double(c.in)), c.in) << c.out;
  }
}

}  // namespace
}  // namespace platform::json
