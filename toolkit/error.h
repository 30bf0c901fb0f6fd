// The one exception type of the NF-e toolkit. Every failure of the toolkit
// (malformed XML, a certificate that cannot be read, a broken data table, a
// signature that cannot be made, a SEFAZ that cannot be reached) is an
// nfe::Error or a class derived from it, whose what() is a message in
// Portuguese meant to be shown as it is. Messages never carry secrets
// (passwords, CSC tokens, private keys).
#ifndef NFE_TOOLKIT_ERROR_H_
#define NFE_TOOLKIT_ERROR_H_

#include <stdexcept>
#include <string>

namespace nfe {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_ERROR_H_
