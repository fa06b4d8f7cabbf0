#pragma once
// The trust commands: trust-install (asks for consent, creates the device's authority and
// installs its root), trust-remove (takes the root out of every store and deletes the authority,
// without asking) and trust-status (shows the authority). Only the state directory of the
// settings is used. Thread-compatible; run from the command's thread.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "altls/trust/truststore.h"
#include "base/result.h"
#include "config/config.h"

namespace clientflow {

// The built-in zones, as the local authority and trusted mode take them.
std::vector<std::string> DefaultZoneList();

// Lines for results: "STORE: VERB — done", "STORE: skipped — REASON", "STORE: FAILED — DETAIL".
std::vector<std::string> formatTrustResults(std::string_view verb,
                                            const std::vector<altls::Result>& results);
void printTrustResults(std::ostream& out, std::string_view verb,
                       const std::vector<altls::Result>& results);

// `stores` when given, else the running system's stores.
const altls::TrustStores& trustStoresOr(const altls::TrustStores* stores, std::string_view os,
                                        altls::TrustStores& storage);

// The commands as the dispatcher runs them, on this system ("linux") with its own stores.
base::Result<> TrustInstall(const config::Client& client, std::istream& in, std::ostream& out);
base::Result<> TrustRemove(std::ostream& out, const altls::TrustStores* stores,
                           const config::Client& client);
base::Result<> TrustStatus(std::ostream& out, const config::Client& client);

// The same, for any platform name and store list (null: that platform's stores).
base::Result<> trustInstall(std::string_view os, std::istream& in, std::ostream& out,
                            const altls::TrustStores* stores, const config::Client& client);
base::Result<> trustStatus(std::string_view os, std::ostream& out, const config::Client& client);

}  // namespace clientflow
