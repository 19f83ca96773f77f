// The index writer of certificate records.
#include "gandi_certificates.hpp"

#include "lib.hpp"
#include "platform/url.hpp"

namespace quillmere {

// The certificate's ID, escaped as one path segment, becomes the document id, so writing the same
// certificate again addresses the same document.
void GandiCertificate::postElastic(const std::string& ElasticURL,
                                   std::string_view Authorization) const {
  std::string address = ElasticURL;
  address.append("/").append(esIndex).append("/_doc/").append(platform::escapePathSegment(ID));
  putRestMethod(address, "Authorization", Authorization, *this);
}

}  // namespace quillmere
