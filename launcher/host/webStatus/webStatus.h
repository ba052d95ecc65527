// The launcher's local status web server: two pages from the launcher's file system and
// a websocket that answers every message with a JSON snapshot of the downloader
// projects. It answers only its own routes; nothing on disk is served. The launcher
// itself never starts it.
#pragma once

class FileManager;
class IKestrun2DownloaderProject;

// Where the server finds the downloader projects; the host points it at the bridge
// registry. It is called on a server thread: it must visit every registered bridge in
// registry order under the registry's own lock, passing the bridge's downloader project
// (null when the bridge has none). Without it the snapshot is an empty array.
struct WebStatusSource
{
  void (*forEachProject)(void (*visit)(IKestrun2DownloaderProject *project, void *context), void *context) = nullptr;
};
WebStatusSource &webStatusSource();

// Starts the server on the port (decimal), on 127.0.0.1 only when localhostOnly is set;
// the pages come from fileManager, which must outlive the server. Does nothing while the
// server runs. False when it could not listen.
bool startStatWebServer(FileManager *fileManager, int port, bool localhostOnly);
// Stops the server when it runs; waits for its threads.
void stopStatWebServer();
