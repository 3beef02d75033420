// What a running server can read again without a restart: MOTD.TXT, OPERS.INI and the TLS
// certificate and key. MOSSGATE.INI is read at start-up only (its ports and names are bound for
// the whole run). The loading of the TLS pair lives here too, shared by the bring-up, --check
// and the reload.
#pragma once

#include <memory>
#include <string_view>

#include "driver/tls.h"
#include "platform/log.h"

namespace mossgate {

// The certificate and key that MOSSGATE.INI names (tlscert, tlskey), read and checked.
// nullptr when they cannot be used, after one line of `priority` that starts with
// `failure_prefix` and says why. A key readable by others adds a warning line.
std::shared_ptr<TlsContext> LoadTlsFiles(LogPriority priority, std::string_view failure_prefix);

// The reload a SIGHUP asks for: one line for each file. MOTD.TXT and OPERS.INI must exist (none
// is created); a file that cannot be read keeps what was loaded before. With `tls` (the context
// new handshakes use; nullptr without a TLS port) the certificate and key are read again and,
// when usable, replace the old pair for new handshakes only. Nobody is disconnected.
void ReloadFiles(TlsContext* tls);

}  // namespace mossgate
