// Saves credentials in an endless loop until killed; the crash test kills it
// at an arbitrary point and checks the file it leaves.
#include <unistd.h>

#include <string>

#include "channels/credential_store.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path path = argv[1];
  ovra::channels::CredentialStore store(ovra::channels::FEISHU_STORE, [path] { return path; });
  const std::string secret(500, 's');
  const std::string prefix = "agent-" + std::to_string(::getpid()) + "-";
  for (long i = 0;; ++i) store.save(prefix + std::to_string(i), "app-" + std::to_string(i), secret);
}
