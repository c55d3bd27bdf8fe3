// The server itself: routing, the main page and static files, Basic
// authentication and the checks against other sites.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

#include "base/globals.h"
#include "config/file_set.h"
#include "drive/registers.h"
#include "drive/table.h"
#include "drive/write_path.h"
#include "support/raw_client.h"
#include "support/web_fixture.h"
#include "web/router.h"

namespace {

// Each test here gets a server already started by SetUp, with emulation switched on in the record
// it serves.
class ServerTest : public WebTest {
 protected:
  void SetUp() override { serve(); }
  void configure(Config& c) override { c.Emulate = true; }
};

// Like ServerTest, but the record names the user "admin". The cases below show that only this user
// with an empty password gets through.
class AuthTest : public WebTest {
 protected:
  void SetUp() override { serve(); }
  void configure(Config& c) override {
    c.Emulate = true;
    c.Web.User = "admin";
  }
};

}  // namespace

// cleanPath folds doubled slashes, resolves "." and "..", and never climbs above the root, so
// "/../.." ends at "/". An empty path becomes "/".
TEST(CleanPathTest, ResolvesDotsAndSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},           {"/status/", "/status/"}, {"//status/", "/status/"}, {"/a/../status/", "/status/"},
      {"/./x", "/x"},       {"/x/.", "/x"},           {"/../..", "/"},           {"/manual/images//a.png", "/manual/images/a.png"},
      {"", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// A known prefix without its slash is redirected to the slashed form, and any query is kept. A
// path that is not clean is redirected to its clean form. An unknown tail under "/status/" is
// served by that route as the longest matching prefix.
TEST_F(ServerTest, RoutesRedirectsAndTheLongestPrefix) {
  const struct {
    std::string path;
    int status;
    std::string location;
  } cases[] = {
      {"/status", 301, "/status/"},
      {"/status?x=1", 301, "/status/?x=1"},
      {"/manual", 301, "/manual/"},
      {"/manual/images", 301, "/manual/images/"},
      {"/a/../status/", 301, "/status/"},
      {"//status/", 301, "/status/"},
      {"/status/anything", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // A 200 answer has no Location field, and the client gives "" for an absent field.
    EXPECT_EQ(r->get_header_value("Location"), c.location) << c.path;
  }
  // The path arrives decoded and is encoded again for the redirect: no
  // markup, no other site. (The client decodes Location, so the link in the
  // body shows what went out.)
  const std::pair<std::string, std::string> escaped[] = {
      {"/x//%22%3E%3Csvg%20onload=alert(1)%3E", "/x/%22%3E%3Csvg%20onload=alert(1)%3E"},
      {"/%5Cevil.example//", "/%5Cevil.example/"},
      {"/a/..//%25%3F%23", "/%25%3F%23"},
      {"//status/?q=%22x%22", "/status/?q=%22x%22"},
  };
  // Each href is the cleaned path encoded again. Quotes, angle brackets, the backslash and the
  // percent sign stay escaped, so the link can neither open markup nor begin with anything but one
  // slash.
  for (const auto& [path, href] : escaped) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 301) << path;
    EXPECT_EQ(r->body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n") << path;
  }
  // The tail after "/status/" is ignored, and the status JSON comes back.
  EXPECT_EQ(body("/status/anything").substr(0, 9), "{\"type\":\"");
  // A missing image answers with the open error, naming the path without its leading slash.
  EXPECT_EQ(body("/manual/images/none.png"), "open manual/images/none.png: file does not exist");
}

// "/" is the page with its footer and version markers filled in. "/index.html" is the same file
// served as stored, with a different Content-Type.
TEST_F(ServerTest, MainPageCarriesTheFooterAndVersion) {
  auto r = get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(r->body.find("##copyright##"), std::string::npos);
  EXPECT_EQ(r->body.find("##version##"), std::string::npos);
  EXPECT_NE(r->body.find("Torvenix " + Version), std::string::npos);
  r = get("/index.html");  // the stored page, markers and all
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("##copyright##"), std::string::npos);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

// A missing file still answers 200, with the open error as its body, and that error goes to the
// log. A directory path and a file path with a slash added are not found either.
TEST_F(ServerTest, StaticFilesRangesConditionsAndMissingOnes) {
  auto r = get("/nothing.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "open nothing.js: file does not exist");
  EXPECT_NE(log_.text().find(" open nothing.js: file does not exist\n"), std::string::npos);
  for (const char* path : {"/vendor/", "/index.html/"}) EXPECT_NE(body(path).find("does not exist"), std::string::npos) << path;

  // The range "0-14" is 15 bytes, exactly the length of "<!DOCTYPE html>".
  r = get("/index.html", {{"Range", "bytes=0-14"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "<!DOCTYPE html>");
  EXPECT_NE(r->get_header_value("Last-Modified"), "");
  // Ranges that ask for more bytes than the file holds, and ranges of an
  // answer that is no file, give the whole answer.
  const std::string page = get("/index.html")->body;
  // Three open ranges from 0 add up to three times the file, so the whole page comes back with
  // 200.
  r = get("/index.html", {{"Range", "bytes=0-,0-,0-"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, page);
  // "/status/" is generated, not a file, so its range is ignored.
  r = get("/status/", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("{\"type\":", 0), 0u);

  // An HTTP date one minute ahead of now, in UTC, is later than any Last-Modified, so the page
  // counts as unchanged.
  const std::time_t later = std::time(nullptr) + 60;
  char date[64];
  std::tm tm{};
  gmtime_r(&later, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  r = get("/index.html", {{"If-Modified-Since", date}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->body, "");

  // HEAD gets the status of a GET but no body.
  r = client_->Head("/index.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

// Four kinds of request from another site are refused. A form post carries Origin and Sec-Fetch
// fields; an image load carries no Origin at all; an older browser sends Origin alone. The log
// checks confirm that nothing was written.
TEST_F(ServerTest, OtherSitesCannotDriveTheInverter) {
  const std::string self = origin();
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const httplib::Headers formPost = {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"},
                                     {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  const httplib::Headers image = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                  {"Sec-Fetch-Dest", "image"}, {"Referer", "http://evil.example/"}};
  const httplib::Headers sameOrigin = {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"},
                                       {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}};
  const httplib::Headers oldBrowser = {{"Origin", "http://evil.example"}};
  const httplib::Headers navigation = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};

  auto r = client_->Post("/writereg/", formPost, "address=8192&value=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(log_.text().find("запись в регистр"), std::string::npos);  // nothing written
  // A GET is refused too, because a cross-site image load can only make a GET.
  r = get("/writeregs/", image);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(log_.text().find("запись регистров в ПЧ"), std::string::npos);
  r = client_->Post("/seteeprom/", oldBrowser, "{\"eeprom_enabled\":true}", "text/plain");
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(locked([&] { return c_.EepromEnabled; }));
  // "same-site" is not enough; only "same-origin" passes.
  EXPECT_EQ(get("/status/", {{"Sec-Fetch-Site", "same-site"}})->status, 403);

  // The same write passes with this origin's own fields.
  EXPECT_EQ(post("/seteeprom/", "{\"eeprom_enabled\":true}", sameOrigin)->body, "ok");
  // A cross-site top-level navigation to a page is allowed, but a cross-site POST to the same "/"
  // is not.
  EXPECT_EQ(get("/", navigation)->status, 200);  // a link to the panel still opens it
  EXPECT_EQ(get("/manual/", navigation)->status, 200);
  EXPECT_EQ(get("/index.html", navigation)->status, 200);
  EXPECT_EQ(client_->Post("/", formPost, "x", "text/plain")->status, 403);

  // A page of another name that resolves to this machine reads nothing.
  EXPECT_EQ(get("/status/", {{"Host", "evil.example:" + std::to_string(server_->port())}})->status, 403);
  // A loopback name resolving to the same address is accepted.
  EXPECT_EQ(get("/status/", {{"Host", "localhost:" + std::to_string(server_->port())}})->status, 200);
  EXPECT_EQ(get("/status/", {{"Host", host}})->status, 200);

  // Field values in any letter case; a field given twice; an origin of
  // another scheme.
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Sec-Fetch-Site", "CROSS-SITE"}}, 403},
      {{{"Sec-Fetch-Site", "Same-Site"}}, 403},
      {{{"Sec-Fetch-Site", "Same-Origin"}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}}, 403},
      {{{"Origin", self}, {"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "https://" + host}}, 403},
      {{{"Origin", "ws://" + host}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "HTTP://" + host}}, 200},
      {{{"Origin", self}}, 200},
      {{{"Host", "LOCALHOST:" + std::to_string(server_->port())}}, 200},
      {{{"Host", host}, {"Host", "evil.example"}}, 403},
  };
  // "shown" lists the headers of the case for the failure message.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + "; ";
    // The body "{}" is enough, since only the header checks decide the status here.
    auto r = post("/seteeprom/", "{}", c.headers);
    ASSERT_TRUE(r) << shown;
    EXPECT_EQ(r->status, c.status) << shown;
  }
}

// A request line carrying a whole URL is routed by its path and judged by its own host, as the
// last case shows. With no path at all, it serves the main page.
TEST_F(ServerTest, AnAbsoluteFormTargetIsItsPath) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const struct {
    std::string target;
    int status;
    std::string bodyStart;
  } cases[] = {
      {"http://" + host + "/status/", 200, "{\"type\":"},
      {"HTTP://" + host + "/status/?x=1", 200, "{\"type\":"},
      {"http://" + host + "/status", 301, ""},
      {"http://" + host, 200, "<!DOCTYPE html>"},
      // The target's host counts, not the Host field.
      {"http://evil.example/status/", 403, ""},
  };
  for (const auto& c : cases) {
    // A raw socket is used so that the request line goes out exactly as written.
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) << c.target;
    const std::string answer = client.receive(std::chrono::seconds(20));
    EXPECT_EQ(statusOf(answer), c.status) << c.target;
    // The body starts after the first blank line. An empty bodyStart compares empty, so the 301
    // and 403 cases check only status and Location.
    const std::size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << c.target;
    EXPECT_EQ(answer.substr(body + 4, c.bodyStart.size()), c.bodyStart) << c.target;
    if (c.status == 301) {
      EXPECT_NE(answer.find("\r\nLocation: /status/\r\n"), std::string::npos) << answer;
    }
  }
}

// Authentication comes before routing: static files, missing files and API routes all get the same
// 401 with the same fields and body.
TEST_F(AuthTest, EveryRouteAsksForTheUser) {
  for (const char* path : {"/", "/index.html", "/manual/", "/status/", "/params/", "/nothing.js"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"Restricted\"") << path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r->body, "Unauthorized.\n") << path;
  }
  const struct {
    std::string user, pass;
    int status;
  } cases[] = {{"admin", "", 200}, {"Admin", "", 401}, {"admin", "x", 401}, {"", "", 401}};
  for (const auto& c : cases) {
    client_->set_basic_auth(c.user.c_str(), c.pass.c_str());
    EXPECT_EQ(get("/status/")->status, c.status) << c.user << ":" << c.pass;
  }
  // Explicit Authorization fields follow: undecodable Basic data and a scheme other than Basic
  // both give 401.
  client_->set_basic_auth("", "");
  EXPECT_EQ(get("/status/", {{"Authorization", "Basic !!!"}})->status, 401);
  EXPECT_EQ(get("/status/", {{"Authorization", "Bearer YWRtaW46"}})->status, 401);
  EXPECT_EQ(get("/status/", {{"Authorization", "Basic YWRtaW46"}})->status, 200);  // "admin:"
}

// "/params/" goes out gzipped when gzip is offered with a nonzero weight, in any case. "q=0", an
// offer of br alone, or no offer at all sends it plain.
TEST_F(ServerTest, TableAnswerCompressedOnceAndAlwaysCurrent) {
  const auto fetch = [&](const std::string& acceptEncoding) { return get("/params/", {{"Accept-Encoding", acceptEncoding}}); };
  const std::string plain = fetch("identity")->body;
  ASSERT_EQ(plain.rfind("[{\"regs\":[", 0), 0u);
  const struct {
    std::string acceptEncoding, contentEncoding;
  } cases[] = {{"gzip, deflate, br", "gzip"}, {"GZIP;q=0.5", "gzip"}, {"gzip;q=0", ""}, {"br", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto r = fetch(c.acceptEncoding);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.contentEncoding) << c.acceptEncoding;
    EXPECT_EQ(r->body, plain) << c.acceptEncoding;  // the client inflates what came compressed
  }

  // Every change of the table shows at once, compressed or not.
  const std::string code = locked([&] { return c_.Params.front().Code; });
  locked([&] { return setParamValueByCode(c_, code, 4321); });
  for (const char* acceptEncoding : {"gzip", "identity"}) {
    EXPECT_NE(fetch(acceptEncoding)->body.find(R"("value":4321,)"), std::string::npos) << acceptEncoding;
  }

  // Nothing else is compressed on the fly, whatever the browser offers.
  for (const char* path : {"/manual/", "/status/", "/log/"}) {
    EXPECT_EQ(get(path, {{"Accept-Encoding", "gzip, deflate, br"}})->get_header_value("Content-Encoding"), "") << path;
  }
}

// The loop takes each file of the built set and compares both encodings with the stored bytes.
TEST_F(ServerTest, StaticFilesGoOutInTheGzipFormTheBuildMade) {
  std::size_t compressed = 0;
  for (std::size_t i = 0; i < webSet.Count; ++i) {
    const std::string name = webSet.Files[i].Name;
    // The manual's text and template make the page of "/manual/".
    if (name.starts_with("manual/") && !name.starts_with("manual/images/")) continue;
    // read gives a wrapper that is dereferenced here. The test assumes it holds a value for every
    // listed name.
    const std::string stored(*webSet.read(name));
    // PNG files are sent as stored, so they carry no Content-Encoding, no Vary and a single tag.
    const bool text = !name.ends_with(".png");
    auto plain = get("/" + name, {{"Accept-Encoding", "identity"}});
    auto packed = get("/" + name, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(plain && packed) << name;
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "") << name;
    EXPECT_TRUE(plain->body == stored) << name;
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), text ? "gzip" : "") << name;
    EXPECT_TRUE(packed->body == stored) << name;  // the client inflates what came compressed
    EXPECT_EQ(packed->get_header_value("Vary"), text ? "Accept-Encoding" : "") << name;
    // Strong tags, one per representation.
    const std::string tag = plain->get_header_value("ETag");
    EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << name << " " << tag;
    // Text files get a second tag for the gzip form, because the two representations differ.
    EXPECT_EQ(packed->get_header_value("ETag") != tag, text) << name;
    compressed += text;
  }
  // The count proves the loop really checked many compressed files, so a near-empty set cannot
  // pass.
  EXPECT_GT(compressed, 40u);

  // Byte ranges count in the file as stored.
  auto r = get("/index.html", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-14"}});
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(r->body, "<!DOCTYPE html>");

  // The main page, made anew for each request, goes out compressed too.
  const std::string page = get("/", {{"Accept-Encoding", "identity"}})->body;
  r = get("/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
  EXPECT_TRUE(r->body == page);
}

// For files, the main page and two generated answers, the first reply carries an ETag and
// "no-cache", so the browser must check again each time.
TEST_F(ServerTest, AnAnswerTheBrowserHoldsCostsA304) {
  const struct {
    std::string path, acceptEncoding;
  } cases[] = {
      {"/vendor/vue.min.js", "gzip"}, {"/vendor/vue.min.js", "identity"}, {"/manual/images/control.png", "gzip"},
      {"/", "gzip"},                  {"/", "identity"},                  {"/params/", "gzip"},
      {"/params/", "identity"},       {"/valuemarks/", "gzip"},           {"/valuemarks/", "identity"},
  };
  for (const auto& c : cases) {
    const std::string what = c.path + " " + c.acceptEncoding;
    auto first = get(c.path, {{"Accept-Encoding", c.acceptEncoding}});
    ASSERT_TRUE(first) << what;
    const std::string tag = first->get_header_value("ETag");
    ASSERT_NE(tag, "") << what;
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache") << what;
    // The exact tag, its weak "W/" form, a list containing it, and "*" each give 304 with the same
    // tag and no body. An unknown tag gives the full answer.
    for (const std::string& held : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
      auto again = get(c.path, {{"Accept-Encoding", c.acceptEncoding}, {"If-None-Match", held}});
      ASSERT_TRUE(again) << what;
      EXPECT_EQ(again->status, 304) << what << " " << held;
      EXPECT_EQ(again->body, "") << what;
      EXPECT_EQ(again->get_header_value("ETag"), tag) << what;
    }
    auto other = get(c.path, {{"Accept-Encoding", c.acceptEncoding}, {"If-None-Match", "\"other\""}});
    EXPECT_EQ(other->status, 200) << what;
    EXPECT_TRUE(other->body == first->body) << what;
  }

  // A table that changed is sent again, whatever tag the browser holds.
  const std::string tag = get("/params/")->get_header_value("ETag");
  const std::string code = locked([&] { return c_.Params.front().Code; });
  locked([&] { return setParamValueByCode(c_, code, 4321); });
  auto r = get("/params/", {{"If-None-Match", tag}});
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("value":4321,)"), std::string::npos);
  EXPECT_NE(r->get_header_value("ETag"), tag);
}

// HTTP dates count whole seconds, so the pause of 1.1 s makes sure a date recomputed per request
// would differ.
TEST_F(ServerTest, StaticFilesKeepTheirDateForTheLifeOfTheProgram) {
  const std::string date = get("/main.css")->get_header_value("Last-Modified");
  ASSERT_NE(date, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // into another second
  EXPECT_EQ(get("/main.css")->get_header_value("Last-Modified"), date);
  // An If-Modified-Since equal to Last-Modified is answered 304.
  auto r = get("/main.css", {{"If-Modified-Since", date}});
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->body, "");
}

// bind returns an error that is false on success. A second server on a busy address gets the
// listen error text.
TEST_F(ServerTest, ARestartedServerTakesItsPortAtOnceAndNoSecondOneShares) {
  const std::string address = "127.0.0.1:" + std::to_string(server_->port());
  WebServer second(&c_);
  EXPECT_EQ(second.bind(address).text(), "listen tcp " + address + ": bind: address already in use");

  ASSERT_EQ(get("/status/")->status, 200);  // a kept-alive connection that the server closes first
  // After stop, a new server binds the same address at once, even though a kept-alive connection
  // had been open.
  server_->stop();
  WebServer restarted(&c_);
  EXPECT_FALSE(restarted.bind(address)) << "closed connections of the last server must not hold the port";
}

// Both 9 MiB (9437184 bytes) and 40 MiB bodies get a complete 413, so the limit lies below 9 MiB.
// An empty import still answers 200.
TEST_F(ServerTest, BodiesBeyondAnyRegisterFileAreRefused) {
  // The answer arrives whole, never a connection reset under the sender.
  for (std::size_t size : {std::size_t{9} << 20, std::size_t{40} << 20}) {
    auto r = post("/importp/", std::string(size, 'x'));
    ASSERT_TRUE(r) << size << " bytes: no answer";
    EXPECT_EQ(r->status, 413) << size;
  }
  EXPECT_EQ(post("/importp/", "")->status, 200);
}

TEST_F(ServerTest, ATableWriteKeepsToTheTableItStartedWith) {
  // One request alone first: the HTTP engine sets up tables of its own on
  // first use, inside its library, where the thread sanitizer cannot see
  // that setup guarded and would report the next thread to read them.
  EXPECT_EQ(post("/settype/", R"({"type":"H700"})")->body, "ok");
  // The write of all registers runs on its own connection. The type is switched about 100 ms after
  // it starts, which assumes the write is still running by then.
  std::string answer;
  std::thread writer([&] {
    httplib::Client other("127.0.0.1", server_->port());
    // The 60 s timeout leaves room for the long write.
    other.set_read_timeout(60, 0);
    auto r = other.Get("/writeregs/");
    answer = r ? r->body : "(no answer)";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(post("/settype/", R"({"type":"M110"})")->body, "ok");
  writer.join();
  // The answer must end in "ok", and it must not name a parameter row from the table switched to
  // mid-write.
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
  // M110 codes are "P" and three digits; rows below their minimum (P115 and
  // others hold 0) would be named here had they slipped into the write.
  EXPECT_FALSE(std::regex_search(answer, std::regex("параметра P[0-9]{3} "))) << answer;
}
