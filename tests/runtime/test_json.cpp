// The JSON document: parsing rules, path access, edits, the writer's exact
// layout, locale independence and a differential test against Python's json.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "npc/runtime/NPC_TOOLS_Json.h"
#include "tests/runtime/CodecToolRun.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

namespace {

// Lets unique_ptr destroy the document on every way out of a test, failed assertions included. An
// empty pointer never reaches the deleter.
struct DocDeleter {
  void operator()(void* d) const { NPC_F_JSON_READER_DestroyJsonReader(d); }
};
using Doc = std::unique_ptr<void, DocDeleter>;

// A refused text gives a null handle and so an empty Doc, which is why the tests can use the
// result as a condition.
Doc Parse(const std::string& text) { return Doc(NPC_F_JSON_READER_CreateJsonReader(text.c_str())); }

// Copies the text out of the document, so the result outlives later edits and outputs. The null
// check is needed because a std::string must not be built from a null pointer.
std::string Out(const Doc& d) {
  const char* t = NPC_F_JSON_READER_OutputJsonDoc(d.get());
  return t ? t : "<null>";
}

// Folds the lookup result and the type into one number, -1 standing for a path that leads nowhere.
NPC_INT TypeAt(const Doc& d, const char* path) {
  NPC_INT type = -1;
  return NPC_F_JSON_READER_GetValueDataTypeByPath(d.get(), path, &type) == 0 ? type : -1;
}

// A negative whole number that fits 32 bits is INT, a non-negative one up to 4294967295 is UINT,
// and everything else is DOUBLE, written with six decimals. So 4294967296, one too many, changes
// type, and 0.0000001 keeps its value when read but is written as 0.000000. In 1.2.3 the value
// ends at the second point and the rest is dropped.
TEST(Json, NumberRules) {
  const struct {
    const char* text;
    NPC_INT type;
    double value;
    const char* written;
  } cases[] = {
      {"-5", NPC_D_JSON_TYPE_INT, -5, "-5"},
      {"-0", NPC_D_JSON_TYPE_INT, 0, "0"},
      {"-2147483648", NPC_D_JSON_TYPE_INT, -2147483648.0, "-2147483648"},
      {"-2147483649", NPC_D_JSON_TYPE_DOUBLE, -2147483649.0, "-2147483649.000000"},
      {"-9999999999", NPC_D_JSON_TYPE_DOUBLE, -9999999999.0, "-9999999999.000000"},
      {"-12345678901", NPC_D_JSON_TYPE_DOUBLE, -12345678901.0, "-12345678901.000000"},
      {"-1.5", NPC_D_JSON_TYPE_DOUBLE, -1.5, "-1.500000"},
      {"0", NPC_D_JSON_TYPE_UINT, 0, "0"},
      {"0.5", NPC_D_JSON_TYPE_DOUBLE, 0.5, "0.500000"},
      {"-0.25", NPC_D_JSON_TYPE_DOUBLE, -0.25, "-0.250000"},
      {"4294967295", NPC_D_JSON_TYPE_UINT, 4294967295.0, "4294967295"},
      {"4294967296", NPC_D_JSON_TYPE_DOUBLE, 4294967296.0, "4294967296.000000"},
      {"9999999999", NPC_D_JSON_TYPE_DOUBLE, 9999999999.0, "9999999999.000000"},
      {"10000000001", NPC_D_JSON_TYPE_DOUBLE, 10000000001.0, "10000000001.000000"},
      {"1.2.3", NPC_D_JSON_TYPE_DOUBLE, 1.2, "1.200000"},
      {"5.", NPC_D_JSON_TYPE_DOUBLE, 5, "5.000000"},
      {"0.0000001", NPC_D_JSON_TYPE_DOUBLE, 1e-7, "0.000000"},
      {"123456789012345678901234567890", NPC_D_JSON_TYPE_DOUBLE, 1.2345678901234568e29,
       "123456789012345677877719597056.000000"},
  };
  for (const auto& c : cases) {
    // The root must be an object, so the number is wrapped in a member.
    Doc d = Parse(std::string("{\"n\":") + c.text + "}");
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(TypeAt(d, "n"), c.type) << c.text;
    // The getters refuse a node of the wrong family, so the expected type decides which one to
    // call.
    if (c.type == NPC_D_JSON_TYPE_DOUBLE) {
      double v = 0;
      ASSERT_EQ(NPC_F_JSON_READER_GetValueDouble(d.get(), "n", &v), 0);
      // Allows for a few units in the last place, as the parser may round differently from the C++
      // compiler.
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    } else if (c.type == NPC_D_JSON_TYPE_INT) {
      NPC_INT v = 0;
      ASSERT_EQ(NPC_F_JSON_READER_GetValueInt(d.get(), "n", &v), 0);
      EXPECT_EQ(v, NPC_INT(c.value)) << c.text;
    } else {
      NPC_UINT v = 0;
      ASSERT_EQ(NPC_F_JSON_READER_GetValueUint(d.get(), "n", &v), 0);
      EXPECT_EQ(v, NPC_UINT(c.value)) << c.text;
    }
    EXPECT_EQ(Out(d), std::string("{ \"n\" : ") + c.written + " }") << c.text;
  }
}

TEST(Json, RejectedTexts) {
  const char* cases[] = {
      "",
      "   ",
      "[1, 2]",                 // the root must be an object
      "{\"a\": 1e5}",           // no exponent
      "{\"a\": +1}",
      "{\"a\": -}",
      "{\"a\": -.5}",
      "{\"a\": .5}",
      "{\"a\": True}",          // words are case-sensitive
      "{\"a\": nul}",
      "{\"a\": 'x'}",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "{\"a\": 1",
      "{\"a\": [1, 2}",
      "{\"a\": \"open}",
      "{\"a\": \"ends in a backslash\\",
      "{a: 1}",
      "{\"a\":1",               // a number cannot end the text
      "{\"a\": 1e999}",
      "{\"a\":\v1}",            // vertical tab is not white space
      "{\"a\": 007}",           // no leading zeros
      "{\"a\": 00}",
      "{\"a\": -01}",
      "{\"a\": 00.5}",
      "{\"a\": [1, 02]}",
      "{\"a\": 00000000001}",
  };
  // One fault anywhere refuses the whole text; no partial document is returned.
  for (const char* text : cases) EXPECT_FALSE(Parse(text)) << text;
  EXPECT_EQ(NPC_F_JSON_READER_CreateJsonReader(nullptr), nullptr);
}

TEST(Json, NestingIsLimitedTo64Levels) {
  // For depth 3 this builds the root and two nested members, then three closing braces. The first
  // loop starts at 1 because the root is already there.
  auto nested = [](int depth) {
    // depth counts the root object.
    std::string s = "{";
    for (int i = 1; i < depth; ++i) s += "\"a\":{";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(Parse(nested(64)));
  EXPECT_FALSE(Parse(nested(65)));
  // Arrays and objects share one limit, and the root uses the first level: 63 arrays reach 64, one
  // more is refused.
  std::string arrays = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_TRUE(Parse(arrays));
  arrays = "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_FALSE(Parse(arrays));
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(Parse("{\"a\":" + std::string(1000000, '[')));
}

TEST(Json, StringsAndEscapes) {
  // The text covers each short escape, code points needing one to four bytes in UTF-8, bytes that
  // are UTF-8 already, and an escaped member name.
  Doc d = Parse("{\"q\":\"say \\\"hi\\\"\", \"s\":\"a\\/b\", \"n\":\"x\\ny\", \"u\":\"\\u0041\","
                " \"b\":\"c:\\\\dir\", \"ctl\":\"\\b\\f\\r\\t\", \"e\":\"\\u00e9\\u00C9\","
                " \"cjk\":\"\\u4e2d\", \"pair\":\"\\ud83d\\ude42!\", \"del\":\"\x7f\","
                " \"\\u0041\\u0042\":1, \"utf8\":\"\xc3\xa9\xe4\xb8\xad\"}");
  ASSERT_TRUE(d);
  char buf[64];
  const struct {
    const char* path;
    const char* value;
  } cases[] = {{"q", "say \"hi\""},
               {"s", "a/b"},
               {"n", "x\ny"},
               {"u", "A"},
               {"b", "c:\\dir"},
               {"ctl", "\b\f\r\t"},
               {"e", "\xc3\xa9\xc3\x89"},
               {"cjk", "\xe4\xb8\xad"},
               {"pair", "\xf0\x9f\x99\x82!"},  // U+1F642
               {"del", "\x7f"},
               {"utf8", "\xc3\xa9\xe4\xb8\xad"}};
  for (const auto& c : cases) {
    ASSERT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), c.path, buf, sizeof buf), 0) << c.path;
    EXPECT_STREQ(buf, c.value) << c.path;
  }
  EXPECT_EQ(TypeAt(d, "AB"), NPC_D_JSON_TYPE_UINT);  // names are decoded too
  // Written back, quotation marks and backslashes get their backslash and
  // control characters are escaped; all read back the same.
  const std::string out = Out(d);
  EXPECT_NE(out.find("\"x\\ny\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"\\b\\f\\r\\t\""), std::string::npos) << out;
  // Reading the output again and comparing each value shows that escaping loses nothing.
  Doc again = Parse(out);
  ASSERT_TRUE(again);
  for (const auto& c : cases) {
    ASSERT_EQ(NPC_F_JSON_READER_GetValueString(again.get(), c.path, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.value) << c.path;
  }
  // Writing the reread document gives the same text, so the writer's form is stable after one
  // pass.
  EXPECT_EQ(Out(again), out);
  // Control characters other than the named ones are written as \u00XX.
  ASSERT_EQ(NPC_F_JSON_READER_ModifyNodeString(again.get(), "q", "a\x01z\x1f"), 0);
  EXPECT_NE(Out(again).find("\"a\\u0001z\\u001f\""), std::string::npos) << Out(again);
  Doc third = Parse(Out(again));
  ASSERT_TRUE(third);
  ASSERT_EQ(NPC_F_JSON_READER_GetValueString(third.get(), "q", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a\x01z\x1f");
}

TEST(Json, InvalidStringsAreRefused) {
  // Member names follow the same rules as values, as the row with a raw 0x1F in a name shows. A
  // high surrogate must be followed directly by an escaped low one; any other order or neighbour
  // is refused.
  const char* cases[] = {
      "{\"a\": \"line\nfeed\"}",  // raw control characters
      "{\"a\": \"tab\there\"}",
      "{\"a\": \"\x01\"}",
      "{\"a\x1f\": 1}",
      "{\"a\": \"\\x41\"}",  // unknown escape
      "{\"a\": \"\\U0041\"}",
      "{\"a\": \"\\u12\"}",  // short or bad hex
      "{\"a\": \"\\u12G4\"}",
      "{\"a\": \"\\u",
      "{\"a\": \"\\ud800\"}",  // lone or broken surrogates
      "{\"a\": \"\\ud800x\"}",
      "{\"a\": \"\\ud800\\u0041\"}",
      "{\"a\": \"\\ud800\\ud800\"}",
      "{\"a\": \"\\udc00\\ud800\"}",
      "{\"a\": \"\\u0000\"}",  // values are NUL-terminated texts
  };
  for (const char* text : cases) EXPECT_FALSE(Parse(text)) << text;
}

// The results used by this getter are 0 for success, 1 for a null document, 3 for a node of
// another type, 4 for too little room and 6 for a path not found.
TEST(Json, GetValueStringNeedsRoomForTheNul) {
  Doc d = Parse("{\"Name\":\"abcde\", \"n\": 1}");
  ASSERT_TRUE(d);
  char buf[6];
  // Five characters need six bytes, so 5 is refused and the text is not cut to fit.
  EXPECT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), "Name", buf, 5), 4);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), "Name", buf, 6), 0);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), "n", buf, 6), 3);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), "missing", buf, 6), 6);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueString(nullptr, "Name", buf, 6), 1);
}

TEST(Json, WriterLayout) {
  // Opening and closing each bring one blank, which is why empty containers show two. Members keep
  // their order, and duplicate names are both kept. Text after the root object is ignored.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", "{  }"},
      {" { \"a\" : [ ] } trailing text is ignored", "{ \"a\" : [  ] }"},
      {"{\"a\":1,\"b\":\"x\"}", "{ \"a\" : 1, \"b\" : \"x\" }"},
      {"{\"a\":{\"b\":{}},\"c\":[1,[2,3],{\"d\":null}],\"e\":true,\"f\":false}",
       "{ \"a\" : { \"b\" : {  } }, \"c\" : [ 1, [ 2, 3 ], { \"d\" : null } ], \"e\" : true, "
       "\"f\" : false }"},
      {"{\"q\\\"n\":\"v\\\\\"}", "{ \"q\\\"n\" : \"v\\\\\" }"},
      {"{\"d\":-0.5,\"dup\":1,\"dup\":2}", "{ \"d\" : -0.500000, \"dup\" : 1, \"dup\" : 2 }"},
  };
  for (const auto& c : cases) {
    Doc d = Parse(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(Out(d), c.out) << c.in;
  }
}

// Numbers are read and written the same under a locale with a decimal comma.
TEST(Json, LocaleDoesNotChangeNumbers) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // A later setlocale call may overwrite the string returned by the query, so the name is copied
  // before the locale changes.
  const std::string saved = old ? old : "C";
  // The condition does the switching itself: from here until the restoring call the whole process
  // uses the German locale.
  NPC_NEED_TOOL(std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr, "the de_DE.UTF-8 locale");
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");  // the locale is really in force
  // All reading and writing under the foreign locale happens first and the results are only
  // stored. An ASSERT here could leave the test early with the locale still changed, hence the
  // checks for an empty document in place of assertions.
  Doc d = Parse("{\"a\":1.5,\"b\":-2.25,\"c\":3}");
  std::string out = d ? Out(d) : "";
  double v = 0;
  const NPC_INT rc = d ? NPC_F_JSON_READER_GetValueDouble(d.get(), "a", &v) : -1;
  // The replacement number arrives as text, so its conversion must accept the decimal point too.
  if (d) NPC_F_JSON_READER_ModifyNode(d.get(), "c", NPC_D_JSON_TYPE_DOUBLE, "0.125");
  const std::string modified = d ? Out(d) : "";
  // Restored before the results are judged, so a failure cannot carry the locale into other tests.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(v, 1.5);
  EXPECT_EQ(out, "{ \"a\" : 1.500000, \"b\" : -2.250000, \"c\" : 3 }");
  EXPECT_EQ(modified, "{ \"a\" : 1.500000, \"b\" : -2.250000, \"c\" : 0.125000 }");
}

TEST(Json, Paths) {
  Doc d = Parse(
      "{\"Channel\":[{\"Name\":\"c0\"},{\"Name\":\"c1\"},{\"Name\":\"c2\",\"Sub\":[[7,8],[9]]}],"
      "\"a/b\":{\"x[1]\":5},\"Dup\":1,\"Dup\":2,\"\":\"empty\",\"sp ace\":3}");
  ASSERT_TRUE(d);
  char buf[16];
  // Steps are separated by slashes and indexes count from 0. A slash in front, as in the next
  // lookup, makes no difference.
  ASSERT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), "Channel[2]/Name", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "c2");
  ASSERT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), "/Channel[0]/Name", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "c0");
  NPC_UINT u = 0;
  EXPECT_EQ(NPC_F_JSON_READER_GetValueUint(d.get(), "Channel[2]/Sub[1][0]", &u), 0);
  EXPECT_EQ(u, 9u);
  // A blank between two index brackets is accepted, although one inside the brackets is not.
  EXPECT_EQ(NPC_F_JSON_READER_GetValueUint(d.get(), "Channel[2]/Sub[0] [1]", &u), 0);
  EXPECT_EQ(u, 8u);
  // Quotation marks around a step make slashes and brackets part of the name; without them a/b
  // would be two steps and x[1] an index.
  EXPECT_EQ(NPC_F_JSON_READER_GetValueUint(d.get(), "\"a/b\"/\"x[1]\"", &u), 0);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueUint(d.get(), "Dup", &u), 0);
  EXPECT_EQ(u, 1u);  // the first match
  // Two quotation marks name the member with the empty name, whereas an empty path means the root.
  EXPECT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), "\"\"", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "empty");
  EXPECT_EQ(NPC_F_JSON_READER_GetValueUint(d.get(), "sp ace", &u), 0);

  NPC_INT n = 0;
  EXPECT_EQ(NPC_F_JSON_READER_QueryClildNodeNum(d.get(), "/", &n), 0);
  // Duplicates count separately: Channel, a/b, the two Dup members, the empty name and sp ace make
  // six.
  EXPECT_EQ(n, 6);
  EXPECT_EQ(NPC_F_JSON_READER_QueryClildNodeNum(d.get(), "", &n), 0);
  EXPECT_EQ(NPC_F_JSON_READER_QueryClildNodeNum(d.get(), "Channel", &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(NPC_F_JSON_READER_QueryClildNodeNum(d.get(), "Dup", &n), 3);
  // This query reports a missing path as 2, while the value getters use 6, so the codes cannot be
  // compared across functions.
  EXPECT_EQ(NPC_F_JSON_READER_QueryClildNodeNum(d.get(), "Nope", &n), 2);

  // Names are case-sensitive, empty steps are not allowed, and an index must be plain digits in
  // closed brackets with nothing behind them. The eleven-digit index must be refused and not wrap
  // round to a valid element.
  const char* missing[] = {"Channel[3]",  "Channel[2]/Nope", "Channel//Name", "[0]",
                           "Channel[]",   "Channel[ 1]",     "Channel[x]",    "Channel[1",
                           "Channel[1]x", "Dup[0]",          "channel",       "Channel/",
                           "\"a/b",       "Channel[99999999999]"};
  for (const char* p : missing) EXPECT_EQ(TypeAt(d, p), -1) << p;
  EXPECT_EQ(TypeAt(d, "Channel"), NPC_D_JSON_TYPE_ARRAY);
  EXPECT_EQ(TypeAt(d, "/"), NPC_D_JSON_TYPE_OBJECT);
}

TEST(Json, TypedGetters) {
  Doc d = Parse("{\"i\":-3,\"u\":3000000000,\"d\":2.5,\"b\":true,\"s\":\"x\",\"z\":null}");
  ASSERT_TRUE(d);
  NPC_INT i = 0;
  NPC_UINT u = 0;
  double v = 0;
  NPC_BOOL b = 0;
  EXPECT_EQ(NPC_F_JSON_READER_GetValueInt(d.get(), "i", &i), 0);
  EXPECT_EQ(i, -3);
  // Integer getters accept INT and UINT alike and hand over the same 32 bits, so -3 is read as
  // 4294967293.
  EXPECT_EQ(NPC_F_JSON_READER_GetValueUint(d.get(), "i", &u), 0);  // either type for both
  EXPECT_EQ(u, NPC_UINT(-3));
  EXPECT_EQ(NPC_F_JSON_READER_GetValueInt(d.get(), "u", &i), 0);
  // There is no conversion between whole numbers and doubles in either direction; both attempts
  // give 3.
  EXPECT_EQ(NPC_F_JSON_READER_GetValueInt(d.get(), "d", &i), 3);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueDouble(d.get(), "i", &v), 3);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueDouble(d.get(), "d", &v), 0);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueBool(d.get(), "b", &b), 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueBool(d.get(), "i", &b), 3);
  EXPECT_EQ(TypeAt(d, "z"), NPC_D_JSON_TYPE_NULL);
  EXPECT_EQ(TypeAt(d, "s"), NPC_D_JSON_TYPE_STRING);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueInt(nullptr, "i", &i), 1);
  EXPECT_EQ(NPC_F_JSON_READER_GetValueInt(d.get(), "i", nullptr), 1);
  // The document handle doubles as the root node, so either can be passed on.
  EXPECT_EQ(NPC_F_JSON_READER_GetRootNode(d.get()), d.get());
}

TEST(Json, AddModifyDelete) {
  Doc d = Parse("{\"a\":1,\"b\":2,\"list\":[],\"s\":\"old\"}");
  ASSERT_TRUE(d);
  // Deleting the first member leaves the second reachable by name.
  EXPECT_EQ(NPC_F_JSON_READER_DeleteNode(d.get(), "a"), 0);
  NPC_INT i = 0;
  EXPECT_EQ(NPC_F_JSON_READER_GetValueInt(d.get(), "b", &i), 0);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(NPC_F_JSON_READER_DeleteNode(d.get(), "a"), 6);

  // A member is added with the path of its container and its own name. The new object can be used
  // as a container at once.
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeObject(d.get(), "/", "obj"), 0);
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeString(d.get(), "obj", "k", "v\"q"), 0);
  // Elements of an array have no name, so null is passed. They are appended in the order of the
  // calls, which the output below relies on.
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeInt(d.get(), "list", nullptr, -7), 0);
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeUint(d.get(), "list", nullptr, 7), 0);
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeDouble(d.get(), "list", nullptr, 0.25), 0);
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeBoolean(d.get(), "list", nullptr, 1), 0);
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeArray(d.get(), "list", nullptr), 0);
  // The target exists but is a number, so the answer is 3; a target that does not exist gives 6.
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeInt(d.get(), "b", "x", 1), 3);      // not a container
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeInt(d.get(), "nope", "x", 1), 6);
  EXPECT_EQ(NPC_F_JSON_READER_AddNodeInt(nullptr, "/", "x", 1), 1);
  // The quotation mark in the value was stored as it is and gains its backslash only in the
  // output.
  EXPECT_EQ(Out(d), "{ \"b\" : 2, \"list\" : [ -7, 7, 0.250000, true, [  ] ], \"s\" : \"old\", "
                    "\"obj\" : { \"k\" : \"v\\\"q\" } }");

  // Changing a value may change its type as well: b turns from number to string and s the other
  // way, and both keep their place.
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeString(d.get(), "b", "two"), 0);
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeInt(d.get(), "s", -1), 0);
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeUint(d.get(), "list[0]", 4000000000u), 0);
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeDouble(d.get(), "list[1]", 1.0), 0);
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeBoolean(d.get(), "list[2]", 0), 0);
  // Objects and arrays cannot be replaced by a plain value, since that would drop their children;
  // the call returns 3 and changes nothing.
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeInt(d.get(), "list", 1), 3);  // arrays refused
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeInt(d.get(), "obj", 1), 3);
  EXPECT_EQ(NPC_F_JSON_READER_ModifyNodeInt(d.get(), "zz", 1), 6);
  EXPECT_EQ(Out(d), "{ \"b\" : \"two\", \"list\" : [ 4000000000, 1.000000, false, true, [  ] ], "
                    "\"s\" : -1, \"obj\" : { \"k\" : \"v\\\"q\" } }");

  // ModifyNode receives the new value as text and converts it by type. A number ends at the first
  // character that does not belong to it, so 12abc gives 12. A BOOL must be spelled exactly true
  // or false, and null, containers and unknown types are refused.
  const struct {
    NPC_INT type;
    const char* text;
    NPC_INT rc;
    const char* written;
  } cases[] = {
      {NPC_D_JSON_TYPE_STRING, "text", 0, "\"text\""},
      {NPC_D_JSON_TYPE_INT, "-42", 0, "-42"},
      {NPC_D_JSON_TYPE_INT, "12abc", 0, "12"},
      {NPC_D_JSON_TYPE_UINT, "4294967295", 0, "4294967295"},
      {NPC_D_JSON_TYPE_DOUBLE, "2.5", 0, "2.500000"},
      {NPC_D_JSON_TYPE_BOOL, "true", 0, "true"},
      {NPC_D_JSON_TYPE_BOOL, "false", 0, "false"},
      {NPC_D_JSON_TYPE_BOOL, "TRUE", 3, nullptr},
      {NPC_D_JSON_TYPE_BOOL, "1", 3, nullptr},
      {NPC_D_JSON_TYPE_NULL, "", 3, nullptr},
      {NPC_D_JSON_TYPE_OBJECT, "", 3, nullptr},
      {NPC_D_JSON_TYPE_ARRAY, "", 3, nullptr},
      {99, "", 3, nullptr},
  };
  for (const auto& c : cases) {
    // Each row starts from the same small document, so earlier rows cannot affect it.
    Doc e = Parse("{\"v\":0}");
    EXPECT_EQ(NPC_F_JSON_READER_ModifyNode(e.get(), "v", c.type, c.text), c.rc) << c.text;
    if (c.written) {
      EXPECT_EQ(Out(e), std::string("{ \"v\" : ") + c.written + " }") << c.text;
    }
  }

  // "/" empties the root.
  EXPECT_EQ(NPC_F_JSON_READER_DeleteNode(d.get(), "/"), 0);
  // The root object itself cannot be removed, so deleting it takes away its members and leaves an
  // empty object.
  EXPECT_EQ(Out(d), "{  }");
  EXPECT_EQ(NPC_F_JSON_PARSER_CopyNode(d.get(), "a", "b"), 0);
}

TEST(Json, OutputBelongsToTheDocumentUntilTheNextOutput) {
  Doc d = Parse("{\"a\":1}");
  ASSERT_TRUE(d);
  // The pointer belongs to the document. It is compared here, before the second output below may
  // replace or release the text.
  const char* first = NPC_F_JSON_READER_OutputJsonDoc(d.get());
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "{ \"a\" : 1 }");
  NPC_F_JSON_READER_AddNodeInt(d.get(), "/", "b", 2);
  EXPECT_STREQ(NPC_F_JSON_READER_OutputJsonDoc(d.get()), "{ \"a\" : 1, \"b\" : 2 }");
  EXPECT_EQ(NPC_F_JSON_READER_OutputJsonDoc(nullptr), nullptr);
}

std::string ReadText(const std::string& path) {
  // Binary mode keeps the bytes as Python wrote them, without translating line ends. A file that
  // cannot be opened reads as an empty string, which the parser refuses.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Random documents from Python: every addressable node read through its path
// agrees with json.loads, Python reads our writer's output back as the same
// document, and texts json.loads refuses are refused here too.
TEST(Json, DifferentialAgainstPythonJson) {
  NPC_NEED_TOOL(npc::test::HaveTool("python3"), "python3");
  const std::string dir = npc::test::MakeScratchDir("json_diff");
  const std::string script = npc::test::SourceDir() + "/tests/runtime/json_reference.py";
  const int count = 300;
  // The script writes three files per number into the directory: a document, a spoiled text and a
  // list of paths with the expected answers.
  ASSERT_EQ(npc::test::RunShell("python3 '" + script + "' generate '" + dir + "' " +
                                std::to_string(count) + " 20261221"),
            0);
  size_t checkedPaths = 0;
  for (int i = 0; i < count; ++i) {
    const std::string base = dir + "/doc_" + std::to_string(i);
    Doc d = Parse(ReadText(base + ".json"));
    ASSERT_TRUE(d) << base;
    // What json.loads refuses, the parser refuses too.
    const std::string bad = ReadText(dir + "/bad_" + std::to_string(i) + ".json");
    EXPECT_FALSE(Parse(bad)) << bad;
    std::istringstream lines(ReadText(base + ".paths"));
    std::string line;
    while (std::getline(lines, line)) {
      // A line holds path, type and value separated by tabs. The value is everything after the
      // second tab and may be empty.
      const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      const std::string path = line.substr(0, t1);
      const NPC_INT type = std::stoi(line.substr(t1 + 1, t2 - t1 - 1));
      const std::string value = line.substr(t2 + 1);
      // Confirms both the path and the type before the value is fetched, so most getters below can
      // go without checking their result.
      ASSERT_EQ(TypeAt(d, path.c_str()), type) << base << " " << path;
      std::string got;
      switch (type) {
        case NPC_D_JSON_TYPE_STRING: {
          char buf[256];
          ASSERT_EQ(NPC_F_JSON_READER_GetValueString(d.get(), path.c_str(), buf, sizeof buf), 0);
          // Strings are compared as hex, so tabs and line breaks in a value cannot disturb the
          // line format. The buffer limits the generated strings to 255 bytes.
          got = npc::test::ToHex(reinterpret_cast<const uint8_t*>(buf), std::strlen(buf));
          break;
        }
        case NPC_D_JSON_TYPE_INT: {
          NPC_INT v = 0;
          NPC_F_JSON_READER_GetValueInt(d.get(), path.c_str(), &v);
          got = std::to_string(v);
          break;
        }
        case NPC_D_JSON_TYPE_UINT: {
          NPC_UINT v = 0;
          NPC_F_JSON_READER_GetValueUint(d.get(), path.c_str(), &v);
          got = std::to_string(v);
          break;
        }
        case NPC_D_JSON_TYPE_DOUBLE: {
          double v = 0;
          NPC_F_JSON_READER_GetValueDouble(d.get(), path.c_str(), &v);
          // The largest double has 309 digits before the point; with sign, point, six decimals and
          // the NUL that makes 318 bytes.
          char buf[400];
          // Six decimals, as the writer prints them, so rounding is the same on both sides of the
          // comparison.
          std::snprintf(buf, sizeof buf, "%.6f", v);
          got = buf;
          break;
        }
        case NPC_D_JSON_TYPE_BOOL: {
          NPC_BOOL v = 0;
          NPC_F_JSON_READER_GetValueBool(d.get(), path.c_str(), &v);
          got = std::to_string(v);
          break;
        }
        case NPC_D_JSON_TYPE_OBJECT:
        case NPC_D_JSON_TYPE_ARRAY: {
          // A container is represented by the number of its children; the children are judged by
          // lines of their own.
          NPC_INT n = 0;
          NPC_F_JSON_READER_QueryClildNodeNum(d.get(), path.c_str(), &n);
          got = std::to_string(n);
          break;
        }
        // A null node has no value, so got stays empty and the list must show an empty value too.
        default: break;
      }
      EXPECT_EQ(got, value) << base << " " << path;
      ++checkedPaths;
    }
    // The temporary stream is closed at the end of the statement, so the output is complete on
    // disk before Python reads it.
    std::ofstream(base + ".out", std::ios::binary) << Out(d);
  }
  // Guards against empty path lists, with which the inner loop would pass without checking
  // anything: more than 900 paths are required.
  EXPECT_GT(checkedPaths, size_t(count) * 3);
  std::string report;
  // Python now reads back the files written above. Its messages are collected and shown if the
  // comparison fails.
  EXPECT_EQ(npc::test::RunShell("python3 '" + script + "' check '" + dir + "' " +
                                    std::to_string(count),
                                &report),
            0)
      << report;
}

}  // namespace
