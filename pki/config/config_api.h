// The configuration operations behind PKI_ReadConfig, PKI_ReadConfigString,
// PKI_WriteConfig, PKI_WriteConfigString, PKI_FreeConfig and
// PKI_FreeConfigString (and the IPKI operations of the same names).
//
// Records and texts handed out are allocated by the library and must be
// released with FreeConfig and FreeConfigString (FreeBuffer also releases a
// text). None of these functions throws.
#ifndef PKI_CONFIG_CONFIG_API_H
#define PKI_CONFIG_CONFIG_API_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pki/config/config_document.h"
#include "pki/pki.h"

namespace pki::config {

// Reads pki_config of the settings folder (null or empty: the user's
// configuration folder, as the installer-helper component answers it). A
// missing file gives the defaults. A file that cannot be read (no access, an
// I/O error, no regular file, too large) or may not be trusted (writable by
// group or others, owned by another user than this process's or root) gives
// 28 with the defaults in *config. A value outside its key's range reads as
// the key's default. `line` and `column` are set
// to 0, and with a syntax error to the 1-based number of the first bad line
// and its error position + 1.
// Returns 1, 28 as said, or 8 with a syntax error; in these cases *config
// receives the record (good lines' values, defaults elsewhere). 34 when an out pointer is
// null, 37 when memory runs out (*config then null).
uint32_t ReadConfig(PkiConfig** config, const char* folder, uint32_t* line, uint32_t* column) noexcept;

// ReadConfig (text null) or ReadConfigString (text given), with one line in
// `notes` for each thing a log should say: why the file was not read, and
// each setting out of its range that reads as its default.
uint32_t ReadConfigNoting(PkiConfig** config, const char* folder, const char* text, uint32_t* line,
                          uint32_t* column, std::vector<std::string>& notes) noexcept;

// The same for a configuration text (null counts as empty).
uint32_t ReadConfigString(PkiConfig** config, const char* text, uint32_t* line, uint32_t* column) noexcept;

// Writes the record into pki_config of the settings folder (null or empty:
// the user's configuration folder), keeping comments, unknown keys, spacing
// and order; creates the folder with its parents when missing. The file is
// replaced atomically, lines end in CR LF.
// Returns 1; 7 when the folder or the file cannot be written (the old file
// is then unchanged), or when the existing file cannot be read (writing would
// lose its contents); 34, with nothing written, for a null record or one
// whose texts cannot be stored (see IsWritableRecord: CR, LF or "#" in any
// text, "," or ";" in a PKCS#11 module path or entry text, "," in an OCSP
// responder URL; a count without its array); 37 when memory runs out. The
// commas of LDAP URLs are written as "%2C".
uint32_t WriteConfig(const PkiConfig* config, const char* folder) noexcept;

// Reads pki_config of the settings folder (as WriteConfig), lets `edit`
// change the parsed document and writes it back the way WriteConfig does,
// with its statuses (1, 7, 37).
uint32_t EditConfigFile(const char* folder, const std::function<void(ConfigDocument&)>& edit) noexcept;

// The record as a configuration text (lines end in LF; only keys that differ
// from their defaults). Returns 1 and a text to be released with
// FreeConfigString; 34 and no text when an argument is null or the record
// cannot be stored; 37 when memory runs out.
uint32_t WriteConfigString(const PkiConfig* config, char** text) noexcept;

void FreeConfig(PkiConfig* config) noexcept;
void FreeConfigString(char* text) noexcept;

}  // namespace pki::config

#endif
