// The host check of "orvan.http" for a machine restricted to a few hosts: any URL text
// either passes or raises a script error, and only a listed host passes.
#include "prog/daruRoda/marlet/http/sdHttpClient.h"
#include "script/vm/svmApi.h"

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SDVM *vm = [] {
    SDVM *v = svm_create_vm(256);
    bindmarlet::set_http_allowed_hosts(v, {"ok", "127.0.0.1"});
    return v;
  }();
  std::string url(reinterpret_cast<const char *>(data), size);
  int64_t r = bindmarlet::check_http_host(vm, url.c_str());
  svm_clear_error(vm);
  svm_set_top(vm, 0);
  if (r == 0)
  {
    // What passed names a listed host as libcurl reads it.
    CURLU *u = curl_url();
    char *host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK || curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
        (std::string(host) != "ok" && std::string(host) != "127.0.0.1"))
      abort();
    curl_free(host);
    curl_url_cleanup(u);
  }
  return 0;
}
