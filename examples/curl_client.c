/* A libcurl client whose server is judged by libpki inside the handshake.
 *
 *   curl_client URL TRUST.crt [--ocsp]
 *
 * libcurl hands its SSL_CTX to CURLOPT_SSL_CTX_FUNCTION before it connects;
 * attaching the library there makes the library's validation take the place
 * of OpenSSL's. libcurl passes no SSL object to the application, so the
 * host name checked is the one libcurl sends as the server name (SNI): a
 * URL with a host name, not an address. Exit status 0 when the transfer
 * worked, 1 when the server was refused, 2 for other errors. */
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include <pki/pki.h>
#include <pki/tls.h>

static CURLcode AttachLibrary(CURL* curl, void* sslContext, void* user) {
  (void)curl;
  (void)user;
  return PKI_TlsAttachContext((SSL_CTX*)sslContext) == PKI_STATUS_OK ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s URL TRUST.crt [--ocsp]\n", argv[0]);
    return 2;
  }
  if (PKI_AddToStoreFromFile(argv[2], 0x204) != PKI_STATUS_OK) {
    fprintf(stderr, "cannot read the trust anchors in %s\n", argv[2]);
    return 2;
  }
  PkiSessionParams params;
  memset(&params, 0, sizeof params);
  params.isTls = 1;
  params.useOcsp = argc > 3 && strcmp(argv[3], "--ocsp") == 0 ? 1 : 0;
  params.settingsFolder = getenv("PKI_EXAMPLE_SETTINGS");
  if (PKI_CreateSession(&params) != PKI_STATUS_OK) {
    fprintf(stderr, "the session could not be opened\n");
    return 2;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  int exitCode = 2;
  if (curl != NULL) {
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AttachLibrary);
    /* The library checks the chain and the host name; libcurl's own checks
     * stay on and agree with it. */
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) {
      exitCode = 0;
    } else {
      fprintf(stderr, "transfer failed: %s\n", error[0] != '\0' ? error : curl_easy_strerror(result));
      exitCode = result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR ? 1 : 2;
    }
    curl_easy_cleanup(curl);
  }
  curl_global_cleanup();
  PKI_DeleteSession();
  return exitCode;
}
