/*
 * Builds an EC P-256 certificate authority and leaf certificates in memory with OpenSSL and writes
 * them as PEM or DER files. makeCert does all the signing: the CA signs itself, and issue passes
 * the CA's certificate and key as issuer.
 */
#include "tests/support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace {

// Shared by every authority in the process and starts at 1, so certificates made in one run never
// share a serial number.
std::atomic<long> nextSerial{1};

EVP_PKEY *newKey() {
    return EVP_EC_gen("P-256");
}

// Adds the extension `nid` with the value given in configuration syntax.
bool addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `commonName` (and `dnsNames` as alternative
// names), valid from an hour ago for a day, signed by `issuerKey` under
// `issuer` (itself when null).
X509 *makeCert(EVP_PKEY *key, const std::string &commonName, X509 *issuer, EVP_PKEY *issuerKey,
               bool ca, const std::vector<std::string> &dnsNames = {}) {
    X509 *cert = X509_new();
    if (!cert) return nullptr;
    // Version value 2 means X.509 v3, which the extensions below need. With notBefore an hour
    // back, a certificate is already valid on a clock running slightly behind.
    bool ok = X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), nextSerial++) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 86400) && X509_set_pubkey(cert, key) == 1;
    X509_NAME *name = X509_get_subject_name(cert);
    // The common name is added with its explicit length, so embedded NUL bytes are kept.
    ok =
        ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>(commonName.data()),
                                         static_cast<int>(commonName.size()), -1, 0) == 1;
    // With no issuer the subject name doubles as the issuer name, making the certificate
    // self-signed.
    ok = ok && X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // A self-signed certificate is passed as both issuer and subject.
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        ok = addExtension(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (ok && ca) ok = addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        std::string alt;
        // For example {"a", "b"} gives "DNS:a,DNS:b".
        for (const std::string &n : dnsNames) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
        if (ok && !alt.empty()) ok = addExtension(cert, &ctx, NID_subject_alt_name, alt);
    }
    // Signing comes last, after every extension, since any later change would void the signature;
    // any failure so far frees the certificate and yields null.
    ok = ok && X509_sign(cert, issuerKey, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

template <class Write>
bool writeFile(const std::string &path, Write write) {
    BIO *bio = BIO_new_file(path.c_str(), "wb");
    if (!bio) return false;
    bool ok = write(bio);
    BIO_free(bio);
    return ok;
}

}  // namespace

TestCertAuthority::TestCertAuthority(const std::string &commonName) {
    key_ = newKey();
    // When key generation fails cert_ stays null, and ok() is false.
    if (key_) cert_ = makeCert(key_, commonName, nullptr, key_, true);
}

TestCertAuthority::~TestCertAuthority() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

bool TestCertAuthority::writeCert(const std::string &path) const {
    return ok() && writeFile(path, [this](BIO *b) { return PEM_write_bio_X509(b, cert_) == 1; });
}

bool TestCertAuthority::issue(const std::string &commonName, const std::string &certPath,
                              const std::string &keyPath, CertEncoding encoding,
                              const std::vector<std::string> &dnsNames) const {
    if (!ok()) return false;
    EVP_PKEY *key = newKey();
    if (!key) return false;
    X509 *cert = makeCert(key, commonName, cert_, key_, false, dnsNames);
    // The encoding applies to both the certificate file and the key file.
    bool der = encoding == CertEncoding::DER;
    bool ok =
        cert &&
        writeFile(certPath,
                  [&](BIO *b) {
                      return der ? i2d_X509_bio(b, cert) == 1 : PEM_write_bio_X509(b, cert) == 1;
                  }) &&
        writeFile(keyPath, [&](BIO *b) {
            return der ? i2d_PrivateKey_bio(b, key) == 1
                       : PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) ==
                             1;
        });
    // Freed whether or not writing succeeded; X509_free accepts null when makeCert failed.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}
