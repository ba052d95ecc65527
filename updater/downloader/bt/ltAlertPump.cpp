#include "updater/downloader/bt/ltAlertPump.h"
#include "updater/core/keLog.h"
#include <chrono>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <thread>

namespace
{
const auto kWaitForAlert = std::chrono::milliseconds(50);
// After a batch the pump lets the next alerts gather before it waits again: libtorrent
// wakes a waiting pump for each alert that finds its queue empty, and at full speed
// those wake-ups took a sixth of its network thread's time.
const auto kGatherAlerts = std::chrono::milliseconds(2);
// Progress categories stay out of the log: one line per piece, file or block would
// bury everything else.
const lt::alert_category_t kQuietCategories =
    lt::alert_category::piece_progress | lt::alert_category::file_progress | lt::alert_category::block_progress;
} // namespace

void LtAlertQueue::push(std::unique_ptr<LtAlertRecord> record)
{
  std::lock_guard<std::mutex> hold(mutex);
  records.push_back(std::move(record));
  // Woken under the lock, so once setWaker(nullptr) has returned no push can still be using the
  // old timer.
  if (waker)
    waker->wake();
}

void LtAlertQueue::setWaker(KeTimer *timer)
{
  std::lock_guard<std::mutex> hold(mutex);
  waker = timer;
}

std::unique_ptr<LtAlertRecord> LtAlertQueue::pop()
{
  std::lock_guard<std::mutex> hold(mutex);
  if (records.empty())
    return nullptr;
  std::unique_ptr<LtAlertRecord> r = std::move(records.front());
  records.pop_front();
  return r;
}

namespace
{
// An HTTP error of a web seed comes as the answer's status line with no error code
// (whose message would read "Success"); a transfer error as an error code.
std::string url_seed_error(const lt::url_seed_alert *u)
{
  const char *answer = u->error_message();
  return answer && *answer ? answer : u->error.message();
}
} // namespace

std::string lt_alert_text(const lt::alert *a)
{
  if (auto *u = lt::alert_cast<lt::url_seed_alert>(a))
  {
    char text[1024];
    snprintf(text, sizeof(text), "%s error %s", u->server_url(), url_seed_error(u).c_str());
    return text;
  }
  return a->message();
}

void LtAlertPump::stop()
{
  {
    // Set under the mutex so that an attach() running at the same time either has started the
    // thread already, and it is joined below, or sees the flag and starts none. The join is
    // outside the lock because route() takes the same mutex.
    std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
  }
  if (thread.joinable())
    thread.join();
}

bool LtAlertPump::attach(lt::session *s, const lt::sha1_hash &infoHash, std::shared_ptr<LtAlertQueue> queue)
{
  std::lock_guard<std::mutex> hold(mutex);
  if (!queues.emplace(infoHash, std::move(queue)).second)
    return false;
  // Later registrations share the running thread and the first session; their own session argument
  // is not used.
  if (session || stopping)
    return true;
  session = s;
  thread = std::thread([this] { run(); });
  return true;
}

void LtAlertPump::detach(const lt::sha1_hash &infoHash)
{
  std::lock_guard<std::mutex> hold(mutex);
  queues.erase(infoHash);
}

void LtAlertPump::run()
{
  std::vector<lt::alert *> alerts;
  while (!stopping)
  {
    session->wait_for_alert(kWaitForAlert);
    session->pop_alerts(&alerts);
    for (lt::alert *a : alerts)
      if (a)
        route(a);
    if (!alerts.empty())
      std::this_thread::sleep_for(kGatherAlerts);
  }
}

void LtAlertPump::route(lt::alert *a)
{
  if (!(a->category() & kQuietCategories))
    ke_log("LT: %s", lt_alert_text(a).c_str());
  auto *ta = dynamic_cast<lt::torrent_alert *>(a);
  if (!ta)
    return;
  lt::sha1_hash hash;
  if (auto *removed = lt::alert_cast<lt::torrent_removed_alert>(a))
    hash = removed->info_hashes.v1;
  else
    hash = ta->handle.info_hashes().v1;
  // A reference of its own keeps the queue alive through the push below, even if detach() drops
  // the map's in between.
  std::shared_ptr<LtAlertQueue> queue;
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = queues.find(hash);
    if (it == queues.end())
      return;
    queue = it->second;
  }
  auto r = std::make_unique<LtAlertRecord>();
  r->type = a->type();
  r->message = a->message();
  if (auto *c = lt::alert_cast<lt::state_changed_alert>(a))
    r->state = int(c->state), r->previous = int(c->prev_state);
  else if (auto *p = lt::alert_cast<lt::piece_finished_alert>(a))
    r->piece = static_cast<int>(p->piece_index);
  else if (auto *h = lt::alert_cast<lt::hash_failed_alert>(a))
    r->piece = static_cast<int>(h->piece_index);
  else if (auto *f = lt::alert_cast<lt::file_error_alert>(a))
  {
    r->errorValue = f->error.value();
    r->errorText = f->error.message();
    r->fileName = f->filename();
  }
  else if (auto *j = lt::alert_cast<lt::fastresume_rejected_alert>(a))
  {
    r->errorValue = j->error.value();
    r->errorText = j->error.message();
  }
  else if (auto *u = lt::alert_cast<lt::url_seed_alert>(a))
  {
    r->url = u->server_url();
    r->errorValue = u->error == lt::errors::peer_banned ? kSeedBanned : 0;
    r->errorText = url_seed_error(u);
  }
  else if (auto *s = lt::alert_cast<lt::save_resume_data_alert>(a))
    r->resumeParams = std::move(s->params);
  queue->push(std::move(r));
}
