#pragma once
// A local Ethereum chain for tests: ganache (a local EVM node from npm) run on a loopback port,
// and a small name registry contract compiled with solc (the Solidity compiler from npm) and
// deployed on it. Both npm packages are installed by scripts/setup.sh under VELN_TEST_NPM_DIR
// (default /opt/veln-test-npm); node runs them.
//
// The registry answers the resolve call (selector 9061b923, two strings: owner name and record
// type) with the ABI value (bytes record, address, bool found), and reverts for names marked
// broken, which the node reports as a JSON-RPC error.
// Thread-compatible.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/process.h"

namespace testing_support {

// The compiled registry: creation code and the selectors of its setters, all hex without "0x".
struct RegistryCode {
  std::string bytecode;
  std::string set_selector;    // set(string owner, string record)
  std::string break_selector;  // breakName(string owner, string unused): resolve reverts
};

class EvmChain {
 public:
  // The directory holding node_modules/ganache and node_modules/solc.
  static std::string NpmDir();
  // True when node, ganache and solc are installed (tests skip otherwise).
  static bool Available();
  // Compiles the registry once per process; later calls return the same code.
  static base::Result<RegistryCode> Registry();

  // Starts `count` ganache nodes at once, each with the same deterministic accounts, and waits
  // (bounded by `start_timeout`) until every one answers JSON-RPC.
  static base::Result<std::vector<std::unique_ptr<EvmChain>>> StartMany(
      int count, std::chrono::milliseconds start_timeout = std::chrono::milliseconds(30000));
  ~EvmChain() { Stop(); }

  // "http://127.0.0.1:<port>"
  const std::string& Url() const { return url_; }
  // Deploys `code` from the first account; returns the contract's address ("0x...").
  base::Result<std::string> Deploy(const RegistryCode& code);
  // Sends a transaction with `data_hex` (no "0x") to `to` and waits for its receipt.
  base::Result<> Transact(const std::string& to, const std::string& data_hex);
  // One JSON-RPC call; returns the "result" member as JSON text, or the error's message.
  base::Result<std::string> Call(const std::string& method, const std::string& params_json);
  // Ends the node (SIGKILL). Idempotent.
  void Stop();
  std::string Log() const { return process_.ErrSoFar(); }

 private:
  EvmChain(Process process, std::string url) : process_(std::move(process)), url_(std::move(url)) {}
  base::Result<std::string> Account();

  Process process_;
  std::string url_;
  bool stopped_ = false;
};

}  // namespace testing_support
