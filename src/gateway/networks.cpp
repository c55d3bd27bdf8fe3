/*
 * Parses listen addresses and allow-list networks, and matches clients against them. Every address
 * is kept as 16 bytes, with an IPv4 one in its IPv4-mapped form, so one prefix comparison serves
 * both families. parseNetwork adds 96 to an IPv4 prefix, and peerOf yields the same bytes whether
 * the client came through an IPv4 socket or a dual-stack one.
 */
#include "gateway/networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/text.h"

namespace {

// The IPv4-mapped form of an IPv4 address: ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> mapped(const in_addr& v4) {
  std::array<std::uint8_t, 16> a{};
  // Bytes 10 and 11 are 0xFF, and the four IPv4 bytes, already in network order, fill bytes 12 to
  // 15.
  a[10] = a[11] = 0xFF;
  std::memcpy(&a[12], &v4, 4);
  return a;
}

bool isMapped(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

// The address of a text, IPv4 or IPv6, and how many of its bits there are.
bool parseAddress(const std::string& text, std::array<std::uint8_t, 16>* out, int* bits) {
  in_addr v4{};
  // A dotted text reports 32 bits even though it is stored in 16 mapped bytes; callers widen its
  // prefix.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *out = mapped(v4);
    *bits = 32;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out->data(), &v6, 16);
    *bits = 128;
    return true;
  }
  return false;
}

}  // namespace

Result<ListenAddress> parseListen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error("адрес шлюза должен иметь вид узел:порт: " + text);
  ListenAddress a;
  a.Host = text.substr(0, colon);
  // rfind took the port's colon, so "[::1]:5020" yields the host "::1" once the brackets are
  // removed.
  if (a.Host.size() >= 2 && a.Host.front() == '[' && a.Host.back() == ']') a.Host = a.Host.substr(1, a.Host.size() - 2);
  // An IPv6 address without brackets has its last group taken for the port.
  if (a.Host.find(':') != std::string::npos && text.front() != '[') {
    return Error("адрес шлюза должен иметь вид узел:порт: " + text);
  }
  if (a.Host.empty()) a.Host = "0.0.0.0";
  const IntParse p = parseDecimal(text.substr(colon + 1), 32);
  if (p.Status != IntParse::kOk || p.Value < 1 || p.Value > 65535) {
    return Error("порт шлюза вне диапазона 1–65535: " + text);
  }
  a.Port = static_cast<int>(p.Value);
  return a;
}

bool isLoopback(const std::string& host) {
  if (toLowerUtf8(host) == "localhost") return true;
  std::array<std::uint8_t, 16> a{};
  int bits = 0;
  if (!parseAddress(host, &a, &bits)) return false;
  // Byte 12 is the first IPv4 octet, so any 127.x.x.x address is loopback.
  if (bits == 32) return a[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kLoopback6;
}

Result<Network> parseNetwork(const std::string& text) {
  const Error wrong("неверная сеть " + text + ": нужен адрес с длиной префикса, например 127.0.0.0/8");
  const std::size_t slash = text.find('/');
  Network n;
  int bits = 0;
  if (!parseAddress(text.substr(0, slash), &n.Address, &bits)) return wrong;
  int prefix = bits;
  if (slash != std::string::npos) {
    const IntParse p = parseDecimal(text.substr(slash + 1), 32);
    if (p.Status != IntParse::kOk || p.Value < 0 || p.Value > bits) return wrong;
    prefix = static_cast<int>(p.Value);
  }
  n.Prefix = bits == 32 ? 96 + prefix : prefix;
  return n;
}

Peer peerOf(const sockaddr_storage& addr) {
  Peer p;
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    p.Address = mapped(v4.sin_addr);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    std::memcpy(p.Address.data(), &v6.sin6_addr, 16);
    port = ntohs(v6.sin6_port);
    // A mapped client of a dual-stack socket is printed as dotted IPv4, as an IPv4 socket would
    // show it.
    if (isMapped(p.Address)) {
      ::inet_ntop(AF_INET, &p.Address[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
  } else {
    return p;
  }
  p.Host = text;
  const bool v6 = p.Host.find(':') != std::string::npos;
  p.HostPort = (v6 ? "[" + p.Host + "]" : p.Host) + ":" + std::to_string(port);
  return p;
}

bool contains(const Network& n, const std::array<std::uint8_t, 16>& address) {
  int left = n.Prefix;
  for (std::size_t i = 0; i < 16 && left > 0; ++i, left -= 8) {
    // The byte where the prefix ends keeps only its high bits: with 4 bits left, the mask is 0xF0.
    const auto mask = static_cast<std::uint8_t>(left >= 8 ? 0xFF : 0xFF << (8 - left));
    if ((address[i] & mask) != (n.Address[i] & mask)) return false;
  }
  // A prefix of 0 compares no byte and so contains every address.
  return true;
}

bool allowed(const std::vector<Network>& networks, const Peer& peer) {
  // A peer of neither family has an empty host and is refused, whatever the list holds.
  if (peer.Host.empty()) return false;
  for (const Network& n : networks) {
    if (contains(n, peer.Address)) return true;
  }
  return false;
}
