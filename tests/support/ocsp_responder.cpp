/*
 * Runs `openssl ocsp` as a child process on a generated index file, and provides the raw request
 * helpers that its readiness check uses. The constructor writes the index, CA, signer certificate
 * and key into its scratch folder, starts the responder on port 0 and reads the chosen port from
 * its first stdout line. It then posts real requests until a 200 application/ocsp-response reply
 * comes back. MakeOcspRequest builds a DER request, and PostRaw sends it over a plain socket as
 * HTTP/1.0, reading until the server closes.
 */
#include "tests/support/ocsp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ocsp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

namespace pki::test {

namespace {

constexpr char kOpenssl[] = "/usr/bin/openssl";

// "YYMMDDHHMMSSZ", the form of the index file.
std::string IndexTime(std::time_t when) {
  // gmtime_r formats in UTC with a two-digit year; a `when` of 0 gives "700101000000Z".
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
  return text;
}

std::time_t NotAfter(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) throw std::runtime_error("notAfter unreadable");
  // timegm reads the fields as UTC, the same zone IndexTime formats in, so the expiry carries no
  // local zone shift.
  return timegm(&tm);
}

std::string Subject(X509* cert) {
  // With a null buffer X509_NAME_oneline allocates the text itself, hence the OPENSSL_free below.
  char* text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  if (text == nullptr) throw std::runtime_error("subject unreadable");
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// One line of the index: "V" or "R", expiry, revocation time, serial,
// file name ("unknown"), subject; tab-separated.
std::string IndexLine(const pki_test::TestCert& cert, bool revoked, const std::string& reason = "") {
  // A good certificate leaves the revocation field empty; a revoked one gets the time an hour ago,
  // plus ",keyCompromise" for example when a reason is given.
  return std::string(revoked ? "R" : "V") + "\t" + IndexTime(NotAfter(cert.x509())) + "\t" +
         (revoked ? IndexTime(std::time(nullptr) - 3600) + (reason.empty() ? "" : "," + reason) : "") + "\t" +
         cert.SerialHex() + "\tunknown\t" +
         Subject(cert.x509()) + "\n";
}

bool IsOcspAnswer(const std::string& reply) {
  // Only the status line and the content type are checked, not the body; the spaces around 200
  // keep it from matching other digit runs.
  return reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") != std::string::npos &&
         reply.find("application/ocsp-response") != std::string::npos;
}

}  // namespace

bool OcspResponder::Available() { return access(kOpenssl, X_OK) == 0; }

OcspResponder::OcspResponder(const pki_test::TestCert& ca, const pki_test::TestCert& signer,
                             const std::vector<pki_test::TestCert>& good,
                             const std::vector<pki_test::TestCert>& revoked, int nextUpdateMinutes,
                             const std::string& revocationReason) {
  if (!Available()) throw std::runtime_error("openssl is not installed");
  std::string index;
  for (const auto& cert : good) index += IndexLine(cert, false);
  for (const auto& cert : revoked) index += IndexLine(cert, true, revocationReason);
  dir_.Write("index.txt", index);
  dir_.Write("ca.pem", ca.ToPem());
  dir_.Write("signer.pem", signer.ToPem());
  dir_.Write("signer.key", signer.KeyPem());

  // Port 0: the responder binds a free port itself and reports it as
  // "ACCEPT <address>:<port> PID=<pid>".
  std::vector<std::string> args = {kOpenssl, "ocsp", "-index", dir_.File("index.txt"), "-port", "0",
                                   "-CA", dir_.File("ca.pem"), "-rsigner", dir_.File("signer.pem"),
                                   "-rkey", dir_.File("signer.key")};
  // Without -nmin (or -ndays) openssl ocsp leaves nextUpdate out.
  if (nextUpdateMinutes > 0) args.insert(args.end(), {"-nmin", std::to_string(nextUpdateMinutes)});
  if (!process_.Start(args, dir_.File("ocsp.err")))
    throw std::runtime_error("cannot start openssl ocsp");
  const auto line = process_.ReadLine(std::chrono::seconds(20));
  // The last colon is taken so the port is found even when the address part itself holds colons.
  const size_t colon = line ? line->rfind(':') : std::string::npos;
  if (!line || line->rfind("ACCEPT ", 0) != 0 || colon == std::string::npos)
    throw std::runtime_error("openssl ocsp did not start: " + dir_.Read("ocsp.err"));
  port_ = std::stoi(line->substr(colon + 1));

  // Ready when a real request gets a real answer. (A bare connection
  // without a request would upset the responder.)
  const std::vector<unsigned char> probe = MakeOcspRequest(signer.x509(), ca.x509());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The loop also stops when the child has exited, so a crashed responder fails at once with its
  // stderr in the message.
  while (std::chrono::steady_clock::now() < deadline && process_.Running()) {
    if (IsOcspAnswer(PostRaw(port_, probe, 5))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("openssl ocsp does not answer: " + dir_.Read("ocsp.err"));
}

std::vector<unsigned char> MakeOcspRequest(X509* cert, X509* issuer, bool nonce) {
  std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> request(OCSP_REQUEST_new(), &OCSP_REQUEST_free);
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
  if (!request || id == nullptr) throw std::runtime_error("cannot build an OCSP request");
  // add0 takes ownership of id only when it succeeds, so id is freed here only on failure.
  if (OCSP_request_add0_id(request.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    throw std::runtime_error("cannot add the certificate ID");
  }
  // A null value with length 0 asks OpenSSL for a random nonce.
  if (nonce && OCSP_request_add1_nonce(request.get(), nullptr, 0) != 1)
    throw std::runtime_error("cannot add a nonce");
  unsigned char* der = nullptr;
  // With *der null, i2d allocates the buffer, which is freed once copied.
  const int length = i2d_OCSP_REQUEST(request.get(), &der);
  if (length <= 0) throw std::runtime_error("cannot encode the OCSP request");
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::string PostRaw(int port, const std::vector<unsigned char>& request, int timeoutSeconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // These timeouts bound each single send or recv call, not the exchange as a whole.
  timeval limit{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 without keep-alive, so the server closes after answering, which is what ends the
    // read loop below.
    std::string message = "POST / HTTP/1.0\r\nContent-Type: application/ocsp-request\r\nContent-Length: " +
                          std::to_string(request.size()) + "\r\n\r\n";
    message.append(request.begin(), request.end());
    size_t sent = 0;
    while (sent < message.size()) {
      const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      // A failed or timed-out send stops sending, but whatever answer arrives is still read.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // recv returns 0 when the peer closes and -1 on timeout or error; either ends the reply,
      // keeping what came.
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

}  // namespace pki::test
