// StartOperCheck and the rest: the loop's record of each slot's check and pace, and the worker
// that runs MatchOperRows. The two meet only in the job table below, under one mutex: the loop
// puts a job there with a copy of OperTable, the name and the password, the worker takes it,
// runs the check without the lock and puts back the matching rows; the loop takes them at the
// slot's next visit and writes the replies itself. Each job carries a ticket, and the worker's
// result counts only while the slot still holds the same ticket, so a slot cancelled or asked
// again meanwhile drops it. The worker wakes the loop's idle wait through the signal pipe. The
// thread starts with the first check; if it cannot, checks run in the loop, still paced.
#include "commands/oper_check.h"

#include <string.h>  // explicit_bzero

#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "commands/oper_password.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "util/ascii.h"
#include "util/text.h"
#include "util/unix_time.h"

namespace mossgate {
namespace {

std::size_t Row(int slot) {
  assert(slot >= 1 && slot <= CLIENT_MAX);
  return static_cast<std::size_t>(slot);
}

void Wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// The server's clock in ms, for the pace: the test clock moves it too.
int64_t NowMs() {
  const LocalTime t = ClockNow();
  return UnixTime(DateText(t), 0) * 1000 + static_cast<int64_t>(SecondsSinceMidnight(t) * 1000.0);
}

// The worker and the job table it shares with the loop.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Stop(); }

  // Queues the slot's check under `ticket`, replacing any job the slot had.
  void Submit(int slot, uint64_t ticket, std::string_view name, std::string_view given) {
    std::unique_lock lock(mutex_);
    Job& job = jobs_[Row(slot)];
    job.ticket = ticket;
    job.table = state.oper_table;
    job.name.assign(name);
    Wipe(job.given);
    job.given.assign(given);
    job.rows = 0;
    if (StartThread()) {
      job.phase = Phase::kQueued;
      work_.notify_one();
      return;
    }
    // No worker: the check runs here. The pace still bounds it to one a second per client.
    job.rows = MatchOperRows(job.table, job.name, job.given).rows;
    Wipe(job.given);
    job.phase = Phase::kDone;
    WakeMainLoop();
  }

  // The matching rows of the slot's finished check under `ticket`, with the table they index
  // (the copy the check ran on: a reload since may have moved every row); false while it runs.
  bool Take(int slot, uint64_t ticket, uint32_t& rows, OperRows& table) {
    std::unique_lock lock(mutex_);
    Job& job = jobs_[Row(slot)];
    if (job.ticket != ticket || job.phase != Phase::kDone) return false;
    rows = job.rows;
    table = job.table;
    job.phase = Phase::kFree;
    job.ticket = 0;
    return true;
  }

  void Cancel(int slot) {
    std::unique_lock lock(mutex_);
    Job& job = jobs_[Row(slot)];
    job.phase = Phase::kFree;
    job.ticket = 0;
    Wipe(job.given);
  }

  // Waits for the crypt(3) run in progress at most: the check stops before its next one.
  void Stop() {
    stopping_.store(true, std::memory_order_relaxed);
    {
      std::unique_lock lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool Await(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] {
      for (const Job& job : jobs_) {
        if (job.phase == Phase::kQueued || job.phase == Phase::kRunning) return false;
      }
      return true;
    });
  }

 private:
  enum class Phase : uint8_t { kFree, kQueued, kRunning, kDone };
  struct Job {
    Phase phase = Phase::kFree;
    uint64_t ticket = 0;  // 0: no job
    OperRows table{};
    std::string name;
    std::string given;  // wiped once checked
    uint32_t rows = 0;  // the result, once kDone
  };

  // With the lock held. True when the worker runs (it is started on the first call).
  bool StartThread() {
    if (stop_ || thread_failed_) return false;
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread(&Worker::Run, this);
      return true;
    } catch (const std::system_error& error) {
      thread_failed_ = true;
      LogLine(std::string("OPER checks run in the main loop: no worker thread (") + error.what() +
              ")");
      return false;
    }
  }

  // With the lock held: the slot of the oldest queued job, 0 for none.
  int Oldest() const {
    int oldest = 0;
    for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
      const Job& job = jobs_[Row(slot)];
      if (job.phase != Phase::kQueued) continue;
      if (oldest == 0 || job.ticket < jobs_[Row(oldest)].ticket) oldest = slot;
    }
    return oldest;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || Oldest() != 0; });
      if (stop_) return;
      Job& job = jobs_[Row(Oldest())];
      job.phase = Phase::kRunning;
      const uint64_t ticket = job.ticket;
      // The check runs on copies, without the lock: the loop may cancel or replace the job.
      const OperRows table = job.table;
      const std::string name = job.name;
      std::string given = job.given;
      Wipe(job.given);
      lock.unlock();
      const OperMatch match = MatchOperRows(table, name, given, &stopping_);
      Wipe(given);
      lock.lock();
      if (job.ticket == ticket && job.phase == Phase::kRunning) {
        job.rows = match.rows;
        job.phase = Phase::kDone;
        WakeMainLoop();
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or stop
  std::condition_variable idle_;  // a job finished
  std::array<Job, CLIENT_MAX + 1> jobs_{};
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // read by the check between two crypt(3) runs
  bool thread_failed_ = false;
  std::thread thread_;
};

Worker g_worker;

// Tickets are never reused, not even across a reset of the state: a run the worker is still
// in when its slot is cancelled must not match the slot's next check.
uint64_t g_last_ticket = 0;

std::string ModeLine(int slot, char sign, std::string_view modes) {
  std::string change(1, sign);
  change.append(modes);
  return ServerModeLine(Client(slot).nick, change);
}

// Starts the slot's check at `now_ms` and its pace.
void Begin(int slot, std::string_view name, std::string_view password, int64_t now_ms) {
  OperCheckRow& check = OperCheck(slot);
  check.pending = true;
  check.paced = true;
  check.started_ms = now_ms;
  check.ticket = ++g_last_ticket;
  check.name.assign(CutText(name, OPER_LOG_NAME_MAX));
  g_worker.Submit(slot, check.ticket, name, password);
}

}  // namespace

void StartOperCheck(int slot, std::string_view name, std::string_view password) {
  OperCheckRow& check = OperCheck(slot);
  InputHeld(slot) = true;  // every later line waits for the answer
  const int64_t now = NowMs();
  // A clock set back ends the pace rather than stretching it.
  if (check.paced && now >= check.started_ms && now - check.started_ms < OPER_INTERVAL_MS) {
    check.waiting = true;
    check.waiting_name.assign(name);
    Wipe(check.waiting_password);
    check.waiting_password.assign(password);
    return;
  }
  Begin(slot, name, password, now);
}

void ServeOperCheck(int slot) {
  OperCheckRow& check = OperCheck(slot);
  if (check.waiting) {
    const int64_t now = NowMs();
    if (now >= check.started_ms && now - check.started_ms < OPER_INTERVAL_MS) return;
    check.waiting = false;
    const std::string name = std::move(check.waiting_name);
    check.waiting_name.clear();
    Begin(slot, name, check.waiting_password, now);
    Wipe(check.waiting_password);
    return;  // answered at a later visit, as a check started by a line is
  }
  if (!check.pending) return;
  uint32_t rows = 0;
  OperRows table{};
  if (!g_worker.Take(slot, check.ticket, rows, table)) return;
  check.pending = false;
  InputHeld(slot) = false;
  if (rows == 0) {
    // One answer whether the name or the password was wrong; the console is told which name
    // was tried from where, never the password.
    SendNumericError(slot, ERR_PASSWDMISMATCH, "");
    LogLine("OPER FAILED #" + PlainNumber(slot) + " - name " + check.name + " from " +
                Client(slot).host,
            LogPriority::kWarning);
    return;
  }
  // Every matching row applies its modes in turn, so the last matching row's modes stay.
  std::string& umodes = Client(slot).umodes;
  for (int row = 1; row <= OPER_MAX; ++row) {
    if ((rows & (uint32_t{1} << row)) == 0) continue;
    if (!umodes.empty()) SendLine(slot, ModeLine(slot, '-', umodes));
    umodes = RowOf(table, row).umodes;
    SendLine(slot, ModeLine(slot, '+', umodes));
  }
}

void CancelOperCheck(int slot) {
  Wipe(OperCheck(slot).waiting_password);
  OperCheck(slot) = OperCheckRow{};
  InputHeld(slot) = false;
  g_worker.Cancel(slot);
}

int OperWaitLimit(int limit_ms) {
  int64_t soonest = -1;
  int64_t now = 0;
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    const OperCheckRow& check = OperCheck(slot);
    if (!check.waiting || check.pending) continue;
    if (soonest < 0) now = NowMs();
    int64_t left = check.started_ms + OPER_INTERVAL_MS - now;
    if (left < 0) left = 0;
    if (left > OPER_INTERVAL_MS) left = OPER_INTERVAL_MS;  // the clock was set back
    if (soonest < 0 || left < soonest) soonest = left;
  }
  if (soonest < 0 || (limit_ms >= 0 && limit_ms < soonest)) return limit_ms;
  return static_cast<int>(soonest);
}

void ResetOperChecks() {
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) CancelOperCheck(slot);
}

void StopOperChecks() { g_worker.Stop(); }

bool AwaitOperChecks(std::chrono::milliseconds limit) { return g_worker.Await(limit); }

}  // namespace mossgate
