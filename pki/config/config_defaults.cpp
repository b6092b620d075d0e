/*
 * Finds a key in kConfigDefaults by a linear, case-sensitive scan; the first match wins, and the
 * result is null when none matches.
 */
#include "pki/config/config_defaults.h"

namespace pki::config {

const KnownKey* FindKnownKey(std::string_view key) {
  for (const KnownKey& known : kConfigDefaults) {
    if (known.key == key) return &known;
  }
  return nullptr;
}

}  // namespace pki::config
