#include "launcher/host/webStatus/webStatus.h"

#include <civetweb.h>
#include <json/json.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "launcher/content/fileManager.h"
#include "prog/engine/log/log.h"
#include "updater/core/keLog.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/kedProject.h"

namespace
{
constexpr const char *PAGE_ROUTE = "/";
constexpr const char *STATUS_ROUTE = "/launcher-status";
constexpr const char *UI_ROUTE = "/launcher-ui";
constexpr const char *PAGE_FILE = "webui.html";
constexpr const char *STATUS_FILE = "launcher-status.html";
constexpr const char *HTML_TYPE = "text/html";
constexpr const char *TEXT_TYPE = "text/plain; charset=UTF-8";
constexpr const char *REQUEST_TIMEOUT_MS = "10000";
// A connection that sends nothing holds a worker until its request time-out: with the
// library's 50 workers, 50 idle browser tabs or sockets left open stopped every other
// answer. Enough workers for a few hundred of them, and room to queue those accepted.
constexpr const char *WORKER_THREADS = "256";
constexpr const char *ACCEPT_QUEUE = "256";
constexpr const char *LOCALHOST_PREFIX = "127.0.0.1:";
constexpr int CHECKING_STATE = 1;

constexpr const char *HTTP_SCHEME = "http://";
constexpr const char *LOOPBACK_NAMES[] = {"127.0.0.1", "localhost"};

// The server and what its threads read; the rest change only while no server runs.
std::mutex serverLock; // guards server
mg_context *server = nullptr;
FileManager *pages = nullptr;
int listenPort = 0;
bool loopbackOnly = true;

const char *stateName(int state)
{
  static const char *const names[] = {"Idle", "Checking", "Preparing", "Copying", "Downloading", "Finished", "Seeding", "Other"};
  return state >= 0 && state < int(sizeof(names) / sizeof(names[0])) ? names[state] : "";
}

const char *protocolName(int kind)
{
  switch (kind)
  {
  case KED_PEER_TCP: return "TCP";
  case KED_PEER_UTP: return "UTP";
  case KED_PEER_WEB_SEED: return "HTTP BEP19";
  case KED_PEER_HTTP_SEED: return "HTTP BEP17";
  default: return "";
  }
}

// The names of the set flags, space separated.
std::string flagNames(std::initializer_list<std::pair<uint8_t, const char *>> flags)
{
  std::string out;
  for (const auto &[set, name] : flags)
  {
    if (!set)
      continue;
    if (!out.empty())
      out += ' ';
    out += name;
  }
  return out;
}

Json::Value peerInfo(const KedPeerRecord &p)
{
  Json::Value peer(Json::objectValue);
  peer["peer_download_speed"] = p.downloadRate;
  peer["peer_upload_speed"] = p.uploadRate;
  char address[sizeof(p.address) + 16];
  snprintf(address, sizeof(address), "%s:%d", p.address, int(p.port));
  peer["peer_ip"] = address;
  peer["peer_downloaded"] = Json::Int64(p.totalDownloaded);
  peer["peer_uploaded"] = Json::Int64(p.totalUploaded);
  peer["peer_source"] = flagNames({{p.fromTracker, "tracker"},
                                   {p.fromDht, "dht"},
                                   {p.fromPex, "pex"},
                                   {p.fromLsd, "lsd"},
                                   {p.fromResumeData, "resume_data"}});
  peer["peer_state"] = flagNames({{p.choking, "choked"},
                                  {p.chokedByPeer, "remote_choked"},
                                  {p.outgoing, "outgoing"},
                                  {p.queued, "queued"},
                                  {p.connecting, "connecting"},
                                  {p.handshake, "handshake"},
                                  {p.onParole, "on_parole"},
                                  {p.snubbed, "snubbed"},
                                  {p.holePunched, "holepunched"},
                                  {p.seed, "seed"}});
  peer["peer_protocol"] = protocolName(p.connectionKind);
  peer["peer_failcount"] = p.failCount;
  peer["peer_client"] = std::string(p.client, strnlen(p.client, sizeof(p.client)));
  peer["peer_send_quota"] = p.sendQuota;
  peer["peer_download_rate_peak"] = p.peakDownloadRate;
  peer["peer_round_trip_time"] = p.rttMs == 0 ? Json::Value("N/A") : Json::Value(p.rttMs);
  return peer;
}

// One project's object; false when the bridge has no downloader project to ask.
bool projectInfo(IKestrun2DownloaderProject *project, Json::Value &out)
{
  if (!project)
    return false;
  int state = project->getState();
  out = Json::Value(Json::objectValue);
  out["state"] = stateName(state);
  if (state == CHECKING_STATE)
    return true;
  // Outside a download the downloader has no figures: they read as zero.
  KedNetStatus s;
  project->getNetStatus(&s);
  out["progress"] = s.progress;
  out["project_size"] = Json::Int64(s.totalSize);
  out["wanted"] = Json::Int64(s.wanted);
  out["downloaded"] = Json::Int64(s.downloaded);
  out["to_download"] = Json::Int64(s.remaining);
  out["uploaded"] = Json::Int64(s.uploaded);
  out["upload_speed"] = Json::Int64(s.uploadRate);
  out["p2p_download_speed"] = Json::Int64(s.btDownloadRate);
  out["http_download_speed"] = Json::Int64(s.webSeedDownloadRate);
  out["p2p_peers_available"] = s.btConnections;
  out["http_peers_available"] = s.webSeedConnections;
  out["total_peers"] = s.peers;
  out["total_peers_used"] = s.btConnections + s.webSeedConnections;
  out["active_time"] = Json::Int64(s.activeTime);
  out["finished_time"] = Json::Int64(s.finishedTime);
  out["eta"] = Json::Int64(s.timeLeft);
  Json::Value peers(Json::arrayValue);
  if (KeOwned<IKestrun2DownloaderPeers> list{project->getPeers()})
  {
    for (unsigned i = 0, n = list->count(); i < n; i++)
      if (const KedPeerRecord *p = list->get(i))
        peers.append(peerInfo(*p));
  }
  out["peers"] = peers;
  return true;
}

// The array of every project's object; false when one of them had no information.
bool projectsSnapshot(Json::Value &out)
{
  struct Walk
  {
    Json::Value array{Json::arrayValue};
    bool complete = true;
  } walk;
  if (auto forEach = webStatusSource().forEachProject)
    forEach(
        [](IKestrun2DownloaderProject *project, void *context)
        {
          Walk &w = *static_cast<Walk *>(context);
          Json::Value info;
          if (!w.complete)
            return;
          if (!projectInfo(project, info))
          {
            w.complete = false;
            return;
          }
          w.array.append(info);
        },
        &walk);
  out = std::move(walk.array);
  return walk.complete;
}

std::string compactJson(const Json::Value &v)
{
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, v);
}

void answer(mg_connection *conn, const char *type, const std::string &body)
{
  mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zd\r\n\r\n", type, ssize_t(body.size()));
  mg_write(conn, body.data(), body.size());
}

// A page of the launcher's file system; false when it holds none of that name.
bool answerPage(mg_connection *conn, const char *name)
{
  IGenLoad *file = pages ? pages->findFile(KePath(name)) : nullptr;
  if (!file)
    return false;
  RomDataSpan span = file->targetRomData();
  answer(conn, HTML_TYPE, std::string(static_cast<const char *>(span.data), size_t(span.size)));
  return true;
}

// The three routes, by exact path; every other request, "/" with a query among them,
// is not found (no file of the working folder is ever served).
int handleRequest(mg_connection *conn, void *)
{
  const mg_request_info *request = mg_get_request_info(conn);
  const char *path = request && request->local_uri ? request->local_uri : "";
  bool handled = false;
  if (strcmp(path, PAGE_ROUTE) == 0 && !request->query_string)
    handled = answerPage(conn, PAGE_FILE);
  else if (strcmp(path, STATUS_ROUTE) == 0)
    handled = answerPage(conn, STATUS_FILE);
  else if (strcmp(path, UI_ROUTE) == 0)
  {
    answer(conn, TEXT_TYPE, std::string());
    handled = true;
  }
  if (handled)
    return 200;
  mg_send_http_error(conn, 404, "%s", "Not Found");
  return 404;
}

bool sameText(const std::string &a, const std::string &b)
{
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A web page of any site the player visits may open a websocket to this port: only the
// status page itself may (its origin is the address it was loaded from), or a program
// that is no browser (no origin at all). On loopback the address must also name
// loopback, so a site whose name was made to point at 127.0.0.1 is refused too.
int acceptWebsocket(const mg_connection *conn, void *)
{
  const char *hostHeader = mg_get_header(conn, "Host");
  const char *originHeader = mg_get_header(conn, "Origin");
  std::string host = hostHeader ? hostHeader : "";
  bool hostOk = !loopbackOnly;
  for (const char *name : LOOPBACK_NAMES)
    hostOk = hostOk || sameText(host, std::string(name) + ":" + std::to_string(listenPort));
  std::string origin = originHeader ? originHeader : "";
  bool originOk = !originHeader || sameText(origin, HTTP_SCHEME + host);
  if (hostOk && originOk)
    return 0;
  logdbg("StatWebServer: websocket refused (host %s, origin %s)", host.c_str(), originHeader ? originHeader : "none");
  return 1;
}

// Every data message is answered with one text frame of the projects' snapshot, once
// its last fragment has arrived.
int handleWebsocketData(mg_connection *conn, int bits, char *, size_t, void *)
{
  constexpr int FINAL_FRAGMENT = 0x80;
  int opcode = bits & 0xf;
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
    return 0;
  bool data =
      opcode == MG_WEBSOCKET_OPCODE_TEXT || opcode == MG_WEBSOCKET_OPCODE_BINARY || opcode == MG_WEBSOCKET_OPCODE_CONTINUATION;
  if (!data || !(bits & FINAL_FRAGMENT))
    return 1;
  Json::Value snapshot;
  if (!projectsSnapshot(snapshot))
  {
    logdbg("StatWebServer: Couldn't get project info");
    return 1;
  }
  std::string text = compactJson(snapshot);
  int written = mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
  if (written == 0)
    logdbg("StatWebServer: mg_websocket_write: Connection was closed");
  else if (written < 0)
    logdbg("StatWebServer: mg_websocket_write error");
  return 1;
}
} // namespace

WebStatusSource &webStatusSource()
{
  static WebStatusSource source;
  return source;
}

bool startStatWebServer(FileManager *fileManager, int port, bool localhostOnly)
{
  std::lock_guard<std::mutex> hold(serverLock);
  if (server)
    return false;
  // Answers the features asked for that the library was built with.
  static const unsigned features = mg_init_library(MG_FEATURES_WEBSOCKET);
  if (!(features & MG_FEATURES_WEBSOCKET))
    logdbg("StatWebServer: the server library has no websockets");
  if (!fileManager)
    ke_log("StatWebServer warning: FileManager was not provided");
  pages = fileManager;
  listenPort = port;
  loopbackOnly = localhostOnly;
  // No document root: the server answers only the routes below.
  std::string ports = (localhostOnly ? LOCALHOST_PREFIX : "") + std::to_string(port);
  const char *options[] = {"listening_ports",  ports.c_str(), "request_timeout_ms",
                           REQUEST_TIMEOUT_MS, "num_threads", WORKER_THREADS,
                           "connection_queue", ACCEPT_QUEUE,  nullptr};
  mg_callbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.log_message = [](const mg_connection *, const char *message)
  {
    logdbg("StatWebServer: %s", message);
    return 1;
  };
  server = mg_start(&callbacks, nullptr, options);
  if (!server)
  {
    logdbg("StatWebServer: couldn't listen on %s", ports.c_str());
    pages = nullptr;
    return false;
  }
  for (const char *route : {PAGE_ROUTE, STATUS_ROUTE, UI_ROUTE})
    mg_set_request_handler(server, route, handleRequest, nullptr);
  // The status page talks to the server on its own path.
  mg_set_websocket_handler(server, STATUS_ROUTE, acceptWebsocket, nullptr, handleWebsocketData, nullptr, nullptr);
  return true;
}

void stopStatWebServer()
{
  std::lock_guard<std::mutex> hold(serverLock);
  if (!server)
    return;
  mg_stop(server);
  server = nullptr;
  pages = nullptr;
}
