// The readers of MOSSGATE.INI and OPERS.INI (through the item reader of item_reader.h) and the
// create-if-missing file access they share with MOTD.TXT.
#pragma once

#include <string>
#include <string_view>

namespace mossgate {

// Reads the bytes of MOSSGATE.INI into the configuration values, logging the line of each key
// read; unknown keys, empty keys and unusable values are handled as the file format says.
void ReadConfiguration(std::string_view ini);

// Reads the bytes of OPERS.INI into OperTable and OperCount (at most 16 entries).
void ReadOperators(std::string_view opers);

// Creates OPERS.INI when missing (readable by its owner only: it holds passwords), reads it
// with ReadOperators and closes it. False when the file could not be created or read; a log
// line says why.
bool LoadOperators();

// Creates `name` in the current directory when missing (with `mode`, an existing file is left
// unchanged) and reads all of it into `contents`. False with `error` set on failure.
bool ReadOrCreateFile(const char* name, unsigned mode, std::string& contents, std::string& error);

}  // namespace mossgate
