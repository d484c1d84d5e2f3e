/*
 * Makes a short-lived certificate chain by running openssl through the shell: a self-signed root,
 * a leaf key with its request, then the leaf certificate issued by that root. Each command needs
 * files left by the ones before it, so the order is fixed and the first failure skips the rest.
 */
#include "testing/sign/code_signing_pki.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

namespace codesign {

namespace {

bool Run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // system returns a wait status, not an exit code; death by a signal also counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool MakeCodeSigningPki(const std::string& dir, CodeSigningPki* pki) {
  const std::string ec = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  {
    // The scope closes the stream, so the extensions are written out before openssl reads them.
    std::ofstream ext(dir + "/leaf.ext", std::ios::trunc);
    ext << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
    if (!ext) return false;
  }
  pki->root_cert = dir + "/root.pem";
  pki->key = dir + "/leaf.key";
  pki->cert = dir + "/leaf.pem";
  return Run(ec + "-x509 -days 2 -keyout '" + dir + "/root.key' -out '" + pki->root_cert +
             "' -subj '/O=Test Trust Services/CN=Test Root CA' -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign") &&
         Run(ec + "-new -keyout '" + pki->key + "' -out '" + dir + "/leaf.csr' -subj '/O=Halvorn/CN=Halvorn Code'") &&
         Run("openssl x509 -req -in '" + dir + "/leaf.csr' -CA '" + pki->root_cert + "' -CAkey '" + dir +
             "/root.key' -CAcreateserial -days 2 -extfile '" + dir + "/leaf.ext' -out '" + pki->cert + "'");
}

}  // namespace codesign
