/*
 * Runs local Ethereum test chains as ganache processes under node and talks to them with JSON-RPC
 * over HTTP. Registry compiles the embedded Solidity registry with solc once per process and keeps
 * the result in a file cache in the temp directory that other processes reuse. Deploy sends that
 * bytecode and returns the new contract's address. Transact sends further transactions, such as
 * calls using the set and breakName selectors that Registry also returns. StartMany launches every
 * chain before waiting on any of them, and Stop kills the node process outright.
 */
#include "testing/evm_chain.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "testing/ports.h"
#include <signal.h>
#include <unistd.h>

namespace testing_support {
namespace {

namespace json = platform::json;

// Node is given by absolute path, while the npm packages are found through NpmDir.
constexpr const char* kNodePath = "/usr/bin/node";

// The registry written for the tests. The resolve call has no Solidity function of its own:
// the fallback reads it, so that its selector is the one the client sends whatever name a
// function with that selector would have.
constexpr const char* kRegistrySource = R"(// SPDX-License-Identifier: MIT
pragma solidity ^0.8.0;

contract Registry {
  mapping(bytes32 => bytes) private records;
  mapping(bytes32 => bool) private present;
  mapping(bytes32 => bool) private broken;

  function set(string calldata owner, string calldata record) external {
    bytes32 key = keccak256(bytes(owner));
    records[key] = bytes(record);
    present[key] = true;
  }

  function breakName(string calldata owner, string calldata) external {
    broken[keccak256(bytes(owner))] = true;
  }

  fallback(bytes calldata input) external returns (bytes memory) {
    require(input.length >= 4 && bytes4(input[0:4]) == bytes4(0x9061b923), "unknown call");
    (string memory owner, string memory rtype) = abi.decode(input[4:], (string, string));
    bytes32 key = keccak256(bytes(owner));
    require(!broken[key], "registry is broken for this name");
    bool found = present[key] && keccak256(bytes(rtype)) == keccak256("TLSA");
    return abi.encode(found ? records[key] : bytes(""), address(this), found);
  }
}
)";

// Prints {"bytecode": ..., "ids": {signature: selector}} or the compiler's errors. The code
// targets the "paris" EVM, the newest whose opcodes every ganache release runs.
constexpr const char* kCompileScript = R"(
const solc = require(process.argv[2] + '/node_modules/solc');
const fs = require('fs');
const input = {language: 'Solidity', sources: {'Registry.sol': {content: fs.readFileSync(process.argv[3], 'utf8')}},
  settings: {evmVersion: 'paris', outputSelection: {'*': {'*': ['evm.bytecode.object', 'evm.methodIdentifiers']}}}};
const out = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (out.errors || []).filter(e => e.severity === 'error');
if (errors.length) { console.error(errors.map(e => e.formattedMessage).join('\n')); process.exit(1); }
const c = out.contracts['Registry.sol']['Registry'].evm;
console.log(JSON.stringify({bytecode: c.bytecode.object, ids: c.methodIdentifiers}));
)";

// The compile script's output.
base::Result<RegistryCode> ReadCompiled(const std::string& text) {
  // Both selectors and the bytecode must be JSON strings. Any other shape, such as text that is
  // not JSON, becomes an error that quotes the raw output.
  base::Result<json::Value> v = json::Parse(text);
  if (!v || !v->is_object()) return base::Error::Msg("solc: unreadable output: " + text);
  const json::Value* ids = v->Find("ids");
  const json::Value* set = ids != nullptr ? ids->Find("set(string,string)") : nullptr;
  const json::Value* brk = ids != nullptr ? ids->Find("breakName(string,string)") : nullptr;
  const json::Value* bytecode = v->Find("bytecode");
  if (set == nullptr || brk == nullptr || bytecode == nullptr || !set->is_string() ||
      !brk->is_string() || !bytecode->is_string()) {
    return base::Error::Msg("solc: missing members: " + text);
  }
  return RegistryCode{bytecode->as_string(), set->as_string(), brk->as_string()};
}

// The path of ganache's command-line entry script inside the npm directory, which node runs
// directly.
std::string GanacheCli() { return EvmChain::NpmDir() + "/node_modules/ganache/dist/node/cli.js"; }

std::vector<std::string> NodeEnv() {
  // HOME points at /tmp. PATH is passed on only when this process has one.
  std::vector<std::string> env = {"HOME=/tmp"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

}  // namespace

std::string EvmChain::NpmDir() {
  // An unset variable and an empty one both fall back to the fixed directory.
  const char* dir = std::getenv("VELN_TEST_NPM_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/opt/veln-test-npm";
}

bool EvmChain::Available() {
  // This returns true only when node is executable and both the ganache and solc entry files are
  // readable; nothing is run.
  return ::access(kNodePath, X_OK) == 0 && ::access(GanacheCli().c_str(), R_OK) == 0 &&
         ::access((NpmDir() + "/node_modules/solc/index.js").c_str(), R_OK) == 0;
}

base::Result<RegistryCode> EvmChain::Registry() {
  // The result, error included, is kept in a static for the life of the process, so a failed
  // compile is not retried. The mutex makes concurrent first callers wait for a single compile.
  static std::mutex mu;
  static std::optional<base::Result<RegistryCode>> compiled;
  std::lock_guard lock(mu);
  if (compiled) return *compiled;
  compiled = []() -> base::Result<RegistryCode> {
    // Each test runs as a process of its own, so the compiler's output is kept in a file keyed
    // by the source, and solc runs once per machine rather than once per test.
    const std::string cache_path =
        (std::filesystem::temp_directory_path() /
         ("veln-registry-" +
          platform::crypto::HexEncode(platform::crypto::Sha256(kRegistrySource)).substr(0, 16) +
          ".json"))
            .string();
    // A cache file that is missing or does not parse is ignored, and the contract is compiled
    // again.
    if (base::Result<std::string> text = platform::fs::ReadFile(cache_path)) {
      if (base::Result<RegistryCode> code = ReadCompiled(*text)) return code;
    }
    base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("veln-solc-");
    if (!dir) return dir.error();
    const std::string source = dir->Path("Registry.sol");
    const std::string script = dir->Path("compile.js");
    if (auto w = platform::fs::WriteFile(source, kRegistrySource, 0644); !w) return w.error();
    if (auto w = platform::fs::WriteFile(script, kCompileScript, 0644); !w) return w.error();
    // The script gets the npm directory and the source path as its argv[2] and argv[3]. On success
    // it prints JSON; on failure it exits nonzero with solc's errors on standard error.
    base::Result<ProcessOutcome> out =
        RunProcess({kNodePath, script, NpmDir(), source}, NodeEnv(), std::chrono::seconds(60));
    if (!out) return out.error();
    if (out->exit_status != 0) return base::Error::Msg("solc: " + out->err);
    base::Result<RegistryCode> code = ReadCompiled(out->out);
    // Only output that parsed is cached. A failed cache write is ignored, since the result is
    // already in hand.
    if (code) (void)platform::fs::WriteFileAtomic(cache_path, out->out, 0644);
    return code;
  }();
  return *compiled;
}

base::Result<std::vector<std::unique_ptr<EvmChain>>> EvmChain::StartMany(
    int count, std::chrono::milliseconds start_timeout) {
  std::vector<std::unique_ptr<EvmChain>> chains;
  // Each chain gets its own free loopback port and is started with --wallet.deterministic and a
  // fixed chain id.
  for (int i = 0; i < count; ++i) {
    base::Result<std::uint16_t> port = FreeLoopbackPort();
    if (!port) return port.error().Wrap("start ganache");
    base::Result<Process> p =
        Process::Start({kNodePath, GanacheCli(), "--server.host", "127.0.0.1", "--server.port",
                        std::to_string(*port), "--wallet.deterministic", "--logging.quiet",
                        "--chain.chainId", "1337"},
                       NodeEnv());
    if (!p) return p.error().Wrap("start ganache");
    chains.push_back(std::unique_ptr<EvmChain>(
        new EvmChain(std::move(*p), "http://127.0.0.1:" + std::to_string(*port))));
  }
  // One deadline covers all the chains. Waiting starts only after all of them are launched, so
  // they start up in parallel.
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  for (auto& chain : chains) {
    for (;;) {
      // A successful eth_blockNumber answer counts as ready. Until then the chain is polled every
      // 50 ms, and the wait fails early if the node process has exited, with its log in the error.
      if (chain->Call("eth_blockNumber", "[]")) break;
      if (!chain->process_.Running() || std::chrono::steady_clock::now() > deadline) {
        return base::Error::Msg("start ganache: " + chain->Url() +
                                " does not answer: " + chain->Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return chains;
}

base::Result<std::string> EvmChain::Call(const std::string& method,
                                         const std::string& params_json) {
  platform::http::Request req;
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}};
  // params_json is pasted in as it stands and must be the text of a JSON array. The method name is
  // inserted without escaping, and the id is always 1.
  req.body =
      R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params_json + "}";
  req.timeout = std::chrono::seconds(10);
  base::Result<platform::http::Response> r = platform::http::Do(req);
  if (!r) return r.error();
  base::Result<json::Value> v = json::Parse(r->body);
  if (!v || !v->is_object()) return base::Error::Msg(method + ": unreadable answer: " + r->body);
  // An error member that is present and not null makes the call fail, with that member written
  // back as JSON.
  if (const json::Value* e = v->Find("error"); e != nullptr && !e->is_null()) {
    return base::Error::Msg(method + ": " + json::Write(*e));
  }
  const json::Value* result = v->Find("result");
  // The result comes back as JSON text, not decoded, so a string result keeps its quotes: a hash
  // arrives as "0x12" with the quotes. A missing result reads as null.
  return result != nullptr ? json::Write(*result) : "null";
}

base::Result<std::string> EvmChain::Account() {
  base::Result<std::string> accounts = Call("eth_accounts", "[]");
  if (!accounts) return accounts.error();
  base::Result<json::Value> v = json::Parse(*accounts);
  if (!v || !v->is_array() || v->as_array().empty()) return base::Error::Msg("no accounts");
  // The first reported account is the sender for both Transact and Deploy.
  return v->as_array()[0].as_string();
}

base::Result<> EvmChain::Transact(const std::string& to, const std::string& data_hex) {
  base::Result<std::string> from = Account();
  if (!from) return from.error();
  // The object is left open so an optional to field can be added; its closing brace comes with the
  // array bracket below. An empty `to` leaves the field out.
  std::string tx = R"({"from":")" + *from + R"(","gas":"0x989680","data":"0x)" + data_hex + "\"";
  if (!to.empty()) tx += R"(,"to":")" + to + "\"";
  base::Result<std::string> hash = Call("eth_sendTransaction", "[" + tx + "}]");
  if (!hash) return hash.error();
  return {};
}

base::Result<std::string> EvmChain::Deploy(const RegistryCode& code) {
  base::Result<std::string> from = Account();
  if (!from) return from.error();
  base::Result<std::string> hash =
      Call("eth_sendTransaction",
           R"([{"from":")" + *from + R"(","gas":"0x989680","data":"0x)" + code.bytecode + "\"}]");
  if (!hash) return hash.error();
  // hash is still JSON text with its quotes, so wrapping it in brackets gives a valid params array
  // such as ["0x12"]. The receipt is asked for right after sending, and a receipt with no
  // contractAddress string becomes an error.
  base::Result<std::string> receipt = Call("eth_getTransactionReceipt", "[" + *hash + "]");
  if (!receipt) return receipt.error();
  base::Result<json::Value> v = json::Parse(*receipt);
  const json::Value* address = v && v->is_object() ? v->Find("contractAddress") : nullptr;
  if (address == nullptr || !address->is_string()) {
    return base::Error::Msg("deploy: no contract address in " + *receipt);
  }
  return address->as_string();
}

void EvmChain::Stop() {
  // Calls after the first do nothing.
  if (stopped_) return;
  stopped_ = true;
  // A throwaway node keeps nothing worth a clean shutdown, and node takes seconds to end on
  // SIGTERM.
  process_.Signal(SIGKILL);
  // This waits up to 2 s for the killed process, and the result of the wait is not checked.
  process_.Wait(std::chrono::milliseconds(2000));
}

}  // namespace testing_support
