/*
 * Tests the install identity helpers in a fresh temporary directory with the umask cleared, so
 * created modes can be compared exactly. The cases cover minting a lower-case hex id and reusing
 * it, keeping a valid stored id byte for byte, replacing malformed ones, failing when install_id
 * cannot be written, and the token's rules for blank writes, trimming on read and replacement.
 * ModeOf and Get read back what the code left on disk.
 */
#include "install/install.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include <sys/stat.h>

namespace install {
namespace {

namespace fs = platform::fs;

// Masks st_mode with 07777 to drop the file-type bits and keep permissions plus setuid, setgid and
// sticky, so a directory compares equal to 0700; 0 means stat failed, usually because the path
// does not exist.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An empty string passes, which is why callers check the size separately.
bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// With no umask, the modes on disk are exactly the modes the code asked for.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // umask returns the previous mask, which TearDown puts back; any umask bits left set would be
    // cleared from the requested modes and make the exact mode checks depend on the environment.
    old_umask_ = ::umask(0);
    base::Result<fs::TempDir> t = fs::TempDir::Create("veln-install-");
    ASSERT_TRUE(t) << t.error().message();
    tmp_ = std::move(*t);
  }
  void TearDown() override { ::umask(old_umask_); }

  // The "<unreadable>" result makes a missing file fail the equality instead of ending the test.
  std::string Get(const std::string& path) {
    base::Result<std::string> r = fs::ReadFile(path);
    return r ? *r : "<unreadable>";
  }

  mode_t old_umask_ = 0;
  fs::TempDir tmp_;
};

TEST_F(InstallTest, FirstRunMintsAPrivateID) {
  const std::string dir = tmp_.Path("home/.veln");
  base::Result<std::string> id = ID(dir);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_TRUE(IsLowerHex(*id)) << *id;
  EXPECT_EQ(Get(fs::Join(dir, "install_id")), *id + "\n");
  // MkdirAllOwned gives the missing parent "home" the same 0700 as the state directory itself.
  EXPECT_EQ(ModeOf(tmp_.Path("home")), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(fs::Join(dir, "install_id")), 0600u);

  base::Result<std::string> again = ID(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);

  // Another installation gets another id.
  base::Result<std::string> other = ID(tmp_.Path("other"));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);
}

TEST_F(InstallTest, StoredIDIsKeptAsWritten) {
  const std::string path = tmp_.Path("install_id");
  // Blank lines are trimmed on read and the mixed-case digits still pass the hex check, so nothing
  // is rewritten: both content and the 0644 mode stay as they were.
  const std::string content = "\n\n0123456789ABCDEF0123456789abcdef\n\n";
  ASSERT_TRUE(fs::WriteFile(path, content, 0644));
  base::Result<std::string> id = ID(tmp_.path());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "0123456789ABCDEF0123456789abcdef");
  EXPECT_EQ(Get(path), content);
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(InstallTest, MalformedIDIsReplaced) {
  const std::string path = tmp_.Path("install_id");
  // Each case fails either the 32-character length test or the hex decode, so ID mints a fresh id
  // and overwrites the file with it plus a line feed.
  for (const char* content : {
           "0123456789abcdef0123456789abcde",    // 31 digits
           "0123456789abcdef0123456789abcdeg",   // a letter that is not hex
           "0123456789abcdef0123456789abcdef0",  // 33 digits
           "0123456789abcdef 123456789abcdef",   // a space inside
           "0x23456789abcdef0123456789abcdef",
           "",
       }) {
    ASSERT_TRUE(fs::WriteFile(path, content, 0600));
    base::Result<std::string> id = ID(tmp_.path());
    ASSERT_TRUE(id) << content;
    EXPECT_EQ(id->size(), 32u) << content;
    EXPECT_TRUE(IsLowerHex(*id)) << *id;
    EXPECT_EQ(Get(path), *id + "\n") << content;
  }
}

TEST_F(InstallTest, IDThatCannotBeWrittenIsAnError) {
  // A directory named install_id can be neither read as an id nor written over, so minting
  // succeeds but the write fails and its error is returned.
  ASSERT_TRUE(fs::MkdirAll(tmp_.Path("install_id"), 0700));
  EXPECT_FALSE(ID(tmp_.path()));
  ASSERT_TRUE(fs::WriteFile(tmp_.Path("file"), "", 0600));
  // A regular file used as a parent makes MkdirAllOwned fail before anything is written.
  EXPECT_FALSE(ID(tmp_.Path("file/state")));
}

TEST_F(InstallTest, Token) {
  const std::string dir = tmp_.Path("state");
  const std::string path = fs::Join(dir, "install_token");
  EXPECT_EQ(Token(dir), "");

  // Blank tokens write nothing, not even the directory.
  for (const char* blank : {"", "   ", "\n\t"}) {
    EXPECT_TRUE(SaveToken(dir, blank));
  }
  // Since ModeOf gives 0 when stat fails, this shows the directory was never created.
  EXPECT_EQ(ModeOf(dir), 0u);

  // Stored unchanged with a line feed; read back trimmed.
  ASSERT_TRUE(SaveToken(dir, "tok-1 "));
  // The trailing space is kept on disk and removed only when the token is read back.
  EXPECT_EQ(Get(path), "tok-1 \n");
  EXPECT_EQ(Token(dir), "tok-1");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // A blank token never erases the stored one; a new one replaces it whole.
  ASSERT_TRUE(SaveToken(dir, " "));
  EXPECT_EQ(Token(dir), "tok-1");
  ASSERT_TRUE(SaveToken(dir, "t2"));
  EXPECT_EQ(Get(path), "t2\n");

  // An unreadable token is no token; saving over it fails.
  const std::string broken = tmp_.Path("broken");
  // With install_token a directory, reading fails and yields "", and writing fails as well.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(broken, "install_token"), 0700));
  EXPECT_EQ(Token(broken), "");
  EXPECT_FALSE(SaveToken(broken, "t3"));
}

}  // namespace
}  // namespace install
