/*
 * Tests the gateway's client allow-list and address handling. parseNetwork reads a network in
 * prefix form, and allowed matches a peer against a list of such networks. peerOf turns a socket
 * address into the names shown for a client, and parseListen with isLoopback reads the gateway's
 * own listen address. Failures are checked by their exact message text.
 */
#include "gateway/networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The peer a socket of `family` reports for `text` and `port`.
Peer peer(int family, const std::string& text, int port = 40312) {
  // Zeroed first, then filled as an accepted socket of the given family would report the client,
  // with the port in network byte order.
  sockaddr_storage s{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
  }
  return peerOf(s);
}

}  // namespace

TEST(NetworksTest, TheAllowListTakesItsNetworksAndNoOtherAddress) {
  const struct {
    std::string network;
    int family;
    std::string client;
    bool in;
  } cases[] = {
      {"127.0.0.0/8", AF_INET, "127.0.0.1", true},
      {"127.0.0.0/8", AF_INET, "127.255.0.9", true},
      {"127.0.0.0/8", AF_INET, "128.0.0.1", false},
      {"127.0.0.1", AF_INET, "127.0.0.1", true},  // an address alone is itself
      {"127.0.0.1", AF_INET, "127.0.0.2", false},
      {"10.1.2.0/23", AF_INET, "10.1.3.255", true},
      {"10.1.2.0/23", AF_INET, "10.1.4.0", false},
      {"10.1.2.77/23", AF_INET, "10.1.2.1", true},  // host bits of the network are passed over
      {"0.0.0.0/0", AF_INET, "203.0.113.5", true},
      {"0.0.0.0/0", AF_INET6, "2001:db8::1", false},  // IPv4's all is not IPv6's
      {"::1/128", AF_INET6, "::1", true},
      {"::1/128", AF_INET, "127.0.0.1", false},
      {"2001:db8::/32", AF_INET6, "2001:db8:ffff::1", true},
      {"2001:db8::/32", AF_INET6, "2001:db9::1", false},
      // An IPv4 client on a dual-stack socket is judged as IPv4.
      {"192.168.5.0/24", AF_INET6, "::ffff:192.168.5.20", true},
      {"192.168.5.0/24", AF_INET6, "::ffff:192.168.6.20", false},
      {"::/0", AF_INET, "192.0.2.1", true},
  };
  for (const auto& c : cases) {
    Result<Network> n = parseNetwork(c.network);
    // A valid network that fails to parse stops the test here, printing why.
    ASSERT_TRUE(n) << c.network << ": " << n.error().text();
    EXPECT_EQ(allowed({*n}, peer(c.family, c.client)), c.in) << c.network << " " << c.client;
  }
  // An empty list admits nobody.
  EXPECT_FALSE(allowed({}, peer(AF_INET, "127.0.0.1")));

  // Every malformed form gets one message that quotes the text as given, including a three-part
  // address and an empty or non-numeric prefix.
  for (const std::string bad : {"", "localhost", "127.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8",
                                "10.0.0.0/-1", "10.0.0.0/8/8"}) {
    EXPECT_EQ(parseNetwork(bad).error().text(),
              "неверная сеть " + bad + ": нужен адрес с длиной префикса, например 127.0.0.0/8");
  }
}

TEST(NetworksTest, PeersAreNamedAsTheLogAndThePanelShowThem) {
  EXPECT_EQ(peer(AF_INET, "127.0.0.1").HostPort, "127.0.0.1:40312");
  // IPv6 hosts are bracketed before the port, while a mapped IPv4 client is shown as plain IPv4.
  EXPECT_EQ(peer(AF_INET6, "::1").HostPort, "[::1]:40312");
  const Peer mapped = peer(AF_INET6, "::ffff:10.0.0.7", 502);
  EXPECT_EQ(mapped.Host, "10.0.0.7");
  EXPECT_EQ(mapped.HostPort, "10.0.0.7:502");
}

TEST(NetworksTest, ListenAddresses) {
  const struct {
    std::string text, host;
    int port;
    std::string error;
  } cases[] = {
      {"127.0.0.1:5020", "127.0.0.1", 5020, ""},
      {"[::1]:502", "::1", 502, ""},
      {"localhost:5020", "localhost", 5020, ""},
      {":5020", "0.0.0.0", 5020, ""},
      {"127.0.0.1", "", 0, "адрес шлюза должен иметь вид узел:порт: 127.0.0.1"},
      {"::1:502", "", 0, "адрес шлюза должен иметь вид узел:порт: ::1:502"},
      {"127.0.0.1:0", "", 0, "порт шлюза вне диапазона 1–65535: 127.0.0.1:0"},
      {"127.0.0.1:65536", "", 0, "порт шлюза вне диапазона 1–65535: 127.0.0.1:65536"},
      {"127.0.0.1:x", "", 0, "порт шлюза вне диапазона 1–65535: 127.0.0.1:x"},
  };
  for (const auto& c : cases) {
    Result<ListenAddress> a = parseListen(c.text);
    // A successful parse has empty error text, which the rows with no error expect.
    EXPECT_EQ(a.error().text(), c.error) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->Host, c.host) << c.text;
    EXPECT_EQ(a->Port, c.port) << c.text;
  }
  for (const std::string host : {"127.0.0.1", "127.1.2.3", "::1", "LocalHost"}) EXPECT_TRUE(isLoopback(host)) << host;
  for (const std::string host : {"0.0.0.0", "::", "10.0.0.1", "box.plant"}) EXPECT_FALSE(isLoopback(host)) << host;
}
