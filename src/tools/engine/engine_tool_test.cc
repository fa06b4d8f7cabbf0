// veln-engine as a user runs it: check and run on documents written to a temporary directory.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "testing/ports.h"
#include "testing/process.h"
#include <signal.h>

namespace {

using std::chrono::seconds;
using testing_support::ProcessOutcome;

// The path to the built tool, supplied at compile time by the VELN_ENGINE_BINARY macro.
constexpr char kTool[] = VELN_ENGINE_BINARY;

std::string Document(std::uint16_t port, const std::string& outbound_type = "direct") {
  return R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": )" +
         std::to_string(port) + R"(}], "outbounds": [{"type": ")" + outbound_type +
         R"(", "tag": "out"}]})";
}

class EngineToolTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so the documents it writes cannot collide with
  // another test's.
  void SetUp() override {
    auto dir = platform::fs::TempDir::Create("veln-engine-tool-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path(name);
    EXPECT_TRUE(platform::fs::WriteFile(path, text, 0600));
    return path;
  }
  // Runs the tool to completion with a 30-second limit. If the tool cannot be run, the failure is
  // recorded and an empty outcome is returned, so the caller's checks fail instead of
  // dereferencing an error.
  static ProcessOutcome Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = testing_support::RunProcess(argv, {}, seconds(30));
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : ProcessOutcome{};
  }
  platform::fs::TempDir dir_;
};

TEST_F(EngineToolTest, CheckSaysWhatIsWrongAsTheDriverWrapsIt) {
  auto port = testing_support::FreeLoopbackPort();
  ASSERT_TRUE(port);
  const std::string good = Write("good.json", Document(*port));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"check", good}, 0, good + ": ok\n", ""},
      {{"check", Write("bad.json", Document(*port, "vmes"))},
       1,
       "",
       "veln-engine: parse config: outbounds[0]: unknown outbound type: vmes\n"},
      {{"check", Write("text.json", "not json")}, 1, "", "veln-engine: parse config: "},
      {{"check", dir_.Path("missing.json")},
       1,
       "",
       "veln-engine: read " + dir_.Path("missing.json")},
      {{"check"}, 2, "", "usage: veln-engine check FILE\n"},
      {{"serve", good}, 2, "", "usage: veln-engine check FILE\n"},
  };
  // stderr is compared by prefix, because read and parse errors continue with detail from lower
  // layers. After the loop, the port must still be closed, since check opens nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProcessOutcome o = Tool(c.args);
    EXPECT_EQ(o.exit_status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
  }
  // check opens nothing.
  EXPECT_FALSE(testing_support::LoopbackAccepts(*port));
}

TEST_F(EngineToolTest, RunServesUntilTerminatedAndStopsCleanly) {
  auto port = testing_support::FreeLoopbackPort();
  ASSERT_TRUE(port);
  auto p = testing_support::Process::Start({kTool, "run", Write("run.json", Document(*port))}, {});
  ASSERT_TRUE(p) << p.error().message();
  bool up = false;
  // Polls up to 300 times, 20 ms apart (about six seconds), until the inbound accepts on the port.
  for (int i = 0; i < 300 && !up; ++i) {
    up = testing_support::LoopbackAccepts(*port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(up) << p->ErrSoFar();
  p->Signal(SIGTERM);
  const ProcessOutcome o = p->Wait(seconds(15));
  EXPECT_EQ(o.exit_status, 0) << o.err;
  // After a clean stop the port no longer accepts connections.
  EXPECT_FALSE(testing_support::LoopbackAccepts(*port));

  // A port already taken: the start fails with the driver's wrapping.
  auto blocker =
      testing_support::Process::Start({kTool, "run", Write("a.json", Document(*port))}, {});
  ASSERT_TRUE(blocker);
  // Waits the same way until the blocker listens, so that the second run meets a port that is
  // already taken.
  for (int i = 0; i < 300 && !testing_support::LoopbackAccepts(*port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The document parses and the engine builds, so the failure comes only at Start, which the
  // "start engine: " prefix shows.
  const ProcessOutcome second = Tool({"run", Write("b.json", Document(*port))});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_TRUE(second.err.starts_with("veln-engine: start engine: ")) << second.err;
  // SIGINT also ends a run with exit status 0.
  blocker->Signal(SIGINT);
  EXPECT_EQ(blocker->Wait(seconds(15)).exit_status, 0);
}

}  // namespace
