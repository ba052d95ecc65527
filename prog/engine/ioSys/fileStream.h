// Load and save streams over files of the engine file layer: over a handle the
// caller owns (LFileGeneral*), or opening and owning a file by name (FullFile*).
#pragma once

#include "prog/engine/ioSys/baseStream.h"
#include "prog/engine/ioSys/fileHandle.h"

class LFileGeneralLoadCB : public IBaseLoad
{
public:
  // Never closes the handle.
  explicit LFileGeneralLoadCB(FileHandle file);
  ~LFileGeneralLoadCB() override;

  void read(void *dst, int n) override;
  int readSome(void *dst, int n) override;
  int tell() override;
  void seekTo(int pos) override;
  void seekRel(int ofs) override;
  const char *targetName() override { return targetFileName ? targetFileName : ""; }
  // The packed image a memory-file handle reads from; null for disk files.
  VromfsImage *targetVromfs() override { return fileHandle ? file_get_vromfs(fileHandle) : nullptr; }

  // Users test it for null.
  FileHandle fileHandle = nullptr;

protected:
  // Replaces the target name with a default-heap copy (none for null or empty).
  void setTargetName(const char *name);

  char *targetFileName = nullptr;
};

class FullFileLoadCB : public LFileGeneralLoadCB
{
public:
  // open(name, VF_READ); a failed open leaves the handle null.
  explicit FullFileLoadCB(const char *name);
  ~FullFileLoadCB() override;

  // Closes the file held now, then opens name; the name is kept even when the open fails.
  bool open(const char *name, int flags);
  void close();
  // Opens a block over the whole file and returns its length.
  int beginFullFileBlock();

  int64_t targetDataSize() override { return dataSize; }
  RomDataSpan targetRomData() override;

private:
  int64_t dataSize = -1; // the file's length at open, -1 without a file
};

class LFileGeneralSaveCB : public IBaseSave
{
public:
  // Never closes the handle.
  explicit LFileGeneralSaveCB(FileHandle file);
  ~LFileGeneralSaveCB() override;

  void write(const void *src, int n) override;
  // The file layer's count; -1 without a file.
  int writeSome(const void *src, int n) override;
  int tell() override;
  void seekTo(int pos) override;
  void seekToEnd(int ofs) override;
  const char *targetName() override { return targetFileName ? targetFileName : ""; }
  void flush() override;

  // Users test it for null.
  FileHandle fileHandle = nullptr;

protected:
  void setTargetName(const char *name);

  char *targetFileName = nullptr;
};

class FullFileSaveCB : public LFileGeneralSaveCB
{
public:
  // Creates or truncates name (VF_WRITE | VF_CREATE); a failed open leaves the handle null.
  explicit FullFileSaveCB(const char *name);
  ~FullFileSaveCB() override;

  bool open(const char *name, int flags);
  void close();
};
