// The update family: downloads that start from resume data computed in advance, so
// libtorrent fetches only what is really missing instead of hashing the whole game.
// Update moves an installed game from the previous manifest to the current one,
// PartialDownload fetches single files the selection leaves out, Seed declares every
// selected file present and only seeds.
#pragma once
#include "updater/downloader/bt/kedDownload.h"
#include <vector>

class KedProject::Update : public KedProject::Download
{
public:
  explicit Update(KedProject *project, const char *name = "Files update");
  ~Update() override;
  void run() override;
  // Hands over the resume data made in advance (once); false when none was made.
  bool loadResumeData(std::vector<char> &out) override;
  int getResumeKind() override { return 3; }

  // Resume data in which the selected pieces outside `toFetch` count as present.
  bool makeResumeData(const KedBitmap &toFetch);
  void deleteRemovedFiles();
  // Decides file by file what must be fetched; false when the previous manifest cannot
  // explain a file's time or the resume data could not be built.
  bool createResumeInfo(const KedBitmap &changed, const KedKepContent &previous);
  // Copies what another installation holds; the rest is written to the pending list.
  void prepareFilesToUpdate(KedBitmap &toFetch, bool &copied);

protected:
  // Filled before the loop starts, taken by loadResumeData.
  std::vector<char> resumeBuffer;

private:
  void deleteGameFile(const KePath &rel);
};

class KedProject::PartialDownload : public KedProject::Update
{
public:
  explicit PartialDownload(KedProject *project) : Update(project, "Partial download") {}
  void run() override;
};

class KedProject::Seed : public KedProject::Update
{
public:
  explicit Seed(KedProject *project);
  void run() override;
};
