// DottedAddress.
#include "util/address.h"

namespace mossgate {

std::string DottedAddress(const Ipv4Bytes& address) {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(address[i]);
  }
  return out;
}

}  // namespace mossgate
