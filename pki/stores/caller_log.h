// The logging of the process-wide store objects. The store manager and its
// providers outlive any one library object, so they must not keep a pointer
// to one instance's logger. They log through StoreLogger(), which lives until
// the process ends and hands each line to the logger of the library object
// on whose behalf the current thread works (set with CallerLogScope); on a
// thread without one the line is dropped.
#ifndef PKI_STORES_CALLER_LOG_H
#define PKI_STORES_CALLER_LOG_H

#include <string>
#include <vector>

#include "pki/base/logger.h"

namespace pki {

// The logger to give to every process-wide store object.
const Logger* StoreLogger();

// Routes the store objects' lines of this thread to `caller` while it
// exists; scopes nest. A null caller leaves the current route as it is.
class CallerLogScope {
 public:
  explicit CallerLogScope(const Logger* caller);
  ~CallerLogScope();
  CallerLogScope(const CallerLogScope&) = delete;
  CallerLogScope& operator=(const CallerLogScope&) = delete;

 private:
  bool active_;
  const Logger* previous_;
};

// Keeps the store objects' lines of this thread while it exists (for code
// that runs under an internal lock, where the host's callback must not be
// called); Flush hands them to a logger afterwards.
class CollectedStoreLines {
 public:
  CollectedStoreLines();
  ~CollectedStoreLines();
  CollectedStoreLines(const CollectedStoreLines&) = delete;
  CollectedStoreLines& operator=(const CollectedStoreLines&) = delete;

  // The lines so far, taken out of the collection.
  std::vector<std::string> Take();

 private:
  static void Collect(const char* line, uint64_t context);
  Logger collector_;
  std::vector<std::string> lines_;
  CallerLogScope scope_;
};

// Lines of a library thread that works for no host call (a PKCS#11 module's
// event thread) go to every library object: the API layer installs the
// relay that reaches them. Until it does, such lines are dropped.
void SetInstanceLogRelay(PkiLogCallback relay);
// The logger such a thread routes its store lines to (CallerLogScope).
const Logger* InstancesLogger();

// Delivers `lines` (finished lines) to `logger`; null does nothing.
void DeliverLines(const Logger* logger, const std::vector<std::string>& lines);

}  // namespace pki

#endif
