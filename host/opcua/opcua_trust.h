// Client certificates trusted from the state folder: pki/trusted (and CA
// certificates in pki/issuers, revocation lists in pki/revoked), read again
// at each check, so that a certificate moved into pki/trusted counts from
// the client's next connect. A refused certificate is written to
// pki/rejected as <SHA-1 thumbprint>.der, up to 100 files there.
#pragma once

#include <open62541.h>

#include "opcua_security.h"

// Makes `cv` check against the folders. Throws host_error.
void use_trust_folders(UA_CertificateVerification& cv, const opcua_paths& paths);
