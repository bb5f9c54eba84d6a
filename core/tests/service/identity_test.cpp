#include "service/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "http/tls.h"
#include "run_command.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;


std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

unsigned mode_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// 2024-05-01 12:34:56 UTC.
const auto kNow = std::chrono::system_clock::time_point{std::chrono::seconds{1'714'566'896}};

class IdentityFiles : public ::testing::Test {
protected:
    testing::TempFolder folder;
    fs::path dir = folder / "data" / "identity";
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    platform::ManualClock clock{kNow};

    IdentityResult<Identity> load(std::string_view name = "Büro-PC") { return load_or_create_identity(dir, name, clock); }
};

TEST_F(IdentityFiles, FirstStartMakesTheCertificateOpenSslReadsAsSpecified) {
    const auto identity = load();
    ASSERT_TRUE(identity) << identity.error().text();
    EXPECT_EQ(testing::read_file(cert), pem_encode("CERTIFICATE", identity->cert_der));
    EXPECT_EQ(testing::read_file(key), pem_encode("PRIVATE KEY", identity->key_der));

    const auto [names, names_status] = testing::run_command("openssl x509 -in " + quoted(cert) +
                                           " -noout -subject -issuer -nameopt sep_comma_plus_space,show_type,utf8,-esc_msb,space_eq");
    ASSERT_EQ(names_status, 0);
    EXPECT_EQ(names, "subject=CN = UTF8STRING:Büro-PC, O = UTF8STRING:Mervanto\n"
                     "issuer=CN = UTF8STRING:Büro-PC, O = UTF8STRING:Mervanto\n");

    const auto [dates, dates_status] =
        testing::run_command("openssl x509 -in " + quoted(cert) + " -noout -startdate -enddate -dateopt iso_8601");
    ASSERT_EQ(dates_status, 0);
    EXPECT_EQ(dates, "notBefore=2024-04-30 12:34:56Z\nnotAfter=2034-04-29 12:34:56Z\n");

    const auto [text, text_status] = testing::run_command("openssl x509 -in " + quoted(cert) + " -noout -text");
    ASSERT_EQ(text_status, 0);
    EXPECT_THAT(text, HasSubstr("Public Key Algorithm: id-ecPublicKey"));
    EXPECT_THAT(text, HasSubstr("NIST CURVE: P-256"));
    EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Subject Alternative Name")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Key Usage")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("CA:")));

    // PKCS#8, and the key that signed the certificate.
    const auto [verified, verify_status] =
        testing::run_command("openssl verify -check_ss_sig -partial_chain -CAfile " + quoted(cert) + " " + quoted(cert));
    EXPECT_EQ(verify_status, 0) << verified;
    const auto [key_text, key_status] = testing::run_command("openssl pkey -in " + quoted(key) + " -noout -text");
    ASSERT_EQ(key_status, 0);
    EXPECT_THAT(key_text, HasSubstr("ASN1 OID: prime256v1"));
    const auto [from_key, a] = testing::run_command("openssl pkey -in " + quoted(key) + " -pubout");
    const auto [from_cert, b] = testing::run_command("openssl x509 -in " + quoted(cert) + " -noout -pubkey");
    EXPECT_EQ(from_key, from_cert);
    EXPECT_THAT(testing::read_file(key), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
}

TEST_F(IdentityFiles, FingerprintIsTheBase64urlSha256OfTheDerCertificate) {
    const auto identity = load();
    ASSERT_TRUE(identity);
    const auto [expected, status] =
        testing::run_command("openssl x509 -in " + quoted(cert) +
            " -outform DER | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=\\n'");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(identity->fingerprint, expected);
    EXPECT_EQ(identity->fingerprint.size(), 43U);
    EXPECT_EQ(identity->fingerprint, sha256_fingerprint(identity->cert_der));
}

TEST_F(IdentityFiles, KeyIsOwnerOnlyEvenOverALeftoverOrAPlantedLink) {
    fs::create_directories(dir);
    testing::write_file(folder / "elsewhere", "not yours");
    fs::create_symlink(folder / "elsewhere", dir / "key.pem.tmp");
    ASSERT_TRUE(load());
    EXPECT_EQ(mode_of(key), 0600U);
    EXPECT_EQ(testing::read_file(folder / "elsewhere"), "not yours");
    EXPECT_FALSE(fs::exists(dir / "key.pem.tmp"));
    EXPECT_FALSE(fs::exists(dir / "cert.pem.tmp"));

    // A world-readable leftover of an earlier interrupted write.
    fs::remove(key);
    testing::write_file(dir / "key.pem.tmp", "partial");
    fs::permissions(dir / "key.pem.tmp", fs::perms(0644), fs::perm_options::replace);
    ASSERT_TRUE(load());
    EXPECT_EQ(mode_of(key), 0600U);
}

TEST_F(IdentityFiles, IdentityFolderIsPrivateWhenCreated) {
    ASSERT_TRUE(load());
    EXPECT_EQ(mode_of(dir), 0700U);
}

TEST_F(IdentityFiles, SecondStartKeepsTheIdentityAlsoAfterARename) {
    const auto first = load("Old name");
    ASSERT_TRUE(first);
    const std::string cert_text = testing::read_file(cert);
    clock.advance(std::chrono::hours(24 * 400));
    const auto second = load("New name");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->cert_der, first->cert_der);
    EXPECT_EQ(second->key_der, first->key_der);
    EXPECT_EQ(testing::read_file(cert), cert_text);
}

TEST_F(IdentityFiles, HalfAPairIsReplacedByANewPair) {
    for (const char* kept : {"cert.pem", "key.pem"}) {
        SCOPED_TRACE(kept);
        const auto first = load();
        ASSERT_TRUE(first);
        fs::remove(dir / (std::string(kept) == "cert.pem" ? "key.pem" : "cert.pem"));
        const auto second = load();
        ASSERT_TRUE(second);
        EXPECT_NE(second->fingerprint, first->fingerprint);
        EXPECT_NE(second->key_der, first->key_der);
        const auto [from_key, a] = testing::run_command("openssl pkey -in " + quoted(key) + " -pubout");
        const auto [from_cert, b] = testing::run_command("openssl x509 -in " + quoted(cert) + " -noout -pubkey");
        EXPECT_EQ(from_key, from_cert);
    }
}

// A certificate or key that can not be looked at now (a failing drive; here
// a link that loops) stops the start: a new pair would unpair every phone.
TEST_F(IdentityFiles, AFileThatCanNotBeLookedAtIsNeverReplaced) {
    for (const fs::path& failing : {cert, key}) {
        SCOPED_TRACE(failing.filename().string());
        fs::remove_all(dir);
        const auto first = load();
        ASSERT_TRUE(first);
        const std::string other_text = testing::read_file(failing == cert ? key : cert);
        const fs::path aside = failing.string() + ".aside";
        fs::rename(failing, aside);
        fs::create_symlink(failing.filename(), failing);

        const auto result = load();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), IdentityError::Kind::Io);
        EXPECT_EQ(result.error().path(), failing);
        EXPECT_THAT(result.error().text(), HasSubstr("(os error 40)"));
        EXPECT_EQ(testing::read_file(failing == cert ? key : cert), other_text);

        fs::remove(failing);
        fs::rename(aside, failing);
        const auto again = load();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->fingerprint, first->fingerprint);
    }
}

TEST_F(IdentityFiles, OldKeyIsGoneBeforeANewCertificateIsWritten) {
    // Should writing the new certificate fail (or the process stop after
    // it), no old key may be left beside it: the next start then makes a
    // fresh pair instead of failing on a key that belongs to nothing.
    ASSERT_TRUE(load());
    fs::remove(cert);
    fs::create_directories(cert / "blocker");
    const auto result = load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IdentityError::Kind::Io);
    EXPECT_EQ(result.error().path(), cert);
    EXPECT_THAT(result.error().text(), StartsWith("io error at " + cert.string() + ": "));
    EXPECT_FALSE(fs::exists(key));
}

TEST_F(IdentityFiles, UnreadablePemGivesThePemError) {
    const auto ec_key = testing::run_command("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null").output;
    ASSERT_THAT(ec_key, StartsWith("-----BEGIN EC PRIVATE KEY-----"));
    const struct {
        const char* name;
        std::string cert_text;  // empty: the generated one
        std::string key_text;   // empty: the generated one
    } cases[] = {
        {"no CERTIFICATE block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", ""},
        {"not PEM at all", "hello", ""},
        {"broken base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", ""},
        {"only an EC PRIVATE KEY block", "", ec_key},
        {"empty key file", "", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        ASSERT_TRUE(load());
        if (!c.cert_text.empty()) testing::write_file(cert, c.cert_text);
        if (!c.key_text.empty()) testing::write_file(key, c.key_text);
        const auto result = load();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), IdentityError::Kind::Pem);
        EXPECT_THAT(result.error().text(), StartsWith("stored certificate is not valid PEM: "));
    }
}

TEST_F(IdentityFiles, BlocksWithOtherLabelsAreSkipped) {
    const auto created = load();
    ASSERT_TRUE(created);
    const std::string other = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    testing::write_file(cert, other + "some text\n" + testing::read_file(cert));
    testing::write_file(key, other + testing::read_file(key));
    const auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->fingerprint, created->fingerprint);
    EXPECT_EQ(loaded->key_der, created->key_der);
}

TEST_F(IdentityFiles, CertificateFolderCountsAsMissingAndCannotBeWritten) {
    fs::create_directories(cert / "inside");
    const auto result = load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IdentityError::Kind::Io);
    EXPECT_EQ(result.error().path(), cert);
}

TEST_F(IdentityFiles, IdentityFolderBlockedByAFile) {
    testing::write_file(folder / "data", "a file where the data directory should be");
    const auto result = load();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IdentityError::Kind::Io);
    EXPECT_EQ(result.error().path(), dir);
    EXPECT_THAT(result.error().text(), HasSubstr("(os error "));
}

TEST(PemEncode, SixtyFourCharacterLinesEachEndingInALineFeed) {
    const struct {
        std::size_t bytes;
        std::size_t full_lines;
        std::size_t last_line;  // 0: none shorter
    } cases[] = {{0, 0, 0}, {1, 0, 4}, {48, 1, 0}, {49, 1, 4}, {1000, 20, 56}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<std::uint8_t> der(c.bytes, 0xAB);
        const std::string pem = pem_encode("CERTIFICATE", der);
        EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
        EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
        EXPECT_EQ(pem.find('\r'), std::string::npos);
        std::vector<std::size_t> lengths;
        std::size_t start = 0;
        for (std::size_t nl; (nl = pem.find('\n', start)) != std::string::npos; start = nl + 1) {
            lengths.push_back(nl - start);
        }
        EXPECT_EQ(start, pem.size()) << "text after the last line feed";
        std::vector<std::size_t> expected(c.full_lines, 64);
        if (c.last_line != 0) expected.push_back(c.last_line);
        EXPECT_EQ(std::vector<std::size_t>(lengths.begin() + 1, lengths.end() - 1), expected);
    }
}

TEST(Sha256Fingerprint, KnownDigestsWithoutPadding) {
    const struct {
        std::string bytes;
        const char* fingerprint;
    } cases[] = {{"", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
                 {"abc", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(sha256_fingerprint(bytes), c.fingerprint);
    }
}

TEST(Sha256Fingerprint, SameForTheSameCertificateFromAnySource) {
    const auto generated = generate_certificate("PC");
    ASSERT_TRUE(generated);
    const Identity loaded = cert_fingerprint(generated->cert_der, generated->key_der);
    EXPECT_EQ(loaded.fingerprint, generated->fingerprint);
    EXPECT_EQ(loaded.fingerprint.find('='), std::string::npos);
}

TEST(GenerateCertificate, EveryCertificateHasItsOwnKey) {
    const auto a = generate_certificate("PC");
    const auto b = generate_certificate("PC");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key_der, b->key_der);
    EXPECT_NE(a->fingerprint, b->fingerprint);
}

}  // namespace
}  // namespace lumidock
