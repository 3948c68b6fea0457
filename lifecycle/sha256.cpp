// The low-level SHA256_* calls are what the tool uses (they keep a static
// link small); OpenSSL 3 marks them deprecated, so ask for the 1.1.1 API.
#define OPENSSL_API_COMPAT 10101

#include "lifecycle/sha256.h"

#include <openssl/sha.h>

#include "lifecycle/io.h"

namespace device_artifact_lifecycle {
namespace {

constexpr std::size_t kReadBlock = 16384;
constexpr char kHexDigits[] = "0123456789abcdef";
static_assert(kDigestLength == 2 * SHA256_DIGEST_LENGTH, "two digits per byte of the digest");

}  // namespace

bool hashDescriptor(int fd, std::uint64_t limit, std::string* digest) {
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1) return false;
  char block[kReadBlock];
  std::uint64_t total = 0;
  while (true) {
    std::size_t got = 0;
    if (!readUpTo(fd, block, sizeof block, &got)) return false;
    total += got;
    if (total > limit) return false;
    if (SHA256_Update(&context, block, got) != 1) return false;
    if (got < sizeof block) break;
  }
  unsigned char sum[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(sum, &context) != 1) return false;
  digest->clear();
  for (const unsigned char byte : sum) {
    digest->push_back(kHexDigits[byte >> 4]);
    digest->push_back(kHexDigits[byte & 0x0f]);
  }
  return true;
}

}  // namespace device_artifact_lifecycle
