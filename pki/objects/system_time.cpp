#include "pki/objects/system_time.h"

#include <chrono>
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
  // The ASN.1 time is UTC and whole seconds; the clock is compared at its
  // full resolution, so 12:00:00.5 is later than 12:00:00. The comparison is
  // made in seconds first: the clock counts nanoseconds in 64 bits, which
  // ends in 2262, and "no expiry" dates such as 99991231235959Z lie beyond.
  const std::time_t seconds = timegm(&tm);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  if (nowSeconds.count() != seconds) return nowSeconds.count() > seconds;
  return now > nowSeconds;
}

}  // namespace pki
