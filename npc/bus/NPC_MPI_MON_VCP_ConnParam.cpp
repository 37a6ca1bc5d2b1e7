/*
 * Turns the connection parameters of a device into one text and back, with a setter and a getter
 * for each vendor format. A setter passes an ordered value list to Build, which fills a parameter
 * record and copies its text out. A getter parses the text into a Reader and asks it for the
 * values in turn, stopping at the first required one that is absent; outputs written before that
 * keep their new values although the call fails. No getter compares the vendor id with its own
 * format, so the caller must pick the matching one.
 */
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "npc/bus/NPC_VPI_CP_ConnectParam.h"

namespace {

// Lets unique_ptr release the record through the library's own destroy call on every return path.
struct RecordDeleter {
  void operator()(_NPC_S_VPI_CP_PARAM_DATA* r) const { NPC_F_VPI_CP_DestroyConnectParam(r); }
};
using Record = std::unique_ptr<_NPC_S_VPI_CP_PARAM_DATA, RecordDeleter>;

// One value for a setter: a text (null refused) or a decimal number.
struct Value {
  NPC_INT id;
  // When this is not null it is the value and number is ignored. Null together with an empty
  // number marks a missing text, which Build refuses.
  const char* text;
  std::string number;
};
// Keeps only the pointer, so the text must live until Build returns.
Value Str(NPC_INT id, const char* text) { return {id, text, {}}; }
// std::to_string gives at least one digit, so a number is never mistaken for a missing text; port
// 8000 becomes "8000". The wide parameter type takes both NPC_INT and NPC_USHORT without loss.
Value Num(NPC_INT id, long long number) { return {id, nullptr, std::to_string(number)}; }

// Builds the text of the given values in order and copies it to out; out
// stays untouched when any value is refused.
NPC_BOOL Build(char* out, std::initializer_list<Value> values) {
  // The size of out is not passed in, so the caller must provide room for the whole text and its
  // terminator.
  if (!out) return NPC_FALSE;
  Record r(NPC_F_VPI_CP_CreateConnectParam());
  if (!r) return NPC_FALSE;
  for (const Value& v : values) {
    // Str(kUser, nullptr) ends up null here and is refused below, whereas an empty text passes
    // this check as a value of length 0.
    const char* text = v.text ? v.text : (v.number.empty() ? nullptr : v.number.c_str());
    // A value the getter could not read back whole is refused.
    if (!text || std::strlen(text) > size_t(NPC_D_VPI_CP_VALUE_BUF_LEN - 1)) return NPC_FALSE;
    if (!NPC_F_VPI_CP_AddParam(r.get(), v.id, text)) return NPC_FALSE;
  }
  // Reached only after all values were added, which is what keeps out untouched on a refusal. The
  // copy is made while the record still exists, and the extra byte is the terminator.
  const char* text = NPC_F_VPI_CP_GetParamStr(r.get());
  std::memcpy(out, text, std::strlen(text) + 1);
  return NPC_TRUE;
}

// Reads the values of one parsed text; every accessor reports whether the
// value was present and writes its output (when given) as it goes.
class Reader {
 public:
  // The order of the tests matters: the parser is called only with a record that was created and a
  // text that is not null.
  explicit Reader(const char* text) : r_(NPC_F_VPI_CP_CreateConnectParam()) {
    ok_ = r_ && text && NPC_F_VPI_CP_ParserParamStr(r_.get(), text);
  }
  // Must be checked before any accessor, because they use the record without testing it and it is
  // null when its creation failed.
  bool ok() const { return ok_; }
  bool Has(NPC_INT id) const { return NPC_F_VPI_CP_GetParamValue(r_.get(), id) != nullptr; }

  // With a null buf this is a pure test for presence. The result tells that the value exists; the
  // outcome of the copy into buf is not part of it.
  bool Text(NPC_INT id, char* buf, NPC_INT len) const {
    if (!Has(id)) return false;
    if (buf) NPC_F_VPI_CP_GetParamValue(r_.get(), id, len, buf);
    return true;
  }
  // Reads into a local first, so *out keeps its old value when the call fails. A null out still
  // checks the value.
  bool Int(NPC_INT id, NPC_INT* out) const {
    NPC_INT v = 0;
    if (!NPC_F_VPI_CP_GetParamValueByInt(r_.get(), id, &v)) return false;
    if (out) *out = v;
    return true;
  }
  // Works like Int for unsigned 16-bit values; the EPMY getter also reads its third extra
  // parameter this way.
  bool Port(NPC_INT id, NPC_USHORT* out) const {
    NPC_USHORT v = 0;
    if (!NPC_F_VPI_CP_GetParamValueByUShort(r_.get(), id, &v)) return false;
    if (out) *out = v;
    return true;
  }
  // Optional values: the default is written when the name is absent.
  bool OptText(NPC_INT id, char* buf, NPC_INT len, const char* fallback) const {
    // The result is true on both paths, so an optional value can stand in an && chain without
    // ending it.
    if (Text(id, buf, len)) return true;
    if (buf) CopyCut(buf, len, fallback);
    return true;
  }
  // Writes the fallback whenever Int reports failure and always returns true, as OptText does.
  bool OptInt(NPC_INT id, NPC_INT* out, NPC_INT fallback) const {
    if (!Int(id, out) && out) *out = fallback;
    return true;
  }

 private:
  // Cuts the text to len - 1 characters and terminates it: "admin" with len 4 has n = 5, which is
  // reduced to 3 and gives "adm".
  static void CopyCut(char* buf, NPC_INT len, const char* text) {
    size_t n = std::strlen(text);
    if (len >= 1 && n > size_t(len) - 1) n = size_t(len) - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
  }
  Record r_;
  bool ok_ = false;
};

// Short names for the parameter ids. A setter and its getter must use the same id for a value,
// since values are looked up by id.
constexpr NPC_INT kVendor = NPC_D_VPI_CP_PARAM_ID_VendorId;
constexpr NPC_INT kIp = NPC_D_VPI_CP_PARAM_ID_DevIp;
constexpr NPC_INT kPort = NPC_D_VPI_CP_PARAM_ID_DevPort;
constexpr NPC_INT kUser = NPC_D_VPI_CP_PARAM_ID_DevUserName;
constexpr NPC_INT kPwd = NPC_D_VPI_CP_PARAM_ID_DevUserPwd;
constexpr NPC_INT kCh = NPC_D_VPI_CP_PARAM_ID_DevChNo;
constexpr NPC_INT kId = NPC_D_VPI_CP_PARAM_ID_DevId;
constexpr NPC_INT kStream = NPC_D_VPI_CP_PARAM_ID_DevStreamNo;
constexpr NPC_INT kExt1 = NPC_D_VPI_CP_PARAM_ID_ExtParam1;
constexpr NPC_INT kExt2 = NPC_D_VPI_CP_PARAM_ID_ExtParam2;
constexpr NPC_INT kExt3 = NPC_D_VPI_CP_PARAM_ID_ExtParam3;

// The families that write address, port, user, password and channel.
NPC_BOOL SetAddressFamily(char* out, NPC_INT vendorId, const char* ip, NPC_USHORT port,
                          const char* user, const char* pwd, NPC_INT ch) {
  return Build(out, {Num(kVendor, vendorId), Str(kIp, ip), Num(kPort, port), Str(kUser, user),
                     Str(kPwd, pwd), Num(kCh, ch)});
}
// Tests r.ok() itself, so callers can pass a fresh Reader. The vendor id is not read here; getters
// that report it do so before this call.
bool GetAddressFamily(const Reader& r, char* ip, NPC_INT ipLen, NPC_USHORT* port, char* user,
                      NPC_INT userLen, char* pwd, NPC_INT pwdLen, NPC_INT* ch) {
  return r.ok() && r.Text(kIp, ip, ipLen) && r.Port(kPort, port) && r.Text(kUser, user, userLen) &&
         r.Text(kPwd, pwd, pwdLen) && r.Int(kCh, ch);
}

// The families that write a device id and a channel.
NPC_BOOL SetIdChannelFamily(char* out, NPC_INT vendorId, const char* devId, NPC_INT ch) {
  return Build(out, {Num(kVendor, vendorId), Str(kId, devId), Num(kCh, ch)});
}
// Shared by the VXPU and SZLC getters. The length is fixed, so a devId that is not null must have
// room for 32 bytes.
NPC_BOOL GetIdChannelFamily(const char* text, char* devId, NPC_INT* ch) {
  Reader r(text);
  return r.ok() && r.Text(kId, devId, 32) && r.Int(kCh, ch);
}

}  // namespace

// The widest of the general formats, with both a device id and an address. All four texts must be
// given, as Build refuses null.
NPC_BOOL NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(char* out, NPC_INT vendorId, const char* devId,
                                                   const char* devIp, NPC_USHORT devPort,
                                                   const char* user, const char* pwd,
                                                   NPC_INT chNo, NPC_INT streamNo) {
  return Build(out, {Num(kVendor, vendorId), Str(kId, devId), Str(kIp, devIp),
                     Num(kPort, devPort), Str(kUser, user), Str(kPwd, pwd), Num(kCh, chNo),
                     Num(kStream, streamNo)});
}

// Device id and stream are optional here. A text from NPC_F_MPI_MON_VCP_General_SetConnParam,
// which has neither, is read with an empty devId and stream 0.
NPC_BOOL NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(const char* text, NPC_INT* vendorId,
                                                   char* devId, NPC_INT devIdLen, char* devIp,
                                                   NPC_INT devIpLen, NPC_USHORT* devPort,
                                                   char* user, NPC_INT userLen, char* pwd,
                                                   NPC_INT pwdLen, NPC_INT* chNo,
                                                   NPC_INT* streamNo) {
  Reader r(text);
  return r.ok() && r.Int(kVendor, vendorId) && r.OptText(kId, devId, devIdLen, "") &&
         r.Text(kIp, devIp, devIpLen) && r.Port(kPort, devPort) && r.Text(kUser, user, userLen) &&
         r.Text(kPwd, pwd, pwdLen) && r.Int(kCh, chNo) && r.OptInt(kStream, streamNo, 0);
}

// Adds the stream number to the values of the form without Ex.
// NPC_F_MPI_MON_VCP_General_GetConnParam can read this text too and leaves the stream unread.
NPC_BOOL NPC_F_MPI_MON_VCP_General_SetConnParamEx(char* out, NPC_INT vendorId, const char* devIp,
                                                  NPC_USHORT devPort, const char* user,
                                                  const char* pwd, NPC_INT chNo,
                                                  NPC_INT streamNo) {
  return Build(out, {Num(kVendor, vendorId), Str(kIp, devIp), Num(kPort, devPort),
                     Str(kUser, user), Str(kPwd, pwd), Num(kCh, chNo), Num(kStream, streamNo)});
}

NPC_BOOL NPC_F_MPI_MON_VCP_General_GetConnParamEx(const char* text, NPC_INT* vendorId,
                                                  char* devIp, NPC_INT devIpLen,
                                                  NPC_USHORT* devPort, char* user,
                                                  NPC_INT userLen, char* pwd, NPC_INT pwdLen,
                                                  NPC_INT* chNo, NPC_INT* streamNo) {
  Reader r(text);
  // The vendor id is written before the address values are looked at, so it may be set even when
  // the function returns false.
  if (!r.ok() || !r.Int(kVendor, vendorId)) return NPC_FALSE;
  if (!GetAddressFamily(r, devIp, devIpLen, devPort, user, userLen, pwd, pwdLen, chNo)) {
    return NPC_FALSE;
  }
  // A text without a stream number gives 0 and does not fail the call.
  if (streamNo) r.OptInt(kStream, streamNo, 0);
  return NPC_TRUE;
}

NPC_BOOL NPC_F_MPI_MON_VCP_General_SetConnParam(char* out, NPC_INT vendorId, const char* devIp,
                                                NPC_USHORT devPort, const char* user,
                                                const char* pwd, NPC_INT chNo) {
  return SetAddressFamily(out, vendorId, devIp, devPort, user, pwd, chNo);
}

// Outputs may be null when the caller does not need them; their values must still be present in
// the text.
NPC_BOOL NPC_F_MPI_MON_VCP_General_GetConnParam(const char* text, NPC_INT* vendorId, char* devIp,
                                                NPC_INT devIpLen, NPC_USHORT* devPort,
                                                char* user, NPC_INT userLen, char* pwd,
                                                NPC_INT pwdLen, NPC_INT* chNo) {
  Reader r(text);
  return r.ok() && r.Int(kVendor, vendorId) &&
         GetAddressFamily(r, devIp, devIpLen, devPort, user, userLen, pwd, pwdLen, chNo);
}

// The device number is stored in decimal under the id that other formats use for a text device id,
// so 1234 becomes "1234". With numbers only, there is no text that could be null.
NPC_BOOL NPC_F_MPI_MON_VCP_OWSP_SetConnParam(char* out, NPC_INT devNumber, NPC_INT chNo) {
  return Build(out, {Num(kVendor, NPC_D_MPI_MON_VCP_VENDOR_OWSP), Num(kId, devNumber),
                     Num(kCh, chNo)});
}

// Reads the device id as an integer, the counterpart of Num in the setter.
NPC_BOOL NPC_F_MPI_MON_VCP_OWSP_GetConnParam(const char* text, NPC_INT* devNumber, NPC_INT* chNo) {
  Reader r(text);
  return r.ok() && r.Int(kId, devNumber) && r.Int(kCh, chNo);
}

// Extends the short KOVP format by user and stream.
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_SetConnParamEx(char* out, const char* devId, const char* user,
                                               const char* pwd, NPC_INT chNo, NPC_INT streamNo) {
  return Build(out, {Num(kVendor, NPC_D_MPI_MON_VCP_VENDOR_KOVP), Str(kId, devId),
                     Str(kUser, user), Str(kPwd, pwd), Num(kCh, chNo), Num(kStream, streamNo)});
}

// Also reads the short KOVP format: the missing user becomes "admin" and the missing stream 0. The
// three text buffers need 32 bytes each, while the password stays required.
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_GetConnParamEx(const char* text, char* devId, char* user,
                                               char* pwd, NPC_INT* chNo, NPC_INT* streamNo) {
  Reader r(text);
  return r.ok() && r.Text(kId, devId, 32) && r.OptText(kUser, user, 32, "admin") &&
         r.Text(kPwd, pwd, 32) && r.Int(kCh, chNo) && r.OptInt(kStream, streamNo, 0);
}

NPC_BOOL NPC_F_MPI_MON_VCP_EPMY_SetConnParam(char* out, const char* devId, NPC_INT extParam1,
                                             const char* devIp, NPC_USHORT devPort,
                                             NPC_INT extParam2, NPC_USHORT extParam3) {
  if (!devId) return NPC_FALSE;
  // A null address is turned into an empty text, because Build refuses null and the getter
  // requires the address to be present.
  return Build(out, {Num(kVendor, NPC_D_MPI_MON_VCP_VENDOR_EPMY), Str(kId, devId),
                     Str(kIp, devIp ? devIp : ""), Num(kPort, devPort), Num(kExt1, extParam1),
                     Num(kExt2, extParam2), Num(kExt3, extParam3)});
}

// The text buffers need 32 bytes for devId and 16 for devIp, just enough for a dotted IPv4 address
// of 15 characters and its terminator.
NPC_BOOL NPC_F_MPI_MON_VCP_EPMY_GetConnParam(const char* text, char* devId, NPC_INT* extParam1,
                                             char* devIp, NPC_USHORT* devPort,
                                             NPC_INT* extParam2, NPC_USHORT* extParam3) {
  Reader r(text);
  return r.ok() && r.Text(kId, devId, 32) && r.Int(kExt1, extParam1) && r.Text(kIp, devIp, 16) &&
         r.Port(kPort, devPort) && r.Int(kExt2, extParam2) && r.Port(kExt3, extParam3);
}

// The short KOVP format, without user and stream; the Ex getter fills in defaults for them.
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_SetConnParam(char* out, const char* devId, const char* pwd,
                                             NPC_INT chNo) {
  return Build(out, {Num(kVendor, NPC_D_MPI_MON_VCP_VENDOR_KOVP), Str(kId, devId),
                     Str(kPwd, pwd), Num(kCh, chNo)});
}

// Accepts texts of the Ex setter as well, since it asks only for the values it needs and ignores
// user and stream.
NPC_BOOL NPC_F_MPI_MON_VCP_KOVP_GetConnParam(const char* text, char* devId, char* pwd,
                                             NPC_INT* chNo) {
  Reader r(text);
  return r.ok() && r.Text(kId, devId, 32) && r.Text(kPwd, pwd, 32) && r.Int(kCh, chNo);
}

NPC_BOOL NPC_F_MPI_MON_VCP_VXSP_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo) {
  return SetAddressFamily(out, NPC_D_MPI_MON_VCP_VENDOR_VXSP, devIp, devPort, user, pwd, chNo);
}

// Takes the buffer lengths from the caller, unlike the CDSB, TBQS and SHTL getters, which assume
// fixed ones.
NPC_BOOL NPC_F_MPI_MON_VCP_VXSP_GetConnParam(const char* text, char* devIp, NPC_INT devIpLen,
                                             NPC_USHORT* devPort, char* user, NPC_INT userLen,
                                             char* pwd, NPC_INT pwdLen, NPC_INT* chNo) {
  Reader r(text);
  return GetAddressFamily(r, devIp, devIpLen, devPort, user, userLen, pwd, pwdLen, chNo);
}

NPC_BOOL NPC_F_MPI_MON_VCP_CDSB_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo) {
  return SetAddressFamily(out, NPC_D_MPI_MON_VCP_VENDOR_CDSB, devIp, devPort, user, pwd, chNo);
}

// The caller's buffers must hold 40 bytes for devIp and 64 each for user and pwd, as no lengths
// are passed.
NPC_BOOL NPC_F_MPI_MON_VCP_CDSB_GetConnParam(const char* text, char* devIp, NPC_USHORT* devPort,
                                             char* user, char* pwd, NPC_INT* chNo) {
  Reader r(text);
  return GetAddressFamily(r, devIp, 40, devPort, user, 64, pwd, 64, chNo);
}

NPC_BOOL NPC_F_MPI_MON_VCP_TBQS_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo) {
  return SetAddressFamily(out, NPC_D_MPI_MON_VCP_VENDOR_TBQS, devIp, devPort, user, pwd, chNo);
}

// Expects the same buffer sizes as the CDSB getter: 40, 64 and 64 bytes.
NPC_BOOL NPC_F_MPI_MON_VCP_TBQS_GetConnParam(const char* text, char* devIp, NPC_USHORT* devPort,
                                             char* user, char* pwd, NPC_INT* chNo) {
  Reader r(text);
  return GetAddressFamily(r, devIp, 40, devPort, user, 64, pwd, 64, chNo);
}

// Stores no port, user or password, so a getter of the address family fails on this text at the
// port.
NPC_BOOL NPC_F_MPI_MON_VCP_FCAM_SetConnParam(char* out, const char* devIp, NPC_INT chNo) {
  return Build(out, {Num(kVendor, NPC_D_MPI_MON_VCP_VENDOR_FCAM), Str(kIp, devIp), Num(kCh, chNo)});
}

NPC_BOOL NPC_F_MPI_MON_VCP_FCAM_GetConnParam(const char* text, char* devIp, NPC_INT* chNo) {
  Reader r(text);
  return r.ok() && r.Text(kIp, devIp, 40) && r.Int(kCh, chNo);
}

// Holds the values of the address family followed by a device id. The list is written out because
// SetAddressFamily has no place for a further value.
NPC_BOOL NPC_F_MPI_MON_VCP_SHTL_SetConnParam(char* out, const char* devIp, NPC_USHORT devPort,
                                             const char* user, const char* pwd, NPC_INT chNo,
                                             const char* devId) {
  return Build(out, {Num(kVendor, NPC_D_MPI_MON_VCP_VENDOR_SHTL), Str(kIp, devIp),
                     Num(kPort, devPort), Str(kUser, user), Str(kPwd, pwd), Num(kCh, chNo),
                     Str(kId, devId)});
}

// The device id is read last and is required: when it is absent the call fails, though the
// address, login and channel outputs are already written. devId needs 32 bytes.
NPC_BOOL NPC_F_MPI_MON_VCP_SHTL_GetConnParam(const char* text, char* devIp, NPC_USHORT* devPort,
                                             char* user, char* pwd, NPC_INT* chNo, char* devId) {
  Reader r(text);
  return GetAddressFamily(r, devIp, 40, devPort, user, 64, pwd, 64, chNo) &&
         r.Text(kId, devId, 32);
}

// The VXPU and SZLC texts hold the same kinds of values and differ in the vendor id alone, so
// either getter can read both.
NPC_BOOL NPC_F_MPI_MON_VCP_VXPU_SetConnParam(char* out, const char* devId, NPC_INT chNo) {
  return SetIdChannelFamily(out, NPC_D_MPI_MON_VCP_VENDOR_VXPU, devId, chNo);
}

NPC_BOOL NPC_F_MPI_MON_VCP_VXPU_GetConnParam(const char* text, char* devId, NPC_INT* chNo) {
  return GetIdChannelFamily(text, devId, chNo);
}

NPC_BOOL NPC_F_MPI_MON_VCP_SZLC_SetConnParam(char* out, const char* devId, NPC_INT chNo) {
  return SetIdChannelFamily(out, NPC_D_MPI_MON_VCP_VENDOR_SZLC, devId, chNo);
}

// devId needs 32 bytes here too, the length fixed in GetIdChannelFamily.
NPC_BOOL NPC_F_MPI_MON_VCP_SZLC_GetConnParam(const char* text, char* devId, NPC_INT* chNo) {
  return GetIdChannelFamily(text, devId, chNo);
}
