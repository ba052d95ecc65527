// Checks one piece of a torrent against its hash, reading it from the game folder or,
// for files only there, from the manifest-contents cache folder; a piece that runs
// into a pad file is padded with zeros. Used piece by piece, in order, by the
// download's own check of the game files before it builds resume data.
#pragma once
#include "updater/core/kePath.h"
#include "updater/downloader/kedFileUtils.h"
#include <libtorrent/fwd.hpp>
#include <stdint.h>
#include <vector>

class KedPieceChecker
{
public:
  KedPieceChecker(const lt::torrent_info &torrent, const KePath &gameFolder, const KePath &cacheFolder);
  ~KedPieceChecker();
  KedPieceChecker(const KedPieceChecker &) = delete;
  KedPieceChecker &operator=(const KedPieceChecker &) = delete;

  bool checkPiece(int piece);
  // Closes the reader when it holds torrent file `file`, or whatever it holds for -1.
  void closeFile(int file);

private:
  bool open(int file);
  bool compare(int piece, size_t bytes, int pieceSize);

  const lt::torrent_info &torrent;
  KePath gameFolder, cacheFolder;
  KedFileReader reader;
  int32_t openFile = -1;
  std::vector<uint8_t> buffer;
  KedZeroBuffer zeros;
};
