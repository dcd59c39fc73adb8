/*
 * Sends a station's waiting journal rows to one shared database and adds up the result in a
 * PushOutcome. Push works through two lambdas that share `db` and `out`: connect opens the
 * connection once and reuses it, while deliver sends a batch and records its outcome in the
 * journal. That record is what lets the main loop advance, since the next WaitingFor no longer
 * returns rows already dealt with. An error stored in `out.error` ends the sending, but the
 * closing counts are still made.
 */
#include "records/push.h"

#include <algorithm>

#include "records/shared_db.h"

namespace quennick::records {
namespace {

// Rows go out in batches of this many, each batch one transaction.
constexpr std::size_t Batch = 500;

}  // namespace

PushOutcome Push(Journal& journal, const std::string& conninfo, bool retrySetAside) {
  PushOutcome out;
  std::optional<SharedDb> db;
  const auto connect = [&] {
    if (db) return true;
    auto connected = SharedDb::Connect(conninfo);
    if (!connected) {
      out.error = connected.error();
      return false;
    }
    db.emplace(std::move(*connected));
    out.target = db->Target();
    return true;
  };
  // One batch sent and its outcome kept; false when the push stops here.
  const auto deliver = [&](const std::vector<Journal::Waiting>& batch, std::int64_t through) {
    // Send's lists carry no rowids, so the rows keep the batch's order and a count of answers can
    // be turned back into a position below.
    std::vector<Record> rows;
    for (const auto& w : batch) rows.push_back(w.record);
    SharedDb::Sent sent = db->Send(rows);
    out.taken += static_cast<std::int64_t>(sent.taken.size());
    out.already += static_cast<std::int64_t>(sent.already.size());
    out.refused += static_cast<std::int64_t>(sent.refused.size());
    // A batch cut short by a fault: only the rows before it are dealt with.
    if (sent.error) {
      // With rowids 7, 9 and 12 and a fault after two answers, `done` is 2 and `through` drops
      // from 12 to 9, so row 12 stays waiting.
      std::size_t done = sent.taken.size() + sent.already.size() + sent.refused.size();
      through = done == 0 ? 0 : std::min(through, batch[done - 1].rowid);
      out.error = sent.error;
    }
    // Rows the server already held count as taken here, which also clears any set-aside mark on
    // them.
    std::vector<std::string> taken = sent.taken;
    taken.insert(taken.end(), sent.already.begin(), sent.already.end());
    if (through > 0 || !taken.empty() || !sent.refused.empty())
      if (auto kept = journal.Delivered(db->Target(), through, taken, sent.refused); !kept) {
        out.error = kept.error();
        return false;
      }
    return !sent.error;
  };

  if (retrySetAside && connect()) {
    auto again = journal.SetAsideFor(db->Target(), nullptr);
    if (!again) {
      out.error = again.error();
      return out;
    }
    for (std::size_t i = 0; i < again->size(); i += Batch) {
      const std::vector<Journal::Waiting> batch(again->begin() + static_cast<long>(i),
                                                again->begin() + static_cast<long>(std::min(i + Batch, again->size())));
      // Zero for `through` because these rows were dealt with before: only their set-aside marks
      // may change, not how far the waiting rows have got.
      if (!deliver(batch, 0)) break;
    }
  }
  while (!out.error && connect()) {
    auto batch = journal.WaitingFor(db->Target(), Batch);
    if (!batch) {
      out.error = batch.error();
      break;
    }
    if (batch->empty()) break;
    if (!deliver(*batch, batch->back().rowid)) break;
  }
  // Without a connection the target comes from the conninfo, so the counts below still work while
  // the server is down.
  if (out.target.empty()) out.target = TargetOf(conninfo);
  if (auto waiting = journal.CountWaiting(out.target)) out.waiting = *waiting;
  if (auto aside = journal.CountSetAside(out.target)) out.setAside = *aside;
  return out;
}

}  // namespace quennick::records
