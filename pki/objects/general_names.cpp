#include "pki/objects/general_names.h"

#include "nvx/text.h"
#include "pki/crypto/facade.h"

namespace pki {

std::string FirstDirectoryName(const GENERAL_NAMES* names, uint32_t flags) {
  ICryptoApi* api = Crypto();
  if (api->stack_GENERAL_NAME_num(names) < 1) return {};
  const GENERAL_NAME* first = api->stack_GENERAL_NAME_value(names, 0);
  if (first == nullptr || first->type != GEN_DIRNAME) return {};
  return NVX::X509_NAME_to_str(first->d.directoryName, flags);
}

}  // namespace pki
