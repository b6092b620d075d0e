// Relaxing OpenSSL's FIPS default properties while a file is read.
#ifndef PKI_CRYPTO_FIPS_RELAXATION_H
#define PKI_CRYPTO_FIPS_RELAXATION_H

namespace pki {

// In FIPS mode the default properties "fips=yes" would refuse the PBE
// algorithms and digests that PKCS#12 files and PEM decoding use. For its
// lifetime this object sets them to "?fips=yes" (prefer, not require, FIPS
// implementations) and sets "fips=yes" back when it goes, on every path out
// of the read. Outside FIPS mode it does nothing. Reads on several threads
// share one relaxation, which ends with the last of them.
class FipsRelaxation {
 public:
  FipsRelaxation();
  ~FipsRelaxation();
  FipsRelaxation(const FipsRelaxation&) = delete;
  FipsRelaxation& operator=(const FipsRelaxation&) = delete;

 private:
  bool relaxed_ = false;
};

}  // namespace pki

#endif
