// The one reader of the shared session's alerts. A thread per session pops them,
// logs them, copies each into a record it owns and hands it to the queue of the
// download whose torrent it concerns, so no action thread ever walks a batch another
// thread may free, and every download sees only its own torrent's alerts in order.
#pragma once
#include "updater/core/keSync.h"
#include "updater/core/keTimer.h"
#include <atomic>
#include <deque>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// An alert's content, copied while the alert was still alive.
// A url_seed_alert's errorValue when libtorrent banned the seed (it sent data that
// failed the hash check).
inline constexpr int kSeedBanned = 1;

struct LtAlertRecord
{
  int type = 0;
  std::string message;
  int state = 0, previous = 0; // state_changed_alert
  int piece = -1;              // piece_finished_alert, hash_failed_alert
  int errorValue = 0;          // file_error_alert, fastresume_rejected_alert; url_seed_alert: kSeedBanned
  std::string errorText;
  std::string fileName;                // file_error_alert
  std::string url;                     // url_seed_alert: the seed; errorText its answer
  lt::add_torrent_params resumeParams; // save_resume_data_alert, moved out of the alert
};

// The records of one torrent, in the order libtorrent posted them.
class LtAlertQueue
{
public:
  void push(std::unique_ptr<LtAlertRecord> record);
  std::unique_ptr<LtAlertRecord> pop();
  // The timer the queue's reader waits on: each record wakes it, so the reader handles
  // it at once rather than on its next tick. Cleared (nullptr) before the timer goes;
  // the pump may still push after the queue was detached.
  void setWaker(KeTimer *timer);

private:
  std::mutex mutex; // guards records and waker
  std::deque<std::unique_ptr<LtAlertRecord>> records;
  KeTimer *waker = nullptr;
};

class LtAlertPump
{
public:
  LtAlertPump() = default;
  LtAlertPump(const LtAlertPump &) = delete;
  LtAlertPump &operator=(const LtAlertPump &) = delete;
  ~LtAlertPump() { stop(); }
  // Ends the thread; called before the session is destroyed.
  void stop();
  // A download registers its queue before it adds the torrent and unregisters it when
  // the torrent is gone; alerts of torrents with no queue are only logged. The first
  // registration starts the thread: until then the session's owner may read the
  // alerts itself (the storage tests do).
  // False when another download's queue holds the torrent already.
  bool attach(lt::session *session, const lt::sha1_hash &infoHash, std::shared_ptr<LtAlertQueue> queue);
  void detach(const lt::sha1_hash &infoHash);

private:
  void run();
  void route(lt::alert *a);

  lt::session *session = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mutex; // guards queues, session and the start of thread
  std::map<lt::sha1_hash, std::shared_ptr<LtAlertQueue>> queues;
};

// The log text of an alert: a web-seed failure names the seed and the error.
std::string lt_alert_text(const lt::alert *a);
