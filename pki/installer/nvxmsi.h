// The installer-helper component: where the suite keeps its files.
//
// The suite's installer helper answers folder locations for the library. On
// this platform it is built in and returns fixed folders:
//   - settings files: code 59 with a base folder gives base + "/" + name;
//     code 59 without base and code 26 give the user's configuration folder
//     ($XDG_CONFIG_HOME/nvx-pki/, default ~/.config/nvx-pki/) + name;
//     code 35 gives the machine-wide folder (/etc/nvx/pki/, overridable with
//     $NVX_PKI_MACHINE_DIR) + name;
//   - the log folder: $XDG_STATE_HOME/nvx-pki/log (default
//     ~/.local/state/nvx-pki/log);
//   - the user folder: $HOME, with a trailing "/" so that a name appended to
//     it (".pki") lands inside it.
//
// The four entry points keep the buffer contract the library relies on: the
// answer is written with its terminating zero only when it fits into `size`
// bytes; otherwise (and for an unknown code or a missing home folder) they
// return 0 and leave the buffer as the caller initialised it.
//
// CNVXMSI is the wrapper the rest of the library uses: one virtual operation
// per entry point, answering std::string (empty when the component has no
// answer). Tests and callers that need other folders derive from it.
#ifndef PKI_INSTALLER_NVXMSI_H
#define PKI_INSTALLER_NVXMSI_H

#include <cstdint>
#include <string>

namespace pki::installer {

// Folder codes understood by NVXMSIgetPKIAppDataFileFolder.
enum FolderCode : uint32_t {
  kUserAppDataFolder = 26,   // the user's configuration folder
  kMachineDataFolder = 35,   // the machine-wide folder
  kPkiSettingsFolder = 59,   // the given settings folder, else the user's
};

// The size of the callers' output buffers in the original interface.
constexpr uint32_t kLegacyPathBufferSize = 260;

// The full path of file `name` in the folder selected by `code` (and `base`,
// which may be null). Returns non-zero when the buffer received the path.
uint32_t NVXMSIgetPKIAppDataFileFolder(const char* name, uint32_t code, const char* base, char* buffer,
                                       uint32_t size);

// Non-zero when the effective user may write the folder of `path` (or, when
// that folder does not exist yet, the nearest existing folder above it, where
// it could be created). A null or empty path gives 0.
uint32_t NVXMSIisUserAdmin(const char* path);

// The log folder (not created here). Non-zero when the buffer received it.
uint32_t NVXMSIgetLogDirectory(char* buffer, uint32_t size);

// The user's home folder with a trailing "/". Non-zero when the buffer
// received it.
uint32_t NVXMSIgetUserDirectory(char* buffer, uint32_t size);

class CNVXMSI {
 public:
  CNVXMSI() = default;
  virtual ~CNVXMSI() = default;

  // Path of `name` in the folder selected by `code` and `base` (null or
  // empty: no base). Empty when there is no answer.
  virtual std::string GetPKIAppDataFileFolder(const std::string& name, uint32_t code, const char* base) const;
  virtual bool IsUserAdmin(const std::string& path) const;
  virtual std::string GetLogDirectory() const;
  virtual std::string GetUserDirectory() const;
};

// The built-in component, shared by the whole process (it has no state).
const CNVXMSI& InstallerHelper();

}  // namespace pki::installer

#endif
