// What the caller of the resource-pack patcher implements to follow a run: its stages,
// progress in tenths of a percent, cancellation, and which packs to leave out.
#pragma once

class IGameResPatchProgressBar
{
public:
  // 0 on entry, 1 before the GRP pass, 2 before the DxP pass, 3 before the final write.
  virtual void stage(int stage) = 0;
  // Bytes done × 1000 / bytes of the current pass.
  virtual void progress(int tenths_of_percent) = 0;
  // Polled before every listed pack while the lists load, before every new pack and
  // before every entry or texture; true aborts the run.
  virtual bool cancelled() = 0;
  // Asked with the path of every listed pack; true leaves that pack out of this run.
  virtual bool isPatchFolder(const char *path) = 0;

protected:
  ~IGameResPatchProgressBar() = default;
};
