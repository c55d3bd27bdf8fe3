// The panel's HTTPS: the certificate and key it serves with, either files
// of one's own or a self-signed certificate the program makes for the box.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "base/error.h"

struct TlsConfig;

using TlsContext = std::shared_ptr<SSL_CTX>;

// Where the program keeps the certificate it made: beside config.json.
struct AutoCertificate {
  std::string Cert;  // PEM, readable by anyone
  std::string Key;   // PEM, the owner's alone (0600)
};
AutoCertificate autoCertificatePaths(const std::string& configFile);

// Makes the certificate of "auto" when either file is missing: an ECDSA key
// on P-256 and a self-signed certificate for 10 years, its subject the host
// name and its alternative names the host name, "localhost" and every
// address of the box's interfaces. Files that are there are kept, so that a
// browser's exception holds across restarts.
Error makeAutoCertificate(const AutoCertificate& at);

// A server context with the certificate (and the chain after it) and its
// key, TLS 1.2 at least. Fails with OpenSSL's reason when a file does not
// load or the key is not the certificate's. *fingerprint becomes the
// certificate's SHA-256 as a browser shows it ("AB:CD:...").
Result<TlsContext> loadTlsContext(const std::string& cert, const std::string& key, std::string* fingerprint);

// The context the record asks for: "auto" (made first where needed, beside
// `configFile`) or the record's files. REQUIRES: tls.on().
Result<TlsContext> tlsContextFor(const TlsConfig& tls, const std::string& configFile, std::string* fingerprint);
