/*
 * Keeps the process's program version and sends a command word to its flow. fetch and up load a
 * verified bundle and print its summary, and up then starts the engine; export-bundle prints the
 * cached bundle, and the trust words go to the trust flows. Words are compared exactly.
 */
#include "clientflow/clientflow.h"

#include <iostream>

#include "base/strings.h"
#include "clientflow/flows.h"
#include "clientflow/trust.h"
#include "clientflow/up.h"
#include "firstcontact/client_version.h"

namespace clientflow {
namespace {

std::string& VersionStorage() {
  // A function-local static, so Version() called before any SetVersion already gives
  // kDefaultVersion.
  static std::string version(kDefaultVersion);
  return version;
}

}  // namespace

const std::string& Version() { return VersionStorage(); }

void SetVersion(std::string_view version) {
  VersionStorage() = version.empty() ? std::string(kDefaultVersion) : std::string(version);
  // Passes the stored text, so first contact reports the same version Version() returns, including
  // the default that an empty input gives.
  firstcontact::SetClientVersion(VersionStorage());
}

Streams StandardStreams() { return {std::cin, std::cout, std::cerr}; }

base::Result<> Run(std::string_view word, const NewDriverFunc& new_driver,
                   const config::Client& client, Streams io) {
  if (word == "fetch" || word == "up") {
    // A failed load is returned unchanged, and no summary is printed.
    base::Result<bundle::Bundle> b = LoadVerified(client);
    if (!b) return b.error();
    printSummary(client, *b, io);
    if (word == "up") return up(new_driver, client, *b, io);
    return {};
  }
  if (word == "export-bundle") {
    base::Result<std::string> text = ExportBundle(client);
    if (!text) return text.error();
    // The export ends with a newline and is flushed before the flow returns.
    io.out << *text << "\n";
    io.out.flush();
    return {};
  }
  if (word == "trust-install") return TrustInstall(client, io.in, io.out);
  if (word == "trust-remove") return TrustRemove(io.out, nullptr, client);
  if (word == "trust-status") return TrustStatus(io.out, client);
  // The word is passed through base::Quote, so quotes and control characters appear escaped; for
  // example, a"b plus a newline shows as "a\"b\n".
  return base::Error::Msg("unknown command " + base::Quote(word) +
                          " (use fetch|up|export-bundle|trust-install|trust-remove|trust-status)");
}

}  // namespace clientflow
