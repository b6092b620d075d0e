/* A C program built against an installed libpki with pkg-config: it reads
 * the certificate file named on its command line through the library and
 * prints the status and the size of the DER certificate it got back. */
#include <stdio.h>

#include <pki/pki.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: c_consumer CERTIFICATE\n");
    return 2;
  }
  PkiAsnBufferList* certs = NULL;
  const uint32_t status = PKI_ReadCertFile(PKI_CERT_FILE_X509, argv[1], NULL, NULL, NULL, NULL, &certs);
  unsigned count = 0;
  unsigned long bytes = 0;
  for (const PkiAsnBufferList* item = certs; item != NULL; item = item->next) {
    ++count;
    bytes += item->length;
  }
  PKI_AsnBufferList_Clear(certs);
  printf("status=%u certificates=%u bytes=%lu\n", status, count, bytes);
  return 0;
}
