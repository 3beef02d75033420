// The OPER password check, kept off the loop and paced. HandleOper hands the check to one worker
// thread (MatchOperRows over a copy of OperTable, one crypt(3) run or more), and a later visit of
// the slot applies its result: the MODE lines of every matching row, or 464 and one log line.
// The loop stays the only thread that reads or writes the server state; the worker sees only
// the copy it was given. While a slot's check is pending its input is held (InputHeld) and its
// further lines wait in InputBuffer, so replies keep the order of the lines; and a connection's
// next OPER is checked no sooner than OPER_INTERVAL_MS after its last check, so no client
// tries more than one password a second and a burst of OPER lines costs that client the time,
// not the server. A check is tied to the
// connection that asked: a slot cleared meanwhile never receives its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/state.h"

namespace mossgate {

inline constexpr int64_t OPER_INTERVAL_MS = 1000;     // ms from one checked OPER of a connection to
                                                      // its next: one password guess a second
inline constexpr std::size_t OPER_LOG_NAME_MAX = 64;  // bytes of the name a failure log line
                                                      // repeats: short whatever was sent

// Starts the check of `password` for the rows named `name` (compared ignoring case) on behalf of
// the slot's client, and starts its pace; an OPER less than OPER_INTERVAL_MS after the
// connection's last check is checked once that time has passed. Either way the slot's input
// is held (InputHeld) until the answer is queued, by a later ServeOperCheck.
void StartOperCheck(int slot, std::string_view name, std::string_view password);

// At a visit of the slot, before its lines: starts an OPER that waited for its pace once the
// pace has run out, and once its check has finished, queues the answer, exactly as a check in
// the loop would have (for each matching row in order, the "-" line of the old user modes when
// there are any and the "+" line of the row's; 464 when no row matched, with the log line
// "OPER FAILED #<slot> - name <name> from <address>") and releases the slot's input. Nothing
// while the check is still running.
void ServeOperCheck(int slot);

// Forgets the slot's check and pace (the slot is cleared): a result still being computed is
// thrown away when it arrives.
void CancelOperCheck(int slot);

// The idle wait's limit `limit_ms` (-1 = none) shortened to the moment the first OPER that waits
// for its pace may run.
int OperWaitLimit(int limit_ms);

// Forgets every check and pace (the bring-up; a test's restart): the worker's jobs, and the
// slots' rows, which are the server state's (OperCheck) and reset with it too.
void ResetOperChecks();

// Ends the worker thread, waiting at most for the crypt(3) run it is in. Checks started later
// run in the loop.
void StopOperChecks();

// Tests: waits until the worker has no check queued or running, at most `limit`. False when
// one was still there.
bool AwaitOperChecks(std::chrono::milliseconds limit);

}  // namespace mossgate
