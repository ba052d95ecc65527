// The alert pump's routing: each torrent's alerts go to the one queue that claimed it,
// a second claim is refused, the removal of a torrent reaches the queue of whoever
// removed it, and a download that is gone is never woken.
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/ltAlertPump.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

namespace
{
using testutil::TempDir;

// A one-file torrent nobody serves: enough for the session to post its alerts.
std::shared_ptr<lt::torrent_info> small_torrent(const std::string &name)
{
  lt::file_storage files;
  files.add_file(name + "/a.bin", 16384);
  lt::create_torrent t(files, 16384);
  t.set_hash(lt::piece_index_t(0), lt::sha1_hash("01234567890123456789"));
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), t.generate());
  return std::make_shared<lt::torrent_info>(bytes, lt::from_span);
}

lt::session_params loopback_session()
{
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_int(lt::settings_pack::alert_mask, int(static_cast<uint32_t>(lt::alert_category::status | lt::alert_category::error)));
  return lt::session_params(std::move(pack));
}

// Takes records off the queue until one of the type arrives; false if none does.
bool wait_for_type(LtAlertQueue &queue, int type, std::vector<int> *seen = nullptr)
{
  return kedtest::wait_for(
      [&]
      {
        while (std::unique_ptr<LtAlertRecord> r = queue.pop())
        {
          if (seen)
            seen->push_back(r->type);
          if (r->type == type)
            return true;
        }
        return false;
      });
}

TEST(LtAlertPump, SecondClaimIsRefusedAndTheFirstKeepsItsTorrentToTheRemoval)
{
  TempDir dir;
  lt::session session(loopback_session());
  std::shared_ptr<lt::torrent_info> ti = small_torrent("game"), other = small_torrent("other");
  const lt::sha1_hash hash = ti->info_hashes().v1;
  auto first = std::make_shared<LtAlertQueue>(), second = std::make_shared<LtAlertQueue>(),
       bystander = std::make_shared<LtAlertQueue>();
  {
    LtAlertPump pump;
    ASSERT_TRUE(pump.attach(&session, hash, first));
    EXPECT_FALSE(pump.attach(&session, hash, second));
    ASSERT_TRUE(pump.attach(&session, other->info_hashes().v1, bystander));

    lt::add_torrent_params params;
    params.ti = ti;
    params.save_path = dir.path();
    params.flags = lt::torrent_flags::paused;
    lt::torrent_handle h = session.add_torrent(params);
    ASSERT_TRUE(wait_for_type(*first, lt::add_torrent_alert::alert_type));
    // The removal's alert carries no usable handle any more: it is routed by the hash.
    session.remove_torrent(h);
    ASSERT_TRUE(wait_for_type(*first, lt::torrent_removed_alert::alert_type));
    pump.detach(hash);
    pump.stop();
  }
  EXPECT_EQ(second->pop(), nullptr);
  EXPECT_EQ(bystander->pop(), nullptr);
}

// A download's queue outlives it in the pump until the pump lets go: a record pushed
// after the download is gone must not wake the download's (destroyed) timer.
TEST(LtAlertPump, ReleasedDownloadIsNeverWoken)
{
  TempDir d;
  kedtest::RecordingCB cb;
  KedProject project(nullptr, "game", d.path().c_str(), &cb);
  auto *download = new KedProject::Download(&project);
  std::shared_ptr<LtAlertQueue> queue = download->alerts();
  delete download;
  queue->push(std::make_unique<LtAlertRecord>());
  EXPECT_NE(queue->pop(), nullptr);
}
} // namespace
