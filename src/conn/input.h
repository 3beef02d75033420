// Input of an established slot: the bytes the driver holds are drained into InputBuffer with
// every line end brought to a single CR and every NUL byte dropped, the flood limit forces out
// a client whose unfinished line grows past 2048 bytes, and complete lines are cut off and
// handed to registration or to the dispatcher. LastActivity is kept here.
#pragma once

#include <string>
#include <string_view>

namespace mossgate {

inline constexpr std::string_view FLOOD_LINE =
    "QUIT :Automatic boot from server! 2048-byte flood limit tripped. Bye-bye!";

// True when the command line carries /NOFLOOD (the command line is stored upper-cased).
bool NoFloodSwitch();

// Flood check, then receive until the driver has nothing more or this visit has taken the
// largest text the server keeps (32,767 bytes).
void ReceiveInput(int slot);

// Cuts and handles the complete lines of the slot's InputBuffer until none is left or a line
// closed the client (then the rest is dropped).
void ProcessLines(int slot);

// Appends a received piece to `buffer` with every NUL byte dropped, every LF turned into CR and
// every run of CRs in the piece made one CR: the bytes that ReplaceAll(piece without its NULs
// and with LF as CR, CR CR, CR) gives, in one pass.
void AppendNormalized(std::string& buffer, std::string_view piece);

// `text` with every occurrence of `find` replaced, searching again from the start after each
// replacement. `replacement` must not contain `find`.
std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement);

}  // namespace mossgate
