/*
 * Exercises FileCaches through the CachesTest fixture. The tests cover how subjects and issuers
 * become cache file names (sanitising, fingerprint suffix, cutting to 255 bytes), how Store writes
 * PEM and the loaders read PEM and DER back, and what they skip. The memo tests show that parsed
 * files and folder listings are reused across loads and across FileCaches instances, yet any
 * change is seen on the next load. Because reuse starts only once files have settled, those tests
 * poll under 20-second deadlines and call ClearMemo to reset the shared state. The last groups
 * cover purging expired CRL files, deleting a refuted CRL's file, and merging the caches from the
 * settings folder into moved ones.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nvx/text.h"
#include "pki/platform/watch_hub.h"
#include "tests/validation_caches/caches_fixture.h"

namespace pki::test {
namespace {

namespace fs = std::filesystem;
using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::kDay;
using pki_test::Now;

// ---- names ----

TEST(FileCachesNames, EachOfTheTwelveCharactersBecomesAnUnderscore) {
  // Each of the twelve characters is tested alone between two kept letters, so SCOPED_TRACE names
  // the one that fails.
  for (const char c : std::string("+,<>:\"/\\|?*%")) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_EQ(FileCaches::SanitiseName(std::string("a") + c + "b"), "a_b");
  }
  // Everything else stays, spaces, dots and non-ASCII bytes included.
  EXPECT_EQ(FileCaches::SanitiseName("Example CA.-_=()[]#;'!~\xc3\xa9"), "Example CA.-_=()[]#;'!~\xc3\xa9");
}

// CacheName keeps the raw subject value. Only the file name Store writes turns "/" and ":" into
// "_", and a certificate puts nothing in the CRL folder.
TEST_F(CachesTest, SlashAndColonInASubjectValueGiveUnderscoresAndTheFingerprintPrefix) {
  pki_test::Name subject;
  subject.Add("CN", "a/b:c");
  const pki_test::TestCert cert = pki.Root(CertSpec::Ca(subject));
  const NVX::Cert nvx(cert.x509());
  // For example, "a/b:c_" followed by the eight hex digits of the fingerprint.
  EXPECT_EQ(FileCaches::CacheName(nvx), "a/b:c_" + Digest8(cert.x509()));

  ASSERT_TRUE(caches.Store(nvx));
  // Store appends ".cer" to the sanitised CacheName.
  EXPECT_EQ(Names(certDir), std::vector<std::string>{"a_b_c_" + Digest8(cert.x509()) + ".cer"});
  EXPECT_TRUE(Names(crlDir).empty());
}

// The file name carries only the values, most specific first: CN, O, C joined by "_", giving
// "Example CA_Example_US_<fingerprint>.cer".
TEST_F(CachesTest, ExampleCaLandsInItsValuesOnlyName) {
  const pki_test::TestCert cert = pki.Root(CertSpec::Ca("/C=US/O=Example/CN=Example CA"));
  ASSERT_TRUE(caches.Store(NVX::Cert(cert.x509())));
  EXPECT_EQ(Names(certDir), std::vector<std::string>{"Example CA_Example_US_" + Digest8(cert.x509()) + ".cer"});
}

// A CRL file takes its issuer's values, here CN, O and C, and the CRL's own fingerprint, and lands
// in the CRL folder only.
TEST_F(CachesTest, CrlFilesAreNamedAfterTheIssuer) {
  pki_test::Name issuer;
  issuer.Add("C", "DE").Add("O", "A+B, Inc.").Add("CN", "Issuing CA");
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca(issuer));
  const pki_test::TestCrl crl = pki.IssueCrl(ca, CrlSpec{});
  const NVX::Crl nvx(crl.crl());
  ASSERT_TRUE(caches.Store(nvx));
  // The rendering escapes "+" and "," of the value with "\"; those three
  // characters and the "," separators all become "_".
  EXPECT_EQ(FileCaches::CacheName(nvx), "Issuing CA,A\\+B\\, Inc.,DE_" + Digest8(crl.crl()));
  // Traced: "A\+B" becomes "A__B", "B\, Inc." becomes "B__ Inc.", and each separator "," becomes
  // "_".
  EXPECT_EQ(Names(crlDir), std::vector<std::string>{"Issuing CA_A__B__ Inc._DE_" + Digest8(crl.crl()) + ".crl"});
  EXPECT_TRUE(Names(certDir).empty());
}

// The whole path, folder plus "/" plus name, is cut to 255 bytes before the extension is added. So
// the ".cer" lies past the 255th byte.
TEST_F(CachesTest, ALongNameIsCutBeforeTheExtension) {
  const std::string name(400, 'n');
  const std::string expected = (certDir + "/" + name).substr(0, 255) + ".cer";
  EXPECT_EQ(caches.CachePath(name, FileCaches::kCertificate), expected);
  std::string opened;
  // The out parameter reports the path actually opened, here the cut path itself.
  BIOPtr bio = caches.OpenCacheFile(name, FileCaches::kCertificate, &opened);
  ASSERT_TRUE(bio);
  EXPECT_EQ(opened, expected);
  EXPECT_TRUE(fs::is_regular_file(expected));
  // A CRL path is cut the same way and ends in ".crl".
  EXPECT_EQ(caches.CachePath(name, FileCaches::kCrl), (crlDir + "/" + name).substr(0, 255) + ".crl");
}

// The name is 200 two-byte characters (400 bytes). With and without a leading "a", the cut falls
// on a different parity, so one of the two would land mid-character.
TEST_F(CachesTest, TheCutDoesNotSplitAMultiByteCharacter) {
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  // One of the two names would have its last character cut in half.
  for (const std::string& name : {accents, "a" + accents}) {
    const std::string path = caches.CachePath(name, FileCaches::kCertificate);
    ASSERT_EQ(path.substr(path.size() - 4), ".cer");
    // The stem is what lies between the folder's "/" and ".cer".
    const std::string stem = path.substr(certDir.size() + 1, path.size() - 4 - certDir.size() - 1);
    // To stay on a character boundary, the cut may fall short of 255 bytes, but by no more than
    // five.
    EXPECT_GE(stem.size(), 250u - certDir.size() - 1);
    EXPECT_LE(certDir.size() + 1 + stem.size(), 255u);
    // Without the leading "a", the kept body must be whole two-byte characters, an even count
    // forming a prefix of accents.
    const std::string body = name[0] == 'a' ? stem.substr(1) : stem;
    EXPECT_EQ(body.size() % 2, 0u) << path;
    EXPECT_EQ(body, accents.substr(0, body.size()));
    EXPECT_TRUE(caches.OpenCacheFile(name, FileCaches::kCertificate));
  }
}

// The folder alone is longer than 255 bytes. The cut still takes name bytes only, so the folder
// stays whole.
TEST_F(CachesTest, TheCutNeverReachesIntoTheFolder) {
  // A folder of 260 characters: the name is shortened, the folder kept.
  std::string dir = settings.path() + "/";
  // Pads the folder path to exactly 260 bytes.
  dir += std::string(260 - dir.size(), 'd');
  ASSERT_TRUE(fs::create_directory(dir));
  caches.Configure(dir, dir, false, settings.path());
  const std::string path = caches.CachePath(std::string(300, 'n'), FileCaches::kCertificate);
  EXPECT_EQ(path.substr(0, dir.size() + 1), dir + "/");
  EXPECT_EQ(path.substr(path.size() - 4), ".cer");
  // At least one name byte remains beyond the "/" and ".cer".
  EXPECT_GT(path.size(), dir.size() + 5);
  EXPECT_TRUE(caches.OpenCacheFile(std::string(300, 'n'), FileCaches::kCertificate));
}

// Objects with the same long subject (certificates) or issuer (CRLs) differ
// in their fingerprint suffix only: the cut takes subject characters and
// leaves the suffix and the extension, so each object keeps a file of its
// own instead of overwriting the other's.
TEST_F(CachesTest, SameLongNameKeepsTheFingerprintSuffix) {
  // Six 60-character OU values push CacheName past 300 bytes, as asserted below. The two roots
  // share this subject, but their fingerprints differ.
  pki_test::Name subject("/O=Example");
  for (int i = 0; i < 6; ++i) subject.Add("OU", std::string(60, static_cast<char>('a' + i)));
  subject.Add("CN", "Long Named CA");
  const pki_test::TestCert first = pki.Root(CertSpec::Ca(subject));
  const pki_test::TestCert second = pki.Root(CertSpec::Ca(subject));
  const pki_test::TestCrl firstCrl = pki.IssueCrl(first, CrlSpec{});
  const pki_test::TestCrl secondCrl = pki.IssueCrl(second, CrlSpec{});
  ASSERT_GT(FileCaches::CacheName(NVX::Cert(first.x509())).size(), 300u);

  struct Kind {
    const char* name;
    std::string dir;
    std::string extension;
    std::vector<std::string> suffixes;
  };
  // Lists, for each kind, its folder, its extension and the two suffixes its files must end in.
  const Kind kinds[] = {
      {"certificates", certDir, ".cer", {"_" + Digest8(first.x509()), "_" + Digest8(second.x509())}},
      {"crls", crlDir, ".crl", {"_" + Digest8(firstCrl.crl()), "_" + Digest8(secondCrl.crl())}},
  };
  ASSERT_TRUE(caches.Store(NVX::Cert(first.x509())));
  ASSERT_TRUE(caches.Store(NVX::Cert(second.x509())));
  ASSERT_TRUE(caches.Store(NVX::Crl(firstCrl.crl())));
  ASSERT_TRUE(caches.Store(NVX::Crl(secondCrl.crl())));
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<std::string> names = Names(kind.dir);
    ASSERT_EQ(names.size(), 2u);
    std::vector<std::string> endings;
    for (const std::string& name : names) {
      EXPECT_LE(name.size(), 255u);
      // The path before the extension stays within 255 bytes.
      EXPECT_LE(kind.dir.size() + 1 + name.size() - kind.extension.size(), 255u) << name;
      // rfind from position 0 tests that the name starts with the CN value, the most specific one.
      EXPECT_EQ(name.rfind("Long Named CA_", 0), 0u) << name;
      ASSERT_GT(name.size(), 13u);
      // 13 bytes are "_", eight hex digits and the four-character extension.
      endings.push_back(name.substr(name.size() - 13));
    }
    std::vector<std::string> expected = {kind.suffixes[0] + kind.extension, kind.suffixes[1] + kind.extension};
    // Both names share the same cut head, so the order of the sorted file names is the order of
    // their endings. That order matches the sorted expectation.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(endings, expected);
  }
}

// The third argument of CachePath gives a tail length whose bytes survive any cut whole. Here that
// is nine bytes, "_" plus eight hex digits.
TEST_F(CachesTest, TheKeptTailSurvivesEveryCut) {
  std::string longDir = settings.path() + "/";
  longDir += std::string(260 - longDir.size(), 'd');
  ASSERT_TRUE(fs::create_directory(longDir));
  // Stands in the shape of a fingerprint suffix, nine bytes long.
  const std::string tail = "_0123ABCD";
  struct Case {
    const char* name;
    std::string dir;
    std::string stem;
  };
  const Case cases[] = {
      {"short name unchanged", certDir, "Example CA_Example_US"},
      {"long name", certDir, std::string(400, 'n')},
      {"long multi-byte name", certDir, [] {
         std::string accents;
         for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
         return accents;
       }()},
      {"folder at the limit", longDir, std::string(300, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caches.Configure(c.dir, c.dir, false, settings.path());
    // The tail is part of the name passed in; its length tells CachePath how many final bytes to
    // keep.
    const std::string path = caches.CachePath(c.stem + tail, FileCaches::kCertificate, tail.size());
    ASSERT_EQ(path.substr(0, c.dir.size() + 1), c.dir + "/");
    const std::string name = path.substr(c.dir.size() + 1);
    ASSERT_GT(name.size(), tail.size() + 4);
    EXPECT_EQ(name.substr(name.size() - tail.size() - 4), tail + ".cer");
    const std::string head = name.substr(0, name.size() - tail.size() - 4);
    // Whatever the cut leaves of the stem is a prefix of it.
    EXPECT_EQ(head, c.stem.substr(0, head.size()));
    EXPECT_LE(name.size(), 255u);
    // If folder, "/", stem and tail fit in 255 bytes, nothing is cut.
    if (c.dir.size() + 1 + c.stem.size() + tail.size() <= 255) {
      EXPECT_EQ(head, c.stem);
    } else if (c.dir.size() + 1 + tail.size() < 255) {
      EXPECT_LE(path.size() - 4, 255u);
      EXPECT_GE(path.size() - 4, 254u);  // a two-byte character may leave one short
    }
    // OpenCacheFile accepts the same tail length, after the null out parameter.
    EXPECT_TRUE(caches.OpenCacheFile(c.stem + tail, FileCaches::kCertificate, nullptr, tail.size()));
  }
}

TEST_F(CachesTest, AnExistingFileIsOverwritten) {
  // The old contents are longer, so any leftover bytes would show after "new".
  std::ofstream(certDir + "/same.cer") << "old contents that are longer than the new ones";
  {
    // The BIO lives only in this scope, so it is released before the file is read back.
    BIOPtr bio = caches.OpenCacheFile("same", FileCaches::kCertificate);
    ASSERT_TRUE(bio);
    BIO_puts(bio.get(), "new");
  }
  EXPECT_EQ(Read(certDir + "/same.cer"), "new");
}

// When the exact name cannot be created, OpenCacheFile picks another name in the same folder with
// the same extension. It reports that name through the out parameter and logs no "error 2".
TEST_F(CachesTest, ANameTheFileSystemRefusesFallsBackToAUniqueName) {
  // A folder already holds the name: the file cannot be created under it.
  ASSERT_TRUE(fs::create_directory(crlDir + "/taken.crl"));
  std::string opened;
  {
    BIOPtr bio = caches.OpenCacheFile("taken", FileCaches::kCrl, &opened);
    ASSERT_TRUE(bio);
    BIO_puts(bio.get(), "x");
  }
  EXPECT_NE(opened, crlDir + "/taken.crl");
  EXPECT_EQ(fs::path(opened).parent_path().string(), crlDir);
  EXPECT_EQ(fs::path(opened).extension().string(), ".crl");
  EXPECT_EQ(Read(opened), "x");
  // The blocking folder plus the fallback file.
  EXPECT_EQ(Names(crlDir).size(), 2u);
  EXPECT_FALSE(log.Has("error 2")) << log.Dump();
}

// With both folders missing, OpenCacheFile fails and logs the error number (2 is ENOENT on POSIX).
// Store fails as well, and neither creates the folders.
TEST_F(CachesTest, NoFileAtAllLogsTheErrorNumber) {
  caches.Configure(settings.path() + "/missing/certs", settings.path() + "/missing/crls", false, settings.path());
  EXPECT_FALSE(caches.OpenCacheFile("name", FileCaches::kCertificate));
  EXPECT_TRUE(log.Has("error 2")) << log.Dump();
  const pki_test::TestCert cert = pki.Root(CertSpec::Ca("/CN=Unstored"));
  EXPECT_FALSE(caches.Store(NVX::Cert(cert.x509())));
  EXPECT_FALSE(fs::exists(settings.path() + "/missing"));
}

// An empty certificate folder switches that cache off: no path, no file, nothing loaded and
// nothing logged. The CRL cache keeps working.
TEST_F(CachesTest, AnEmptyFolderSwitchesThatCacheOff) {
  caches.Configure("", crlDir, false, settings.path());
  EXPECT_FALSE(caches.OpenCacheFile("name", FileCaches::kCertificate));
  EXPECT_EQ(caches.CachePath("name", FileCaches::kCertificate), "");
  EXPECT_TRUE(caches.OpenCacheFile("name", FileCaches::kCrl));
  std::vector<NVX::Cert> certs;
  caches.LoadCertificateFileCache(certs);
  EXPECT_TRUE(certs.empty());
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();
}

// ---- storing ----

TEST_F(CachesTest, StoreWritesExactlyThePemOfTheObject) {
  // A CRL file is named after its issuer, here the same "Stored CA" value, but with the CRL's own
  // fingerprint, so the two files differ.
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Stored CA"));
  const pki_test::TestCrl crl = pki.IssueCrl(ca, CrlSpec{});
  ASSERT_TRUE(caches.Store(NVX::Cert(ca.x509())));
  ASSERT_TRUE(caches.Store(NVX::Crl(crl.crl())));
  EXPECT_EQ(Read(certDir + "/Stored CA_" + Digest8(ca.x509()) + ".cer"), ca.ToPem());
  EXPECT_EQ(Read(crlDir + "/Stored CA_" + Digest8(crl.crl()) + ".crl"), crl.ToPem());
  // Storing the same object again rewrites the same file.
  ASSERT_TRUE(caches.Store(NVX::Cert(ca.x509())));
  // The name depends only on subject and fingerprint, so a second Store overwrites the file.
  EXPECT_EQ(Names(certDir).size(), 1u);
}

TEST_F(CachesTest, StoreOfAnEmptyObjectWritesNothing) {
  // Default-constructed objects hold nothing, so Store returns false and creates no file.
  EXPECT_FALSE(caches.Store(NVX::Cert()));
  EXPECT_FALSE(caches.Store(NVX::Crl()));
  EXPECT_TRUE(Names(certDir).empty());
  EXPECT_TRUE(Names(crlDir).empty());
}

TEST_F(CachesTest, DisableCacheWritesAndReadsNothing) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Cached CA"));
  const pki_test::TestCrl crl = pki.IssueCrl(ca, CrlSpec{});
  ca.WritePem(certDir + "/present.cer");
  crl.WritePem(crlDir + "/present.crl");
  // The third argument true disables both caches.
  caches.Configure(certDir, crlDir, true, settings.path());

  EXPECT_FALSE(caches.Store(NVX::Cert(ca.x509())));
  EXPECT_FALSE(caches.Store(NVX::Crl(crl.crl())));
  EXPECT_FALSE(caches.OpenCacheFile("x", FileCaches::kCertificate));
  EXPECT_FALSE(caches.OpenCacheFile("x", FileCaches::kCrl));
  std::vector<NVX::Cert> certs;
  std::vector<NVX::Crl> crls;
  caches.LoadCertificateFileCache(certs);
  caches.LoadCrlFileCache(crls);
  EXPECT_TRUE(certs.empty());
  EXPECT_TRUE(crls.empty());
  // Disabling leaves files already present untouched.
  EXPECT_EQ(Names(certDir), std::vector<std::string>{"present.cer"});
  EXPECT_EQ(Names(crlDir), std::vector<std::string>{"present.crl"});
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();
}

// ---- loading ----

TEST_F(CachesTest, CertificateLoaderTakesValidPemAndDerAndIgnoresTheRest) {
  // The loader takes valid PEM and DER certificates and silently skips the rest: expired
  // certificates, CRLs, garbage, empty files, FIFOs and files in subfolders.
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Root A"));
  const pki_test::TestCert pemCert = pki.Issue(ca, CertSpec::Ca("/CN=Inter PEM"));
  const pki_test::TestCert derCert = pki.Issue(ca, CertSpec::Ca("/CN=Inter DER"));
  CertSpec expiredSpec = CertSpec::Ca("/CN=Expired");
  expiredSpec.notBefore = Now() - 30 * kDay;
  expiredSpec.notAfter = Now() - kDay;
  const pki_test::TestCert expired = pki.Issue(ca, expiredSpec);
  const pki_test::TestCrl crl = pki.IssueCrl(ca, CrlSpec{});

  pemCert.WritePem(certDir + "/pem.cer");
  derCert.WriteDer(certDir + "/der.cer");
  expired.WritePem(certDir + "/expired.cer");
  crl.WritePem(certDir + "/a-crl.crl");
  pki_test::WriteFile(certDir + "/garbage.cer", std::string("not a certificate\n"));
  pki_test::WriteFile(certDir + "/empty.cer", std::string());
  fs::create_directory(certDir + "/sub");
  // This copy lies one folder down, so it is not loaded; the folder is not descended.
  pemCert.WritePem(certDir + "/sub/nested.cer");
  // A FIFO nobody writes to must not block the loader.
  ASSERT_EQ(mkfifo((certDir + "/pipe.cer").c_str(), 0600), 0);

  std::vector<NVX::Cert> certs;
  // The count in the log covers only the two certificates the loader added.
  certs.emplace_back(ca.x509());  // entries already in the list stay first
  caches.LoadCertificateFileCache(certs);
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0].GetDigest(), NVX::Cert(ca.x509()).GetDigest());
  std::vector<std::string> subjects{certs[1].GetSubjectCommonName(), certs[2].GetSubjectCommonName()};
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Inter DER", "Inter PEM"}));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Certificate file cache loaded with 2 certificates"});
  // Expired certificates are skipped, not removed.
  EXPECT_TRUE(fs::exists(certDir + "/expired.cer"));
  // Failed parses of the skipped files leave nothing on OpenSSL's error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CachesTest, APemFileWithSeveralCertificatesYieldsThemAll) {
  const pki_test::TestCert a = pki.Root(CertSpec::Ca("/CN=One"));
  const pki_test::TestCert b = pki.Root(CertSpec::Ca("/CN=Two"));
  // Every certificate of a PEM bundle is read, and a ".pem" name is taken too.
  pki_test::WriteFile(certDir + "/bundle.pem", a.ToPem() + b.ToPem());
  std::vector<NVX::Cert> certs;
  caches.LoadCertificateFileCache(certs);
  EXPECT_EQ(certs.size(), 2u);
  EXPECT_TRUE(log.Has("Certificate file cache loaded with 2 certificates")) << log.Dump();
}

// An empty folder and a missing one give the same log line, and the vector stays empty.
TEST_F(CachesTest, EmptyOrMissingCertificateCache) {
  std::vector<NVX::Cert> certs;
  caches.LoadCertificateFileCache(certs);
  fs::remove_all(certDir);
  caches.LoadCertificateFileCache(certs);
  EXPECT_TRUE(certs.empty());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Certificate file cache empty or missing",
                                                      "Certificate file cache empty or missing"}));
}

// Loaded are the valid PEM, the DER, and the CRL without nextUpdate that was issued just now:
// three in all. The expired one is skipped with a single log line. The certificate and the garbage
// file are skipped without a word.
TEST_F(CachesTest, CrlLoaderSkipsAndReportsExpiredCrls) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=CRL Root"));
  const pki_test::TestCert other = pki.Root(CertSpec::Ca("/CN=Other Root"));
  CrlSpec expiredSpec;
  expiredSpec.lastUpdate = Now() - 10 * kDay;
  expiredSpec.nextUpdate = Now() - kDay;
  CrlSpec undated;
  undated.nextUpdate = std::nullopt;
  const pki_test::TestCrl valid = pki.IssueCrl(ca, CrlSpec{});
  const pki_test::TestCrl der = pki.IssueCrl(other, CrlSpec{});
  const pki_test::TestCrl noNext = pki.IssueCrl(other, undated);
  const pki_test::TestCrl expired = pki.IssueCrl(ca, expiredSpec);

  valid.WritePem(crlDir + "/valid.crl");
  der.WriteDer(crlDir + "/der.crl");
  noNext.WritePem(crlDir + "/undated.crl");
  expired.WritePem(crlDir + "/expired.crl");
  ca.WritePem(crlDir + "/a-cert.cer");
  // Valid PEM armour around a body that does not parse as a CRL.
  pki_test::WriteFile(crlDir + "/garbage.crl", std::string("-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"));

  std::vector<NVX::Crl> crls;
  caches.LoadCrlFileCache(crls);
  ASSERT_EQ(crls.size(), 3u);
  for (const NVX::Crl& crl : crls) EXPECT_FALSE(crl.IsExpired());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Expired CRL in cache", "Crl file cache loaded with 3 crls"}));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A CRL without nextUpdate is loaded within its life from thisUpdate; past
// it, it counts as expired and its file is deleted at once. A life of 0
// takes no such CRL at all.
TEST_F(CachesTest, CrlLoaderBoundsTheLifeOfCrlsWithoutNextUpdate) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Undated Root"));
  CrlSpec fresh;
  fresh.lastUpdate = Now() - 60;
  fresh.nextUpdate = std::nullopt;
  CrlSpec old = fresh;
  old.lastUpdate = Now() - 400 * kDay;
  const pki_test::TestCrl freshCrl = pki.IssueCrl(ca, fresh);
  const pki_test::TestCrl oldCrl = pki.IssueCrl(ca, old);
  freshCrl.WritePem(crlDir + "/fresh.crl");
  oldCrl.WritePem(crlDir + "/old.crl");

  std::vector<NVX::Crl> crls;
  caches.LoadCrlFileCache(crls);
  ASSERT_EQ(crls.size(), 1u);
  EXPECT_EQ(crls[0].GetDigest(), NVX::Crl(freshCrl.crl()).GetDigest());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Expired CRL in cache: no nextUpdate and thisUpdate more than 86400 second(s) ago",
                                "Crl file cache loaded with 1 crls"}));
  // Only the old CRL's file goes; the 60-second-old one stays.
  EXPECT_EQ(Names(crlDir), (std::vector<std::string>{"fresh.crl"}));

  log.Clear();
  crls.clear();
  // With a life of 0, even the CRL issued 60 seconds ago is expired, so its file goes and the
  // folder is left empty.
  caches.SetCrlLifeWithoutNextUpdate(0);
  caches.LoadCrlFileCache(crls);
  EXPECT_TRUE(crls.empty());
  EXPECT_EQ(Names(crlDir), (std::vector<std::string>{}));
}

// A refuted CRL's file goes only when it holds nothing but that CRL, and
// only inside the CRL cache folder.
TEST_F(CachesTest, DeleteCrlFileRemovesOnlyAFileOfThatCrlAlone) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Deleting CA"));
  const pki_test::TestCrl refuted = pki.IssueCrl(ca, CrlSpec{});
  CrlSpec listing;
  // One revoked serial makes this CRL differ from the refuted one.
  listing.revoked.emplace_back("01");
  const pki_test::TestCrl other = pki.IssueCrl(ca, listing);
  const std::string outside = settings.path() + "/outside.crl";
  const pki_test::Der der = refuted.ToDer();
  struct Case {
    const char* name;
    std::string path;
    std::string contents;
    bool deleted;
  };
  const Case cases[] = {
      {"PEM of that CRL", crlDir + "/alone.crl", refuted.ToPem(), true},
      {"DER of that CRL", crlDir + "/alone.der", std::string(der.begin(), der.end()), true},
      {"that CRL twice", crlDir + "/twice.crl", refuted.ToPem() + refuted.ToPem(), true},
      {"another CRL beside it", crlDir + "/bundle.crl", refuted.ToPem() + other.ToPem(), false},
      {"a certificate beside it", crlDir + "/mixed.crl", refuted.ToPem() + ca.ToPem(), false},
      {"another CRL only", crlDir + "/other.crl", other.ToPem(), false},
      {"outside the cache folder", outside, refuted.ToPem(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pki_test::WriteFile(c.path, c.contents);
    // The return value tells whether the file was deleted.
    EXPECT_EQ(caches.DeleteCrlFile(c.path, refuted.crl()), c.deleted);
    EXPECT_EQ(fs::exists(c.path), !c.deleted);
  }
  // A missing file is no deletion and leaves no OpenSSL error.
  EXPECT_FALSE(caches.DeleteCrlFile(crlDir + "/missing.crl", refuted.crl()));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Mirrors the certificate case: empty and missing folders give the same line.
TEST_F(CachesTest, EmptyOrMissingCrlCache) {
  std::vector<NVX::Crl> crls;
  caches.LoadCrlFileCache(crls);
  fs::remove_all(crlDir);
  caches.LoadCrlFileCache(crls);
  EXPECT_TRUE(crls.empty());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Crl file cache empty or missing", "Crl file cache empty or missing"}));
}

// Files written by Store are found again by the loaders, in both folders.
TEST_F(CachesTest, StoredObjectsComeBackFromTheLoaders) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/C=US/O=Example/CN=Round Trip"));
  const pki_test::TestCrl crl = pki.IssueCrl(ca, CrlSpec{});
  ASSERT_TRUE(caches.Store(NVX::Cert(ca.x509())));
  ASSERT_TRUE(caches.Store(NVX::Crl(crl.crl())));
  std::vector<NVX::Cert> certs;
  std::vector<NVX::Crl> crls;
  caches.LoadCertificateFileCache(certs);
  caches.LoadCrlFileCache(crls);
  ASSERT_EQ(certs.size(), 1u);
  ASSERT_EQ(crls.size(), 1u);
  EXPECT_EQ(certs[0].GetDigest(), NVX::Cert(ca.x509()).GetDigest());
  EXPECT_EQ(crls[0].GetDigest(), NVX::Crl(crl.crl()).GetDigest());
}

// The X509Ptr and X509_CRLPtr overloads hand out the loaded objects themselves. The NVX overloads
// hand out copies. Each call logs its own count.
TEST_F(CachesTest, SharedAndCopyingLoadersAgree) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Both"));
  const pki_test::TestCrl crl = pki.IssueCrl(ca, CrlSpec{});
  ca.WritePem(certDir + "/c.cer");
  crl.WritePem(crlDir + "/c.crl");
  std::vector<X509Ptr> shared;
  std::vector<X509_CRLPtr> sharedCrls;
  std::vector<NVX::Cert> copies;
  std::vector<NVX::Crl> crlCopies;
  caches.LoadCertificateFileCache(shared);
  caches.LoadCertificateFileCache(copies);
  caches.LoadCrlFileCache(sharedCrls);
  caches.LoadCrlFileCache(crlCopies);
  ASSERT_EQ(shared.size(), 1u);
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(sharedCrls.size(), 1u);
  ASSERT_EQ(crlCopies.size(), 1u);
  EXPECT_EQ(X509_cmp(shared[0].get(), copies[0].GetX509()), 0);
  // Equal by X509_cmp, yet a different object.
  EXPECT_NE(shared[0].get(), copies[0].GetX509());  // a copy of its own
  EXPECT_EQ(NVX::Crl(sharedCrls[0].get()).GetDigest(), crlCopies[0].GetDigest());
  EXPECT_EQ(log.Count("Certificate file cache loaded with 1 certificates"), 2u);
  EXPECT_EQ(log.Count("Crl file cache loaded with 1 crls"), 2u);
}

// ---- the memo of parsed files ----

// Loads until two loads in a row hand out the very same object (the file has
// settled and its parse is reused); bounded.
X509* WaitForReuse(FileCaches& caches) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  X509* previous = nullptr;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<X509Ptr> certs;
    caches.LoadCertificateFileCache(certs);
    if (certs.size() != 1) return nullptr;
    // The same pointer from two loads means the memo answered the second one.
    if (certs[0].get() == previous) return previous;
    previous = certs[0].get();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// Gives the subject CN of a shared certificate by wrapping it in NVX::Cert.
std::string CommonName(const X509Ptr& cert) { return NVX::Cert(cert.get()).GetSubjectCommonName(); }

// A file rewritten with the same inode, size and modification time differs only in its change
// time. The memo must still notice.
TEST_F(CachesTest, AnUnchangedFileIsParsedOnceAndARewriteIsSeenOnTheNextLoad) {
  // RSA signatures have a fixed length: both certificates encode to the same
  // size, so only the times tell the versions apart.
  CertSpec first = CertSpec::Ca("/CN=Version AAAA");
  // RSA-2048, with the same serial in both versions, so only the subject differs; that keeps the
  // PEM sizes equal.
  first.keyType = pki_test::KeyType::kRsa2048;
  first.serial = "1111";
  CertSpec second = first;
  second.subject = "/CN=Version BBBB";
  const pki_test::TestCert a = pki.Root(first);
  const pki_test::TestCert b = pki.Root(second);
  ASSERT_EQ(a.ToPem().size(), b.ToPem().size());

  const std::string path = certDir + "/same.cer";
  a.WritePem(path);
  // The first version must be memoised before the rewrite, or the test would prove nothing.
  X509* reused = WaitForReuse(caches);
  ASSERT_NE(reused, nullptr) << "the parse of an unchanged file was never reused";

  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Rewrite in place (same inode, same size), then put the old modification
  // time back: only the change time still tells.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << b.ToPem();
  }
  // Restores the access and modification times. The kernel still moves the change time, both on
  // the write and on utimensat.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);

  std::vector<X509Ptr> certs;
  caches.LoadCertificateFileCache(certs);
  ASSERT_EQ(certs.size(), 1u);
  // The load after the rewrite sees the new certificate, not the memoised one.
  EXPECT_EQ(CommonName(certs[0]), "Version BBBB");
}

// Each of 20 rounds writes a version and loads at once, alternating the two same-size
// certificates. Every round must give the certificate just written.
TEST_F(CachesTest, AFileRewrittenRightAfterItWasReadIsReadAgain) {
  // Within one timestamp tick a rewrite may leave every stamp as it was; a
  // file that young is never taken from the memo.
  CertSpec first = CertSpec::Ca("/CN=Quick AAAA");
  first.keyType = pki_test::KeyType::kRsa2048;
  first.serial = "2222";
  CertSpec second = first;
  second.subject = "/CN=Quick BBBB";
  const pki_test::TestCert a = pki.Root(first);
  const pki_test::TestCert b = pki.Root(second);
  ASSERT_EQ(a.ToPem().size(), b.ToPem().size());
  const std::string path = certDir + "/quick.cer";
  for (int round = 0; round < 20; ++round) {
    const pki_test::TestCert& now = round % 2 == 0 ? a : b;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << now.ToPem();
    }
    std::vector<X509Ptr> certs;
    caches.LoadCertificateFileCache(certs);
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(X509_cmp(certs[0].get(), now.x509()), 0) << "round " << round;
  }
}

TEST_F(CachesTest, NewAndRemovedFilesAreSeenOnTheNextLoad) {
  const pki_test::TestCert a = pki.Root(CertSpec::Ca("/CN=First"));
  const pki_test::TestCert b = pki.Root(CertSpec::Ca("/CN=Second"));
  a.WritePem(certDir + "/a.cer");
  ASSERT_NE(WaitForReuse(caches), nullptr);

  b.WritePem(certDir + "/b.cer");
  std::vector<X509Ptr> certs;
  caches.LoadCertificateFileCache(certs);
  ASSERT_EQ(certs.size(), 2u);
  // The order follows the file names, a.cer before b.cer.
  EXPECT_EQ(CommonName(certs[0]), "First");
  EXPECT_EQ(CommonName(certs[1]), "Second");

  fs::remove(certDir + "/a.cer");
  certs.clear();
  caches.LoadCertificateFileCache(certs);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(CommonName(certs[0]), "Second");

  // A file replaced by another (a new inode under the old name).
  a.WritePem(certDir + "/b.cer.new");
  // The rename puts a new inode under b.cer, so the entry's identity changes, not just its
  // contents.
  fs::rename(certDir + "/b.cer.new", certDir + "/b.cer");
  certs.clear();
  caches.LoadCertificateFileCache(certs);
  ASSERT_EQ(certs.size(), 1u);
  // "First" is the certificate now written into b.cer.
  EXPECT_EQ(CommonName(certs[0]), "First");
}

// A settled folder's listing is kept, but every entry is looked at again at
// every load: a link whose target appears later, a file added and the
// folder replaced are all seen on the next load.
TEST_F(CachesTest, AKeptFolderListingStillSeesEveryChange) {
  const pki_test::TestCert a = pki.Root(CertSpec::Ca("/CN=Listed A"));
  const pki_test::TestCert late = pki.Root(CertSpec::Ca("/CN=Listed Late"));
  const pki_test::TestCert b = pki.Root(CertSpec::Ca("/CN=Listed B"));
  const pki_test::TestCert c = pki.Root(CertSpec::Ca("/CN=Listed C"));
  pki_test::TempDir outside;
  a.WritePem(certDir + "/a.cer");
  // The link dangles, so at first it yields nothing.
  fs::create_symlink(outside.File("late.cer"), certDir + "/late.cer");  // dangling for now
  auto load = [&] {
    std::vector<X509Ptr> certs;
    caches.LoadCertificateFileCache(certs);
    std::vector<std::string> names;
    for (const X509Ptr& cert : certs) names.push_back(CommonName(cert));
    return names;
  };
  // Once the folder has settled, loads no longer list it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool kept = false;
  while (!kept && std::chrono::steady_clock::now() < deadline) {
    // A first load, then a count, then a second load: the listing is kept once the second load
    // lists nothing.
    load();
    const uint64_t listed = FileCaches::FolderListings();
    ASSERT_EQ(load(), std::vector<std::string>{"Listed A"});
    kept = FileCaches::FolderListings() == listed;
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(kept) << "the listing of an unchanged folder was never kept";

  // The link's target appears: the folder itself is unchanged.
  late.WritePem(outside.File("late.cer"));
  // The target appears outside the folder, so the folder's own listing has not changed.
  EXPECT_EQ(load(), (std::vector<std::string>{"Listed A", "Listed Late"}));
  b.WritePem(certDir + "/b.cer");
  // The order follows the file names a.cer, b.cer, late.cer, not the order in which the entries
  // appeared.
  EXPECT_EQ(load(), (std::vector<std::string>{"Listed A", "Listed B", "Listed Late"}));
  // The folder replaced by another one.
  fs::rename(certDir, certDir + ".old");
  fs::create_directories(certDir);
  c.WritePem(certDir + "/c.cer");
  // The replaced folder's old entries are gone; only c.cer is listed.
  EXPECT_EQ(load(), std::vector<std::string>{"Listed C"});
}

// Once a folder and its files have settled and lie where inotify reports
// every change, loads are answered by the folder's watches without a look
// at any entry. Every way to change what the folder yields is still seen by
// the very next load.
TEST_F(CachesTest, ChangesBehindAWatchedFolderAreSeenOnTheNextLoad) {
  // Same-size certificates: a rewrite in place changes no size.
  auto sameSize = [&](const char* subject, const char* serial) {
    CertSpec recipe = CertSpec::Ca(subject);
    recipe.keyType = pki_test::KeyType::kRsa2048;
    recipe.serial = serial;
    return pki.Root(recipe);
  };
  const pki_test::TestCert a = sameSize("/CN=Watched AAAA", "3331");
  const pki_test::TestCert b = sameSize("/CN=Watched BBBB", "3332");
  const pki_test::TestCert c = sameSize("/CN=Watched CCCC", "3333");
  ASSERT_EQ(a.ToPem().size(), b.ToPem().size());
  pki_test::TempDir outside;
  const std::string ext = outside.path();
  const std::string file = certDir + "/a.cer";
  auto names = [&] {
    std::vector<X509Ptr> certs;
    caches.LoadCertificateFileCache(certs);
    std::vector<std::string> out;
    for (const X509Ptr& cert : certs) out.push_back(CommonName(cert));
    return out;
  };
  // Replaces or creates a symlink in one step by renaming a fresh link over the name.
  auto relink = [](const std::string& target, const std::string& at) {
    fs::create_symlink(target, at + ".new");
    fs::rename(at + ".new", at);
  };
  // Rewrites the file in place and restores its access and modification times, leaving only
  // content and change time different. A failed ASSERT here returns from the lambda only.
  auto writeInPlace = [](const std::string& path, const pki_test::TestCert& cert) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << cert.ToPem();
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> arrange, change;
    std::vector<std::string> expected;
  };
  // Each case arranges files before the watches settle, then makes one change that the very next
  // load must reflect.
  const std::vector<Case> cases = {
      {"written in place, same size, modification time put back", [&] { a.WritePem(file); },
       [&] { writeInPlace(file, b); }, {"Watched BBBB"}},
      {"a file added", [&] { a.WritePem(file); }, [&] { c.WritePem(certDir + "/c.cer"); },
       {"Watched AAAA", "Watched CCCC"}},
      {"the file removed", [&] { a.WritePem(file); }, [&] { fs::remove(file); }, {}},
      {"a file moved in from outside", [&] { a.WritePem(file); },
       [&] {
         c.WritePem(ext + "/c.cer");
         fs::rename(ext + "/c.cer", certDir + "/c.cer");
       },
       {"Watched AAAA", "Watched CCCC"}},
      {"replaced atomically", [&] { a.WritePem(file); },
       [&] {
         b.WritePem(file + ".new");
         fs::rename(file + ".new", file);
       },
       {"Watched BBBB"}},
      {"the link behind the entry repointed outside the folder",
       [&] {
         a.WritePem(ext + "/a.pem");
         b.WritePem(ext + "/b.pem");
         relink(ext + "/a.pem", ext + "/current");
         relink(ext + "/current", file);
       },
       [&] { relink(ext + "/b.pem", ext + "/current"); }, {"Watched BBBB"}},
      {"written in place through a hard link outside the folder",
       [&] {
         a.WritePem(ext + "/a.pem");
         fs::create_hard_link(ext + "/a.pem", file);
       },
       [&] { writeInPlace(ext + "/a.pem", b); }, {"Watched BBBB"}},
      {"made unreadable as a file: a folder in its place", [&] { a.WritePem(file); },
       [&] {
         fs::remove(file);
         fs::create_directories(file);
       },
       {}},
      {"the folder replaced", [&] { a.WritePem(file); },
       [&] {
         fs::rename(certDir, ext + "/certs.old");
         fs::create_directories(certDir);
         c.WritePem(certDir + "/c.cer");
       },
       {"Watched CCCC"}},
      {"a folder on the way to it replaced", [&] { a.WritePem(file); },
       [&] {
         fs::rename(settings.path() + "/cache", ext + "/cache.old");
         fs::create_directories(certDir);
         c.WritePem(certDir + "/c.cer");
       },
       {"Watched CCCC"}},
  };
  // Off a local file system, the watches may never answer. Then only the expected results are
  // checked.
  const bool watchable = IsLocalFileSystem(certDir) && IsLocalFileSystem(ext);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    // A cleared memo and fresh folders keep each case from inheriting the parses or watches of the
    // one before.
    FileCaches::ClearMemo();
    fs::remove_all(settings.path() + "/cache");
    fs::remove_all(ext);
    fs::create_directories(ext);
    fs::create_directories(certDir);
    each.arrange();
    // Until the files have settled, every load takes every stamp.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      // Every arrange leaves at least one certificate to load.
      ASSERT_FALSE(names().empty());
      const uint64_t before = FileCaches::UnchangedLoads();
      ASSERT_FALSE(names().empty());
      // UnchangedLoads counts loads answered by the watches. A rise over the second load means
      // this folder is being answered that way.
      answered = FileCaches::UnchangedLoads() > before;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (watchable) {
      ASSERT_TRUE(answered) << "the watches never answered a load";
    }
    each.change();
    EXPECT_EQ(names(), each.expected);
  }
}

// A CRL with 10000 revoked entries is costly to parse, and its unchanged file must be parsed only
// once.
TEST_F(CachesTest, ALongCrlIsParsedOnceWhileItsFileIsUnchanged) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Busy CA"));
  CrlSpec recipe;
  // Ten thousand distinct serials.
  for (int i = 0; i < 10000; ++i) recipe.revoked.emplace_back(std::to_string(0x100000 + i));
  const pki_test::TestCrl crl = pki.IssueCrl(ca, recipe);
  ASSERT_TRUE(caches.Store(NVX::Crl(crl.crl())));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  X509_CRL* previous = nullptr;
  bool reused = false;
  while (!reused && std::chrono::steady_clock::now() < deadline) {
    std::vector<X509_CRLPtr> crls;
    caches.LoadCrlFileCache(crls);
    ASSERT_EQ(crls.size(), 1u);
    // Every load gives the full list of 10000 entries.
    ASSERT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crls[0].get())), 10000);
    reused = crls[0].get() == previous;
    previous = crls[0].get();
    if (!reused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reused) << "the parse of an unchanged CRL file was never reused";
  // The copying loader hands out a copy of its own of the same list.
  std::vector<NVX::Crl> copies;
  caches.LoadCrlFileCache(copies);
  ASSERT_EQ(copies.size(), 1u);
  // The copy is its own object, yet has the same digest as the issued CRL.
  EXPECT_NE(copies[0].GetCrl(), previous);
  EXPECT_EQ(copies[0].GetDigest(), NVX::Crl(crl.crl()).GetDigest());
}

// The memo is shared by FileCaches instances over the same folder. A second instance gets the very
// object the first one memoised, and logs through its own logger.
TEST_F(CachesTest, TwoEnginesOverOneFolderShareTheParse) {
  const pki_test::TestCert a = pki.Root(CertSpec::Ca("/CN=Shared"));
  a.WritePem(certDir + "/a.cer");
  X509* reused = WaitForReuse(caches);
  ASSERT_NE(reused, nullptr);
  LogCapture otherLog;
  FileCaches other(otherLog.logger());
  other.Configure(certDir, crlDir, false, settings.path());
  std::vector<X509Ptr> certs;
  other.LoadCertificateFileCache(certs);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].get(), reused);
  EXPECT_TRUE(otherLog.Has("Certificate file cache loaded with 1 certificates"));

  // The memo can be dropped; the next load parses again.
  FileCaches::ClearMemo();
  certs.clear();
  other.LoadCertificateFileCache(certs);
  ASSERT_EQ(certs.size(), 1u);
  // After ClearMemo, the parse is a new one of the same certificate.
  EXPECT_EQ(X509_cmp(certs[0].get(), a.x509()), 0);
}

// ---- purging ----

TEST_F(CachesTest, PurgeDeletesOnlyFilesHoldingExpiredCrls) {
  // PurgeExpiredCrlFiles deletes a file only if every object in it is an expired CRL. It returns
  // the count deleted: here expired-pem.crl, expired-der.crl and old-undated.crl, three in all.
  // Files mixing in a valid CRL or a certificate stay, and so do other files and the subfolder.
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Purge Root"));
  CrlSpec expiredSpec;
  expiredSpec.lastUpdate = Now() - 10 * kDay;
  expiredSpec.nextUpdate = Now() - kDay;
  CrlSpec undated;
  undated.nextUpdate = std::nullopt;
  const pki_test::TestCrl expired = pki.IssueCrl(ca, expiredSpec);
  const pki_test::TestCrl valid = pki.IssueCrl(ca, CrlSpec{});
  const pki_test::TestCrl noNext = pki.IssueCrl(ca, undated);
  CrlSpec oldUndated;
  oldUndated.lastUpdate = Now() - 400 * kDay;
  oldUndated.nextUpdate = std::nullopt;
  const pki_test::TestCrl oldNoNext = pki.IssueCrl(ca, oldUndated);
  CertSpec expiredCertSpec = CertSpec::Ca("/CN=Expired cert");
  expiredCertSpec.notBefore = Now() - 30 * kDay;
  expiredCertSpec.notAfter = Now() - kDay;
  const pki_test::TestCert expiredCert = pki.Issue(ca, expiredCertSpec);

  expired.WritePem(crlDir + "/expired-pem.crl");
  expired.WriteDer(crlDir + "/expired-der.crl");
  valid.WritePem(crlDir + "/valid.crl");
  noNext.WritePem(crlDir + "/undated.crl");
  oldNoNext.WritePem(crlDir + "/old-undated.crl");
  expiredCert.WritePem(crlDir + "/expired-cert.cer");
  pki_test::WriteFile(crlDir + "/mixed.pem", expired.ToPem() + ca.ToPem());
  pki_test::WriteFile(crlDir + "/both.crl", expired.ToPem() + valid.ToPem());
  pki_test::WriteFile(crlDir + "/notes.txt", std::string("not a CRL"));
  fs::create_directory(crlDir + "/sub");
  expired.WritePem(crlDir + "/sub/nested.crl");

  // A CRL without nextUpdate goes once its life from thisUpdate is over.
  EXPECT_EQ(FileCaches::PurgeExpiredCrlFiles(crlDir, pki::kDefaultCrlLifeWithoutNextUpdate), 3);
  EXPECT_EQ(Names(crlDir), (std::vector<std::string>{"both.crl", "expired-cert.cer", "mixed.pem", "notes.txt", "sub",
                                                     "undated.crl", "valid.crl"}));
  EXPECT_TRUE(fs::exists(crlDir + "/sub/nested.crl"));
  // A missing folder purges nothing.
  EXPECT_EQ(FileCaches::PurgeExpiredCrlFiles(settings.path() + "/nowhere", pki::kDefaultCrlLifeWithoutNextUpdate), 0);
}

// ---- merging ----

TEST_F(CachesTest, MergeCopiesTheOldCachesIntoMovedOnes) {
  // The old location is the settings folder's "cache/certs" and "cache/crls", where the fixture
  // put both caches. Merging copies their trees into the configured folders: files of the same
  // name are overwritten, other files are kept, and the old files stay.
  pki_test::TempDir moved;
  const std::string newCerts = moved.path() + "/cache/certs";
  const std::string newCrls = moved.path() + "/cache/crls";
  fs::create_directories(newCerts);
  pki_test::WriteFile(certDir + "/a.cer", std::string("A"));
  pki_test::WriteFile(certDir + "/same.cer", std::string("from the old cache"));
  pki_test::WriteFile(newCerts + "/same.cer", std::string("stale"));
  pki_test::WriteFile(newCerts + "/own.cer", std::string("kept"));
  fs::create_directories(certDir + "/deeper");
  pki_test::WriteFile(certDir + "/deeper/d.cer", std::string("D"));
  pki_test::WriteFile(crlDir + "/b.crl", std::string("B"));

  // The new CRL folder does not exist yet; the merge creates it.
  caches.Configure(newCerts, newCrls, false, settings.path());
  caches.MergeFileCaches();

  // One line per cache whose folder differs from its place in the settings folder.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Merge Certificate file cache from '" + settings.path() + "/cache/certs'",
                                "Merge CRL file cache from '" + settings.path() + "/cache/crls'"}));
  EXPECT_EQ(Read(newCerts + "/a.cer"), "A");
  EXPECT_EQ(Read(newCerts + "/same.cer"), "from the old cache");
  EXPECT_EQ(Read(newCerts + "/own.cer"), "kept");
  EXPECT_EQ(Read(newCerts + "/deeper/d.cer"), "D");
  EXPECT_EQ(Read(newCrls + "/b.crl"), "B");
  // Nothing leaves the old location.
  EXPECT_EQ(Read(certDir + "/a.cer"), "A");
  EXPECT_EQ(Read(crlDir + "/b.crl"), "B");
}

TEST_F(CachesTest, MergeJoinsTheSettingsFolderWithOneSlash) {
  pki_test::TempDir moved;
  // The settings path with a trailing "/" is joined with one slash only. crlDir plus "/" counts as
  // the old location itself, so only the certificate cache merges.
  caches.Configure(moved.path() + "/certs", crlDir + "/", false, settings.path() + "/");
  caches.MergeFileCaches();
  // The CRL cache is where it always was (a trailing "/" changes nothing);
  // the certificate cache moved.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Merge Certificate file cache from '" + settings.path() + "/cache/certs'"});
}

TEST_F(CachesTest, MergeDoesNothingInPlaceWithoutSettingsFolderOrWhenDisabled) {
  pki_test::WriteFile(certDir + "/a.cer", std::string("A"));
  // The configured folders match the settings folder's, so there is nothing to merge.
  caches.MergeFileCaches();  // the caches are where the settings folder has them
  pki_test::TempDir moved;
  // With no settings folder there is no old location, and with the caches disabled there is no
  // merge at all.
  caches.Configure(moved.path() + "/certs", moved.path() + "/crls", false, "");
  caches.MergeFileCaches();
  caches.Configure(moved.path() + "/certs", moved.path() + "/crls", true, settings.path());
  caches.MergeFileCaches();
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();
  // Nothing was created in the moved folder.
  EXPECT_TRUE(Names(moved.path()).empty());
}

// The new folder lies inside the old tree. The copy must not reach into itself: the result holds
// a.cer and sub, but no "moved".
TEST_F(CachesTest, MergeIntoAFolderInsideTheOldCacheCopiesOnce) {
  pki_test::WriteFile(certDir + "/a.cer", std::string("A"));
  fs::create_directories(certDir + "/sub");
  pki_test::WriteFile(certDir + "/sub/s.cer", std::string("S"));
  const std::string inside = certDir + "/moved";
  caches.Configure(inside, crlDir, false, settings.path());
  caches.MergeFileCaches();
  EXPECT_EQ(Names(inside), (std::vector<std::string>{"a.cer", "sub"}));
  EXPECT_EQ(Names(inside + "/sub"), std::vector<std::string>{"s.cer"});
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Merge Certificate file cache from '" + settings.path() + "/cache/certs'"});
}

TEST_F(CachesTest, MergeFromAMissingOldCacheCopiesNothing) {
  fs::remove_all(settings.path() + "/cache");
  pki_test::TempDir moved;
  // An empty CRL folder leaves that cache off, so only the certificate cache is merged.
  caches.Configure(moved.path() + "/certs", "", false, settings.path());
  caches.MergeFileCaches();
  // The merge is still logged when its source is missing, but nothing is copied and the new folder
  // is not created.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Merge Certificate file cache from '" + settings.path() + "/cache/certs'"});
  EXPECT_TRUE(Names(moved.path()).empty());
}

}  // namespace
}  // namespace pki::test
