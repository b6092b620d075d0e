// pkitool tokens: what an administrator needs to write a PKCS11Providers
// entry. Every module registered with p11-kit and every module the settings
// folder's configuration names is loaded, and each slot is shown with its
// token (label, serial, manufacturer) when one is present.
#include "tokens_command.h"

#include <dlfcn.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "pki/pki.h"
#include "cli.h"
#include "log_words.h"
#include "store_tool.h"

namespace pkitool {

namespace {

// Printed to standard output for --help, followed by the common options text; the item form it
// names is the one Entry builds.
const char kTokensUsage[] =
    "usage: pkitool tokens [--settings DIR] [--json]\n"
    "\n"
    "Lists the PKCS#11 modules registered with p11-kit and those named in the\n"
    "PKCS11Providers setting of the settings folder, with their slots: slot id,\n"
    "whether a token is present, and the token's label, serial number and\n"
    "manufacturer. For each present token it prints the PKCS11Providers item\n"
    "(\"enabled;module;entry;slot\") that makes the token a token store.\n";

// PKCS#11 info fields are fixed-size, padded with blanks and not NUL-terminated, so the whole
// array is copied and only trailing spaces are cut: a 32-byte label "Token" plus 27 blanks gives
// "Token", and an all-blank field gives an empty string. Leading blanks stay.
std::string Field(const unsigned char* text, size_t size) {
  std::string value(reinterpret_cast<const char*>(text), size);
  const auto end = value.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : value.substr(0, end + 1);
}

// One slot as ReadSlots saw it. The description and `present` come from C_GetSlotInfo. The label,
// serial, manufacturer and `initialized` are filled only when a token is present and
// C_GetTokenInfo succeeds; otherwise they stay empty or false.
struct Slot {
  CK_SLOT_ID id = 0;
  std::string description;
  bool present = false;
  bool initialized = false;
  std::string label, serial, manufacturer;
};

// One module to report. A module can be both registered and configured, when a configuration entry
// names a registered module by its path or its p11-kit name. A non-empty `error` means its slots
// were not read.
struct Module {
  std::string name;  // p11-kit name; empty for a module known only by path
  std::string path;
  bool registered = false;
  bool configured = false;
  std::string error;
  std::vector<Slot> slots;
};

// libp11-kit, loaded by this command only: every other command of the tool
// runs without mapping it (and what it brings along).
struct P11Kit {
  // Each field has the exact type of the p11-kit function it stands for, so the cast in LoadP11Kit
  // yields a pointer with the right signature; a field stays null until it is found.
  decltype(&p11_kit_modules_load) modulesLoad = nullptr;
  decltype(&p11_kit_modules_release) modulesRelease = nullptr;
  decltype(&p11_kit_module_get_name) moduleGetName = nullptr;
  decltype(&p11_kit_module_get_filename) moduleGetFilename = nullptr;
  decltype(&p11_kit_module_load) moduleLoad = nullptr;
  decltype(&p11_kit_module_initialize) moduleInitialize = nullptr;
  decltype(&p11_kit_module_finalize) moduleFinalize = nullptr;
  decltype(&p11_kit_module_release) moduleRelease = nullptr;
};

// Loads libp11-kit and finds its functions; false (with `error` set) when
// the library or one of its functions is missing. The library stays loaded
// until the process ends: modules it loaded may still be in use.
bool LoadP11Kit(P11Kit& kit, std::string& error) {
  // RTLD_NOW resolves the library's symbols at load time, and RTLD_LOCAL keeps them out of the
  // global namespace used for later lookups.
  void* library = dlopen(PKI_P11KIT_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = std::string("cannot load " PKI_P11KIT_SONAME ": ") + (reason != nullptr ? reason : "unknown error");
    return false;
  }
  bool complete = true;
  // The lambda stores each dlsym result in the given field, cast to that field's own type. Only
  // the first missing name goes into `error`, but every lookup still runs.
  auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
    if (slot == nullptr) {
      if (complete) error = std::string(PKI_P11KIT_SONAME " has no function ") + name;
      complete = false;
    }
  };
  find(kit.modulesLoad, "p11_kit_modules_load");
  find(kit.modulesRelease, "p11_kit_modules_release");
  find(kit.moduleGetName, "p11_kit_module_get_name");
  find(kit.moduleGetFilename, "p11_kit_module_get_filename");
  find(kit.moduleLoad, "p11_kit_module_load");
  find(kit.moduleInitialize, "p11_kit_module_initialize");
  find(kit.moduleFinalize, "p11_kit_module_finalize");
  find(kit.moduleRelease, "p11_kit_module_release");
  return complete;
}

// " (0x...: NAME: words)" for a PKCS#11 return value, or " (0x...)" for
// one not known by name.
std::string ReturnValueWords(CK_RV rv) {
  // The value is always shown as eight hex digits, e.g. 0x150 gives "0x00000150"; when
  // Pkcs11ErrorWords has no words for it, the result is just " (0x00000150)".
  char number[32];
  std::snprintf(number, sizeof number, "0x%08lx", static_cast<unsigned long>(rv));
  const std::string words = Pkcs11ErrorWords(rv);
  return std::string(" (") + number + (words.empty() ? "" : ": " + words) + ")";
}

// Uses the two-call form of C_GetSlotList: first with a null list to learn the count, then to fill
// the ids. CK_FALSE asks for every slot, with or without a token. A failure in the info of one
// slot only leaves that slot's fields at their defaults; only a failed slot list sets the module's
// error.
void ReadSlots(CK_FUNCTION_LIST* f, Module& module) {
  CK_ULONG count = 0;
  if (const CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &count); rv != CKR_OK) {
    module.error = "the slot list is not available" + ReturnValueWords(rv);
    return;
  }
  std::vector<CK_SLOT_ID> ids(count);
  // With zero slots the second call is skipped, and the module simply has no slots.
  if (const CK_RV rv = count != 0 ? f->C_GetSlotList(CK_FALSE, ids.data(), &count) : CKR_OK; rv != CKR_OK) {
    module.error = "the slot list is not available" + ReturnValueWords(rv);
    return;
  }
  // The second call writes into `count` how many ids it actually returned, and the vector is
  // trimmed to that number.
  ids.resize(count);
  for (CK_SLOT_ID id : ids) {
    Slot slot;
    slot.id = id;
    CK_SLOT_INFO info{};
    // When the slot info is unavailable, `present` stays false, so no token info is asked for
    // either.
    if (f->C_GetSlotInfo(id, &info) == CKR_OK) {
      slot.description = Field(info.slotDescription, sizeof(info.slotDescription));
      slot.present = (info.flags & CKF_TOKEN_PRESENT) != 0;
    }
    CK_TOKEN_INFO token{};
    if (slot.present && f->C_GetTokenInfo(id, &token) == CKR_OK) {
      slot.label = Field(token.label, sizeof(token.label));
      slot.serial = Field(token.serialNumber, sizeof(token.serialNumber));
      slot.manufacturer = Field(token.manufacturerID, sizeof(token.manufacturerID));
      slot.initialized = (token.flags & CKF_TOKEN_INITIALIZED) != 0;
    }
    module.slots.push_back(slot);
  }
}

// Loads one module by path (not managed: this process alone uses it) and
// reads its slots.
void Inspect(const P11Kit& kit, Module& module) {
  // A null function list means the module could not be loaded. Nothing is initialised then, so
  // nothing needs to be finalised or released.
  CK_FUNCTION_LIST* f = kit.moduleLoad(module.path.c_str(), P11_KIT_MODULE_UNMANAGED);
  if (f == nullptr) {
    module.error = "the module cannot be loaded";
    return;
  }
  // ReadSlots runs only after a successful initialise, and finalize follows it. The release runs
  // on both paths, because the module is loaded in either case.
  if (const CK_RV rv = kit.moduleInitialize(f); rv != CKR_OK) {
    module.error = "the module does not initialise" + ReturnValueWords(rv);
  } else {
    ReadSlots(f, module);
    kit.moduleFinalize(f);
  }
  kit.moduleRelease(f);
}

// Gathers the modules registered with p11-kit first, then the configured ones. A configuration
// entry that equals a registered module's path or name marks that module as configured instead of
// adding it. Any other entry is added as a module known only by path. A repeated entry matches the
// module added the first time, so it is not listed twice. Only when the list is complete is each
// module loaded and inspected, so every returned module has either slots or an error.
std::vector<Module> Modules(const P11Kit& kit, const std::string& folder) {
  std::vector<Module> modules;
  // The first argument is reserved and passed as null. The result is a null-terminated array, and
  // a null result means no registered modules, which is skipped.
  if (CK_FUNCTION_LIST** registered = kit.modulesLoad(nullptr, P11_KIT_MODULE_UNMANAGED)) {
    for (CK_FUNCTION_LIST** each = registered; *each != nullptr; ++each) {
      Module module;
      char* name = kit.moduleGetName(*each);
      char* file = kit.moduleGetFilename(*each);
      module.name = name != nullptr ? name : "";
      module.path = file != nullptr ? file : "";
      module.registered = true;
      // p11-kit returns newly allocated strings, so they are freed once copied into the module.
      free(name);
      free(file);
      // A registered module without a file name is dropped, because Inspect can load a module only
      // by its path.
      if (!module.path.empty()) modules.push_back(module);
    }
    // These handles serve only to learn names and paths; Inspect loads each module again on its
    // own.
    kit.modulesRelease(registered);
  }
  PkiConfig* config = nullptr;
  uint32_t line = 0, column = 0;
  // An empty folder or a configuration that does not read leaves only the registered modules. The
  // line and column of a read error are not reported here.
  if (!folder.empty() && PKI_ReadConfig(&config, folder.c_str(), &line, &column) == PKI_STATUS_OK && config != nullptr) {
    for (uint32_t i = 0; i < config->pkcs11ProviderCount; ++i) {
      const char* text = config->pkcs11Providers[i].modulePath;
      if (text == nullptr || *text == '\0') continue;
      const std::string entry = text;
      bool known = false;
      for (Module& module : modules) {
        if (module.path == entry || module.name == entry) module.configured = known = true;
      }
      if (!known) {
        Module module;
        module.path = entry;
        module.configured = true;
        modules.push_back(module);
      }
    }
  }
  // The configuration is freed whenever PKI_ReadConfig left one, whatever status it returned.
  if (config != nullptr) PKI_FreeConfig(config);
  for (Module& module : modules) Inspect(kit, module);
  return modules;
}

// Builds "enabled;module;entry;slot" with enabled 1, the p11-kit name when there is one (else the
// path), an empty entry and the slot id: a module named "mod" with slot 5 gives "1;mod;;5".
std::string Entry(const Module& module, const Slot& slot) {
  return "1;" + (module.name.empty() ? module.path : module.name) + ";;" + std::to_string(slot.id);
}

}  // namespace

// The steps run in this order: parse options (--json allowed), help, reject positional arguments,
// resolve the settings folder without creating it, load libp11-kit, then report. JSON is collected
// in one string and printed at the end, while text is printed module by module.
int TokensCommand(int argc, char** argv) {
  StoreOptions options;
  if (!ParseStoreOptions("tokens", argc, argv, kOptJson, options)) return kExitUsage;
  if (options.help) {
    std::fputs(kTokensUsage, stdout);
    std::fputs(kCommonOptionsHelp, stdout);
    return kExitOk;
  }
  if (!options.positional.empty()) {
    std::fprintf(stderr, "pkitool tokens: unexpected argument '%s'\n", options.positional[0].c_str());
    return kExitUsage;
  }
  // Only read: a folder given must exist, the default one is not made.
  std::string folder;
  std::string error;
  if (!SettingsFolder(false, folder, error)) {
    std::fprintf(stderr, "pkitool tokens: %s\n", error.c_str());
    return kExitUsage;
  }
  P11Kit kit;
  // A missing libp11-kit is a failure to run (exit 1), not a usage error.
  if (!LoadP11Kit(kit, error)) {
    std::fprintf(stderr, "pkitool tokens: %s\n", error.c_str());
    return kExitFailed;
  }
  const std::vector<Module> modules = Modules(kit, folder);
  bool anyLoaded = false;
  std::string json = "{\"modules\":[";
  for (size_t m = 0; m < modules.size(); ++m) {
    const Module& module = modules[m];
    // A module counts as loaded when its inspection left no error, even if it has no slots.
    anyLoaded = anyLoaded || module.error.empty();
    if (options.json) {
      if (m != 0) json += ',';
      json += "{\"name\":" + JsonString(module.name) + ",\"path\":" + JsonString(module.path) +
              ",\"registered\":" + (module.registered ? "true" : "false") +
              ",\"configured\":" + (module.configured ? "true" : "false") +
              ",\"error\":" + JsonString(module.error) + ",\"slots\":[";
      for (size_t s = 0; s < module.slots.size(); ++s) {
        const Slot& slot = module.slots[s];
        if (s != 0) json += ',';
        json += "{\"slot\":" + std::to_string(slot.id) + ",\"description\":" + JsonString(slot.description) +
                ",\"present\":" + (slot.present ? "true" : "false") +
                ",\"initialized\":" + (slot.initialized ? "true" : "false") + ",\"label\":" + JsonString(slot.label) +
                ",\"serial\":" + JsonString(slot.serial) + ",\"manufacturer\":" + JsonString(slot.manufacturer) +
                ",\"entry\":" + JsonString(slot.initialized ? Entry(module, slot) : "") + "}";
      }
      json += "]}";
      continue;
    }
    if (m != 0) std::printf("\n");
    // The heading is "name (path)", or the path alone for a module known only from the
    // configuration. Every module has at least one of the two flags, so the last tag is
    // "[configured]".
    std::printf("Module %s%s%s%s%s\n", module.name.empty() ? "" : module.name.c_str(),
                module.name.empty() ? "" : " (", module.path.c_str(), module.name.empty() ? "" : ")",
                module.registered && module.configured ? " [registered, configured]"
                : module.registered                    ? " [registered]"
                                                       : " [configured]");
    if (!module.error.empty()) {
      std::printf("  %s\n", module.error.c_str());
      continue;
    }
    if (module.slots.empty()) std::printf("  no slots\n");
    for (const Slot& slot : module.slots) {
      std::printf("  Slot %lu: %s%s%s\n", slot.id, slot.description.c_str(), slot.description.empty() ? "" : ", ",
                  !slot.present ? "no token" : slot.initialized ? "token present" : "token present, not initialised");
      // Absent or uninitialised tokens get only their status line; details and the PKCS11Providers
      // item are shown for initialised tokens.
      if (!slot.initialized) continue;
      std::printf("    Label:        %s\n", slot.label.c_str());
      std::printf("    Serial:       %s\n", slot.serial.c_str());
      std::printf("    Manufacturer: %s\n", slot.manufacturer.c_str());
      std::printf("    Entry:        PKCS11Providers = %s\n", Entry(module, slot).c_str());
    }
  }
  if (options.json) std::printf("%s]}\n", json.c_str());
  // In JSON mode an empty list is just "modules":[], with no sentence.
  if (modules.empty() && !options.json) std::printf("No PKCS#11 modules are registered or configured.\n");
  // Exits with 0 when nothing was found or at least one module loaded. It exits with 1 only when
  // there were modules and every one failed: two modules that both failed to initialise give
  // kExitFailed.
  return modules.empty() || anyLoaded ? kExitOk : kExitFailed;
}

}  // namespace pkitool
