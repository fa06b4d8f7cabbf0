/*
 * Exercises platform::fs against the real file system, checking exact modes, error texts and error
 * kinds. Each FsTest case gets a fresh TempDir from SetUp, and destroying that TempDir removes
 * whatever the test made. Helpers read a path's permission bits, list a directory, run a check
 * under another user, and set the umask for a scope. Some tests change process-wide state (umask,
 * working directory, HOME, TMPDIR) and restore it themselves.
 */
#include "platform/fs/fs.h"

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  // An ASSERT failure here ends SetUp, and with it the test, before its body runs.
  void SetUp() override {
    base::Result<TempDir> dir = TempDir::Create("fs-test-");
    ASSERT_TRUE(dir) << dir.error().message();
    // dir_ starts default-constructed and holds nothing, so replacing it removes no directory.
    dir_ = std::move(*dir);
  }

  std::string Path(std::string_view name) const { return dir_.Path(name); }

  TempDir dir_;
};

// lstat reports a symbolic link's own mode rather than its target's; the 07777 mask drops the
// file-type bits and keeps permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Returns an empty set when the directory cannot be opened. The tests use it to show that no
// temporary file was left behind.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

// Runs `f` in a child process without root's power to ignore permissions, so that permission
// failures can be tested whoever runs the suite. True when `f` returned true.
bool InUnprivilegedChild(const std::function<bool()>& f) {
  const pid_t pid = ::fork();
  // In the child, setgid must come before setuid, since a process that has already given up root
  // can no longer change its group. A failed drop exits 2, which the parent counts as false.
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait counts as false, as does any exit other than a normal exit with status
  // 0.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// umask returns the previous mask, which the destructor puts back, so later file creation in the
// process is not affected.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FsTest, NewFilesAndDirectoriesGetExactlyTheirModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t dir_mode;
    mode_t file_mode;
  };
  const Case cases[] = {
      {077, 0755, 0644},  // restrictive: the umask would strip group and other bits
      {0, 0700, 0600},    // permissive: the umask would leave a default's extra bits
      {022, 0750, 0640},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << c.umask);
    ScopedUmask mask(c.umask);
    // Each case needs its own fresh top directory: MkdirAll keeps the mode of directories that
    // already exist, so reusing a name would test nothing.
    const std::string top = Path("case" + std::to_string(n++));
    const std::string leaf = Join(Join(top, "b"), "c");
    ASSERT_TRUE(MkdirAll(leaf, c.dir_mode));
    EXPECT_EQ(ModeOf(top), c.dir_mode);
    EXPECT_EQ(ModeOf(Join(top, "b")), c.dir_mode);
    EXPECT_EQ(ModeOf(leaf), c.dir_mode);

    ASSERT_TRUE(WriteFile(Join(leaf, "plain"), "x", c.file_mode));
    EXPECT_EQ(ModeOf(Join(leaf, "plain")), c.file_mode);
    ASSERT_TRUE(WriteFileAtomic(Join(leaf, "atomic"), "x", c.file_mode));
    EXPECT_EQ(ModeOf(Join(leaf, "atomic")), c.file_mode);
  }
}

TEST_F(FsTest, MkdirAllKeepsExistingDirectoriesAndRefusesAFileInTheWay) {
  ASSERT_EQ(::mkdir(Path("old").c_str(), 0711), 0);
  // mkdir's mode passes through the umask; chmod then sets exactly 0711, so the check below
  // compares against a known mode.
  ASSERT_EQ(::chmod(Path("old").c_str(), 0711), 0);
  // The doubled and trailing slashes must be accepted.
  ASSERT_TRUE(MkdirAll(Path("old") + "//new/", 0700));
  EXPECT_EQ(ModeOf(Path("old")), 0711u);
  EXPECT_EQ(ModeOf(Path("old/new")), 0700u);
  EXPECT_TRUE(MkdirAll(Path("old/new"), 0755));  // already there: fine, mode untouched
  EXPECT_EQ(ModeOf(Path("old/new")), 0700u);

  ASSERT_TRUE(WriteFile(Path("f"), "", 0600));
  for (const std::string& path : {Path("f"), Path("f/below")}) {
    base::Result<> r = MkdirAll(path, 0700);
    ASSERT_FALSE(r) << path;
    // In both cases the error names "f", the file in the way, not the deeper path that was asked
    // for.
    EXPECT_EQ(r.error().message(), "mkdir " + Path("f") + ": not a directory");
    EXPECT_FALSE(r.error().Is(ErrNotExist));
  }
}

TEST_F(FsTest, ReadFileTellsMissingFromOtherFailures) {
  // The length argument keeps the embedded NUL, which a plain literal would cut off; reading it
  // back shows that ReadFile stops only at the end of the file.
  ASSERT_TRUE(WriteFile(Path("data"), std::string("a\0b\n", 4), 0600));
  base::Result<std::string> ok = ReadFile(Path("data"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string("a\0b\n", 4));

  // A missing parent directory is ErrNotExist too, just like a missing leaf.
  for (const std::string& path : {Path("missing"), Path("no/such/dir/file")}) {
    base::Result<std::string> r = ReadFile(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotExist));
    EXPECT_EQ(r.error().message(), "open " + path + ": no such file or directory");
  }

  ASSERT_TRUE(MkdirAll(Path("a-dir"), 0700));
  base::Result<std::string> dir = ReadFile(Path("a-dir"));
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().Is(ErrNotExist));
  // Opening a directory succeeds; only the read fails, which is why the message says "read".
  EXPECT_EQ(dir.error().message(), "read " + Path("a-dir") + ": is a directory");

  ASSERT_TRUE(WriteFile(Path("secret"), "s", 0000));
  // TempDir makes the directory 0700, and a child running under another user could not pass
  // through it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // let the unprivileged child reach it
  const std::string secret = Path("secret");
  EXPECT_TRUE(InUnprivilegedChild([&] {
    base::Result<std::string> r = ReadFile(secret);
    return !r && !r.error().Is(ErrNotExist) &&
           r.error().message() == "open " + secret + ": permission denied";
  }));
}

TEST_F(FsTest, WriteFileRewritesAnExistingFileInPlace) {
  const std::string path = Path("state");
  ASSERT_TRUE(WriteFile(path, "a longer first content", 0600));
  // The mode is changed after creation, so keeping 0640 when 0600 is asked for below shows that an
  // existing file keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The shorter content checks truncation: "7" must not be followed by the rest of the old text.
  ASSERT_TRUE(WriteFile(path, "7", 0600));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // same file, not a replacement
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(*ReadFile(path), "7");
  EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{"state"});
}

TEST_F(FsTest, WriteFileReportsFailures) {
  base::Result<> missing_dir = WriteFile(Path("nope/file"), "x", 0600);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().Is(ErrNotExist));

  ASSERT_TRUE(MkdirAll(Path("d"), 0700));
  base::Result<> onto_dir = WriteFile(Path("d"), "x", 0600);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().message(), "open " + Path("d") + ": is a directory");

  // /dev/full accepts the open and fails every write: the short write must not pass as success.
  if (::access("/dev/full", W_OK) == 0) {
    base::Result<> full = WriteFile("/dev/full", "data", 0600);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "write /dev/full: no space left on device");
  }

  // With 0555 the unprivileged child cannot create entries in "ro", so the open fails.
  ASSERT_TRUE(MkdirAll(Path("ro"), 0555));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string in_ro = Path("ro/file");
  EXPECT_TRUE(InUnprivilegedChild([&] {
    base::Result<> r = WriteFile(in_ro, "x", 0600);
    return !r && r.error().message() == "open " + in_ro + ": permission denied";
  }));
}

TEST_F(FsTest, WriteFileAtomicReplacesWholeAndLeavesNoTemporary) {
  const std::string path = Path("bundle.json");
  // The existing file has 0644; the atomic replacement asked for 0600 must end up with 0600.
  ASSERT_TRUE(WriteFile(path, "old content that is longer", 0644));
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);  // a replacement gets the mode asked for
  EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{"bundle.json"});

  // A non-empty directory in the way makes the rename fail after the temporary was written.
  const std::string blocked = Path("blocked");
  // "inside" makes "blocked" a non-empty directory, so renaming the temporary over it fails.
  ASSERT_TRUE(MkdirAll(Join(blocked, "inside"), 0700));
  base::Result<> r = WriteFileAtomic(blocked, "data", 0600);
  ASSERT_FALSE(r);
  // rfind with position 0 checks only that the message starts with this prefix.
  EXPECT_EQ(r.error().message().rfind("replace " + blocked + ": ", 0), 0u) << r.error().message();
  // Only the two real names remain, so the temporary file was removed on the failure path.
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"blocked", "bundle.json"}));

  // No temporary can even be made in a missing directory.
  base::Result<> missing = WriteFileAtomic(Path("nope/file"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  // A relative name lands in the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  base::Result<> relative = WriteFileAtomic("rel", "r", 0600);
  // The working directory is restored before anything can fail, so a failed assertion never leaves
  // the process inside a directory that is about to be removed.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(*ReadFile(Path("rel")), "r");
}

// A link planted where a state file goes is never followed: its target keeps its content.
TEST_F(FsTest, WritesNeverFollowAPlantedLink) {
  const std::string target = Path("target");
  ASSERT_TRUE(WriteFile(target, "precious", 0600));
  const std::string link = Path("state");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  base::Result<> in_place = WriteFile(link, "x", 0600);
  ASSERT_FALSE(in_place);
  // WriteFile refuses to open through the link.
  EXPECT_EQ(in_place.error().message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(*ReadFile(target), "precious");

  // WriteFileAtomic renames over the link instead of writing into its target.
  ASSERT_TRUE(WriteFileAtomic(link, "x", 0600));  // the link itself is replaced
  EXPECT_EQ(*ReadFile(target), "precious");
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  // lstat confirms the link itself is now a regular file.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*ReadFile(link), "x");
}

TEST_F(FsTest, MkdirAllOwnedRefusesAnotherUsersDirectory) {
  const std::string mine = Path("a/b");
  ASSERT_TRUE(MkdirAllOwned(mine, 0700));
  EXPECT_EQ(ModeOf(mine), 0700u);
  // MkdirAllOwned accepts a symbolic link that leads to a directory owned by us.
  ASSERT_EQ(::symlink(mine.c_str(), Path("via-link").c_str()), 0);
  EXPECT_TRUE(MkdirAllOwned(Path("via-link"), 0700));

  // The first half still runs without root; only handing a directory to another user requires
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  const std::string theirs = Path("theirs");
  ASSERT_TRUE(MkdirAll(theirs, 0777));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  base::Result<> r = MkdirAllOwned(theirs, 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + theirs + ": owned by another user");
}

TEST_F(FsTest, RemoveFile) {
  ASSERT_TRUE(WriteFile(Path("x"), "", 0600));
  ASSERT_TRUE(RemoveFile(Path("x")));
  base::Result<> again = RemoveFile(Path("x"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotExist));
  EXPECT_EQ(again.error().message(), "remove " + Path("x") + ": no such file or directory");

  ASSERT_TRUE(MkdirAll(Path("d"), 0700));
  base::Result<> dir = RemoveFile(Path("d"));
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().Is(ErrNotExist));
}

TEST(FsHomeDirTest, PrefersHomeThenThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  // HOME is saved here and restored at the end, or unset again if it was absent before.
  const std::string old = saved != nullptr ? saved : "";

  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(HomeDir(), "/some/home");

  ::setenv("HOME", "", 1);
  const passwd* pw = ::getpwuid(::getuid());
  // The password-database check runs only when the entry has a non-empty home directory.
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    EXPECT_EQ(HomeDir(), std::string(pw->pw_dir));
  }

  if (saved != nullptr) {
    ::setenv("HOME", old.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(FsJoinTest, OneSlashBetween) {
  struct Case {
    std::string_view dir, name, want;
  };
  // The cases cover a trailing slash, doubled slashes with a leading slash on the name, the root
  // directory, a relative directory, and an empty value on either side.
  const Case cases[] = {
      {"/state", "last_seen_v", "/state/last_seen_v"},
      {"/state/", "last_seen_v", "/state/last_seen_v"},
      {"/state//", "/x", "/state/x"},
      {"/", "x", "/x"},
      {"rel", "x", "rel/x"},
      {"", "x", "x"},
      {"/state", "", "/state"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(FsTempDirTest, PrivateUnderTmpdirAndRemovedWithEverythingInIt) {
  base::Result<TempDir> outer = TempDir::Create();
  ASSERT_TRUE(outer);
  const char* saved = std::getenv("TMPDIR");
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", outer->path().c_str(), 1);
  base::Result<TempDir> made = TempDir::Create("probe-");
  // TMPDIR is restored before the ASSERT below, so a failure cannot leave it pointing into outer.
  if (saved != nullptr) {
    ::setenv("TMPDIR", old.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made) << made.error().message();

  std::string path;
  {
    // Applied to the directory, a 0777 umask would give mode 0000; the check below expects exactly
    // 0700.
    ScopedUmask mask(0777);  // must not leak into the directory's mode
    base::Result<TempDir> masked = TempDir::Create();
    ASSERT_TRUE(masked);
    EXPECT_EQ(ModeOf(masked->path()), 0700u);
  }
  {
    TempDir dir = std::move(*made);
    path = dir.path();
    EXPECT_EQ(path.rfind(outer->path() + "/probe-", 0), 0u) << path;
    EXPECT_EQ(ModeOf(path), 0700u);
    ASSERT_TRUE(MkdirAll(dir.Path("a/b"), 0700));
    ASSERT_TRUE(WriteFile(dir.Path("a/b/f"), "x", 0600));
    ASSERT_EQ(::symlink(outer->path().c_str(), dir.Path("link-out").c_str()), 0);
    // Removal must still get into a directory left with mode 0.
    ASSERT_EQ(::chmod(dir.Path("a").c_str(), 0), 0);  // a test that locked a directory down

    TempDir moved_from;
    // Moving out and back must keep the path; moved_from ends up empty and removes nothing when it
    // is destroyed.
    moved_from = std::move(dir);  // ownership moves; the moved-from object removes nothing
    dir = std::move(moved_from);
    EXPECT_EQ(dir.path(), path);
  }
  // dir was destroyed at the end of the block above, and the whole tree is gone.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(::access(outer->path().c_str(), F_OK), 0);  // the link was removed, not followed
}

}  // namespace
}  // namespace platform::fs
