/*
 * Exercises the CJSUtil JSON wrapper and its array form CJSUtilArray through their public calls:
 * parsing from a string or a (pointer, length) buffer, typed getters and checks, building with
 * Add, PushBack and SetString, sharing between copies and clones, and a nesting-depth limit. Every
 * failure is observed through thrownBy, which turns a CJsonUtilException into its message. Each
 * case therefore compares exact text such as "Paser Json Error", "<name> not exist" or "<name>
 * type wrong ". Table cases use value-parameterized suites whose PrintTo and name generator label
 * each case by its name field.
 */
#include "base/json_util.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The message of the exception a call throws, or "" when it throws none.
std::string thrownBy(const std::function<void()>& call) {
    // Only CJsonUtilException is caught, so any other exception escapes and fails the test; an
    // empty result means the call returned normally.
    try {
        call();
    } catch (const CJsonUtilException& e) {
        return e.what();
    }
    return "";
}

// One parse input: name labels the generated test, text is fed to both constructors, and ok says
// whether parsing must succeed.
struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
};

// gtest finds this overload by argument-dependent lookup, so failure output shows the case name
// instead of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class CJSUtilParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(CJSUtilParseTest, AcceptsOnlyOneObject) {
    // Only the constructor is called: an accepted text must throw nothing, and every rejected text
    // must throw the same generic message, whatever made it fail.
    const std::string error = thrownBy([&] { CJSUtil json(GetParam().text); });
    EXPECT_EQ(error, GetParam().ok ? "" : "Paser Json Error");
    // The same bytes through the (pointer, length) constructor.
    const std::string sized = thrownBy([&] {
        // The vector holds exactly the text's bytes with no terminating zero after them, so the
        // sized constructor must stop at the given length.
        const std::vector<char> bytes(GetParam().text.begin(), GetParam().text.end());
        CJSUtil json(bytes.data(), static_cast<int>(bytes.size()));
    });
    EXPECT_EQ(sized, GetParam().ok ? "" : "Paser Json Error");
}

// Accepted texts may carry surrounding whitespace and the leading bytes of the ByteOrderMark
// cases; rejected ones are an array or number root, no text, a second value after the object, and
// a cut-off document.
INSTANTIATE_TEST_SUITE_P(
    Texts, CJSUtilParseTest,
    testing::Values(ParseCase{"Object", " {\"a\": 1}\r\n", true},
                    ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\":1}", true},
                    ParseCase{"PartialByteOrderMark", "\xBB\xBF{\"a\":1}", true},
                    ParseCase{"ArrayRoot", "[1,2]", false}, ParseCase{"Empty", "", false},
                    ParseCase{"TwoValues", "{} {}", false},
                    ParseCase{"Truncated", "{\"a\":", false}, ParseCase{"NumberRoot", "5", false}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(CJSUtilParseLengthTest, ParsesExactlyLengthBytes) {
    const std::string text = "{\"a\":1}{\"b\":2}";
    // Length 7 covers exactly {"a":1}, the first of the two objects, so the second is never read
    // and "b" is absent.
    CJSUtil first(text.data(), 7);
    EXPECT_EQ(first.GetInt("a"), 1);
    EXPECT_EQ(thrownBy([&] { first.GetInt("b"); }), "b not exist");
    // Five bytes end right after the colon of "a", which is a truncated object.
    EXPECT_EQ(thrownBy([&] { CJSUtil cut(text.data(), 5); }), "Paser Json Error");
    // A null buffer and a negative length are both rejected with the parse error rather than read.
    EXPECT_EQ(thrownBy([&] { CJSUtil none(nullptr, 3); }), "Paser Json Error");
    EXPECT_EQ(thrownBy([&] { CJSUtil negative(text.data(), -1); }), "Paser Json Error");
    // A buffer without a terminating zero byte is read no further.
    const std::vector<char> unterminated{'{', '"', 'k', '"', ':', '2', '}'};
    EXPECT_EQ(CJSUtil(unterminated.data(), 7).GetInt("k"), 2);
}

// call runs against the parsed kDocument and may hold its own EXPECTs on the returned value; error
// is the message it must throw, or empty for none.
struct GetterCase {
    const char* name;
    std::function<void(const CJSUtil&)> call;
    std::string error;
};

void PrintTo(const GetterCase& c, std::ostream* os) {
    *os << c.name;
}

// Members sit around type limits: 3000000000 exceeds a 32-bit int but fits an unsigned one, -1 is
// negative, big64 is 2^53 + 1 and beyond what a double holds exactly, and the rest cover bool,
// string, object, array and null.
const char kDocument[] =
    R"({"big": 3000000000, "neg": -1, "one": 1, "flag": true, "text": "hi", "obj": {"x": 1},
        "list": [1, 2], "nil": null, "big64": 9007199254740993})";

class CJSUtilGetterTest : public testing::TestWithParam<GetterCase> {};

TEST_P(CJSUtilGetterTest, ChecksPresenceThenType) {
    // A missing name must report "not exist", while a present name of the wrong kind reports "type
    // wrong " with a trailing space.
    const CJSUtil json(kDocument);
    EXPECT_EQ(thrownBy([&] { GetParam().call(json); }), GetParam().error);
}

// From the expectations, GetObject accepts null and array members as well as objects, GetArray
// rejects an object, and a number is never read as a bool or a string.
INSTANTIATE_TEST_SUITE_P(
    Members, CJSUtilGetterTest,
    testing::Values(
        GetterCase{"IntTooBig", [](const CJSUtil& j) { j.GetInt("big"); }, "big type wrong "},
        GetterCase{"UintBig", [](const CJSUtil& j) { EXPECT_EQ(j.GetUint("big"), 3000000000u); },
                   ""},
        GetterCase{"IntNegative", [](const CJSUtil& j) { EXPECT_EQ(j.GetInt("neg"), -1); }, ""},
        GetterCase{"UintNegative", [](const CJSUtil& j) { j.GetUint("neg"); }, "neg type wrong "},
        GetterCase{"BoolOfNumber", [](const CJSUtil& j) { j.GetBool("one"); }, "one type wrong "},
        GetterCase{"Bool", [](const CJSUtil& j) { EXPECT_TRUE(j.GetBool("flag")); }, ""},
        GetterCase{"StringMissing", [](const CJSUtil& j) { j.GetString("none"); },
                   "none not exist"},
        GetterCase{"IntMissing", [](const CJSUtil& j) { j.GetInt("none"); }, "none not exist"},
        GetterCase{"StringOfNumber", [](const CJSUtil& j) { j.GetString("one"); },
                   "one type wrong "},
        GetterCase{"String", [](const CJSUtil& j) { EXPECT_EQ(j.GetString("text"), "hi"); }, ""},
        GetterCase{"ObjectOfNull", [](const CJSUtil& j) { j.GetObject("nil"); }, ""},
        GetterCase{"ObjectOfArray", [](const CJSUtil& j) { j.GetObject("list"); }, ""},
        GetterCase{"ObjectOfText", [](const CJSUtil& j) { j.GetObject("text"); },
                   "text type wrong "},
        GetterCase{"ArrayOfObject", [](const CJSUtil& j) { j.GetArray("obj"); }, "obj type wrong "},
        GetterCase{"ArrayMissing", [](const CJSUtil& j) { j.GetArray("none"); }, "none not exist"},
        // Getters on a wrapper that holds no object: type before presence.
        GetterCase{"IntOnArray", [](const CJSUtil& j) { j.GetArray("list").GetInt("none"); },
                   "none type wrong "},
        GetterCase{"IntOnNull", [](const CJSUtil& j) { j.GetObject("nil").GetInt("x"); },
                   "x type wrong "},
        // Checks count a missing member as null.
        GetterCase{"CheckStringMissing", [](const CJSUtil& j) { j.CheckString("none"); },
                   "none type wrong "},
        GetterCase{"CheckObjectMissing", [](const CJSUtil& j) { j.CheckObject("none"); }, ""},
        GetterCase{"CheckObjectOfNumber", [](const CJSUtil& j) { j.CheckObject("one"); },
                   "one type wrong "},
        GetterCase{"CheckIntBig", [](const CJSUtil& j) { j.CheckInt("big"); }, "big type wrong "},
        GetterCase{"CheckUintBig", [](const CJSUtil& j) { j.CheckUint("big"); }, ""},
        GetterCase{"CheckInt64Big", [](const CJSUtil& j) { j.CheckInt64("big64"); }, ""},
        GetterCase{"CheckUint64Negative", [](const CJSUtil& j) { j.CheckUint64("neg"); },
                   "neg type wrong "},
        GetterCase{"CheckBoolOfNumber", [](const CJSUtil& j) { j.CheckBool("one"); },
                   "one type wrong "},
        GetterCase{"CheckArray", [](const CJSUtil& j) { j.CheckArray("list"); }, ""},
        GetterCase{"CheckOnArray", [](const CJSUtil& j) { j.GetArray("list").CheckObject("k"); },
                   "k type wrong "}),
    [](const testing::TestParamInfo<GetterCase>& info) { return std::string(info.param.name); });

TEST(CJSUtilBuildTest, WritesIndentedText) {
    // An empty wrapper prints as {} on one line, while each member gets its own line indented by
    // four spaces.
    EXPECT_EQ(CJSUtil().ToString(), "{}");
    CJSUtil json;
    json.Add("n", 5);
    EXPECT_EQ(json.ToString(), "{\n    \"n\": 5\n}");
}

// Each Add overload and each PushBack kind is written, then the printed text is reparsed so the
// typed getters can verify every written value.
TEST(CJSUtilBuildTest, AddsEveryValueType) {
    CJSUtil json;
    // The uint8_t reads back through GetUint as 200, so it is written as a number.
    json.Add("u8", static_cast<uint8_t>(200));
    json.Add("i", -3);
    json.Add("u", 4000000000u);
    json.Add("i64", static_cast<int64_t>(-5000000000));
    json.Add("u64", static_cast<uint64_t>(18000000000000000000u));
    json.Add("b", false);
    json.Add("ints", std::vector<int>{1, -2});
    json.Add("texts", std::vector<std::string>{"a", "b"});
    CJSUtil inner;
    inner.Add("x", 1);
    json.Add("obj", inner);
    CJSUtilArray list;
    list.PushBack(7);
    list.PushBack(std::string("seven"));
    list.PushBack(inner);
    list.PushBack(CJSUtilArray());  // not an object: nothing
    json.Add("list", list);

    const CJSUtil back(json.ToString());
    EXPECT_EQ(back.GetUint("u8"), 200u);
    EXPECT_EQ(back.GetInt("i"), -3);
    EXPECT_EQ(back.GetUint("u"), 4000000000u);
    back.CheckInt64("i64");
    back.CheckUint64("u64");
    EXPECT_FALSE(back.GetBool("b"));
    EXPECT_EQ(back.GetObject("obj").GetInt("x"), 1);
    std::vector<std::string> elements;
    // Iterating a CJSUtilArray yields one CJSUtil per element; the pushed empty array is absent,
    // which leaves three elements, and scalar elements print as bare JSON.
    for (const CJSUtil element : back.GetArray("list")) {
        elements.push_back(element.ToString());
    }
    EXPECT_EQ(elements, (std::vector<std::string>{"7", "\"seven\"", "{\n    \"x\": 1\n}"}));
    std::vector<std::string> texts;
    for (const CJSUtil element : back.GetArray("texts")) {
        // GetString with no name reads the wrapper's own value, here each string element.
        texts.push_back(element.GetString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
}

TEST(CJSUtilBuildTest, AddTwiceKeepsBothAndSetStringReplaces) {
    CJSUtil json;
    json.Add("k", 1);
    json.Add("k", 2);
    // Add appends without looking for an existing key, so the printed object holds "k" twice in
    // insertion order.
    EXPECT_EQ(json.ToString(), "{\n    \"k\": 1,\n    \"k\": 2\n}");
    json.SetString("s", "one");
    // SetString with a repeated key replaces the value, from either a C string or a std::string,
    // leaving a single "s".
    json.SetString("s", std::string("two"));
    EXPECT_EQ(json.GetString("s"), "two");
    EXPECT_EQ(json.ToString(), "{\n    \"k\": 1,\n    \"k\": 2,\n    \"s\": \"two\"\n}");
}

TEST(CJSUtilBuildTest, AddingToANonObjectThrowsAndChangesNothing) {
    CJSUtilArray list;
    // A CJSUtilArray holds an array, so Add and SetString fail with the type message and leave it
    // printing as [].
    EXPECT_EQ(thrownBy([&] { list.Add("k", 1); }), "k type wrong ");
    EXPECT_EQ(thrownBy([&] { list.SetString("k", "v"); }), "k type wrong ");
    EXPECT_EQ(list.ToString(), "[]");
    const CJSUtil object;
    // The no-name GetString reports an empty name, which is why the message starts with a space.
    EXPECT_EQ(thrownBy([&] { object.GetString(); }), " type wrong ");
}

TEST(CJSUtilShareTest, CopiesShareButGettersAndClonesAreIndependent) {
    CJSUtil json(R"({"obj": {"x": 1}})");
    // Copy construction shares the underlying value, so a member added through the copy shows in
    // the original.
    CJSUtil copy(json);
    copy.Add("added", 1);
    EXPECT_EQ(json.GetInt("added"), 1);

    // GetObject's result does not share: "y" added to it is missing when the member is read again.
    CJSUtil inner = json.GetObject("obj");
    inner.Add("y", 2);
    EXPECT_EQ(thrownBy([&] { json.GetObject("obj").GetInt("y"); }), "y not exist");

    CJSUtil clone = json.Clone();
    clone.Add("cloned", true);
    EXPECT_EQ(thrownBy([&] { json.GetBool("cloned"); }), "cloned not exist");
    EXPECT_TRUE(clone.GetBool("cloned"));

    CJSUtil assigned;
    // Assignment shares just as copy construction does.
    assigned = json;
    assigned.SetString("via", "assign");
    EXPECT_EQ(json.GetString("via"), "assign");
}

TEST(CJSUtilArrayTest, ArrayOperationsNeedAnArray) {
    CJSUtil json(R"({"obj": {}, "list": []})");
    CJSUtilArray list = json.GetArray("list");
    EXPECT_TRUE(list.begin() == list.end());
    list.PushBack(1);
    EXPECT_EQ(list.ToString(), "[\n    1\n]");
    // An empty array has begin equal to end; dereferencing end throws the type error with an empty
    // name instead of reading past the elements.
    EXPECT_EQ(thrownBy([&] { *list.end(); }), " type wrong ");
}

TEST(CJSUtilStringTest, KeepsEmbeddedZeroBytesOfParsedStrings) {
    const std::string text = "{\"s\": \"a\\u0000b\"}";
    EXPECT_EQ(CJSUtil(text).GetString("s"), std::string("a\0b", 3));
}

}  // namespace

namespace {

// An object whose member "a" opens levels - 1 nested arrays: levels in all.
std::string nestedText(int levels) {
    // For levels 3 this builds {"a":[[]]}, the object plus two arrays.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

}  // namespace

// Nesting is bounded: a document deeper than the limit is refused like any
// other bad text, never parsed by recursion that the stack cannot hold.
TEST(CJSUtilDepthTest, TextDeeperThanTheLimitIsAParseError) {
    // kMaxDepth + 1 is the smallest refused depth, and a million levels checks that very deep
    // input fails the same way through both constructors.
    for (int levels : {CJSUtil::kMaxDepth + 1, 1000000}) {
        SCOPED_TRACE(levels);
        const std::string text = nestedText(levels);
        EXPECT_EQ(thrownBy([&] { CJSUtil json(text); }), "Paser Json Error");
        EXPECT_EQ(thrownBy([&] { CJSUtil json(text.data(), static_cast<int>(text.size())); }),
                  "Paser Json Error");
    }
    // An unclosed run of openings, as a hostile sender would send it.
    const std::string open = "{\"a\":" + std::string(1000000, '[');
    // An input with no closing brackets is rejected with the same parse error as the closed form.
    EXPECT_EQ(thrownBy([&] { CJSUtil json(open); }), "Paser Json Error");
}

TEST(CJSUtilDepthTest, DocumentAtTheLimitParsesCopiesAndPrints) {
    // Exactly kMaxDepth levels is accepted, and cloning, printing and GetArray or GetObject must
    // all work at that depth.
    const CJSUtil json(nestedText(CJSUtil::kMaxDepth));
    EXPECT_EQ(json.Clone().ToString(), json.ToString());
    EXPECT_FALSE(json.GetArray("a").ToString().empty());
    CJSUtil outer;
    outer.Add("b", json.GetObject("a"));  // the array, one level down again
    EXPECT_FALSE(outer.ToString().empty());
}

// Building by hand cannot pass the limit either: an Add or PushBack that
// would put a value deeper throws and changes nothing, so every wrapper stays
// printable and copyable.
TEST(CJSUtilDepthTest, BuildingDeeperThanTheLimitThrowsAndChangesNothing) {
    CJSUtil chain;  // one level
    // Each pass wraps the chain in one more object, leaving kMaxDepth levels; with a limit of 3 it
    // ends as {"x":{"x":{}}}.
    for (int level = 2; level <= CJSUtil::kMaxDepth; ++level) {
        CJSUtil next;
        next.Add("x", chain);
        // Assignment shares rather than copies, so chain now refers to next's value.
        chain = next;
    }
    const std::string before = chain.ToString();
    CJSUtil tooDeep;
    // Adding the full chain under one more object would make kMaxDepth + 1 levels, so it throws
    // the parse error.
    EXPECT_EQ(thrownBy([&] { tooDeep.Add("x", chain); }), "Paser Json Error");
    EXPECT_EQ(tooDeep.ToString(), "{}");
    CJSUtilArray list;
    EXPECT_EQ(thrownBy([&] { list.PushBack(chain); }), "Paser Json Error");
    EXPECT_EQ(list.ToString(), "[]");
    EXPECT_EQ(chain.Clone().ToString(), before);
}
