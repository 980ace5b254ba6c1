#pragma once
// The early end of an upload: a server may answer before it has read a request's body and then
// stop reading, and libcurl would go on offering the rest until the request's time ran out.

#include <curl/curl.h>

namespace kelto {

// libcurl's progress callback (`user` is the exchange's `Transfer`): ends the transfer once the
// final answer is complete and the server has closed the connection while the request body is
// still going out.
int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded,
                curl_off_t upload_total, curl_off_t uploaded);

} // namespace kelto
