/*
 * Builds a small certificate authority with OpenSSL and issues certificates from it as PEM files.
 * The constructor makes the temporary directory, the CA key and a self-signed CA certificate; both
 * issue methods go through sign(), which makes a new key, fills in a certificate, signs it with
 * the CA key and writes both out. Certificates are filled in completely before they are signed,
 * since the signature covers their content. A failed OpenSSL step becomes an exception through
 * check(), and the unique_ptr types free what was made until then.
 */
#include "halvane_test_support/throwaway_ca.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halvane_test_support {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;
using Bio = std::unique_ptr<BIO, FreeBio>;

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("throwaway CA: ") + step + " failed");
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // The issuer and subject given here are what "hash" and "keyid" are worked out from, so the
  // certificate's public key must be set before this is called.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension is freed here in either case, and before check()
  // can throw.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension");
}

// Subject and key set, valid from an hour ago for two days; signed later.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate allocation");
  // The field counts from zero: 2 stands for X.509 version 3, the one that allows extensions.
  check(X509_set_version(certificate.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial) == 1, "serial number");
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600) != nullptr, "validity");
  check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  return certificate;
}

void write_certificate(BIO* bio, X509* certificate) {
  check(PEM_write_bio_X509(bio, certificate) == 1, "writing a certificate");
}

Bio open_file(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "creating a PEM file");
  return bio;
}

}  // namespace

struct ThrowawayCa::Keys {
  Key key;
  Certificate certificate;
};

ThrowawayCa::ThrowawayCa() {
  // mkdtemp writes the final name over the XXXXXX, so it needs a string of its own that it may
  // change.
  std::string pattern = (std::filesystem::temp_directory_path() / "halvane-ca-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "creating the temporary directory");
  directory_ = pattern;
  ca_file_ = directory_ + "/ca.pem";
  // The destructor does not run for an object whose constructor throws, so the directory has to be
  // removed here.
  try {
    keys_ = std::make_unique<Keys>();
    keys_->key = new_key();
    keys_->certificate = new_certificate(keys_->key.get(), "Halvane throwaway test CA", 1);
    X509* ca = keys_->certificate.get();
    // Issuer and subject are the same name, which together with signing by its own key makes this
    // a self-signed root.
    check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "issuer");
    add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // sign() refers to this identifier from each issued certificate through "keyid".
    add_extension(ca, ca, NID_subject_key_identifier, "hash");
    // X509_sign returns the size of the signature, hence the test for more than 0 and not for 1.
    check(X509_sign(ca, keys_->key.get(), EVP_sha256()) > 0, "signing the CA certificate");
    // The temporary Bio is destroyed at the end of this statement, which closes the file.
    write_certificate(open_file(ca_file_).get(), ca);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

ThrowawayCa::~ThrowawayCa() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

CertificateFiles ThrowawayCa::issue(const std::string& common_name, const std::vector<std::string>& alt_names,
                                    Validity validity) {
  return sign(common_name, alt_names, validity, "serverAuth");
}

CertificateFiles ThrowawayCa::issue_client(const std::string& common_name, Validity validity) {
  return sign(common_name, {}, validity, "clientAuth");
}

CertificateFiles ThrowawayCa::sign(const std::string& common_name, const std::vector<std::string>& alt_names,
                                   Validity validity, const char* extended_key_usage) {
  Key key = new_key();
  // The CA itself has serial 1 and the counter starts at 2, so no two certificates of this CA
  // share a number.
  Certificate certificate = new_certificate(key.get(), common_name, next_serial_++);
  if (validity == Validity::expired) {
    // Replaces the dates from new_certificate: valid from 72 hours ago until 24 hours ago.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3 * 24 * 3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), -24 * 3600) != nullptr, "validity");
  }
  X509* ca = keys_->certificate.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca)) == 1, "issuer");
  add_extension(certificate.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(certificate.get(), ca, NID_ext_key_usage, extended_key_usage);
  add_extension(certificate.get(), ca, NID_authority_key_identifier, "keyid");
  std::string names;
  for (const auto& name : alt_names) names += (names.empty() ? "" : ",") + name;
  if (!names.empty()) add_extension(certificate.get(), ca, NID_subject_alt_name, names);
  check(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a certificate");

  // The files are named after common_name alone, so a second certificate with the same name in
  // this CA overwrites the first one's files.
  CertificateFiles files{directory_ + "/" + common_name + "-chain.pem", directory_ + "/" + common_name + "-key.pem"};
  {
    // The issued certificate goes first and its issuer after it, the order in which TLS libraries
    // read a chain file.
    Bio chain = open_file(files.certificate_chain);
    write_certificate(chain.get(), certificate.get());
    write_certificate(chain.get(), ca);
  }
  Bio key_file = open_file(files.private_key);
  // No cipher or passphrase is given, so the key is written unencrypted and a server can load it
  // without a prompt.
  check(PEM_write_bio_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a private key");
  return files;
}

}  // namespace halvane_test_support
