/* A TLS client whose server is judged by libpki inside the handshake.
 *
 *   tls_client HOST PORT TRUST.crt [--ocsp]
 *
 * Trusts the certificate in TRUST.crt (PEM or DER; a .p7b file may hold
 * several) for this run, connects to HOST:PORT,
 * sends an HTTP/1.0 request once the server was accepted and prints the
 * answer. A refused server gets a TLS alert; the reason is printed and the
 * exit status is 1 (2 for other errors). */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include <pki/pki.h>
#include <pki/tls.h>

static void PrintLog(const char* line, uint64_t context) {
  (void)context;
  fprintf(stderr, "%s\n", line);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s HOST PORT TRUST.crt [--ocsp]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const char* port = argv[2];
  const int ocsp = argc > 4 && strcmp(argv[4], "--ocsp") == 0;

  if (getenv("PKI_EXAMPLE_LOG") != NULL) PKI_SetLogCallback(&PrintLog, 0);
  /* 0x204: the alternate trust store, which the session then trusts alone. */
  if (PKI_AddToStoreFromFile(argv[3], 0x204) != PKI_STATUS_OK) {
    fprintf(stderr, "cannot read the trust anchors in %s\n", argv[3]);
    return 2;
  }
  PkiSessionParams params;
  memset(&params, 0, sizeof params);
  params.isTls = 1;
  params.useOcsp = ocsp ? 1 : 0;
  params.settingsFolder = getenv("PKI_EXAMPLE_SETTINGS");
  if (PKI_CreateSession(&params) != PKI_STATUS_OK) {
    fprintf(stderr, "the session could not be opened\n");
    return 2;
  }

  int exitCode = 2;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = NULL;
  BIO* bio = NULL;
  char address[512];
  snprintf(address, sizeof address, "%s:%s", host, port);
  if (ctx == NULL || PKI_TlsAttachContext(ctx) != PKI_STATUS_OK) goto done;
  ssl = SSL_new(ctx);
  bio = BIO_new_connect(address);
  if (ssl == NULL || bio == NULL) goto done;
  SSL_set_bio(ssl, bio, bio);
  PKI_TlsSetHost(ssl, host);
  SSL_set_tlsext_host_name(ssl, host);

  if (SSL_connect(ssl) != 1) {
    char reason[256];
    if (PKI_TlsGetResult(ssl, reason, sizeof reason) == PKI_STATUS_NOT_VALID) {
      fprintf(stderr, "refused: %s\n", reason);
      exitCode = 1;
    } else {
      fprintf(stderr, "cannot connect to %s\n", address);
      ERR_print_errors_fp(stderr);
    }
    goto done;
  }
  fprintf(stderr, "accepted %s (%s)\n", host, SSL_get_version(ssl));
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  if (SSL_write(ssl, request, (int)strlen(request)) <= 0) goto done;
  char buffer[4096];
  int got;
  while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, (size_t)got, stdout);
  exitCode = 0;

done:
  if (ssl != NULL) {
    SSL_free(ssl); /* frees the BIO as well */
  } else if (bio != NULL) {
    BIO_free(bio);
  }
  SSL_CTX_free(ctx);
  PKI_DeleteSession();
  return exitCode;
}
