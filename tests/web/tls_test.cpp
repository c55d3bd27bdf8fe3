// HTTPS against real clients: curl with the certificate the program made for
// the box and with one supplied, and the certificates that must stop the
// start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/web_fixture.h"
#include "web/access.h"
#include "web/tls.h"

namespace {

RunResult run(std::vector<std::string> argv) { return runProcess(ProcessSpec{std::move(argv), "", {}, false}); }

// The status curl got, checking the server against `caFile` only; "000"
// when no HTTP answer came.
std::string curlStatus(const std::string& url, const std::string& caFile) {
  return run({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", caFile, "-u", "admin:pw", "-o", "/dev/null", "-w",
              "%{http_code}", url})
      .Out;
}

// The SHA-256 fingerprint as the openssl tool prints it.
std::string fingerprintOf(const std::string& certFile) {
  const std::string out = run({"/usr/bin/openssl", "x509", "-in", certFile, "-noout", "-fingerprint", "-sha256"}).Out;
  const std::size_t eq = out.find('=');
  return eq == std::string::npos ? out : out.substr(eq + 1, out.find('\n') - eq - 1);
}

class TlsTest : public WebTest {
 protected:
  void SetUp() override { ConfigFilename = dir_.file("config.json"); }
  void TearDown() override {
    WebTest::TearDown();
    ConfigFilename = "config.json";
  }
  void configure(Config& c) override {
    c.Emulate = true;
    c.Web.Users = {{"admin", "admin", *hashPassword("pw", {64, 1, 1})}};
    c.Web.Tls = tls_;
  }
  std::string url(const std::string& host, const std::string& path = "/status/") const {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }

  TempDir dir_;
  TlsConfig tls_;
};

// "auto": the key and a certificate for the box are made beside config.json
// at the first start and kept; curl trusting that certificate alone reaches
// the panel by address and by name, and plain HTTP reaches nothing.
TEST_F(TlsTest, TheAutomaticCertificateServesCurlAndIsKept) {
  tls_.Auto = true;
  serve();
  const std::string cert = dir_.file("torvenix-cert.pem");
  ASSERT_TRUE(dir_.exists("torvenix-cert.pem") && dir_.exists("torvenix-key.pem"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("torvenix-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(curlStatus(url("127.0.0.1"), cert), "200");
  EXPECT_EQ(curlStatus(url("localhost"), cert), "200");
  EXPECT_EQ(run({"/usr/bin/curl", "-sS", "--max-time", "10", "-u", "admin:pw",
                 "http://127.0.0.1:" + std::to_string(server_->port()) + "/status/"})
                .Status != 0,
            true);

  const std::string text = run({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-text"}).Out;
  for (const char* part : {"NIST CURVE: P-256", "DNS:localhost", "IP Address:127.0.0.1", "ecdsa-with-SHA256"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // Valid for 10 years: still in 9.9, no longer in 10.1.
  EXPECT_EQ(run({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-checkend", std::to_string(3615L * 86400)})
                .Status,
            0);
  EXPECT_NE(run({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-checkend", std::to_string(3689L * 86400)}).Status, 0);

  const std::string fingerprint = fingerprintOf(cert);
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  EXPECT_NE(log_.text().find("веб-сервер: HTTPS, отпечаток сертификата SHA-256: " + fingerprint + "\n"),
            std::string::npos)
      << log_.text();

  // The next start keeps the certificate a browser may have accepted.
  server_->stop();
  server_ = std::make_unique<WebServer>(&c_, limits_);
  ASSERT_FALSE(server_->bind("127.0.0.1:0"));
  server_->start();
  EXPECT_EQ(fingerprintOf(cert), fingerprint);
  EXPECT_EQ(curlStatus(url("127.0.0.1"), cert), "200");
}

// A client gone in the middle of a large answer costs its connection alone:
// the server goes on serving.
TEST_F(TlsTest, AClientGoneMidAnswerLeavesTheServerServing) {
  tls_.Auto = true;
  serve();
  const std::string request = "GET /vendor/amcharts4/charts.js HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nAuthorization: Basic " +
                              std::string("YWRtaW46cHc=") + "\\r\\n\\r\\n";
  // s_client sends the request and, at the end of its input, closes: the
  // answer's first records meet a socket the client has reset.
  for (int i = 0; i < 3; ++i) {
    run({"/bin/sh", "-c",
         "printf '" + request + "' | timeout 5 /usr/bin/openssl s_client -connect 127.0.0.1:" +
             std::to_string(server_->port()) + " >/dev/null 2>&1"});
  }
  EXPECT_EQ(curlStatus(url("127.0.0.1"), dir_.file("torvenix-cert.pem")), "200");
}

// Files of one's own, made by the openssl tool.
TEST_F(TlsTest, ASuppliedCertificateServesCurl) {
  ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_.file("box.key"), "-out",
                 dir_.file("box.pem"), "-days", "2", "-subj", "/CN=box", "-addext", "subjectAltName=IP:127.0.0.1"})
                .Status,
            0);
  tls_.Cert = dir_.file("box.pem");
  tls_.Key = dir_.file("box.key");
  serve();
  EXPECT_EQ(curlStatus(url("127.0.0.1"), tls_.Cert), "200");
  EXPECT_FALSE(dir_.exists("torvenix-cert.pem"));
  // Another certificate is not trusted in its place.
  makeAutoCertificate(autoCertificatePaths(dir_.file("config.json")));
  EXPECT_EQ(curlStatus(url("127.0.0.1"), dir_.file("torvenix-cert.pem")), "000");
}

// A certificate that does not load stops the start with OpenSSL's reason.
TEST_F(TlsTest, ACertificateThatDoesNotLoadStopsTheStart) {
  const AutoCertificate a = autoCertificatePaths(dir_.file("a/config.json"));
  const AutoCertificate b = autoCertificatePaths(dir_.file("b/config.json"));
  std::filesystem::create_directories(dir_.file("a"));
  std::filesystem::create_directories(dir_.file("b"));
  ASSERT_FALSE(makeAutoCertificate(a));
  ASSERT_FALSE(makeAutoCertificate(b));
  dir_.write("garbage.pem", "not a certificate\n");
  const struct {
    std::string cert, key;
    std::string error;  // the start of the error; the rest is OpenSSL's
  } cases[] = {
      {dir_.file("none.pem"), a.Key, "сертификат " + dir_.file("none.pem") + " не загружен: "},
      {dir_.file("garbage.pem"), a.Key, "сертификат " + dir_.file("garbage.pem") + " не загружен: "},
      {a.Cert, dir_.file("garbage.pem"), "ключ " + dir_.file("garbage.pem") + " не загружен: "},
      {a.Cert, b.Key, "ключ " + b.Key + " не загружен: "},
  };
  for (const auto& c : cases) {
    Config cfg;
    setDefaultConfig(&cfg);
    cfg.Web.Tls = {false, c.cert, c.key};
    WebServer server(&cfg);
    const std::string err = server.bind("127.0.0.1:0").text();
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    EXPECT_GT(err.size(), c.error.size() + 10) << err;  // a reason follows
  }
}

// The log and the panel warn when the panel is reachable beyond the box
// without HTTPS or without accounts.
TEST(ExposureTest, AWarningWhenTheNetworkReachesAnOpenPanel) {
  const struct {
    std::string address;
    bool tls, accounts;
    std::string warning;
  } cases[] = {
      {"127.0.0.1:8080", false, false, ""},
      {"localhost:8080", false, false, ""},
      {"[::1]:8080", false, false, ""},
      {"0.0.0.0:8080", true, true, ""},
      {"0.0.0.0:8080", false, true,
       "веб-панель доступна из сети (0.0.0.0:8080) без HTTPS: пароли и команды передаются по сети открытым текстом"},
      {"192.0.2.7:8080", true, false,
       "веб-панель доступна из сети (192.0.2.7:8080) без учётных записей: любой в сети может управлять ПЧ"},
      {":8080", false, false,
       "веб-панель доступна из сети (:8080) без учётных записей и без HTTPS: любой в сети может управлять ПЧ, а всё "
       "передаётся открытым текстом"},
  };
  for (const auto& c : cases) EXPECT_EQ(exposureWarning(c.address, c.tls, c.accounts), c.warning) << c.address;

  LogCapture log;
  Config cfg;
  setDefaultConfig(&cfg);
  WebServer server(&cfg);
  ASSERT_FALSE(server.bind("0.0.0.0:0"));
  EXPECT_NE(log.text().find("ВНИМАНИЕ: веб-панель доступна из сети (0.0.0.0:0) без учётных записей и без HTTPS"),
            std::string::npos)
      << log.text();
}

}  // namespace
