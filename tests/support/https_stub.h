// HttpStub over TLS, with a certificate authority made for the test run: the server's
// certificate is for 127.0.0.1 and localhost, signed by that authority, whose PEM file
// (ca_file) a client trusts through its test-only injection. Linux tests only (OpenSSL).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>

#include "http_stub.h"

namespace tavro::testing {

// A key pair and certificate pair made in memory: an authority and a server certificate
// signed by it.
class TestCertificates {
 public:
  // The authority comes first, because the server certificate takes its issuer name from ca_cert_
  // and its signature from ca_key_.
  TestCertificates() {
    ca_key_ = make_key();
    ca_cert_ = make_cert(ca_key_, nullptr, nullptr, "Tavro Test CA", true);
    server_key_ = make_key();
    server_cert_ = make_cert(server_key_, ca_cert_, ca_key_, "127.0.0.1", false);
  }
  ~TestCertificates() {
    X509_free(ca_cert_);
    X509_free(server_cert_);
    EVP_PKEY_free(ca_key_);
    EVP_PKEY_free(server_key_);
  }
  // The destructor frees the raw pointers, so a copy would free them twice.
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string ca_pem() const { return cert_pem(ca_cert_); }
  std::string server_cert_pem() const { return cert_pem(server_cert_); }
  // No cipher or passphrase is given, so the PEM is unencrypted and the TLS context can load it
  // without a password callback.
  std::string server_key_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, server_key_, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }

 private:
  static EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

  // A null `issuer` means the certificate is self-signed and acts as its own issuer in the
  // context. X509_add_ext stores a copy, so the extension is freed here.
  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // With null `issuer` and `issuer_key` the certificate names and signs itself. The caller owns
  // the result.
  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                         bool is_ca) {
    // Shared by all objects in the process, so serials differ under the one CA name: the first
    // object uses 1 and 2, the next 3 and 4.
    static long serial = 1;
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago until 24 hours ahead, so a clock slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (is_ca) {
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add_ext(cert, issuer, NID_basic_constraints, "CA:FALSE");
      // Clients match the host against these entries; url() uses the address, which needs the IP
      // form.
      add_ext(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last, since the signature covers every field and extension set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
  }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  static std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return drain(bio);
  }

  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
};

class HttpsStub : public HttpStub {
 public:
  // `dir` receives ca.pem, the authority a client is to trust.
  explicit HttpsStub(const std::filesystem::path& dir, Handler handler = {})
      : HttpStub(std::move(handler)), ca_file_(dir / "ca.pem") {
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // client reads it.
    std::ofstream(ca_file_) << certs_.ca_pem();
    const std::string cert = certs_.server_cert_pem();
    const std::string key = certs_.server_key_pem();
    ssl_.use_certificate_chain(boost::asio::buffer(cert));
    ssl_.use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem);
  }
  // Connection threads use ssl_ and the serve() override, so they must be joined before this
  // class's members go. The base destructor's own stop() then returns at once.
  ~HttpsStub() override { stop(); }
  std::string scheme() const override { return "https"; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 protected:
  void serve(boost::asio::ip::tcp::socket& socket) override {
    // The stream only refers to the socket, which stays with HttpStub so that stop() can shut it
    // down and end a blocked read.
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, ssl_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // A client that rejects the certificate can end here, and requests() then shows nothing for
    // that connection.
    if (ec) return;
    serve_stream(stream);
  }

 private:
  TestCertificates certs_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  std::filesystem::path ca_file_;
};

}  // namespace tavro::testing
