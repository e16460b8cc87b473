/*
 * Makes a new authority and a server certificate signed by it, then serves TLS on a loopback port
 * from a single thread. serve() takes connections one after another: handshake, read to the end of
 * the request head, write the fixed answer, close. Only the authority's certificate is written to
 * disk, for clients to trust; the keys stay in memory. The thread and the test share the atomics
 * stop_ and requests_.
 */
#include "support/fake_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace kestro_vadu::testing {
namespace {

// The caller owns the key and frees it.
EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("cannot make a test key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("cannot make a test certificate extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `name`, signed by the issuer (itself when null).
X509* new_certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    // X.509 versions are numbered from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until a day from now, in seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    if (issuer == nullptr) {
        add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        // A client that connects to an IP address checks it against this entry, so the common name
        // alone would not do.
        add_extension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1");
        add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field set above.
    X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
    PEM_write_X509(f, cert);
    std::fclose(f);
}

}  // namespace

FakeTlsServer::FakeTlsServer(std::string answer) : answer_(std::move(answer)) {
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_certificate(ca_key, "Kestro Vadu test authority", nullptr, nullptr, 1);
    EVP_PKEY* key = new_key();
    X509* cert = new_certificate(key, "127.0.0.1", ca, ca_key, 2);
    ca_file_ = dir_.path() / "ca.pem";
    write_pem(ca_file_, ca);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    ctx_ = ctx;
    // The context holds its own references to the certificate and key, so the local ones can go.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, so the system picks a free one; getsockname() then writes it back into
    // addr.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen for the TLS test server");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeTlsServer::~FakeTlsServer() {
    // serve() sees the flag once its poll or current connection ends. The join comes before the
    // socket and the context are released, since the thread uses both.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string FakeTlsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void FakeTlsServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms timeout is what lets an idle loop look at stop_ again.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Limits each read to two seconds, so a silent client cannot hold up the only thread, or
        // the destructor's join, for good.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate fails here and is not counted as a request.
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            // The blank line may be split between two reads, so the whole head is searched each
            // time.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                // Counted before the answer is written, so a client that has its answer finds
                // itself in requests().
                ++requests_;
                SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
}

}  // namespace kestro_vadu::testing
