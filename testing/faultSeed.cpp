/*
 * Runs the Python fault server as a child process and deals with it in two ways: control requests
 * over loopback HTTP change its faults, and its log file is read back to learn what it answered.
 * start() has to come first, since it chooses the port and the log path that the other methods
 * use.
 */
#include "testing/faultSeed.h"

#include "testing/testUtil.h"

#include <cstdlib>
#include <sstream>

namespace testutil
{
namespace
{
constexpr const char *HOST = "127.0.0.1";
constexpr const char *CONTROL = "/.faults";

std::string server_script()
{
  return source_dir() + "/testing/fault_seed.py";
}
} // namespace

bool FaultSeed::start(const std::string &root, const std::vector<std::string> &rules, const std::string &logDir,
                      long long ratePerRequest)
{
  serverPort = free_tcp_port();
  if (serverPort <= 0)
    return false;
  requestLog = logDir + "/fault_seed.requests";
  std::vector<std::string> argv = {PYTHON,  server_script(), "--root", root, "--host", HOST, "--port", std::to_string(serverPort),
                                   "--log", requestLog};
  for (const std::string &rule : rules)
  {
    argv.push_back("--rule");
    argv.push_back(rule);
  }
  if (ratePerRequest > 0)
  {
    argv.push_back("--rate");
    argv.push_back(std::to_string(ratePerRequest));
  }
  // The wait for the port runs only if the process started, and a true result means that requests
  // can follow at once.
  return process.start(argv, logDir + "/fault_seed.out") && process.waitForPort(serverPort, HOST);
}

bool FaultSeed::clearFaults(const std::string &glob)
{
  std::string path = std::string(CONTROL) + "/clear";
  if (!glob.empty())
  {
    // The glob travels percent-encoded: it may hold "*", "?" and "/".
    static const char *hex = "0123456789ABCDEF";
    path += "?path=";
    // The unsigned type keeps both hex indexes within 0 to 15 for bytes above 127 as well. For
    // example "*" is 0x2A and becomes "%2A".
    for (unsigned char c : glob)
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        path += char(c);
      else
        path += {'%', hex[c >> 4], hex[c & 15]};
  }
  return plain_http_request(HOST, serverPort, "GET", path) == 200;
}

bool FaultSeed::setRules(const std::string &json)
{
  std::string answer;
  int status = plain_http_request(HOST, serverPort, "POST", std::string(CONTROL) + "/set", json, &answer);
  if (status != 200)
    fprintf(stderr, "FaultSeed: rules refused (%d): %s\n", status, answer.c_str());
  return status == 200;
}

std::string FaultSeed::url() const
{
  return std::string("http://") + HOST + ":" + std::to_string(serverPort) + "/";
}

std::vector<FaultSeed::Request> FaultSeed::requests() const
{
  std::vector<Request> out;
  // The whole log is read afresh on each call, so the result is a snapshot.
  std::istringstream lines(read_file(requestLog));
  for (std::string line; std::getline(lines, line);)
  {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');)
      f.push_back(field);
    // A record has exactly five tab-separated fields: path, range, status, fault and bytes sent. A
    // line with any other count is skipped.
    if (f.size() != 5)
      continue;
    Request r;
    r.path = f[0];
    // The log writes "-" for an absent value, here and in the fault field.
    r.range = f[1] == "-" ? "" : f[1];
    r.status = atoi(f[2].c_str());
    r.fault = f[3] == "-" ? "" : f[3];
    r.sent = atoll(f[4].c_str());
    out.push_back(r);
  }
  return out;
}
} // namespace testutil
