// The TLS certificate of the local registration service.
#pragma once

#include "KelvoOpenSsl.h"

#include <cstdint>
#include <string>

namespace kelvo {

// Files of the certificate set inside the data folder.
struct TCertificateFiles {
    std::string CaFile;   // the certificate that clients trust (BRAVUNO_CA_FILE)
    std::string CertFile; // the server's certificate, issued by the CA
    std::string KeyFile;  // the server's private key, readable by its owner only
};

// Makes sure the data folder holds a usable certificate set and names its files. On first start,
// or when a file is missing, damaged, does not belong to the others or expires within a day, a new
// set is made: a CA limited by name constraints to localhost, 127.0.0.1 and ::1, and a server
// certificate for those names signed by it. The CA's key is never written anywhere, so no further
// certificate can be issued under the CA that clients trust. Regenerated reports whether a new set
// was made. False with Err when the set can be neither loaded nor made.
bool EnsureCertificate(const std::string& DataDir, TCertificateFiles& Files, bool& Regenerated,
                       std::string& Err);

// The certificate or private key in a PEM file; null when the file cannot be read or holds none.
// Never asks for a pass phrase on the terminal.
TCert ReadCertificate(const std::string& Path);
TKey ReadPrivateKey(const std::string& Path);

} // namespace kelvo
