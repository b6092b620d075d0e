/*
 * Turns a ValidationRecord into the PkiOutcome handed to hosts, and names revocation reasons and
 * UTC times for display. ExportOutcome copies the record into one heap block whose public struct
 * points into that block's own strings and certificate array, then registers the block under the
 * struct's address. FreeExportedOutcome frees only registered addresses, under the same mutex.
 */
#include "pki/validation/outcome.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <map>

namespace pki {

namespace {

// The host's copy: the public record points into the copies kept here.
struct ExportedOutcome {
  // The outcome's pointers refer to record and certs of this same object, so the three must live
  // and die together.
  PkiOutcome outcome{};
  ValidationRecord record;
  std::vector<PkiOutcomeCert> certs;
};

// The outcomes handed out and not released yet. A release of anything else
// (released already, or a copy the host made of the record) is ignored
// rather than freeing memory twice.
std::mutex liveMutex;
std::map<const PkiOutcome*, ExportedOutcome*>& LiveOutcomes() {
  static std::map<const PkiOutcome*, ExportedOutcome*> live;
  return live;
}

}  // namespace

const char* RevocationReasonText(int reason) {
  switch (reason) {
    case 1: return "keyCompromise";
    case 2: return "cACompromise";
    case 3: return "affiliationChanged";
    case 4: return "superseded";
    case 5: return "cessationOfOperation";
    case 6: return "certificateHold";
    case 8: return "removeFromCRL";
    case 9: return "privilegeWithdrawn";
    case 10: return "aACompromise";
    // Code 0, code 7, -1 and any unlisted value land here.
    default: return "unspecified";
  }
}

std::string UtcText(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  struct tm parts {};
  // Seconds outside what gmtime_r can represent give "?" instead of a date.
  if (gmtime_r(&time, &parts) == nullptr) return "?";
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

PkiOutcome* ExportOutcome(const ValidationRecord& record) {
  std::unique_ptr<ExportedOutcome> copy(new (std::nothrow) ExportedOutcome());
  if (copy == nullptr) return nullptr;
  try {
    // The record is copied first so that each der pointer below refers to the kept copy, not to
    // the caller's record.
    copy->record = record;
    for (const OutcomeCert& cert : copy->record.certs) {
      PkiOutcomeCert out{};
      out.der = reinterpret_cast<const unsigned char*>(cert.der.data());
      out.length = static_cast<uint32_t>(cert.der.size());
      out.source = cert.source;
      out.status = cert.status;
      out.revocationSource = cert.revocationSource;
      out.revocationState = cert.revocationState;
      out.revocationReason = cert.revocationReason;
      out.revocationTime = cert.revocationTime;
      copy->certs.push_back(out);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  PkiOutcome& out = copy->outcome;
  const ValidationRecord& kept = copy->record;
  out.size = sizeof(PkiOutcome);
  out.status = kept.status;
  out.certCount = static_cast<uint32_t>(copy->certs.size());
  // An empty list gives a null pointer, not the data() of an empty vector.
  out.certs = copy->certs.empty() ? nullptr : copy->certs.data();
  out.anchor = kept.anchor;
  out.anchorStore = kept.anchorStore;
  out.error = kept.error;
  out.errorDepth = kept.errorDepth;
  out.errorText = kept.errorText.c_str();
  out.reason = kept.reason.c_str();
  out.internal = copy.get();
  try {
    const std::lock_guard<std::mutex> lock(liveMutex);
    // Keyed by the struct's own address, the pointer the host later passes back; if this throws,
    // `copy` still frees the block.
    LiveOutcomes().emplace(&out, copy.get());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Ownership leaves the unique_ptr only after registration, so every earlier failure frees the
  // block.
  return &copy.release()->outcome;
}

void FreeExportedOutcome(PkiOutcome* outcome) {
  if (outcome == nullptr) return;
  std::unique_ptr<ExportedOutcome> owned;
  {
    const std::lock_guard<std::mutex> lock(liveMutex);
    const auto found = LiveOutcomes().find(outcome);
    if (found == LiveOutcomes().end()) return;
    owned.reset(found->second);
    // `owned` deletes the block when the function returns, after the lock is dropped.
    LiveOutcomes().erase(found);
  }
}

}  // namespace pki
