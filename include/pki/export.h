/* Symbol visibility for libpki: the library is built with hidden visibility
 * and marks only its public interface for export. */
#ifndef PKI_EXPORT_H
#define PKI_EXPORT_H

#if defined(PKI_BUILDING_LIBRARY)
#define PKI_API __attribute__((visibility("default")))
#else
#define PKI_API
#endif

#endif
