// Addresses of the gateway: where it listens ("host:port") and which client
// networks it lets in ("127.0.0.0/8", "::1/128"), kept apart from the
// sockets so that they can be tested alone.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

// A host and a port of a listen address: "127.0.0.1:5020", "[::1]:5020",
// "localhost:5020"; an empty host is every address ("0.0.0.0").
struct ListenAddress {
  std::string Host;
  int Port = 0;
};

// "адрес шлюза должен иметь вид узел:порт: X" and "порт шлюза вне диапазона
// 1–65535: X" for what is none.
Result<ListenAddress> parseListen(const std::string& text);

// True for a loopback host: "localhost", 127.0.0.0/8 or ::1.
bool isLoopback(const std::string& host);

// One network of the allow list. IPv4 networks are kept as IPv4-mapped IPv6
// ones (::ffff:0:0/96 and the prefix), so that a client of an IPv4 address
// that reaches a dual-stack socket is judged by the same entry.
struct Network {
  std::array<std::uint8_t, 16> Address{};
  int Prefix = 128;  // bits that must match
};

// A network in CIDR form, or a single address (all of its bits); the host
// bits of a network may be set ("10.0.0.7/8" is 10.0.0.0/8). "неверная сеть
// X: нужен адрес с длиной префикса, например 127.0.0.0/8" for what is none.
Result<Network> parseNetwork(const std::string& text);

// The address of a connected client as the allow list and the log see it:
// the IPv4 address of an IPv4-mapped one. Empty for another family.
struct Peer {
  std::array<std::uint8_t, 16> Address{};  // IPv6, or IPv4-mapped
  std::string Host;                        // "127.0.0.1", "::1"
  std::string HostPort;                    // "127.0.0.1:40312", "[::1]:40312"
};
Peer peerOf(const sockaddr_storage& addr);

bool contains(const Network& n, const std::array<std::uint8_t, 16>& address);
bool allowed(const std::vector<Network>& networks, const Peer& peer);
