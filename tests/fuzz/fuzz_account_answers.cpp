// The readers of the node, account and address-query answers over any bytes.
// The first byte chooses the reader, the second its small argument (an item
// limit, a count offset or a transaction id); the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npc/client/NPC_MPI_MON_Account.h"
#include "npc/client/NPC_MPI_MON_AuthQuery.h"
#include "npc/client/NPC_MPI_MON_NodeApi.h"

// Runs one reader per input and traps when its result breaks a bound that a caller would rely on,
// such as a count within its array or a text that ends inside its field. Inputs shorter than two
// bytes are skipped. Some cases check results only after the reader reports success, and others
// just run the reader. No state is kept between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0] % 8, arg = data[1];
  std::vector<uint8_t> body(data + 2, data + size);  // a buffer of exactly the answer's size
  switch (which) {
    case 0: {
      // The limit passed below is 0 to 16, so it never exceeds this array.
      _NPC_S_MPI_MON_MPR_DEV_ITEM items[16];
      NPC_DWORD declared = 0;
      const NPC_INT n = NPC_F_MPI_MON_CLT_PR_ParseAddDevNodeAnswer(body.data(), body.size(),
                                                                   arg % 17, items, &declared);
      // This comes before the loop, which would otherwise index past items; a negative n skips
      // both.
      if (n > 16) __builtin_trap();
      for (NPC_INT i = 0; i < n; ++i)
        if (strnlen(items[i].sDevId, 32) >= 32) __builtin_trap();
      break;
    }
    case 1: {
      _NPC_S_MPI_MON_DEV_INFO info;
      NPC_F_MPI_MON_CLT_PR_ParseDevInfoAnswer(body.data(), body.size(), &info);
      // The reader's result is not consulted, so both texts must be terminated even after a
      // refused answer.
      if (strnlen(info.sConnParam, 1024) >= 1024 || strnlen(info.sText2, 512) >= 512)
        __builtin_trap();
      break;
    }
    case 2: {
      // Starting at -1 makes a reader that reports success without setting the count trap.
      NPC_INT count = -1;
      NPC_DWORD values[NPC_D_MPI_MON_POPEDOM_VALUES_MAX];
      if (NPC_F_MPI_MON_CLT_PR_ReadPopedoms(body.data(), body.size(), arg, &count, values) &&
          (count < 0 || count > NPC_D_MPI_MON_POPEDOM_VALUES_MAX))
        __builtin_trap();
      break;
    }
    case 3: {
      _NPC_S_MPI_MON_USER_INFO info;
      NPC_F_MPI_MON_CLT_PR_ReadUserInfo(body.data(), body.size(), &info);
      break;
    }
    case 4: {
      char addr[16];
      NPC_USHORT port = 0;
      if (NPC_F_MPI_MON_PR_QUAS_ParseCloudAnswer(body.data(), body.size(), addr, &port) &&
          strnlen(addr, 16) >= 16)
        __builtin_trap();
      break;
    }
    case 5: {
      NPC_INT result = 0, same = 0;
      char text[32], addr[16];
      NPC_F_MPI_MON_PR_QUAS_ParseUdpAnswer(body.data(), body.size(), arg, &result, &same, text,
                                           addr);
      break;
    }
    case 7: {
      _NPC_S_MPI_MON_VENDOR_DEF* table = nullptr;
      NPC_INT count = 0;
      // The table is released only after success, with the count the reader gave for it.
      if (NPC_F_MPI_MON_CLT_PR_ParseVendorTable(body.data(), body.size(), &table, &count))
        NPC_F_MPI_MON_CLT_Vendor_ReleaseConnParamTable(table, count);
      break;
    }
    default: {
      // The user-exists stream, fed in two parts.
      size_t len = 0, src = 0;
      std::vector<uint8_t> buf(body.size());
      // The split is arg/256 of the body: 100 bytes with arg 128 gives 50 and 50, while arg 0
      // makes the first part empty.
      const size_t half = body.size() * arg / 256;
      NPC_INT exists = 0;
      uint8_t replies[512];
      size_t replyLen = 0;
      for (size_t part : {half, body.size() - half}) {
        if (part) std::memcpy(buf.data() + len, body.data() + src, part);
        src += part;
        len += part;
        // The parser may lower len as it consumes bytes, and the second part is then appended
        // after what remains. It must not raise len, or that append could overrun buf.
        const size_t before = len;
        if (NPC_F_MPI_MON_PR_QUAS_ParseExistBuffer(buf.data(), &len, &exists, replies,
                                                   sizeof replies, &replyLen))
          break;
        if (len > before || replyLen > sizeof replies) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
