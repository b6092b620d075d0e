/* libpki: TLS clients that let the library decide whether to trust a server.
 *
 * A host attaches the process-wide instance (the one every PKI_ function
 * uses, set up with PKI_CreateSession) to its client SSL_CTX, and names the
 * host it connects to on each SSL:
 *
 *     SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
 *     PKI_TlsAttachContext(ctx);
 *     SSL* ssl = SSL_new(ctx);
 *     PKI_TlsSetHost(ssl, "server.example");
 *     ... SSL_connect(ssl) ...
 *     char reason[256];
 *     uint32_t status = PKI_TlsGetResult(ssl, reason, sizeof reason);
 *
 * During the handshake the server's certificate and the chain it sent are
 * validated with the rules of PKI_Verify (path to a trust anchor of the
 * session's stores, downloads of missing issuers and CRLs, OCSP as the
 * session's settings say), and the certificate must be issued for the host
 * name (PKI_HostnameCheck's rules: an IP address matches only an iPAddress
 * alternative name). OpenSSL's own X509_verify_cert is not used: the
 * library's validation takes its place through SSL_CTX_set_cert_verify_callback.
 *
 * A refusal aborts the handshake before the client sends anything of its
 * own after the server's certificate, with the alert that fits the cause
 * (certificate_expired, certificate_revoked, unknown_ca, bad_certificate;
 * OpenSSL chooses it from the X509_V_ERR_ code, which SSL_get_verify_result
 * also reports).
 *
 * Stapled OCSP: PKI_TlsAttachContext asks every server of the context for a
 * stapled OCSP answer. An answer the server staples for its certificate is
 * judged like a responder's answer (signed by the issuing CA or its
 * delegate, within its validity) and is used before any responder is asked;
 * a verified "revoked" answer, or an answer about the certificate that does
 * not verify, refuses the server even where the session uses CRLs. Under
 * TLS 1.3 the answer travels with the certificate and everything is decided
 * in the certificate step. Under TLS 1.2 the answer comes in a message of
 * its own after the certificate, so the decision waits for it and is taken
 * in OpenSSL's status callback; a refusal there can only send the alert
 * bad_certificate_status_response, and the reason is read as always with
 * PKI_TlsGetResult. A host that installs its own status callback
 * (SSL_CTX_set_tlsext_status_cb) on an attached context gives that up: the
 * server is then judged in the certificate step, without a stapled answer.
 *
 * Several threads may run handshakes on attached contexts at once; the
 * validations themselves take turns, as the instance validates one path at
 * a time.
 *
 * This header compiles as C11 and as C++. */
#ifndef PKI_TLS_H
#define PKI_TLS_H

#include <openssl/ssl.h>
#include <stdint.h>

#include "pki/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the library validate the servers of the client context `ctx`:
 * installs the certificate verification callback and the OCSP status
 * callback, sets SSL_VERIFY_PEER and requests stapled OCSP answers. 1 on
 * success, 34 for a null context, 25 when the library has no instance. */
PKI_API uint32_t PKI_TlsAttachContext(SSL_CTX* ctx);

/* The host name (or IP address) the server of `ssl` must be certified for;
 * the text is copied. Call before the handshake. Without it the name the
 * client sends as server name indication (SSL_set_tlsext_host_name) is
 * checked, as for clients such as libcurl that set up the SSL themselves;
 * without either the server is refused ("no host name to check"). 1 on success, 34 for a null
 * SSL or host, 37 out of memory. */
PKI_API uint32_t PKI_TlsSetHost(SSL* ssl, const char* host);

/* The outcome of the server validation of `ssl`: 1 valid, 5 not valid, 0
 * when no decision was taken (no handshake yet, or the context is not
 * attached). `reason` (may be null) receives a one-line reason, always
 * terminated within `size` bytes: empty after success. */
PKI_API uint32_t PKI_TlsGetResult(const SSL* ssl, char* reason, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
