// ReloadFiles and LoadTlsFiles over the bounded file reads of config.cpp and TlsContext.
#include "server/reload.h"

#include <cstdint>
#include <string>
#include <utility>

#include "server/config.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

// Reads a file for a reload; false (after the one line that says the old one stays) when it
// cannot be read. `cut_note` is what the reload line adds for a file longer than `limit`.
bool ReadForReload(const char* name, unsigned mode, std::size_t limit, std::string& contents,
                   std::string& cut_note) {
  FileRead file = ReadOrCreateFile(name, mode, limit, FileAccess::kMustExist);
  if (!file.ok) {
    LogLine("Reload kept the old " + std::string(name) + ": " + file.error, LogPriority::kWarning);
    return false;
  }
  // Both out parameters are written only past this point, so after a false return they still hold
  // what an earlier call left there and must not be used.
  contents = std::move(file.contents);
  cut_note.clear();
  // A cut file still counts as read: its shortened contents replace the old ones, and a non-empty
  // note is what turns the caller's log line into a warning.
  if (file.cut) {
    cut_note = " (only the first " + PlainNumber(static_cast<int64_t>(limit)) + " are used)";
  }
  return true;
}

}  // namespace

std::shared_ptr<TlsContext> LoadTlsFiles(LogPriority priority, std::string_view failure_prefix) {
  std::string error;
  if (state.tls_cert.empty() || state.tls_key.empty()) {
    error = "Cannot serve TLS on port " + PlainNumber(state.tls_port) +
            ": tlscert and tlskey must name the certificate and key files";
    LogLine(std::string(failure_prefix) + error, priority);
    return nullptr;
  }
  std::string warning;
  std::shared_ptr<TlsContext> context =
      TlsContext::Load(state.tls_cert, state.tls_key, error, warning);
  // Logged before the result is looked at, so a load that fails can leave two lines, the warning
  // and then the error.
  if (!warning.empty()) LogLine(warning, LogPriority::kWarning);
  if (context == nullptr) LogLine(std::string(failure_prefix) + error, priority);
  return context;
}

void ReloadFiles(TlsContext* tls) {
  std::string contents;
  std::string cut_note;
  if (ReadForReload(MOTD_FILE, PLAIN_FILE_MODE, STRING_MAX, contents, cut_note)) {
    // The size logged below comes from the state, because the move leaves `contents` unspecified;
    // the next successful read assigns it afresh.
    state.motd_text = std::move(contents);
    LogLine("Reloaded MOTD.TXT: " + PlainNumber(static_cast<int64_t>(state.motd_text.size())) +
                " bytes" + cut_note,
            cut_note.empty() ? LogPriority::kInfo : LogPriority::kWarning);
  }
  // Runs whether or not the MOTD was replaced, so one unreadable file does not hold back the
  // others.
  if (ReadForReload(OPERS_FILE, OPERS_MODE, INI_FILE_MAX, contents, cut_note)) {
    ReadOperators(contents);
    LogLine("Reloaded OPERS.INI: " + PlainNumber(state.oper_count) +
                (state.oper_count == 1 ? " operator" : " operators") + cut_note,
            cut_note.empty() ? LogPriority::kInfo : LogPriority::kWarning);
  }
  if (tls != nullptr) {
    std::shared_ptr<TlsContext> fresh =
        LoadTlsFiles(LogPriority::kWarning, "Reload kept the old TLS certificate and key: ");
    if (fresh != nullptr) {
      // The object behind `tls` stays the same and only what it holds changes, so the listener
      // that was given this context at bring-up needs no new pointer.
      tls->Replace(*fresh);
      LogLine("Reloaded TLS certificate " + state.tls_cert + " and key " + state.tls_key);
    }
  }
}

}  // namespace mossgate
