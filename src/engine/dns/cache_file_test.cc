/*
 * Exercises CacheFile end to end in a real temporary directory. It checks that a snapshot plus
 * appended lines read back after reopening, that damaged files are discarded, and that the lock
 * keeps a second opener out until the first closes.
 */
#include "engine/dns/cache_file.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include <sys/stat.h>

namespace engine::dns {
namespace {

using boost::asio::ip::make_address;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

CacheData Sample() {
  CacheData data;
  data.selected["select"] = "node 1%";  // escaped on the way out, restored on the way in
  FakeIpPoolState v4;
  v4.range = {make_address("198.18.0.0"), 15};
  v4.cursor = 4;
  // Offsets 2 and 3 with cursor 4 match a pool that has handed out two addresses. The second name
  // carries a newline, which a line-based file has to escape.
  v4.names = {{"a.example", 2}, {"b\nexample", 3}};
  data.fakeip.v4 = v4;
  return data;
}

TEST(CacheFile, SnapshotAndAppendedLinesComeBackAfterReopening) {
  auto dir = *platform::fs::TempDir::Create();
  const std::string path = dir.Path("cache.db");
  {
    auto file = CacheFile::Open(path, {});
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE((*file)->loaded().selected.empty());
    ASSERT_TRUE((*file)->Rewrite(Sample()));
    (*file)->AppendSelected("select", "node-2");
    (*file)->AppendFakeIp(false, 2, "c.example");  // address .2 recycled for a new name
    (*file)->AppendFakeIp(false, 5, "a.example");  // and the old name moved on
  }
  // The scope above destroyed the file, so this checks what the closed file left behind:
  // owner-only permissions.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto file = CacheFile::Open(path, {});
  ASSERT_TRUE(file);
  const CacheData& got = (*file)->loaded();
  // The appended line overrides the snapshot's "node 1%".
  EXPECT_EQ(got.selected.at("select"), "node-2");
  ASSERT_TRUE(got.fakeip.v4);
  // c.example takes offset 2 from a.example, which moves to 5. The cursor is expected one past the
  // last appended offset, 5 giving 6.
  EXPECT_EQ(got.fakeip.v4->names, (std::map<std::string, std::uint64_t>{
                                      {"a.example", 5}, {"b\nexample", 3}, {"c.example", 2}}));
  EXPECT_EQ(got.fakeip.v4->cursor, 6u);
  EXPECT_FALSE(got.fakeip.v6);
}

TEST(CacheFile, DamagedFileIsStartedAfresh) {
  auto dir = *platform::fs::TempDir::Create();
  const std::string path = dir.Path("cache.db");
  const std::string good = SerializeCacheData(Sample());
  // There are three damaged inputs: binary bytes (the explicit length keeps the embedded NUL), a
  // good snapshot followed by a malformed fake4 line, and a snapshot cut short by three bytes.
  for (const std::string& text :
       {std::string("\x00\x01garbage", 9), good + "fake4 x y\n", good.substr(0, good.size() - 3)}) {
    std::ofstream(path, std::ios::binary) << text;
    // Open still succeeds. Each iteration's file goes out of scope before the next write, which
    // releases the lock.
    auto file = CacheFile::Open(path, {});
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE((*file)->loaded().selected.empty());
    EXPECT_FALSE((*file)->loaded().fakeip.v4);
    EXPECT_TRUE(ReadFile(path).empty());  // deleted
  }
}

TEST(CacheFile, SecondOpenWaitsThenFails) {
  auto dir = *platform::fs::TempDir::Create();
  const std::string path = dir.Path("cache.db");
  auto first = CacheFile::Open(path, {});
  ASSERT_TRUE(first);
  // The first file still holds the lock, and the short wait keeps the test fast.
  auto second = CacheFile::Open(path, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "open cache file " + path + ": timeout waiting for the lock held by another process");
  (*first)->Close();
  // Once Close has released the lock, the same short wait is enough.
  EXPECT_TRUE(CacheFile::Open(path, {}, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace engine::dns
