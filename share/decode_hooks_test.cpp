/*
 * Checks the lenient conversions through tables of inputs, wanted results and wanted errors.
 * StringToList and ParseTruth are called directly; most DecodeValue overloads go through runCases,
 * where the template argument selects the overload. Log outputs and interpreter aliases are
 * decoded outside that helper and checked field by field. An error row leaves the decoded value
 * unchecked, so its want is only a filler.
 */
#include "share/decode_hooks.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kivet {
namespace {

using List = std::vector<std::string>;

// Covers ParseCSVRecord too, which is reached through StringToList once the brackets are gone.
TEST(DecodeHooks, StringToList) {
  struct Case {
    const char* name;
    std::string text;
    List want;
    // Null means the row must succeed; otherwise the whole error text must match, column included.
    const char* err = nullptr;
  } cases[] = {
      {"brackets", "[a,b]", {"a", "b"}},
      {"bare", "a,b", {"a", "b"}},
      {"empty", "", {}},
      {"empty brackets", "[]", {}},
      {"quoted item keeps commas", "\"x,y\",z", {"x,y", "z"}},
      {"escaped quote", "\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"blanks are kept", "a, b", {"a", " b"}},
      {"empty fields", "a,,b,", {"a", "", "b", ""}},
      {"only one bracket pair dropped", "[[a]]", {"[a]"}},
      {"bare quote", "a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"unterminated quote", "\"ab", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"text after closing quote", "\"a\"b", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StringToList(c.text);
    if (c.err) {
      // A failed ASSERT returns from the test, so later rows do not run; the trace names the row
      // that stopped it.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(DecodeHooks, TruthTexts) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseTruth(t), true) << t;
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseTruth(t), false) << t;
  // Matching is exact: no trimming, no other casing and no number besides 0 and 1.
  for (const char* t : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(ParseTruth(t), std::nullopt) << t;
}

// Each case decodes one value into the field kind and compares the result's text form.
template <class T>
struct ConvCase {
  const char* name;
  Json in;
  // For lists and maps the error rows put std::nullopt here.
  T want{};
  const char* err = nullptr;  // substring of the error
};

template <class T>
void runCases(const std::vector<ConvCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh value for each row, so no result carries over from the row before.
    T got{};
    kv::Error err = DecodeValue(c.in, got);
    if (c.err) {
      ASSERT_TRUE(err) << "no error";
      // A substring is enough here, so rows may give just the telling part of a message.
      EXPECT_NE(err.text().find(c.err), std::string::npos) << err.text();
    } else {
      ASSERT_FALSE(err) << err.text();
      // Needs an operator== for T.
      EXPECT_EQ(got, c.want);
    }
  }
}

// The last two number rows pin down floatText: 1e23 prints the exact whole value of the double
// instead of a 1 with zeros, and 2^-24 needs the step up to its 16-digit form.
TEST(DecodeHooks, LenientText) {
  runCases<std::string>({
      {"text", "x", "x"},
      {"integer", 42, "42"},
      {"negative", -7, "-7"},
      {"float", 1.5, "1.5"},
      {"fewest digits", -0.0025, "-0.0025"},
      {"whole float", 1e23, "99999999999999991611392"},
      {"power of two", 0x1p-24, "0.00000005960464477539063"},
      {"boolean", true, "", "cannot convert boolean true to text"},
      {"array", Json::array({"a"}), "", "cannot convert array to text"},
  });
}

// 0.5 guards against truncating before the comparison with zero.
TEST(DecodeHooks, LenientBool) {
  runCases<bool>({
      {"bool", true, true},
      {"truth text", "F", false},
      {"number non-zero", 2, true},
      {"number zero", 0, false},
      {"float", 0.5, true},
      {"other text", "yes", false, "cannot convert text \"yes\" to boolean"},
      {"table", Json::object(), false, "cannot convert table to boolean"},
  });
}

// Numbers are truncated but texts with a fraction are refused, so 2.9 and "1.5" end differently.
TEST(DecodeHooks, LenientIntegers) {
  runCases<int64_t>({
      {"integer", -1, -1},
      {"text", "4194304", 4194304},
      {"signed text", "+5", 5},
      {"bool", true, 1},
      {"float truncated", 2.9, 2},
      {"fraction text", "1.5", 0, "cannot convert text \"1.5\" to integer"},
      {"word", "many", 0, "cannot convert text \"many\" to integer"},
      {"array", Json::array(), 0, "to integer"},
  });
  // The literal 500 is stored as a signed integer, so this row runs through numberAsInt and its
  // sign check, not through the direct unsigned branch.
  runCases<uint64_t>({
      {"integer", 500, 500},
      {"text", "7", 7},
      {"negative", -1, 0, "cannot convert integer -1 to unsigned integer"},
      {"negative text", "-1", 0, "to unsigned integer"},
  });
}

// The same digits differ by kind: the number 180 is nanoseconds, the text "180" fails for want of
// a unit.
TEST(DecodeHooks, Durations) {
  runCases<kv::Duration>({
      {"text", "180s", 180s},
      {"several units", "1h30m", 90min},
      {"bare integer is nanoseconds", 180, 180ns},
      {"text without unit", "180", {}, "time: missing unit in duration \"180\""},
      {"bad text", "soon", {}, "time: invalid duration \"soon\""},
      {"array", Json::array(), {}, "cannot convert array to duration"},
  });
}

// Covers the three ways in: an array item by item, a text split as a record, and a single value
// wrapped into a list. Errors from an item carry the "list item" prefix, while a table fails as a
// whole.
TEST(DecodeHooks, Lists) {
  runCases<StringList>({
      {"array", Json::array({"a", "b"}), List{"a", "b"}},
      {"numbers in array", Json::array({1, "b"}), List{"1", "b"}},
      {"text", "[a,b]", List{"a", "b"}},
      {"empty text", "", List{}},
      {"single number", 53, List{"53"}},
      {"bool item", Json::array({true}), std::nullopt, "list item: cannot convert boolean true to text"},
      {"table", Json::object(), std::nullopt, "cannot convert table to list of texts"},
      {"bad csv", "\"a", std::nullopt, "extraneous or missing"},
  });
}

// A text is not split into pairs here, and a bad element's error starts with its quoted key.
TEST(DecodeHooks, LabelsTable) {
  runCases<StringMap>({
      {"table", Json{{"Env", "prod"}, {"n", 1}}, std::map<std::string, std::string>{{"Env", "prod"}, {"n", "1"}}},
      {"text", "a=b", std::nullopt, "cannot convert text \"a=b\" to table of texts"},
      {"nested", Json{{"k", Json::object()}}, std::nullopt, "\"k\": cannot convert table to text"},
  });
}

// Names are case-sensitive and numbers end at 2, so 3 is the first one refused.
TEST(DecodeHooks, LogLevelAndOutput) {
  runCases<LogLevel>({
      {"name", "debug", LogLevel::kDebug},
      {"number", 0, LogLevel::kError},
      {"unknown name", "verbose", LogLevel::kInfo, "invalid log level: \"verbose\""},
      {"case matters", "Info", LogLevel::kInfo, "invalid log level: \"Info\""},
      {"number out of range", 3, LogLevel::kInfo, "cannot convert integer 3 to log level"},
  });
  LogOutput out;
  // A kv::Error is true when it holds an error, so ASSERT_FALSE demands success.
  ASSERT_FALSE(DecodeValue(Json("/tmp/x.log"), out));
  EXPECT_EQ(out.path, "/tmp/x.log");
  EXPECT_EQ(out.file, nullptr);
  EXPECT_TRUE(DecodeValue(Json(5), out));
}

TEST(DecodeHooks, InterpreterAliasesKeepInvalidKinds) {
  std::map<std::string, InterpreterAliasValue> got;
  // The outer braces make a table because each entry is a pair starting with a text. {"a", 1}
  // makes an array, since its items are not pairs themselves.
  Json in = {{"py", "/usr/bin/python3"}, {"ps", {"pwsh", "utf-8", "cp850"}}, {"bad", 5}, {"mixed", {"a", 1}}};
  ASSERT_FALSE(DecodeValue(in, got));
  EXPECT_FALSE(got["py"].isList);
  EXPECT_EQ(got["py"].text, "/usr/bin/python3");
  EXPECT_TRUE(got["ps"].isList);
  EXPECT_EQ(got["ps"].list, (List{"pwsh", "utf-8", "cp850"}));
  EXPECT_FALSE(got["bad"].valid);
  EXPECT_EQ(got["bad"].typeName, "integer");
  // A list with a non-text item stays valid; only nonTextItem points at the trouble.
  EXPECT_TRUE(got["mixed"].valid);
  EXPECT_EQ(got["mixed"].nonTextItem, 1);
  EXPECT_EQ(got["mixed"].list, (List{"a", "1"}));
  // A value that is no table at all is an error, unlike a bad entry inside one.
  EXPECT_TRUE(DecodeValue(Json("x"), got));
}

}  // namespace
}  // namespace kivet
