#include "altls/ca/local_ca.h"

#include <ctime>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include <sys/stat.h>

namespace altls {
namespace {

namespace fs = platform::fs;

class LocalCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("veln-ca-");
    ASSERT_TRUE(dir);
    tmp_ = std::move(*dir);
  }
  std::string State() const { return tmp_.path(); }
  std::string CaFile(const char* name) const { return fs::Join(tmp_.Path("altls-ca"), name); }
  platform::json::Value CaJson() const {
    auto text = fs::ReadFile(CaFile("ca.json"));
    EXPECT_TRUE(text);
    auto v = platform::json::Parse(text ? *text : "{}");
    EXPECT_TRUE(v);
    return v ? *v : platform::json::Value();
  }
  LocalCA Open(const std::vector<std::string>& zones) {
    auto ca = OpenLocalCA(State(), zones);
    EXPECT_TRUE(ca) << (ca ? "" : ca.error().message());
    return std::move(*ca);
  }

  fs::TempDir tmp_;
};

// Verifies `leaf` under the authority's root with its intermediate; returns the OpenSSL result
// code (X509_V_OK on success).
int VerifyUnderRoot(const LocalCA& ca, X509* leaf) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.root_cert());
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, ca.intermediate_cert());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, chain);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  int ok = X509_verify_cert(ctx);
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  ERR_clear_error();
  return err;
}

// A leaf with `san` (OpenSSL config syntax) made by whoever holds the intermediate's key, as an
// attacker who stole it would: name constraints must still keep it out.
X509Ptr ForgeLeaf(const LocalCA& ca, const std::string& key_pem, const std::string& san) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("forged"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.intermediate_cert()));
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca.intermediate_cert(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

TEST_F(LocalCATest, CreatesFilesAndReopensEquivalentZoneListsUnchanged) {
  LocalCA ca = Open({"veln", "tarsk"});
  EXPECT_EQ(ca.Zones(), (std::vector<std::string>{"tarsk", "veln"}));
  EXPECT_TRUE(ca.NeverInstalled());
  EXPECT_TRUE(ca.NeedsInstall());
  EXPECT_FALSE(ca.Superseded());

  struct stat st {};
  ASSERT_EQ(stat(tmp_.Path("altls-ca").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name :
       {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"}) {
    ASSERT_EQ(stat(CaFile(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  auto key = fs::ReadFile(CaFile("root.key"));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto state = fs::ReadFile(CaFile("ca.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state,
            "{\n  \"zones\": [\n    \"tarsk\",\n    \"veln\"\n  ],\n  \"root_fingerprint\": \"" +
                ca.RootFingerprint() + "\",\n  \"installed_fingerprint\": \"\"\n}\n");
  EXPECT_EQ(ca.RootFingerprint().size(), 64u);
  EXPECT_TRUE(ca.RootPEM().starts_with("-----BEGIN CERTIFICATE-----\n"));

  LocalCA again = Open({" VELN. ", "tarsk", ".tarsk", "veln", ""});
  EXPECT_EQ(again.RootFingerprint(), ca.RootFingerprint());
  EXPECT_FALSE(again.Superseded());
}

TEST_F(LocalCATest, ZoneChangeRegeneratesAndRecordsTheOldRoot) {
  LocalCA first = Open({"veln"});
  ASSERT_TRUE(first.MarkInstalled());
  std::string old_fp = first.RootFingerprint();
  std::string old_pem = first.RootPEM();

  LocalCA second = Open({"veln", "tarsk"});
  EXPECT_NE(second.RootFingerprint(), old_fp);
  EXPECT_TRUE(second.NeverInstalled());
  ASSERT_TRUE(second.Superseded());
  EXPECT_EQ(second.Superseded()->Fingerprint, old_fp);
  EXPECT_EQ(second.Superseded()->Subject, "veln local root");
  EXPECT_EQ(second.Superseded()->PEM, old_pem);
  EXPECT_EQ(CaJson().Find("installed_fingerprint")->as_string(), "");

  auto loaded = LoadLocalCA(State());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->RootFingerprint(), second.RootFingerprint());
  EXPECT_EQ((*loaded)->Zones(), (std::vector<std::string>{"tarsk", "veln"}));
}

TEST_F(LocalCATest, DamagedOrTamperedFilesAreNeverUsed) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;  // empty: delete the file
  } cases[] = {
      {"missing ca.json", "ca.json", ""},
      {"bad json", "ca.json", "{"},
      {"not PEM", "root.crt", "garbage"},
      {"missing key", "intermediate.key", ""},
      {"key of another type", "root.key",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"zones edited", "ca.json", "{\"zones\":[\"veln\",\"com\"],\"installed_fingerprint\":null}"},
  };
  for (const Case& c : cases) {
    LocalCA ca = Open({"veln"});
    std::string fp = ca.RootFingerprint();
    if (c.content.empty()) {
      ASSERT_TRUE(fs::RemoveFile(CaFile(c.file)));
    } else {
      ASSERT_TRUE(fs::WriteFile(CaFile(c.file), c.content, 0600));
    }
    auto loaded = LoadLocalCA(State());
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_FALSE(*loaded) << c.name;
    LocalCA reopened = Open({"veln"});
    EXPECT_NE(reopened.RootFingerprint(), fp) << c.name;
    EXPECT_FALSE(reopened.Superseded()) << c.name;
  }

  // Another authority's key beside this root: the pair no longer belongs together.
  fs::TempDir other_dir = *fs::TempDir::Create();
  ASSERT_TRUE(OpenLocalCA(other_dir.path(), {"veln"}));
  LocalCA ca = Open({"veln"});
  std::string fp = ca.RootFingerprint();
  auto other_key = fs::ReadFile(fs::Join(other_dir.Path("altls-ca"), "root.key"));
  ASSERT_TRUE(fs::WriteFile(CaFile("root.key"), *other_key, 0600));
  EXPECT_FALSE(*LoadLocalCA(State()));
  EXPECT_NE(Open({"veln"}).RootFingerprint(), fp);
}

TEST_F(LocalCATest, InstallationState) {
  LocalCA ca = Open({"veln"});
  ASSERT_TRUE(fs::WriteFile(CaFile("ca.json"),
                            "{\"zones\":[\"veln\"],\"root_fingerprint\":\"x\","
                            "\"installed_fingerprint\":null}",
                            0600));
  LocalCA unrecorded = Open({"veln"});
  EXPECT_EQ(unrecorded.RootFingerprint(), ca.RootFingerprint());
  EXPECT_FALSE(unrecorded.NeedsInstall());
  EXPECT_FALSE(unrecorded.NeverInstalled());

  ASSERT_TRUE(unrecorded.MarkInstalled());
  EXPECT_FALSE(unrecorded.NeedsInstall());
  platform::json::Value state = CaJson();
  EXPECT_EQ(state.Find("root_fingerprint")->as_string(), ca.RootFingerprint());
  EXPECT_EQ(state.Find("installed_fingerprint")->as_string(), ca.RootFingerprint());
}

TEST_F(LocalCATest, CoversAndIssues) {
  LocalCA ca = Open({"veln", "tarsk"});
  struct Case {
    const char* name;
    bool covered;
  } cases[] = {{"veln", true},           {"shop.veln", true}, {"a.b.tarsk", true},
               {"SHOP.Veln.:443", true}, {"notveln", false},  {"veln.com", false},
               {"example.com", false},   {"", false}};
  for (const Case& c : cases) EXPECT_EQ(ca.Covers(c.name), c.covered) << c.name;

  auto issued = ca.Issue("Shop.VELN.");
  ASSERT_TRUE(issued) << issued.error().message();
  ASSERT_EQ(issued->chain_der.size(), 2u);
  EXPECT_EQ(VerifyUnderRoot(ca, issued->leaf.get()), X509_V_OK);
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(issued->leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(san->d.dNSName->data),
                        static_cast<std::size_t>(san->d.dNSName->length)),
            "shop.veln");
  GENERAL_NAMES_free(sans);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(issued->leaf.get())), 1);
  EXPECT_NEAR(days * 86400 + secs, 24 * 3600, 60);
  EXPECT_EQ(X509_check_private_key(issued->leaf.get(), issued->key.get()), 1);

  auto outside = ca.Issue("Example.com:443");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(ErrOutsideZones));
  EXPECT_EQ(outside.error().message(),
            "altls: name is outside the permitted zones: \"example.com\" is outside the permitted "
            "zones [tarsk veln]");
}

TEST_F(LocalCATest, NameConstraintsKeepEveryOtherNameOut) {
  LocalCA ca = Open({"veln"});
  auto key = fs::ReadFile(CaFile("intermediate.key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(VerifyUnderRoot(ca, ForgeLeaf(ca, *key, "DNS:ok.veln").get()), X509_V_OK);
  for (const char* san :
       {"DNS:example.com", "DNS:evilveln", "IP:127.0.0.1", "IP:::1", "DNS:ok.veln,IP:10.0.0.1"}) {
    EXPECT_NE(VerifyUnderRoot(ca, ForgeLeaf(ca, *key, san).get()), X509_V_OK) << san;
  }
}

TEST_F(LocalCATest, RefusesEmptyAndPublicSuffixZoneLists) {
  auto none = OpenLocalCA(State(), {" ", "..", ""});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoZones));
  EXPECT_EQ(none.error().message(),
            "altls: refusing to create a certificate authority with no permitted zones");

  auto all_public = OpenLocalCA(State(), {"com"});
  ASSERT_FALSE(all_public);
  EXPECT_TRUE(all_public.error().Is(ErrNoZones));
  EXPECT_TRUE(all_public.error().message().starts_with(
      "altls: refusing to create a certificate authority with no permitted zones: "
      "public-suffix filter: dropped com (refused: com is a public suffix in the "))
      << all_public.error().message();

  LocalCA ca = Open({"veln", "Example.COM"});
  EXPECT_EQ(ca.Zones(), (std::vector<std::string>{"veln"}));
  ASSERT_EQ(ca.DroppedZones().size(), 1u);
  EXPECT_EQ(ca.DroppedZones()[0], (DroppedZone{"example.com", "com"}));
}

TEST_F(LocalCATest, RemoveDeletesTheFilesAndToleratesMissingOnes) {
  LocalCA ca = Open({"veln"});
  ASSERT_TRUE(ca.Remove());
  for (const char* name :
       {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"}) {
    EXPECT_FALSE(fs::ReadFile(CaFile(name))) << name;
  }
  struct stat st {};
  EXPECT_EQ(stat(tmp_.Path("altls-ca").c_str(), &st), 0);  // the directory stays
  EXPECT_TRUE(ca.Remove());
  EXPECT_FALSE(*LoadLocalCA(State()));
}

TEST(UpdateNeeded, NewerThanTwo) {
  for (std::int64_t v : {0, 1, 2}) EXPECT_FALSE(UpdateNeeded(v)) << v;
  for (std::int64_t v : {3, 100}) EXPECT_TRUE(UpdateNeeded(v)) << v;
}

}  // namespace
}  // namespace altls
