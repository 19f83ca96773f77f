// Whether an HTTP(S) address can be reached, found without sending it anything.
#pragma once

#include "platform/result.hpp"

#include <string_view>

namespace platform {

// Opens a connection to the host of url as a request would (proxies from the environment, the
// certificate authorities of SSL_CERT_FILE / SSL_CERT_DIR), the TLS handshake included for
// https, within connectTimeoutSeconds (0: libcurl's own limit), then closes it without sending
// a request. Requires curl_global_init to have run. Fails with checkUrl's text when the URL
// does not pass it, with `unsupported protocol scheme "..."` when it is no "http://" or
// "https://" URL, and with libcurl's cause when no connection was made (a host libcurl
// refuses included).
Status httpProbeConnect(std::string_view url, long connectTimeoutSeconds);

}  // namespace platform
