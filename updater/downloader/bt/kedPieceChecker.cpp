/*
 * Verifies torrent pieces against their SHA-1 hashes by rebuilding each one in a single reusable
 * buffer from the files on disk. checkPiece maps the piece to file slices, open switches the one
 * reader to the file a slice needs, and compare hashes the result. The reader stays open between
 * calls, so checking pieces in order opens a file once for its run of pieces. A missing file, a
 * failed read and a wrong hash all give false.
 */
#include "updater/downloader/bt/kedPieceChecker.h"
#include "updater/core/keLog.h"
#include <libtorrent/torrent_info.hpp>
#include <string.h>

// Keeps only a reference to the torrent, which must outlive the checker.
KedPieceChecker::KedPieceChecker(const lt::torrent_info &torrent, const KePath &gameFolder, const KePath &cacheFolder)
  : torrent(torrent), gameFolder(gameFolder), cacheFolder(cacheFolder), buffer(size_t(torrent.piece_length()), 0)
{
}

KedPieceChecker::~KedPieceChecker()
{
  closeFile(-1);
  ked_release_zero_buffer(zeros);
}

void KedPieceChecker::closeFile(int file)
{
  if (file != -1 && file != openFile)
    return;
  reader.close();
  openFile = -1;
}

bool KedPieceChecker::open(int file)
{
  if (openFile == file)
    return true;
  reader.close();
  const lt::file_storage &files = torrent.files();
  const lt::file_index_t f(file);
  KePath rel = KePath(files.file_path(f)).withoutFirstComponent();
  KePath path = ked_file_path(gameFolder, cacheFolder, rel, nullptr);
  // A failed open leaves -1, so the next slice of this file tries again.
  openFile = reader.open(path, files.file_size(f), 0) ? file : -1;
  return openFile == file;
}

bool KedPieceChecker::checkPiece(int piece)
{
  if (piece < 0 || piece >= torrent.num_pieces())
  {
    ke_log("Wrong piece id %u", unsigned(piece));
    return false;
  }
  const int size = torrent.piece_size(lt::piece_index_t(piece));
  const lt::file_storage &files = torrent.files();
  std::vector<lt::file_slice> slices = files.map_block(lt::piece_index_t(piece), 0, size);
  if (slices.empty())
  {
    ke_log("Wrong piece id %u", unsigned(piece));
    return false;
  }
  size_t filled = 0;
  for (const lt::file_slice &s : slices)
  {
    if (files.pad_file_at(s.file_index))
    {
      filled += size_t(s.size);
      continue;
    }
    if (size_t(s.size) > buffer.size() - filled || !open(static_cast<int>(s.file_index)))
      return false;
    // Clears the previous piece's bytes behind the first slice, so a pad between two files reads
    // as zeros.
    if (filled == 0 && size_t(s.size) < buffer.size())
      memset(buffer.data() + s.size, 0, buffer.size() - size_t(s.size));
    if (!reader.readAt(buffer.data() + filled, s.offset, size_t(s.size)))
      return false;
    filled += size_t(s.size);
  }
  // A piece whose tail is a pad file hashes the file's bytes and the pad's zeros.
  size_t bytes = filled;
  // Trailing pads are left to the zero-padded hash: a 40000-byte file in 16384-byte pieces leaves
  // 7232 real bytes in piece 2, and its 9152 pad bytes are dropped here.
  while (bytes > 0 && slices.size() > 1 && files.pad_file_at(slices.back().file_index))
  {
    bytes -= size_t(slices.back().size);
    slices.pop_back();
  }
  return compare(piece, bytes, size);
}

bool KedPieceChecker::compare(int piece, size_t bytes, int pieceSize)
{
  if (size_t(pieceSize) < bytes)
  {
    ke_log("Attempt to check %zd bytes of piece #%u only %u bytes length", bytes, unsigned(piece), unsigned(pieceSize));
    return false;
  }
  const size_t hashBytes = size_t(torrent.num_pieces()) * 20;
  if (size_t(piece) >= size_t(torrent.num_pieces()))
  {
    ke_log("Piece #%u lays out of %zu bytes piece hash", unsigned(piece), hashBytes);
    return false;
  }
  // Without a trailing pad, as in a short last piece, bytes equals pieceSize and the buffer is
  // hashed directly.
  std::vector<uint8_t> digest = bytes == size_t(pieceSize) ? ked_sha1(buffer.data(), bytes)
                                                           : ked_sha1_zero_padded(buffer.data(), bytes, size_t(pieceSize), zeros);
  lt::sha1_hash expected = torrent.hash_for_piece(lt::piece_index_t(piece));
  return digest.size() == 20 && memcmp(digest.data(), expected.data(), 20) == 0;
}
