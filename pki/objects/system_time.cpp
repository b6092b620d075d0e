#include "pki/objects/system_time.h"

#include <time.h>

#include <ctime>

#include "pki/crypto/facade.h"

namespace pki {

namespace {

bool ToTm(const ASN1_TIME* time, std::tm& out) {
  if (time == nullptr) return false;
  std::tm converted{};
  if (Crypto()->ASN1_TIME_to_tm(time, &converted) != 1) return false;
  out = converted;
  return true;
}

}  // namespace

bool AsnTimeToSystemTime(const ASN1_TIME* time, PkiSystemTime& out) {
  std::tm tm{};
  if (!ToTm(time, tm)) return false;
  out.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  out.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  out.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  out.wDay = static_cast<uint16_t>(tm.tm_mday);
  out.wHour = static_cast<uint16_t>(tm.tm_hour);
  out.wMinute = static_cast<uint16_t>(tm.tm_min);
  out.wSecond = static_cast<uint16_t>(tm.tm_sec);
  out.wMilliseconds = 0;
  return true;
}

std::optional<int64_t> EpochSeconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (!ToTm(time, tm)) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

bool IsAsnTimePast(const ASN1_TIME* time, bool& converted) {
  std::tm tm{};
  converted = ToTm(time, tm);
  if (!converted) return false;
  // The ASN.1 time is UTC and whole seconds, and it names a second that
  // still belongs to the period it ends: a certificate whose notAfter is
  // 12:00:00 is valid through 12:00:00.999.
  return NowSeconds() > static_cast<int64_t>(timegm(&tm));
}

bool IsWithinValidity(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter, int64_t now) {
  const std::optional<int64_t> from = EpochSeconds(notBefore);
  const std::optional<int64_t> to = EpochSeconds(notAfter);
  return from.has_value() && to.has_value() && *from <= now && now <= *to;
}

int64_t NowSeconds() {
  // The precise clock: time() may read a coarse clock that lags it at the
  // turn of a second.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

}  // namespace pki
