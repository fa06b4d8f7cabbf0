/*
 * Tests the trust stores without touching real ones. The home directory becomes a temporary one,
 * and the search path holds only a temporary bin directory of fake tools, while a Recorder runner
 * captures each command instead of running it. Whether a store is available therefore depends only
 * on which fake tools were written. The recorded calls, including the certificate file's content
 * at the moment of each call, fix the exact command lines of every store. ExecRunner and tempCert
 * are checked against the real system, and a last test drives the real NSS certutil when it is
 * installed.
 */
#include "altls/trust/truststore.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "testing/scoped_env.h"
#include <sys/stat.h>

namespace altls {
namespace {

namespace fs = platform::fs;

// Records every command and answers from a script keyed by the program and its first argument.
struct Recorder {
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string file_content;  // the certificate file's content while the command ran
  };
  std::vector<Call> calls;
  // The key is the program and its first argument joined by a space; an unknown key answers with
  // empty output and success.
  std::map<std::string, RunOutput> answers;  // "program arg0" -> answer; default: success

  Runner runner() {
    return
        [this](const Deadline&, const std::string& program, const std::vector<std::string>& args) {
          Call call{program, args, ""};
          for (const std::string& a : args) {
            // The certificate file is read during the call because RunWithCertFile deletes it
            // right after the runner returns. Only an argument containing "veln-root-" is read.
            if (a.find("veln-root-") != std::string::npos) call.file_content = *fs::ReadFile(a);
          }
          calls.push_back(call);
          // "certutil -d" matches every NSS command, since each of them starts with -d.
          auto it = answers.find(program + " " + (args.empty() ? "" : args[0]));
          return it != answers.end() ? it->second : RunOutput{"", {}};
        };
  }
};

// A temporary HOME holding fake programs on a PATH of their own, so that availability can be
// decided without the real tools.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::move(*fs::TempDir::Create("veln-home-"));
    bin_ = std::move(*fs::TempDir::Create("veln-bin-"));
    // HOME points at the temporary home, so homeDir() and firefoxProfiles() look only there.
    env_.Set("HOME", home_.path());
    // PATH holds only bin_, so a tool counts as available only after FakeTool has written it.
    env_.Set("PATH", bin_.path());
    // The authority lives under HOME/state and is shared by the fixture's tests through ca_.
    auto ca = OpenLocalCA(home_.Path("state"), {"veln"});
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
  }
  void FakeTool(const std::string& name) {
    // A shell script that exits 0, written with mode 0755 so it is executable.
    ASSERT_TRUE(fs::WriteFile(bin_.Path(name), "#!/bin/sh\nexit 0\n", 0755));
  }
  void Profile(const std::string& path, bool with_db) {
    ASSERT_TRUE(fs::MkdirAll(home_.Path(path), 0700));
    if (with_db) {
      ASSERT_TRUE(fs::WriteFile(fs::Join(home_.Path(path), "cert9.db"), "", 0600));
    }
  }

  testing_support::ScopedEnv env_;
  fs::TempDir home_;
  fs::TempDir bin_;
  std::optional<LocalCA> ca_;
};

TEST_F(TrustStoreTest, StoreListsPerPlatform) {
  Profile(".mozilla/firefox/b.default", true);
  // This profile has no cert9.db, so it must not be listed.
  Profile(".mozilla/firefox/no-db", false);
  Profile("snap/firefox/common/.mozilla/firefox/a.snap", true);
  // The .mozilla profile sorts before the snap one.
  EXPECT_EQ(firefoxProfiles(),
            (std::vector<std::string>{home_.Path(".mozilla/firefox/b.default"),
                                      home_.Path("snap/firefox/common/.mozilla/firefox/a.snap")}));
  auto names = [](const TrustStores& stores) {
    std::vector<std::string> out;
    for (const auto& s : stores) out.push_back(s->Name());
    return out;
  };
  EXPECT_EQ(names(Stores("linux")),
            (std::vector<std::string>{"Chrome/Chromium (NSS)", "Firefox (b.default)",
                                      "Firefox (a.snap)"}));
  EXPECT_EQ(names(Stores("darwin")),
            (std::vector<std::string>{"macOS login keychain", "Firefox (b.default)",
                                      "Firefox (a.snap)"}));
  EXPECT_EQ(names(Stores("windows"))[0], "Windows (current user)");
  EXPECT_TRUE(Stores("android").empty());
  // No stores means no results, not an "all" entry.
  EXPECT_TRUE(InstallRoot(std::nullopt, Stores("android"), ca_->RootPEM(), "n").empty());
  EXPECT_EQ(RootNickname("0123456789abcdef"), "veln local root 0123456789ab");
  EXPECT_EQ(RootNickname("abc"), "veln local root abc");
}

TEST_F(TrustStoreTest, WithoutToolsEveryStoreIsSkippedAndNothingIsCreated) {
  Profile(".mozilla/firefox/p", true);
  struct Case {
    const char* os;
    std::string reason;
  } cases[] = {
      {"linux",
       "the NSS `certutil` tool was not found (Debian/Ubuntu: libnss3-tools, Fedora: nss-tools). "
       "Without it this store must be updated by hand"},
      {"darwin",
       "the `security` tool was not found \u2014 install the certificate manually via Keychain "
       "Access"},
      {"windows",
       "certutil was not found \u2014 it ships with Windows, so this is unusual; install the "
       "certificate manually via certmgr.msc"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    // Two results: the platform store and the single Firefox profile.
    auto results = InstallRoot(std::nullopt, storesFor(c.os, rec.runner()), ca_->RootPEM(), "n");
    ASSERT_EQ(results.size(), 2u) << c.os;
    // Store is copied from the result itself, so only the flags and the reason are compared.
    EXPECT_EQ(results[0], (Result{results[0].Store, false, true, c.reason})) << c.os;
    EXPECT_TRUE(results[1].Skipped);
    // Skipped stores run no commands.
    EXPECT_TRUE(rec.calls.empty());
  }
  struct stat st {};
  // .pki is not created, because the Chromium store stops at the tool check, which comes before
  // creating the directory.
  EXPECT_NE(::stat(home_.Path(".pki").c_str(), &st), 0);
}

TEST_F(TrustStoreTest, CommandLinesOfEachStore) {
  FakeTool("certutil");
  FakeTool("security");
  FakeTool("plutil");
  Profile(".mozilla/firefox/p", true);
  std::string pem = ca_->RootPEM();
  auto cert = parseCertPEM(pem);
  ASSERT_TRUE(cert);
  std::string thumb = thumbprint(cert->get());
  ASSERT_EQ(thumb.size(), 40u);

  {  // NSS: delete any earlier certificate of the nickname (failing here is fine), then add.
    Recorder rec;
    // This answer applies to both the delete and the add, because both begin with "-d".
    rec.answers["certutil -d"] = {"could not find certificate",
                                  base::Error::Msg("exit status 255")};
    auto results =
        InstallRoot(std::nullopt, storesFor("linux", rec.runner()), pem, "nick; rm -rf ~");
    // Four calls: a delete and an add for Chromium, then the same two for the Firefox profile.
    ASSERT_EQ(rec.calls.size(), 4u);
    std::string chromium = home_.Path(".pki/nssdb");
    EXPECT_EQ(rec.calls[0].args,
              (std::vector<std::string>{"-d", "sql:" + chromium, "-D", "-n", "nick; rm -rf ~"}));
    ASSERT_EQ(rec.calls[1].args.size(), 9u);
    // Every argument except the last, which is the temporary file's path.
    EXPECT_EQ(std::vector<std::string>(rec.calls[1].args.begin(), rec.calls[1].args.end() - 1),
              (std::vector<std::string>{"-d", "sql:" + chromium, "-A", "-t", "C,,", "-n",
                                        "nick; rm -rf ~", "-i"}));
    EXPECT_EQ(rec.calls[1].file_content, pem);
    struct stat st {};
    // The temporary file no longer exists after the install.
    EXPECT_NE(::stat(rec.calls[1].args.back().c_str(), &st), 0);  // the file is gone again
    EXPECT_EQ(::stat(chromium.c_str(), &st), 0);                  // created when missing
    // The created database directory has mode 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The scripted answer makes every "-d" command fail, the add included.
    EXPECT_EQ(results[0], (Result{"Chrome/Chromium (NSS)", false, false, "exit status 255"}));

    Recorder remover;
    auto removed = RemoveRoot(std::nullopt, storesFor("linux", remover.runner()), pem, "nick");
    ASSERT_EQ(removed.size(), 2u);
    // With no scripted answers every call succeeds, so both stores are done.
    EXPECT_TRUE(removed[0].Done && removed[1].Done);
    // Removal makes one call per store, so calls[1] is the Firefox profile's delete.
    EXPECT_EQ(remover.calls[1].args,
              (std::vector<std::string>{"-d", "sql:" + home_.Path(".mozilla/firefox/p"), "-D", "-n",
                                        "nick"}));
  }
  {  // Windows
    Recorder rec;
    auto results = InstallRoot(std::nullopt, storesFor("windows", rec.runner()), pem, "n");
    EXPECT_TRUE(results[0].Done);
    EXPECT_EQ(rec.calls[0].program, "certutil");
    EXPECT_EQ(rec.calls[0].args.size(), 4u);
    EXPECT_EQ(rec.calls[0].args[0] + " " + rec.calls[0].args[1] + " " + rec.calls[0].args[2],
              "-user -addstore Root");
    // certutil received the PEM as a file.
    EXPECT_EQ(rec.calls[0].file_content, pem);
    Recorder remover;
    RemoveRoot(std::nullopt, storesFor("windows", remover.runner()), pem, "n");
    EXPECT_EQ(remover.calls[0].args,
              (std::vector<std::string>{"-user", "-delstore", "Root", thumb}));
  }
  {  // macOS: add, then read the trust settings back.
    std::string keychain = home_.path() + "/Library/Keychains/login.keychain-db";
    Recorder rec;
    // The XML contains the thumbprint, so the trust check passes.
    rec.answers["plutil -convert"] = {"<dict><key>" + thumb + "</key></dict>", {}};
    auto results = InstallRoot(std::nullopt, storesFor("darwin", rec.runner()), pem, "n");
    EXPECT_TRUE(results[0].Done) << results[0].Detail;
    ASSERT_GE(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].args[0], "add-trusted-cert");
    EXPECT_EQ(std::vector<std::string>(rec.calls[0].args.begin(), rec.calls[0].args.end() - 1),
              (std::vector<std::string>{"add-trusted-cert", "-r", "trustRoot", "-k", keychain}));
    EXPECT_EQ(rec.calls[1].args[0], "trust-settings-export");
    // plutil must convert the same plist path that trust-settings-export wrote.
    EXPECT_EQ(rec.calls[2].args[0] + " " + rec.calls[2].args[1] + " " + rec.calls[2].args[2] + " " +
                  rec.calls[2].args[3] + " " + rec.calls[2].args[4],
              "-convert xml1 -o - " + rec.calls[1].args[1]);

    Recorder untrusted;
    // XML without the thumbprint gives the not-trusted message even though the add succeeded.
    untrusted.answers["plutil -convert"] = {"<dict></dict>", {}};
    results = InstallRoot(std::nullopt, storesFor("darwin", untrusted.runner()), pem, "n");
    EXPECT_EQ(results[0].Detail,
              "the certificate was added to the login keychain but is NOT trusted there \u2014 "
              "macOS recorded no trust settings for it, so browsers will still refuse veln sites. "
              "Open Keychain Access, find \"veln local root\" and set it to \"Always Trust\"");

    Recorder unreadable;
    // A failing export is wrapped with the read-back sentence.
    unreadable.answers["security trust-settings-export"] = {"", base::Error::Msg("security: boom")};
    results = InstallRoot(std::nullopt, storesFor("darwin", unreadable.runner()), pem, "n");
    EXPECT_EQ(results[0].Detail,
              "the certificate was added but its trust settings could not be read back: "
              "security: boom");

    Recorder remover;
    RemoveRoot(std::nullopt, storesFor("darwin", remover.runner()), pem, "n");
    EXPECT_EQ(remover.calls[0].args,
              (std::vector<std::string>{"delete-certificate", "-Z", thumb, keychain}));
  }
}

TEST_F(TrustStoreTest, RemoveWithoutPemIsOneFailureForAll) {
  Recorder rec;
  auto results = RemoveRoot(std::nullopt, storesFor("linux", rec.runner()), "not pem", "n");
  EXPECT_EQ(results, (std::vector<Result>{{"all", false, false, "altls: the root is not PEM"}}));
}

TEST_F(TrustStoreTest, InstallForCARemovesTheSupersededRootAndRecordsOnlyRealInstalls) {
  FakeTool("certutil");
  std::string old_fp = ca_->RootFingerprint();
  // Reopening with another zone list gives a new root and keeps the old one as superseded.
  auto changed = OpenLocalCA(home_.Path("state"), {"veln", "tarsk"});
  ASSERT_TRUE(changed && changed->Superseded());

  // Removal succeeds, every install fails: nothing is recorded.
  Runner only_adds_fail = [](const Deadline&, const std::string&,
                             const std::vector<std::string>& a) {
    // Only NSS add commands have "-A" as their third argument, so deletes succeed and adds fail.
    if (a.size() > 2 && a[2] == "-A") return RunOutput{"", base::Error::Msg("exit status 1")};
    return RunOutput{"", {}};
  };
  InstallOutcome out = InstallForCA(std::nullopt, storesFor("linux", only_adds_fail), &*changed);
  // One store only: this test creates no Firefox profile.
  ASSERT_EQ(out.removed.size(), 1u);
  EXPECT_TRUE(out.removed[0].Done);
  ASSERT_EQ(out.installed.size(), 1u);
  EXPECT_FALSE(out.installed[0].Done);
  // recorded is success only because MarkInstalled was never called; NeverInstalled confirms that
  // nothing was recorded.
  EXPECT_TRUE(out.recorded);
  EXPECT_TRUE(changed->NeverInstalled());

  Recorder ok;
  out = InstallForCA(std::nullopt, storesFor("linux", ok.runner()), &*changed);
  EXPECT_TRUE(out.installed[0].Done);
  EXPECT_FALSE(changed->NeedsInstall());
  // The authority still reports the superseded root, so this second run removes the old nickname
  // again before adding.
  EXPECT_EQ(ok.calls[0].args.back(), RootNickname(old_fp));  // the superseded root goes first

  // A null authority makes no calls and gives one "all" failure.
  out = InstallForCA(std::nullopt, storesFor("linux", ok.runner()), nullptr);
  EXPECT_TRUE(out.removed.empty());
  EXPECT_EQ(out.installed,
            (std::vector<Result>{{"all", false, false, "there is no local authority to install"}}));
}

TEST(ExecRunner, ReportsProgramCauseAndOutput) {
  RunOutput out = ExecRunner(std::nullopt, "sh", {"-c", "echo '  bad thing  '; exit 4"});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "sh: exit status 4: bad thing");
  // The output itself is kept untrimmed; only the message trims it.
  EXPECT_EQ(out.output, "  bad thing  \n");
  out = ExecRunner(TrustClock::now() + std::chrono::milliseconds(200), "sleep", {"30"});
  ASSERT_FALSE(out.status);
  // The 200 ms deadline stops sleep 30; the message ends in ": " because the output is empty.
  EXPECT_EQ(out.status.error().message(), "sleep: timed out: deadline exceeded: ");
}

TEST(TempCert, OwnerOnlyFileRemovedByItsCleanup) {
  auto file = tempCert("PEM");
  ASSERT_TRUE(file);
  EXPECT_NE(file->first.find("veln-root-"), std::string::npos);
  EXPECT_TRUE(file->first.ends_with(".crt"));
  struct stat st {};
  ASSERT_EQ(::stat(file->first.c_str(), &st), 0);
  // Owner read and write only, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*fs::ReadFile(file->first), "PEM");
  file->second();
  EXPECT_NE(::stat(file->first.c_str(), &st), 0);
}

// The real NSS tool against real databases: Chromium's shared one (created on the way) and two
// Firefox profiles, one of them under the snap location; a profile without cert9.db is untouched.
TEST(NssStores, RealCertutilInstallsAndRemoves) {
  if (!platform::process::LookPath("certutil")) GTEST_SKIP() << "NSS certutil is not installed";
  auto home = fs::TempDir::Create("veln-home-");
  ASSERT_TRUE(home);
  testing_support::ScopedEnv env;
  env.Set("HOME", home->path());
  std::vector<std::string> profiles = {home->Path(".mozilla/firefox/x1.default-esr"),
                                       home->Path("snap/firefox/common/.mozilla/firefox/y2.snap")};
  for (const std::string& p : profiles) {
    ASSERT_TRUE(fs::MkdirAll(p, 0700));
    // Creates an empty NSS database in each profile so that cert9.db exists and firefoxProfiles()
    // finds it.
    ASSERT_TRUE(
        ExecRunner(std::nullopt, "certutil", {"-N", "-d", "sql:" + p, "--empty-password"}).status);
  }
  // A profile without cert9.db, which must stay untouched.
  ASSERT_TRUE(fs::MkdirAll(home->Path(".mozilla/firefox/empty"), 0700));

  auto ca = OpenLocalCA(home->Path("state"), {"veln"});
  ASSERT_TRUE(ca);
  std::string nick = RootNickname(ca->RootFingerprint());
  InstallOutcome out = InstallForCA(std::nullopt, Stores("linux"), &*ca);
  // Three stores: Chromium's database and the two profiles.
  ASSERT_EQ(out.installed.size(), 3u);
  for (const Result& r : out.installed) EXPECT_TRUE(r.Done) << r.Store << ": " << r.Detail;
  EXPECT_FALSE(ca->NeedsInstall());
  // Twice leaves one entry.
  InstallRoot(std::nullopt, Stores("linux"), ca->RootPEM(), nick);

  std::vector<std::string> dbs = {home->Path(".pki/nssdb"), profiles[0], profiles[1]};
  for (const std::string& db : dbs) {
    RunOutput listed = ExecRunner(std::nullopt, "certutil", {"-d", "sql:" + db, "-L"});
    ASSERT_TRUE(listed.status) << db;
    std::size_t first = listed.output.find(nick);
    ASSERT_NE(first, std::string::npos) << db << listed.output;
    // The second install left exactly one entry, because Install deletes the nickname before
    // adding.
    EXPECT_EQ(listed.output.find(nick, first + 1), std::string::npos) << db;
    // The trust flags "C,," appear after the nickname in the listing.
    EXPECT_NE(listed.output.find("C,,", first), std::string::npos) << db;
  }
  struct stat st {};
  // The profile without a database got no cert9.db.
  EXPECT_NE(::stat(home->Path(".mozilla/firefox/empty/cert9.db").c_str(), &st), 0);

  auto removed = RemoveRoot(std::nullopt, Stores("linux"), ca->RootPEM(), nick);
  for (const Result& r : removed) EXPECT_TRUE(r.Done) << r.Store << ": " << r.Detail;
  for (const std::string& db : dbs) {
    RunOutput listed = ExecRunner(std::nullopt, "certutil", {"-d", "sql:" + db, "-L"});
    // After removal the nickname is gone from every database.
    EXPECT_EQ(listed.output.find(nick), std::string::npos) << db;
  }
}

}  // namespace
}  // namespace altls
