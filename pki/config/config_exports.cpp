// The exported configuration functions. They need no library instance.
#include "pki/config/config_api.h"
#include "pki/config/engine_settings.h"
#include "pki/pki.h"

extern "C" {

// Each export forwards its arguments unchanged to the pki::config function of the same name; those
// are noexcept and report failures as a status, so no C++ exception crosses the C boundary.
PKI_API uint32_t PKI_ReadConfig(PkiConfig** config, const char* folder, uint32_t* line, uint32_t* column) {
  return pki::config::ReadConfig(config, folder, line, column);
}
PKI_API uint32_t PKI_ReadConfigString(PkiConfig** config, const char* text, uint32_t* line, uint32_t* column) {
  return pki::config::ReadConfigString(config, text, line, column);
}
PKI_API uint32_t PKI_WriteConfig(const PkiConfig* config, const char* folder) {
  return pki::config::WriteConfig(config, folder);
}
PKI_API uint32_t PKI_WriteConfigString(const PkiConfig* config, char** text) {
  return pki::config::WriteConfigString(config, text);
}
PKI_API void PKI_FreeConfig(PkiConfig* config) { pki::config::FreeConfig(config); }
PKI_API void PKI_FreeConfigString(char* text) { pki::config::FreeConfigString(text); }
// The value text is allocated with malloc, so PKI_FreeConfigString, which calls std::free, can
// release it.
PKI_API uint32_t PKI_ReadConfigSetting(const char* folder, const char* key, char** value) {
  return pki::config::ReadConfigSetting(folder, key, value);
}
PKI_API uint32_t PKI_WriteConfigSetting(const char* folder, const char* key, const char* value) {
  return pki::config::WriteConfigSetting(folder, key, value);
}

}  // extern "C"
