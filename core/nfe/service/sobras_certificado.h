// Certificate files left behind by an older agent that ended in the middle of
// an operation (a crash, a kill): the temporary copies of a company's A1
// certificate, "korvana-cert-*.pfx" in the system's temporary directory. The
// agent itself keeps the certificate in memory and makes no such file.
//
// Call at start-up, before any service operation and only when no other agent
// of this user is running (another agent's files in use would be taken from
// under it). Not thread-safe with operations that make such files.
#ifndef KORVANA_CORE_NFE_SERVICE_SOBRAS_CERTIFICADO_H_
#define KORVANA_CORE_NFE_SERVICE_SOBRAS_CERTIFICADO_H_

#include <cstddef>

namespace korvana::service {

// Removes every such regular file owned by the current user (never a link,
// never another user's file); returns how many were removed.
size_t remover_sobras_certificado();

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_SOBRAS_CERTIFICADO_H_
