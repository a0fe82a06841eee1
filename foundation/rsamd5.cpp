/*
 * Computes MD5 digests through OpenSSL's EVP interface: a context is created and initialised for
 * MD5, fed the bytes, and finished into lowercase hex by AppendHexLower. The unique_ptr frees the
 * context with EVP_MD_CTX_free even when a step throws. Each OpenSSL failure becomes
 * std::runtime_error.
 */
#include "foundation/rsamd5.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "foundation/FrennUtils.h"

namespace orvex {

namespace {

struct TMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter>;

TMdCtx NewMd5Context() {
  TMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  return ctx;
}

void Update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  // Zero-length updates are skipped, so an empty string or file still gets the digest of no bytes.
  if (size > 0 && EVP_DigestUpdate(ctx, data, size) != 1) throw std::runtime_error("MD5 update failed");
}

std::string FinishHex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw std::runtime_error("MD5 final failed");
  std::string result;
  AppendHexLower(result, digest, length);
  return result;
}

}  // namespace

std::string MD5String(const std::string& text) {
  TMdCtx ctx = NewMd5Context();
  Update(ctx.get(), text.data(), text.size());
  return FinishHex(ctx.get());
}

std::string MD5File(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) {
    throw std::system_error(errno, std::generic_category(), "Unable to open file \"" + fileName + "\"");
  }
  TMdCtx ctx = NewMd5Context();
  char chunk[65536];
  while (file) {
    // The last read may be short; it sets failbit, which ends the loop, but gcount still counts
    // the bytes it got.
    file.read(chunk, sizeof chunk);
    Update(ctx.get(), chunk, static_cast<std::size_t>(file.gcount()));
  }
  // Only badbit marks a read error; the failbit from the final short read is expected.
  if (file.bad()) {
    throw std::system_error(errno, std::generic_category(), "Unable to read file \"" + fileName + "\"");
  }
  return FinishHex(ctx.get());
}

}  // namespace orvex
