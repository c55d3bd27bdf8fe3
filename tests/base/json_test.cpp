/*
 * Tests the JSON layer: layObject laying a parsed object's members over existing C++ values
 * through field bindings, jsonParse's depth limit and repeated names, and jsonEncode's escaping,
 * layout and key order. Record mixes a string, a bounded integer, a bool, optional maps and lists,
 * a map keyed by integers and a nested object bound through a hand-written JsonField, so each kind
 * of member is exercised.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string Port;
  std::int32_t Speed = 0;
};

struct Record {
  std::string Name;
  std::uint16_t Address = 0;
  bool On = false;
  std::optional<std::map<std::string, std::string>> Files;
  std::optional<std::vector<std::int32_t>> Speeds;
  std::map<int, std::map<int, std::string>> Bits;
  Inner In;
};

// A parse failure returns before any member is touched, which InvalidJsonChangesNothing relies on.
// The in binding recurses into layObject with the parent's path p.
Error lay(Record& r, std::string_view text) {
  Result<Json> j = jsonParse(text);
  if (!j) return j.error();
  return layObject(*j, "",
                   {field("name", r.Name), field("address", r.Address), field("on", r.On),
                    field("files", r.Files), field("speeds", r.Speeds), field("bits", r.Bits),
                    JsonField{"in", [&r](const Json& v, const std::string& p) {
                                return layObject(v, p, {field("port", r.In.Port), field("speed", r.In.Speed)});
                              }}});
}

// Every field except Bits gets a value other than its default, so a test can see which ones a
// document changed.
Record sample() {
  Record r;
  r.Name = "old";
  r.Address = 5;
  r.Files = std::map<std::string, std::string>{{"A", "a.csv"}, {"B", "b.csv"}};
  r.Speeds = std::vector<std::int32_t>{9600, 19200};
  r.In = {"/dev/ttyUSB0", 9600};
  return r;
}

}  // namespace

TEST(JsonReadTest, LaysObjectOverExistingValues) {
  Record r = sample();
  ASSERT_FALSE(lay(r, R"({"NAME":"new","files":{"B":"b2.csv","C":"c.csv"},"speeds":[4800],
                         "In":{"speed":115200},"unknown":{"x":1}})"));
  EXPECT_EQ(r.Name, "new");  // keys match without regard to case
  EXPECT_EQ(r.Address, 5);   // absent members stay
  // Maps merge key by key: A stays, B is overwritten and C is added.
  EXPECT_EQ(*r.Files, (std::map<std::string, std::string>{{"A", "a.csv"}, {"B", "b2.csv"}, {"C", "c.csv"}}));
  EXPECT_EQ(*r.Speeds, std::vector<std::int32_t>{4800});  // lists are replaced
  EXPECT_EQ(r.In.Port, "/dev/ttyUSB0");
  EXPECT_EQ(r.In.Speed, 115200);
}

TEST(JsonReadTest, NullResetsMapsAndListsOnly) {
  Record r = sample();
  // null empties an optional map or list but leaves strings, numbers and the nested object as they
  // were.
  ASSERT_FALSE(lay(r, R"({"name":null,"address":null,"files":null,"speeds":null,"in":null})"));
  EXPECT_EQ(r.Name, "old");
  EXPECT_EQ(r.Address, 5);
  EXPECT_FALSE(r.Files.has_value());
  EXPECT_FALSE(r.Speeds.has_value());
  EXPECT_EQ(r.In.Port, "/dev/ttyUSB0");
}

TEST(JsonReadTest, WrongTypedMemberIsSkippedAndReportedAfterTheRest) {
  // Each case puts one bad member ahead of a good name. The bad member's field keeps its value,
  // the later name still lands, and the error is returned afterwards. 70000 and -1 fall outside
  // uint16_t, 1.5 is no integer, x is no integer key, and one bad element keeps the whole old list
  // or map.
  const struct {
    std::string text;
  } cases[] = {
      {R"({"address":"x","name":"new"})"},
      {R"({"address":70000,"name":"new"})"},
      {R"({"address":-1,"name":"new"})"},
      {R"({"address":1.5,"name":"new"})"},
      {R"({"speeds":[1,"x"],"name":"new"})"},
      {R"({"files":{"A":1},"name":"new"})"},
      {R"({"bits":{"x":{"0":"a"}},"name":"new"})"},
      {R"({"in":5,"name":"new"})"},
  };
  for (const auto& c : cases) {
    Record r = sample();
    const Error err = lay(r, c.text);
    EXPECT_TRUE(err) << c.text;
    EXPECT_EQ(r.Name, "new") << c.text;
    EXPECT_EQ(r.Address, 5) << c.text;
    EXPECT_EQ(*r.Speeds, (std::vector<std::int32_t>{9600, 19200})) << c.text;
    EXPECT_EQ(r.Files->size(), 2u) << c.text;
    EXPECT_TRUE(r.Bits.empty()) << c.text;
  }
}

TEST(JsonReadTest, InvalidJsonChangesNothing) {
  for (const char* text : {"", "{", "{\"name\":\"x\",}", "not json", "[1,2"}) {
    Record r = sample();
    const Error err = lay(r, text);
    EXPECT_TRUE(err) << text;
    // Every parse error starts with the prefix json: followed by a space.
    EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
    EXPECT_EQ(r.Name, "old");
  }
  Record r = sample();
  // Parsing succeeds here, so the error comes from layObject refusing an array.
  EXPECT_TRUE(lay(r, "[1]"));  // valid JSON, but not an object
}

TEST(JsonReadTest, IntegerMapKeysComeFromMemberNames) {
  Record r;
  // Member names 0, 1 and 15 become int keys at both levels of the nested map.
  ASSERT_FALSE(lay(r, R"({"bits":{"0":{"0":"stop","1":"run"},"15":{"1":"fault"}}})"));
  EXPECT_EQ(r.Bits.at(0).at(1), "run");
  EXPECT_EQ(r.Bits.at(15).at(1), "fault");
}

TEST(JsonReadTest, NestingIsLimited) {
  // Depth counts the opening brackets or objects; nested(2, "[", "]") gives [[1]].
  const auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    // Exactly kMaxJsonDepth levels parse. One more, or 100000, fails with the same message from
    // both jsonParse and jsonParseFirst, and the message names 64 levels.
    EXPECT_TRUE(jsonParse(nested(kMaxJsonDepth, open, close))) << open;
    for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
      for (const auto& parsed : {jsonParse(nested(depth, open, close)), jsonParseFirst(nested(depth, open, close))}) {
        ASSERT_FALSE(parsed) << open << depth;
        EXPECT_EQ(parsed.error().text(), "json: nested deeper than 64 levels") << open << depth;
      }
    }
  }
}

TEST(JsonReadTest, ARepeatedNameKeepsItsFirstPlaceAndLastValue) {
  // Small and large objects take different ways to find repeated names.
  for (const int members : {3, 40, 100000}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // k1 repeats twice with K1 between. The object keeps members+1 names, k1 stays second with the
    // last value 101, and K1 stays a separate name at the end, so repeats are matched by exact
    // name.
    text += "\"k1\":100,\"K1\":-1,\"k1\":101}";
    Result<Json> j = jsonParse(text);
    ASSERT_TRUE(j) << members;
    ASSERT_EQ(j->size(), static_cast<std::size_t>(members) + 1) << members;
    auto it = j->begin();
    EXPECT_EQ(it.key(), "k0") << members;
    EXPECT_EQ((++it).key(), "k1") << members;
    EXPECT_EQ(it.value(), 101) << members;
    // object_t is a sequence here, so back() is the last distinct name in order of first
    // appearance.
    EXPECT_EQ(j->get_ref<const Json::object_t&>().back().first, "K1") << members;
    EXPECT_EQ((*j)["k" + std::to_string(members - 1)], members - 1) << members;

    std::map<std::string, std::int64_t> laid;
    ASSERT_FALSE(decode(*j, laid, "m")) << members;
    EXPECT_EQ(laid.size(), static_cast<std::size_t>(members) + 1) << members;
    EXPECT_EQ(laid["k1"], 101) << members;
  }
}

TEST(JsonWriteTest, EscapesHtmlCharactersAndInvalidUtf8) {
  Json j = Json::object();
  j["text"] = std::string("<a href=\"x\">&</a>\n\x01 \xe2\x80\xa8 \xff ёж");
  EXPECT_EQ(jsonEncode(j), R"({"text":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\u0001 \u2028 \ufffd ёж"})");
}

TEST(JsonWriteTest, IndentedAndCompactForms) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({1, 2});
  j["e"] = Json::array();
  j["m"] = Json::object();
  j["n"] = nullptr;
  j["o"] = Json::object({{"x", true}});
  EXPECT_EQ(jsonEncode(j), R"({"b":1,"a":[1,2],"e":[],"m":{},"n":null,"o":{"x":true}})");
  // An indent of 1 gives one space per level, and empty arrays and objects stay on one line.
  EXPECT_EQ(jsonEncode(j, 1),
            "{\n \"b\": 1,\n \"a\": [\n  1,\n  2\n ],\n \"e\": [],\n \"m\": {},\n \"n\": null,\n"
            " \"o\": {\n  \"x\": true\n }\n}");
}

TEST(JsonWriteTest, MapsAreWrittenInByteOrderOfTheirKeys) {
  const std::map<std::string, std::string> names{{"b", "1"}, {"B", "2"}, {"я", "3"}, {"a", "4"}};
  // Keys sort by their bytes, so upper-case B comes before a and multi-byte Cyrillic comes last.
  // Integer keys are written as strings and ordered by those strings, so 10 comes before 2, and an
  // empty optional is written as null.
  EXPECT_EQ(jsonEncode(toJson(names)), R"({"B":"2","a":"4","b":"1","я":"3"})");
  const std::map<int, std::string> codes{{2, "x"}, {10, "y"}, {1, "z"}};
  EXPECT_EQ(jsonEncode(toJson(codes)), R"({"1":"z","10":"y","2":"x"})");
  EXPECT_EQ(jsonEncode(toJson(std::optional<std::vector<int>>{})), "null");
}
