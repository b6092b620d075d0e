/*
 * Base download job: keeps the constructor's pointers and length as given, throws std::logic_error
 * from Run, and ignores an abort.
 */
#include "pki/retrieval/remote_query.h"

#include <stdexcept>

namespace pki {

RemoteQuery::RemoteQuery(const Logger* logger, const char* url, const unsigned char* data, uint32_t dataLength)
    : logger_(logger), url_(url), data_(data), dataLength_(dataLength) {}

RemoteQuery::~RemoteQuery() = default;

bool RemoteQuery::Run() { throw std::logic_error("Base class method not implemented"); }

void RemoteQuery::AbortOperation() {}

}  // namespace pki
