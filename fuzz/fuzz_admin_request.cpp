// Feeds arbitrary bytes to the admin server's request path as one received request: the trailer check,
// then the decoder of the header, password, server ID and the command's fields (settings record, log
// settings), on the bytes before the trailer. Nothing may be read outside them.
#include <cstdint>
#include <cstdlib>

#include "foundation/FrennBuffer.h"
#include "host/adminserver.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFrennSocketBuffer buffer(nullptr, 2, 1024);
  auto n = static_cast<uint16_t>(size > buffer.MaxSize() ? buffer.MaxSize() : size);
  buffer.Clear();
  buffer.Write(data, n);
  buffer.CheckCRC();
  buffer.SetSize(static_cast<uint16_t>(n >= 4 ? n - 4 : 0));
  const TAdminRequest request = DecodeAdminRequest(buffer);
  if (buffer.Position() > buffer.Size()) std::abort();
  if (request.password.size() + request.serverId.size() + request.record.name.size() > n) std::abort();
  (void)SameSecret(request.password, "lpw");
  return 0;
}
