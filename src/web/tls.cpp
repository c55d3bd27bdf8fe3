/*
 * Builds the OpenSSL server context the panel serves HTTPS with. For an automatic certificate,
 * tlsContextFor takes paths beside the config file from autoCertificatePaths. It then has
 * makeAutoCertificate create a P-256 key and a self-signed certificate there when either file is
 * absent, and loads the pair the same way as one from the record through loadTlsContext, which
 * also yields the SHA-256 fingerprint. The helpers here wrap OpenSSL's C objects in unique_ptr,
 * gather its error queue into one message, and render keys and certificates as PEM in memory.
 */
#include "web/tls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <set>

#include "base/file_io.h"
#include "base/text.h"
#include "config/config.h"

namespace {

// OpenSSL's reasons for the last failure, oldest first, and the queue
// emptied.
std::string opensslReason() {
  // Each code ERR_get_error returns is taken off the thread's queue, so the loop ends with the
  // queue empty and a later failure is reported on its own; with nothing queued the fixed text is
  // returned.
  std::vector<std::string> reasons;
  char text[256];
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, text, sizeof text);
    reasons.push_back(text);
  }
  return reasons.empty() ? "неизвестная ошибка OpenSSL" : joinStrings(reasons, "; ");
}

// Turns an OpenSSL free function into a deleter type; as a template argument the function carries
// no state, and each pointer below frees its object with the matching call when it leaves scope.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

std::string hostName() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // terminated even when cut short; a failure or an empty name gives localhost.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The alternative names: the host name, "localhost", and each address of an
// interface that is up, numeric.
std::string alternativeNames(const std::string& host) {
  std::set<std::string> dns = {host, "localhost"};
  std::set<std::string> ips = {"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // Some entries carry no address, and families other than IPv4 and IPv6 are passed over
      // below.
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        // A link-local address names no host without its interface.
        if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
        ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      ips.insert(text);
    }
    ::freeifaddrs(list);
  }
  // The joined text is OpenSSL's configuration syntax for a subjectAltName value, which
  // addExtension parses.
  std::vector<std::string> names;
  for (const std::string& d : dns) names.push_back("DNS:" + d);
  for (const std::string& ip : ips) names.push_back("IP:" + ip);
  return joinStrings(names, ",");
}

Error addExtension(X509* cert, int nid, const std::string& value) {
  // With no configuration database, values cannot refer to config sections. The certificate is
  // both issuer and subject, as it is self-signed.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Error("сертификат: " + opensslReason());
  // X509_add_ext appends a copy, so the extension made here is freed either way; an empty Error
  // means success.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok ? Error() : Error("сертификат: " + opensslReason());
}

std::string pemOf(int (*write)(BIO*, const void*), const void* what) {
  // A memory BIO collects the PEM text, and its bytes are copied into the string before the BIO is
  // freed at return. An empty string marks failure, which the caller checks.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), what) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

AutoCertificate autoCertificatePaths(const std::string& configFile) {
  // With a bare file name the parent path is empty and both files land in the working directory.
  const std::filesystem::path dir = std::filesystem::path(configFile).parent_path();
  return {(dir / "torvenix-cert.pem").string(), (dir / "torvenix-key.pem").string()};
}

Error makeAutoCertificate(const AutoCertificate& at) {
  struct stat st {};
  // Nothing is made only when both files exist; with one missing, a new key and certificate
  // replace the pair, since a kept file could not match a new partner.
  if (::stat(at.Cert.c_str(), &st) == 0 && ::stat(at.Key.c_str(), &st) == 0) return Error();

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error("ключ сертификата: " + opensslReason());
  CertPtr cert(X509_new());
  const std::string host = hostName();
  // Version value 2 is X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit of the first byte keeps the 128-bit serial positive when read as a signed
  // DER integer.
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // In seconds: 315,360,000 for ten 365-day years plus 259,200 for three extra days, 315,619,200
  // in all.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600 + 3 * 24 * 3600);  // 10 years, leap days too
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Torvenix"), -1, -1, 0);
  // Issuer equal to subject, together with signing below by the certificate's own key, makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  // The public key must be in the certificate before the extensions are added, because the subject
  // key identifier value hash is computed from it.
  X509_set_pubkey(cert.get(), key.get());
  for (const auto& [nid, value] : std::initializer_list<std::pair<int, std::string>>{
           {NID_subject_alt_name, alternativeNames(host)},
           {NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature"},
           {NID_ext_key_usage, "serverAuth"},
           {NID_subject_key_identifier, "hash"},
       }) {
    if (Error err = addExtension(cert.get(), nid, value)) return err;
  }
  // X509_sign returns the signature's length, so 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error("сертификат: " + opensslReason());

  const std::string keyPem = pemOf(
      [](BIO* b, const void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(const_cast<void*>(k)), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key.get());
  const std::string certPem =
      pemOf([](BIO* b, const void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(const_cast<void*>(c))); },
            cert.get());
  if (keyPem.empty() || certPem.empty()) return Error("сертификат: " + opensslReason());
  // The key first: a certificate without its key would be kept and fail.
  if (Error err = writeFileAtomic(at.Key, keyPem, S_IRUSR | S_IWUSR)) return err;
  return writeFileAtomic(at.Cert, certPem, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

Result<TlsContext> loadTlsContext(const std::string& cert, const std::string& key, std::string* fingerprint) {
  // Clears errors left by earlier calls on this thread, so that opensslReason reports only what
  // fails here.
  ERR_clear_error();
  TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error("HTTPS: " + opensslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A connection is served by one thread from handshake to close; nothing
  // is resumed across the program's restarts anyway.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return Error("сертификат " + cert + " не загружен: " + opensslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error("ключ " + key + " не загружен: " + opensslReason());
  }
  // Loading the two files does not show that they belong together; this check compares the key
  // with the certificate's public key.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error("ключ " + key + " не подходит к сертификату " + cert + ": " + opensslReason());
  }
  // A get0 call: the context keeps ownership of the leaf, so it is not freed here.
  X509* leaf = SSL_CTX_get0_certificate(ctx.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(leaf, EVP_sha256(), digest, &length);
  static constexpr char kHex[] = "0123456789ABCDEF";
  fingerprint->clear();
  // Each byte gives two upper-case hex digits, and bytes are joined by colons. Bytes 0xAB, 0x0F
  // become AB:0F, and a 32-byte SHA-256 gives 95 characters.
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) *fingerprint += ':';
    *fingerprint += kHex[digest[i] >> 4];
    *fingerprint += kHex[digest[i] & 0xF];
  }
  return ctx;
}

Result<TlsContext> tlsContextFor(const TlsConfig& tls, const std::string& configFile, std::string* fingerprint) {
  // Files named in the record are loaded as they are; nothing is created for them.
  if (!tls.Auto) return loadTlsContext(tls.Cert, tls.Key, fingerprint);
  const AutoCertificate at = autoCertificatePaths(configFile);
  // Creation runs before loading so that a first start has files to read, while later starts reuse
  // the existing pair.
  if (Error err = makeAutoCertificate(at)) return err;
  return loadTlsContext(at.Cert, at.Key, fingerprint);
}
