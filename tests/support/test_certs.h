// Certificates made at test time: a small certificate authority that issues
// server certificates with a chosen common name, written as files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

enum class CertEncoding { PEM, DER };

class TestCertAuthority {
  public:
    // A self-signed CA certificate (EC P-256) with the given common name.
    explicit TestCertAuthority(const std::string &commonName);
    ~TestCertAuthority();
    TestCertAuthority(const TestCertAuthority &) = delete;
    TestCertAuthority &operator=(const TestCertAuthority &) = delete;

    bool ok() const { return key_ && cert_; }

    // Writes the CA certificate as PEM: true on success.
    bool writeCert(const std::string &path) const;

    // A new key and a certificate for it with subject CN `commonName` (taken
    // whole, NUL bytes included) and, when given, DNS subject alternative
    // names, signed by this CA, written to the two paths: true on success.
    bool issue(const std::string &commonName, const std::string &certPath,
               const std::string &keyPath, CertEncoding encoding = CertEncoding::PEM,
               const std::vector<std::string> &dnsNames = {}) const;

  private:
    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
};
