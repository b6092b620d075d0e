// libFuzzer target: conversion of LDAP attribute values to DER.
#include <cstddef>
#include <cstdint>

#include "pki/retrieval/ldap_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const NVX::Bytes out = pki::LdapQuery::ConvertValue(data, size);
  // DER passes unchanged; hexadecimal text shrinks to at most half.
  if (size > 0 && data[0] == 0x30 && size > 5 && out.Len() != size) __builtin_trap();
  if (out.Len() > size) __builtin_trap();
  return 0;
}
