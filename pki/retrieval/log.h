// Logging helper of the retrieval classes, whose logger may be null.
#ifndef PKI_RETRIEVAL_LOG_H
#define PKI_RETRIEVAL_LOG_H

#include "pki/base/logger.h"

#define PKI_RETRIEVAL_LOG(logger, ...)              \
  do {                                              \
    const ::pki::Logger* pki_log_ = (logger);       \
    if (pki_log_ != nullptr) pki_log_->Log(__VA_ARGS__); \
  } while (0)

#endif
