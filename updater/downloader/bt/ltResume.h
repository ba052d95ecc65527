// Fast-resume data: written by the program for files whose state is known without
// hashing, completed with the storage's own keys when libtorrent saves it, and
// checked by the storage against the files on disk when a torrent is added.
#pragma once
#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include "updater/downloader/kedKep.h"
#include "updater/downloader/kedProject.h"
#include <libtorrent/fwd.hpp>
#include <stdint.h>
#include <vector>

class LtStorageFiles;

// Fills `resume` for the torrent: selected files with every piece in `pieces` (or,
// with an empty piece set, every selected file) marked present, sizes and times from
// disk. False when `stop` is set before the start or after any file.
bool makeFastResumeData(lt::entry &resume, const KePath &gameFolder, const lt::torrent_info &torrent,
                        const lt::file_storage &files, const KedBitmap &selection, const KedBitmap &pieces, KeEvent *stop,
                        const KePath *cacheFolder);
// The same, bencoded; false when not generated or stopped.
bool makeFastResumeBytes(std::vector<char> &out, const KePath &gameFolder, const lt::torrent_info &torrent,
                         const lt::file_storage &files, const KedBitmap &selection, const KedBitmap &pieces, KeEvent *stop,
                         const KePath *cacheFolder);

// Manifest index (pad files left out) of a torrent file index, and back.
int ked_torrent_to_file_index(int torrentIndex, const lt::file_storage &files);
int ked_file_to_torrent_index(size_t fileIndex, const std::vector<KedKepContent::File> &records, const lt::file_storage &files);

// libtorrent's resume data of a torrent plus the storage's "file sizes" and "pieces".
std::vector<char> ked_write_resume(const lt::add_torrent_params &params, LtStorageFiles &storage);
