#pragma once

#include <filesystem>
#include <iosfwd>

#include "common/fd.hpp"

namespace nimbra_local {

// Locks the state directory through its marker file, with an open-file-description lock on the
// whole file (fcntl(2) F_OFD_SETLK): nothing is written, the lock ends when its descriptor
// closes or its process ends, and it can be looked at without being taken. A server, and a check
// without --repair, hold it shared; a repair holds it exclusively, so that no repair runs beside
// a server. Returns no descriptor when it is held the other way; throws when the marker cannot
// be opened.
veldra::UniqueFd lock_state_directory(const std::filesystem::path& state_dir, bool exclusive);

// How the state directory's lock is held by others at this moment.
enum class StateHolders { NONE, SHARED, EXCLUSIVE };
StateHolders state_directory_holders(const std::filesystem::path& state_dir);

struct CheckOptions {
  std::filesystem::path data_dir;
  // Move what is bad aside (into the state directory's quarantine/) and out of the index.
  bool repair = false;
};

// `nimbra-local check`: reads every stored object and part, verifies the bytes against the index
// (files present, sizes, ETags, the hash in a content-addressed key) and looks for files the index
// does not name. Writes one line per bad object or file and a summary to `out`, failures to `err`.
// Returns the exit status: 0 when all is well, 1 when anything was wrong (repaired or not), 2 when
// the check could not run (no data directory, a server holding it during a repair, an index it
// cannot read).
int run_check(const CheckOptions& options, std::ostream& out, std::ostream& err);

}  // namespace nimbra_local
