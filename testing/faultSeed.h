// The misbehaving web seed of testing/fault_seed.py, run on loopback for a test: serves
// a folder with byte ranges and answers chosen files wrongly (wrong bytes, HTTP errors,
// short or endless bodies, no ranges, a captive portal, a stall, a reset) until the test
// drops the fault. Ended with the object, or by in-netns when the test aborts.
#pragma once

#include "testing/serverProcess.h"

#include <string>
#include <vector>

namespace testutil
{
class FaultSeed
{
public:
  // One request the seed answered, from its log.
  struct Request
  {
    std::string path;  // without the leading "/"
    std::string range; // the Range header, "" for none
    int status = 0;    // 0 when no status line was sent (a reset or stall before it)
    std::string fault; // "" when the file was served as it is
    long long sent = 0;
  };

  // Serves root on 127.0.0.1 at a free port. Each rule is "GLOB=FAULT[,key=value...]"
  // as fault_seed.py reads it, e.g. "game/a.bin=status,status=503,retry_after=1".
  // ratePerRequest > 0 caps each answer's body (bytes a second). logDir receives the
  // server's output and request log.
  bool start(const std::string &root, const std::vector<std::string> &rules, const std::string &logDir,
             long long ratePerRequest = 0);
  void stop() { process.stop(); }

  // Drops every fault (or those of one glob); the files are served as they are from
  // the next request on and stalled answers end. False when the seed did not confirm.
  bool clearFaults(const std::string &glob = {});
  // Replaces the rules with a JSON text {"rules": [{"path": GLOB, "fault": NAME, ...}]}.
  bool setRules(const std::string &json);

  // "http://127.0.0.1:PORT/"
  std::string url() const;
  int port() const { return serverPort; }
  // The requests answered so far (a stalled one appears once it ends).
  std::vector<Request> requests() const;
  ServerProcess &server() { return process; }

private:
  ServerProcess process;
  std::string requestLog;
  int serverPort = 0;
};
} // namespace testutil
