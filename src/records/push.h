#pragma once
// The journal's rows to the shared database: every row the database has not yet taken, in batches,
// each batch's outcome kept in the journal as the server answers.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "records/journal.h"

namespace quennick::records {

struct PushOutcome {
  std::string target;
  std::int64_t taken = 0;            // rows the server took in this push
  std::int64_t already = 0;          // rows sent that it already held
  std::int64_t refused = 0;          // rows it refused in this push (set aside)
  std::int64_t setAside = 0;         // rows set aside for this database, this push's and earlier ones
  std::int64_t waiting = 0;          // rows still waiting for it
  std::optional<core::Error> error;  // why the rest did not go, when it did not
};

// Every row the database has not yet taken, in batches, each batch's outcome kept in the journal as
// the server answers. With `retrySetAside`, the rows set aside for it earlier go once more first (the
// administrator may have mended the table). A server that is down leaves the rest waiting.
PushOutcome Push(Journal& journal, const std::string& conninfo, bool retrySetAside = false);

}  // namespace quennick::records
