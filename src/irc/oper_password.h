// The check of an OPER password against the password field of an OperTable row, and the
// `--hash-password` command that makes a field worth storing. A field that starts like a
// crypt(3) hash ("$y$", "$gy$", "$7$", "$2b$", "$6$" or "$5$") is checked with libcrypt and
// never as plain text; any other field is compared byte for byte. Both comparisons take the
// same time whatever bytes differ, so answers do not tell how much of a guess was right.
#pragma once

#include <string_view>

namespace mossgate {

// True when `given` is the password of the row whose password field is `stored`. A hash
// field never matches in a build without libcrypt, nor when it is malformed, nor when
// `given` holds a NUL byte (crypt(3) would stop reading there).
bool OperPasswordMatches(std::string_view stored, std::string_view given);

// Reads one password (from the terminal without echo, or one line of a piped stdin), prints
// its yescrypt hash and a line end on stdout, and returns the exit status: 0 on success, 1
// when nothing usable was read or the hash could not be made (a line on stderr says why).
int HashPasswordCommand();

}  // namespace mossgate
