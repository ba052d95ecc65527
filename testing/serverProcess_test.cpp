#include "testing/serverProcess.h"

#include "testing/testUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
using namespace testutil;

// Fetches a URL through Python's urllib (an outside client) and answers "status body".
std::string fetch(const std::string &url)
{
  ProcessResult r = run_python("import sys, urllib.request\n"
                               "with urllib.request.urlopen(sys.argv[1], timeout=10) as f:\n"
                               "    sys.stdout.write('%d %s' % (f.status, f.read().decode()))\n",
                               {url});
  return r.exitCode == 0 ? r.out : "failed";
}

TEST(NginxServer, ServesFilesAndLogsEachRequest)
{
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.file("www/hello.txt"), "hello"));
  int port = free_tcp_port();
  ASSERT_GT(port, 0);
  NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir.path(),
                          "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + dir.file("www") +
                              "; location /echo { echo_read_request_body; echo $request_body; } }",
                          port));
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/hello.txt"), "200 hello");
  EXPECT_NE(nginx.accessLog().find("\"GET /hello.txt HTTP/1.1\" 200"), std::string::npos) << nginx.accessLog();
  // The requests accessLog() makes to find the end of the log are not part of it.
  EXPECT_EQ(nginx.accessLog(), "\"GET /hello.txt HTTP/1.1\" 200 \"-\" \"-\"\n");
  nginx.stop();
  EXPECT_EQ(nginx.accessLog(), "\"GET /hello.txt HTTP/1.1\" 200 \"-\" \"-\"\n");
}

TEST(ServerProcess, ProcessThatEndsEarlyIsNotTakenForAServer)
{
  TempDir dir;
  ServerProcess p;
  ASSERT_TRUE(p.start({"sh", "-c", "echo starting; exit 3"}, dir.file("out.log")));
  EXPECT_FALSE(p.waitForPort(free_tcp_port(), "127.0.0.1", 2000));
  EXPECT_EQ(p.log(), "starting\n");
}

TEST(InNetns, OnlyLoopbackExistsAndPrivilegedPortsAreFree)
{
  // The test executable runs under testdata/net/in-netns.
  ProcessResult r = run_python("import socket, os\n"
                               "print(sorted(n for _, n in socket.if_nameindex()))\n"
                               "s = socket.socket(); s.bind(('127.0.0.1', 443)); s.listen(); print('bound')\n");
  EXPECT_EQ(r.out, "['lo']\nbound\n");
}

// A test that aborts leaves no server behind: a child that outlives the command (here
// holding the pipe's write end) is ended with it, so the reader sees the pipe close.
TEST(InNetns, ProcessesLeftByAnAbortedCommandAreEnded)
{
  ProcessResult r = run_python("import subprocess, select, sys\n"
                               "p = subprocess.Popen([sys.argv[1], 'sh', '-c', 'sleep 60 & kill -ABRT $$'],\n"
                               "                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
                               "p.wait()\n"
                               "ready, _, _ = select.select([p.stdout], [], [], 30)\n"
                               "print(p.returncode, 'closed' if ready and p.stdout.read() == b'' else 'left running')\n",
                               {source_dir() + "/testdata/net/in-netns"});
  EXPECT_EQ(r.out, "134 closed\n");
}
} // namespace
