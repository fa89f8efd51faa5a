// The generic tree, and every reader and writer on values nested to the limit.
#include "json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_test_support.h"

namespace quzel::json {
namespace {

std::string reencode(std::string_view text) {
  const std::optional<tree> t = tree::parse(text);
  if (!t) return "<absent>";
  std::string out;
  t->write(out);
  return out;
}

TEST(Tree, GenericReencoding) {
  const stringCase cases[] = {
      {"{\"b\":1.0,\"a\":\"x\",\"a\":\"z\"}", "{\"a\":\"z\",\"b\":1}"},
      {" { \"k\" : [ 1 , 2.50 ] } ", "{\"k\":[1,2.5]}"},
      {"null", "null"},
      {"true", "true"},
      {"[false,null,{}]", "[false,null,{}]"},
      {"\"\\u0061\\/<\"", "\"a/\\u003c\""},
      {"\"\\ud800\xFF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"{\"\\u0062\":1,\"a\":{\"d\":1,\"c\":2},\"B\":3}",
       "{\"B\":3,\"a\":{\"c\":2,\"d\":1},\"b\":1}"},
      // Names sort by unsigned bytes: non-ASCII after ASCII.
      {"{\"\xC3\xA9\":1,\"z\":2,\"\":3}", "{\"\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"a\":1,\"a\":{\"x\":1},\"a\":[2]}", "{\"a\":[2]}"},
      // Names are matched exactly after decoding: "a" and "\u0061" are one
      // name, "A" is another.
      {"{\"a\":1,\"A\":2,\"\\u0061\":3}", "{\"A\":2,\"a\":3}"},
      {"{\"x\":{\"b\":[{\"d\":1,\"c\":2}],\"a\":null}}",
       "{\"x\":{\"a\":null,\"b\":[{\"c\":2,\"d\":1}]}}"},
      {"[\"\xE2\x80\xA8\\u2029&\",\"\\u0000\\u001F\"]",
       "[\"\\u2028\\u2029\\u0026\",\"\\u0000\\u001f\"]"},
      {"{\"\\n\":\"\\ud83d\\ude00\"}", "{\"\\n\":\"\xF0\x9F\x98\x80\"}"},
      {"\"\\ud800\\udc00\\udc00\"", "\"\xF0\x90\x80\x80\xEF\xBF\xBD\""},
      {"[1,[2,[3,[]]],{}]", "[1,[2,[3,[]]],{}]"},
      {"[1e400]", "<absent>"},
      {"{\"a\":-1e400}", "<absent>"},
      {"{", "<absent>"},
      {"", "<absent>"},
  };
  for (const stringCase& c : cases) {
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(c.written, reencode(c.text));
  }
}

TEST(Tree, NumbersKeepTheirValue) {
  const stringCase cases[] = {
      {"1.50", "1.5"},
      {"1e2", "100"},
      {"1E2", "100"},
      {"1.0", "1"},
      {"-0.0", "-0"},
      {"-0", "-0"},
      {"0", "0"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"100e-2", "1"},
      {"0.5e1", "5"},
      {"123456789012345678", "123456789012345678"},  // the double is ...680
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740993"},
      {"12345678901234567890", "12345678901234567890"},
      {"0.10000000000000000001", "0.10000000000000000001"},
      {"1e-400", "1e-400"},
      {"-1e-400", "-1e-400"},
      {"0e400", "0"},
      {"1.5e-10", "1.5e-10"},
      {"17976931348623157e292", "1.7976931348623157e+308"},
      {"1.5e0", "1.5"},
      {"15e-1", "1.5"},
      {"0.00", "0"},
      {"-0e5", "-0"},
      {"1e-7", "1e-7"},
      {"1E+21", "1e+21"},
      {"100000000000000000000000", "1e+23"},  // the double's digits are 1e23
      {"-12.500e1", "-125"},
      {"5e-324", "5e-324"},
      {"4.9406564584124654e-324", "4.9406564584124654e-324"},
      {"2e-324", "2e-324"},
      {"0.1", "0.1"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.30000000000000000", "0.3"},
      {"1e-99999999999999999999", "1e-99999999999999999999"},
      {"0e99999999999999999999", "0"},
      {"-32700", "-32700"},
  };
  for (const stringCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::string("[") + std::string(c.written) + "]",
              reencode(std::string("[") + std::string(c.text) + "]"));
  }
  EXPECT_EQ("{\"id\":9007199254740993,\"x\":12345678901234567890}",
            reencode("{\"x\":12345678901234567890,\"id\":9007199254740993}"));
}

TEST(Tree, MembersAndRawValues) {
  std::optional<tree> t =
      tree::parse("{\"params\":{\"name\":\"t\",\"_meta\":{\"old\":1}},\"id\":7}");
  ASSERT_TRUE(t);
  EXPECT_EQ(tree::type::object, t->typeOf(t->root()));
  const std::optional<tree::node> params = t->member(t->root(), "params");
  ASSERT_TRUE(params);
  EXPECT_EQ(tree::type::object, t->typeOf(*params));
  EXPECT_FALSE(t->member(t->root(), "Params"));
  ASSERT_TRUE(t->member(t->root(), "id"));
  EXPECT_EQ(tree::type::number, t->typeOf(*t->member(t->root(), "id")));
  EXPECT_EQ(tree::type::string, t->typeOf(*t->member(*params, "name")));

  const tree::node meta = t->setEmptyObject(*params, "_meta");
  EXPECT_EQ(tree::type::object, t->typeOf(meta));
  t->setRaw(meta, "z", "{\"name\":\"a\"}");
  t->setRaw(meta, "a", "[1,2.50]");
  t->setRaw(meta, "a", "true");
  EXPECT_EQ(tree::type::raw, t->typeOf(*t->member(meta, "z")));
  std::string out;
  t->write(out);
  EXPECT_EQ(
      "{\"id\":7,\"params\":{\"_meta\":{\"a\":true,\"z\":{\"name\":\"a\"}},"
      "\"name\":\"t\"}}",
      out);
}

TEST(Tree, LookupsOnOtherNodes) {
  std::optional<tree> t = tree::parse("[{\"a\":1}]");
  ASSERT_TRUE(t);
  EXPECT_EQ(tree::type::array, t->typeOf(t->root()));
  EXPECT_FALSE(t->member(t->root(), "a"));
  EXPECT_EQ(tree::type::null, t->typeOf(12345));
  EXPECT_FALSE(t->member(12345, "a"));

  std::optional<tree> scalar = tree::parse(" \"<x>\" ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(tree::type::string, scalar->typeOf(scalar->root()));
  std::string out;
  scalar->write(out);
  EXPECT_EQ("\"\\u003cx\\u003e\"", out);
}

TEST(Tree, NewMemberInAnEmptyObject) {
  std::optional<tree> t = tree::parse("{}");
  ASSERT_TRUE(t);
  const tree::node params = t->setEmptyObject(t->root(), "params");
  t->setRaw(params, "b", "2");
  t->setRaw(params, "a", "1");
  std::string out;
  t->write(out);
  EXPECT_EQ("{\"params\":{\"a\":1,\"b\":2}}", out);
}

TEST(DeepValues, WorkOnASmallStack) {
  const std::string arrays = nested(maxDepth, "1");
  const std::string objects = nestedObjects(maxDepth);
  const std::string tooDeep = nested(maxDepth + 1);
  bool validArrays = false, validObjects = false, invalid = true;
  bool compacted = false, stripped = false, parsed = false, parsedObjects = false;
  std::string compactOut, treeOut, objectTreeOut, readerValue;
  std::size_t listSize = 0;
  runOnSmallStack([&] {
    validArrays = isValid(arrays);
    validObjects = isValid(objects);
    invalid = isValid(tooDeep);
    compacted = appendCompact(compactOut, arrays);
    std::string s;
    stripped = appendStripped(s, objects);
    {
      std::optional<tree> t = tree::parse(arrays);
      parsed = t.has_value();
      if (t) t->write(treeOut);
    }
    {
      std::optional<tree> t = tree::parse(objects);
      parsedObjects = t.has_value();
      if (t) t->write(objectTreeOut);
    }
    objectReader r(objects);
    std::string name;
    std::string_view value;
    if (r.next(name, value)) readerValue = value;
    std::vector<std::string_view> list;
    bool present = false;
    if (readRawList(arrays, list, present)) listSize = list.size();
  });
  EXPECT_TRUE(validArrays);
  EXPECT_TRUE(validObjects);
  EXPECT_FALSE(invalid);
  EXPECT_TRUE(compacted);
  EXPECT_EQ(arrays, compactOut);
  EXPECT_TRUE(stripped);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(arrays, treeOut);
  EXPECT_TRUE(parsedObjects);
  EXPECT_EQ(objects, objectTreeOut);
  EXPECT_EQ(nestedObjects(maxDepth - 1), readerValue);
  EXPECT_EQ(1u, listSize);
}

}  // namespace
}  // namespace quzel::json
